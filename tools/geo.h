// Internal to `ecw`: georeferencing (where an image sits on the map) between
// image files and our files.
//
// In image files it is read from GeoTIFF tags (builds with libgeotiff and
// PROJ: Linux; the Windows build reads TIFF through WIC, which has no
// GeoTIFF, and takes only world files) or from a world file (the six numbers
// of the pixel-to-map transform) with a .prj file (the coordinate system as
// WKT) beside the image; it is written as GeoTIFF tags into TIFF output and
// as a world file and .prj beside PNG and JPEG output. In our files it is
// the codec's georeferencing block, reached through the codec library beside
// the plug-in (codec.h).
#ifndef ECW_TOOLS_GEO_H
#define ECW_TOOLS_GEO_H

#include "codec.h"
#include "imageio.h"

#include <cstdint>
#include <string>

namespace ecwtool {

struct Georeference {
    bool present = false;
    // x = t[0] + col t[1] + row t[2], y = t[3] + col t[4] + row t[5], with
    // (col, row) = (0, 0) the outer top-left corner of the first pixel.
    double transform[6] = {0, 1, 0, 0, 0, 1};
    std::int32_t epsg = 0;   // 0: none known
    std::uint32_t units = 0; // ECW_UNITS_*
    std::string wkt;         // "" when only the code is known
};

// True when this build reads and writes GeoTIFF tags.
bool geoTiffSupported();

// The georeferencing of the image file `input` of format `format`: its
// GeoTIFF tags, else a world file beside it (with its .prj when there is
// one). `from` names where it came from ("GeoTIFF tags", "world file
// 'a.pgw' and 'a.prj'"). False with `problem` when georeferencing is there
// but cannot be used (a world file without six numbers, a TIFF whose tags
// give no transform); true with geo.present false when there is none.
bool readImageGeoreference(const std::string &input, imageio::Format format, Georeference &geo, std::string &from,
                           std::string &problem);

// True when the first directory of the TIFF file `name` holds a GeoTIFF tag
// (pixel scale, tie points, transformation or key directory): what a build
// without GeoTIFF support says it did not read. Reads only the header and
// that directory (classic TIFF or BigTIFF, either byte order); false for
// anything it cannot read.
bool hasGeoTiffTags(const std::string &name);

// The georeferencing of a view of a fileWidth x fileHeight image: the region
// whose top-left pixel is (x, y), of regionWidth x regionHeight pixels,
// reduced to outWidth x outHeight.
Georeference viewGeoreference(const Georeference &geo, std::uint32_t x, std::uint32_t y, std::uint32_t regionWidth,
                              std::uint32_t regionHeight, std::uint32_t outWidth, std::uint32_t outHeight);

// The world file's name beside `image` ("a.png" -> "a.pgw", "a.jpg" -> "a.jgw",
// "a.tif" -> "a.tfw") and the .prj's ("a.prj").
std::string worldFileName(const std::string &image);
std::string prjFileName(const std::string &image);
// The world file's six lines and the .prj's text (empty when the WKT is).
std::string worldFileText(const Georeference &geo);
std::string prjText(const Georeference &geo);

// The TIFF writer's hook (imageio::WriteOptions::tiffFields): sets the
// GeoTIFF tags of `fields->geo` on the open TIFF `tiff`; `described` tells
// afterwards whether the coordinate system went into GeoTIFF keys (the
// transform always does). Always true: a coordinate system that cannot be
// described is a note, not a failure.
struct GeoTiffFields {
    const Georeference *geo;
    mutable bool described;
};
bool setGeoTiffFields(void *tiff, const void *fields);
// Registers the GeoTIFF tags with libtiff; called before a TIFF with them is
// opened for writing.
void registerGeoTiffTags();

// Lines for `info`: "georeferencing ..." with the transform, code, units and
// WKT, or that there is none.
std::string describeGeoreference(const Georeference &geo);
const char *unitsName(std::uint32_t units);

// Our file's georeferencing, through the codec library beside the plug-in
// (geo.present false when it has none, or the codec has no georeferencing
// functions).
Georeference fileGeoreference(const CodecLibrary &codec, const CodecView &view);
// Gives `file` the georeferencing `geo` (removes it when geo.present is
// false). False with the codec's reason.
bool writeFileGeoreference(const CodecLibrary &codec, const std::string &file, const Georeference &geo,
                           std::string &error);

} // namespace ecwtool

#endif
