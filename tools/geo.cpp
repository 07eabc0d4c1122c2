// Georeferencing for `ecw` (geo.h): GeoTIFF tags through libgeotiff and PROJ
// where the build has them, world files and .prj files everywhere, and the
// codec's georeferencing block through the codec library loaded at run time.
#include "geo.h"

#include "ecw_codec.h"
#include "platform.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#ifdef ECW_HAVE_GEOTIFF
#include <geotiff/geo_normalize.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <proj.h>
#include <proj_experimental.h>
#endif

namespace ecwtool {
namespace {

// A world file or .prj larger than this is not one: the longest WKT the
// codec keeps is 64 KiB.
constexpr std::size_t kMaxSideFileBytes = 256 * 1024;

// Reads a whole file in binary, so line endings arrive as stored. False covers two cases, a file
// that cannot be opened and one above kMaxSideFileBytes, and callers that need to tell them apart
// must probe first, as readImageGeoreference does for world files.
bool readSmallFile(const std::string &name, std::string &text) {
    std::FILE *f = std::fopen(platform::codecFileName(name).c_str(), "rb");
    if (!f)
        return false;
    text.clear();
    char buffer[4096];
    std::size_t got;
    // The size test ends the loop soon after the limit is passed, so a huge file costs at most one
    // buffer beyond it. The text may then exceed the limit, which is what the return value tests.
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= kMaxSideFileBytes)
        text.append(buffer, got);
    std::fclose(f);
    return text.size() <= kMaxSideFileBytes;
}

// The extension without its dot, or "". A dot in a folder name does not count: "maps.v2/scene" has
// its last dot before the last slash and gives "". Both kinds of slash are taken as separators.
std::string extensionOf(const std::string &name) {
    const std::size_t slash = name.find_last_of("/\\"), dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return name.substr(dot + 1);
}
// Removes the extension together with its dot. A name ending in a bare dot has an empty extension
// and so comes back whole, dot included.
std::string withoutExtension(const std::string &name) {
    const std::string ext = extensionOf(name);
    return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

// The code of the outermost AUTHORITY["EPSG","n"] (WKT1) or ID["EPSG",n]
// (WKT2) of a coordinate system's text, or 0: the one at nesting depth 1.
std::int32_t topLevelEpsg(const std::string &wkt) {
    // For PROJCS["a",GEOGCS["b",AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","32632"]] the first
    // AUTHORITY sits at depth 2 and is passed over, while the second sits at depth 1 and gives
    // 32632.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < wkt.size(); ++i) {
        const char c = wkt[i];
        // Brackets and keywords inside quoted names must not count, or a name with a bracket in it
        // would shift the depth. A doubled quote inside a name flips the state twice and leaves it
        // as it was.
        if (c == '"')
            quoted = !quoted;
        if (quoted)
            continue;
        if (c == '[' || c == '(')
            ++depth;
        else if (c == ']' || c == ')')
            --depth;
        else if (depth == 1 && (wkt.compare(i, 10, "AUTHORITY[") == 0 || wkt.compare(i, 3, "ID[") == 0)) {
            const std::size_t open = wkt.find('[', i);
            const std::size_t close = wkt.find(']', open);
            if (close == std::string::npos)
                return 0;
            const std::string inside = wkt.substr(open + 1, close - open - 1);
            // The first identifier at depth 1 settles the result: if another authority issued it,
            // the answer is 0 and the scan does not go on to a later one.
            if (inside.rfind("\"EPSG\",", 0) != 0)
                return 0;
            // The 7 characters skipped are "EPSG" with its quotes and the comma. Keeping digits
            // alone lets the quoted number of WKT1 and the bare one of WKT2 go through the same
            // code.
            std::string digits;
            for (char d : inside.substr(7))
                if (d >= '0' && d <= '9')
                    digits += d;
            // Nine digits at most keep the value within 32 bits: 999999999 is below 2147483647, so
            // neither std::stol nor the cast can overflow.
            if (digits.empty() || digits.size() > 9)
                return 0;
            return std::int32_t(std::stol(digits));
        }
    }
    return 0;
}

// The map units of a coordinate system's text, from its outermost UNIT (WKT1:
// the last one at depth 1; WKT2 names them in the axes, and LENGTHUNIT /
// ANGLEUNIT at depth 2 of the coordinate system).
std::uint32_t unitsOfWkt(const std::string &wkt) {
    if (wkt.empty())
        return ECW_UNITS_UNKNOWN;
    // The text's first keyword decides this. A projected system also contains a GEOGCS, but not at
    // position 0, so it goes on to the search for a linear unit.
    const bool geographic = wkt.rfind("GEOGCS", 0) == 0 || wkt.rfind("GEOGCRS", 0) == 0 ||
                            wkt.rfind("GEODCRS", 0) == 0;
    if (geographic)
        return ECW_UNITS_DEGREE;
    // The last factor given to a linear unit decides.
    double factor = 0;
    for (const char *key : {"UNIT[", "LENGTHUNIT["}) {
        for (std::size_t at = wkt.find(key); at != std::string::npos; at = wkt.find(key, at + 1)) {
            const std::size_t comma = wkt.find(',', at);
            if (comma == std::string::npos)
                break;
            const double f = std::atof(wkt.c_str() + comma + 1);
            if (wkt.compare(at, 4, "UNIT") == 0 || wkt.compare(at, 10, "LENGTHUNIT") == 0)
                if (f > 0.01) // angular units have factors of about 0.0175 or less
                    factor = f;
        }
    }
    // Exact comparison works here because 1 and 0.3048 are short decimals that parse to the same
    // double as the literals.
    if (factor == 1.0)
        return ECW_UNITS_METRE;
    if (factor == 0.3048)
        return ECW_UNITS_FOOT;
    // 1200/3937 has no finite decimal form, so texts round it and a tolerance is needed. It must
    // stay tight: the US survey foot, 0.3048006096..., differs from the international foot by only
    // about 6e-7.
    if (std::fabs(factor - 1200.0 / 3937.0) < 1e-12)
        return ECW_UNITS_US_FOOT;
    return ECW_UNITS_UNKNOWN;
}

// Fills the transform from a world file. geo.present is set last, so after a failure it is still
// as the caller left it, although the transform may already have been overwritten.
bool readWorldFile(const std::string &name, Georeference &geo, std::string &problem) {
    std::string text;
    // The caller has just opened this file successfully, so a false result is reported as excess
    // size.
    if (!readSmallFile(name, text)) {
        problem = "the world file is larger than " + std::to_string(kMaxSideFileBytes) + " bytes";
        return false;
    }
    std::istringstream in(text);
    // World files use a decimal point, and the classic locale keeps the parse independent of the
    // process's global C++ locale.
    in.imbue(std::locale::classic());
    double v[6];
    for (double &x : v)
        if (!(in >> x) || !std::isfinite(x)) {
            problem = "the world file does not hold six numbers";
            return false;
        }
    // A, D, B, E, C, F: the pixel size and rotation, then the centre of the
    // top-left pixel; the transform starts at that pixel's outer corner.
    geo.transform[1] = v[0];
    geo.transform[4] = v[1];
    geo.transform[2] = v[2];
    geo.transform[5] = v[3];
    geo.transform[0] = v[4] - 0.5 * v[0] - 0.5 * v[2];
    geo.transform[3] = v[5] - 0.5 * v[1] - 0.5 * v[3];
    // This is the determinant of the pixel-to-map matrix. Zero means that pixels collapse onto a
    // line or a point, which also catches rotated files whose four terms are not themselves zero.
    if (v[0] * v[3] - v[2] * v[1] == 0) {
        problem = "the world file's pixel size is zero";
        return false;
    }
    geo.present = true;
    return true;
}

#ifdef ECW_HAVE_GEOTIFF

// Owns a PROJ context. Declare it before any PjObject made with it: locals are destroyed in
// reverse order, so the objects then go before their context.
struct Proj {
    PJ_CONTEXT *context = proj_context_create();
    ~Proj() { proj_context_destroy(context); }
};
// Owns one PROJ object, which may be null when a lookup failed, so users test pj first. It must
// not be copied, since each copy would destroy the same object.
struct PjObject {
    PJ *pj;
    ~PjObject() {
        if (pj)
            proj_destroy(pj);
    }
};

// The first quoted name at or after `from` ("WGS 84 / UTM zone 32N" of
// PROJCS["WGS 84 / UTM zone 32N",...), or "".
std::string quotedNameAfter(const std::string &wkt, std::size_t from) {
    // A missing opening quote is carried on as npos, so both a text without quotes and one with an
    // unclosed quote end in "".
    const std::size_t open = wkt.find('"', from);
    const std::size_t close = open == std::string::npos ? open : wkt.find('"', open + 1);
    return close == std::string::npos ? "" : wkt.substr(open + 1, close - open - 1);
}

// PROJ's WKT on one line.
const char *const kOneLine[] = {"MULTILINE=NO", nullptr};

// The EPSG code of a PROJ object: its own identifier, else the one PROJ
// identifies with full confidence; 0 when there is none.
int epsgOf(PJ_CONTEXT *context, PJ *object) {
    const char *authority = proj_get_id_auth_name(object, 0);
    if (authority && std::strcmp(authority, "EPSG") == 0)
        return std::atoi(proj_get_id_code(object, 0));
    int *confidence = nullptr;
    // Reached when the object has no identifier or one from another authority. The candidate list
    // and the confidence array are allocated by PROJ and are both released below.
    PJ_OBJ_LIST *candidates = proj_identify(context, object, "EPSG", nullptr, &confidence);
    int code = 0;
    // PROJ sorts candidates by falling confidence, so entry 0 is the best one and confidence[0]
    // belongs to it. The threshold is 90 out of 100, so a match somewhat short of exact is taken
    // too.
    if (candidates && proj_list_get_count(candidates) > 0 && confidence && confidence[0] >= 90) {
        PjObject best{proj_list_get(context, candidates, 0)};
        if (best.pj && proj_get_id_code(best.pj, 0))
            code = std::atoi(proj_get_id_code(best.pj, 0));
    }
    proj_int_list_destroy(confidence);
    proj_list_destroy(candidates);
    return code;
}

// WKT (GDAL's WKT1 dialect, which every reader of .prj files takes) of an
// EPSG coordinate system, or "" when PROJ does not know the code.
std::string wktOfEpsg(std::int32_t code) {
    Proj proj;
    const std::string text = std::to_string(code);
    PjObject crs{proj_create_from_database(proj.context, "EPSG", text.c_str(), PJ_CATEGORY_CRS, 0, nullptr)};
    if (!crs.pj)
        return "";
    // The returned text belongs to crs.pj. The return statement copies it into a std::string
    // before crs and proj are destroyed.
    const char *wkt = proj_as_wkt(proj.context, crs.pj, PJ_WKT1_GDAL, kOneLine);
    return wkt ? wkt : "";
}

// The coordinate system of GeoTIFF keys that name no EPSG code, as WKT:
// libgeotiff's reading of the keys as a PROJ definition, through PROJ.
std::string wktOfDefinition(GTIFDefn &defn) {
    char *proj4 = GTIFGetProj4Defn(&defn);
    if (!proj4)
        return "";
    // Without +type=crs, proj_create would read the definition as a coordinate operation rather
    // than a coordinate system. The text is copied here, so libgeotiff's buffer can be freed on
    // the next line.
    std::string definition = std::string(proj4) + " +type=crs";
    GTIFFreeMemory(proj4);
    Proj proj;
    PjObject crs{proj_create(proj.context, definition.c_str())};
    if (!crs.pj)
        return "";
    // A PROJ definition knows only the ellipsoid of a base system that has
    // a code: the base is taken by its code instead.
    if (defn.GCS != KvUserDefined && defn.GCS > 0) {
        const std::string code = std::to_string(defn.GCS);
        PjObject base{proj_create_from_database(proj.context, "EPSG", code.c_str(), PJ_CATEGORY_CRS, 0, nullptr)};
        PjObject altered{base.pj ? proj_crs_alter_geodetic_crs(proj.context, crs.pj, base.pj) : nullptr};
        if (altered.pj) {
            const char *wkt = proj_as_wkt(proj.context, altered.pj, PJ_WKT1_GDAL, kOneLine);
            if (wkt)
                return wkt;
        }
    }
    // Fallback when the base has no usable code, or when PROJ cannot look it up, swap it in or
    // write the result: the system is written as the definition gave it.
    const char *wkt = proj_as_wkt(proj.context, crs.pj, PJ_WKT1_GDAL, kOneLine);
    return wkt ? wkt : "";
}

// True with geo.present still false means there is nothing to read here, and readImageGeoreference
// goes on to the side files. False means that the tags exist but cannot be used, and it ends the
// search.
bool readGeoTiff(const std::string &input, Georeference &geo, std::string &problem) {
    TIFF *tiff = XTIFFOpen(platform::codecFileName(input).c_str(), "r");
    if (!tiff)
        return true; // the image reader says what is wrong with the file
    struct Close {
        TIFF *tiff;
        ~Close() { XTIFFClose(tiff); }
    } closer{tiff};
    std::uint16_t count = 0;
    double *scale = nullptr, *ties = nullptr, *matrix = nullptr;
    // The scale, tie and matrix pointers refer to memory owned by the open TIFF handle, so they
    // must not be freed here or used after closer runs. The counts are checked because the code
    // below indexes up to ties[4] and matrix[7].
    const bool hasScale = TIFFGetField(tiff, TIFFTAG_GEOPIXELSCALE, &count, &scale) && count >= 2;
    std::uint16_t tieCount = 0;
    const bool hasTies = TIFFGetField(tiff, TIFFTAG_GEOTIEPOINTS, &tieCount, &ties) && tieCount >= 6;
    std::uint16_t matrixCount = 0;
    const bool hasMatrix = TIFFGetField(tiff, TIFFTAG_GEOTRANSMATRIX, &matrixCount, &matrix) && matrixCount >= 16;
    GTIF *gtif = GTIFNew(tiff);
    if (!gtif)
        return true;
    // Declared after closer, so the key reader is freed before the TIFF handle it was made from is
    // closed.
    struct Free {
        GTIF *gtif;
        ~Free() { GTIFFree(gtif); }
    } freer{gtif};
    // A file without a raster type key leaves rasterType at its initial value, so its pixels count
    // as areas and the half-pixel shift below is skipped.
    std::uint16_t modelType = 0, rasterType = RasterPixelIsArea;
    const bool hasKeys = GTIFKeyGet(gtif, GTModelTypeGeoKey, &modelType, 0, 1) == 1;
    GTIFKeyGet(gtif, GTRasterTypeGeoKey, &rasterType, 0, 1);
    if (!hasScale && !hasTies && !hasMatrix && !hasKeys)
        return true; // a plain TIFF
    // A matrix wins over scale and tie point when a file has both. It is 4 x 4 in row order, so x
    // = m[0]*column + m[1]*row + m[3] and y = m[4]*column + m[5]*row + m[7]; the third row and
    // column, for height, are not used.
    if (hasMatrix) {
        const double t[6] = {matrix[3], matrix[0], matrix[1], matrix[7], matrix[4], matrix[5]};
        std::memcpy(geo.transform, t, sizeof t);
    } else if (hasScale && hasTies) {
        // The first tie point ties raster (i, j) to model (x, y).
        geo.transform[1] = scale[0];
        geo.transform[2] = 0;
        geo.transform[4] = 0;
        geo.transform[5] = -scale[1];
        // The tie point need not be the image's corner. With a scale of 10 and raster (100, 50)
        // tied to (501000, 4999500), the origin is 501000 - 1000 = 500000 and 4999500 + 500 =
        // 5000000; y adds because rows run downwards.
        geo.transform[0] = ties[3] - ties[0] * scale[0];
        geo.transform[3] = ties[4] + ties[1] * scale[1];
    } else {
        problem = "its GeoTIFF tags give no pixel-to-map transform (pixel scale and tie point, or a matrix)";
        return false;
    }
    if (rasterType == RasterPixelIsPoint) {
        // The model point is a pixel's centre: move to its outer corner.
        geo.transform[0] -= 0.5 * geo.transform[1] + 0.5 * geo.transform[2];
        geo.transform[3] -= 0.5 * geo.transform[4] + 0.5 * geo.transform[5];
    }
    geo.present = true;
    GTIFDefn *defn = GTIFAllocDefn();
    if (defn && GTIFGetDefn(gtif, defn)) {
        // A user-defined system sets no code here, so the line below builds its text from the
        // individual keys instead of from the EPSG database.
        if (defn->Model == ModelTypeProjected && defn->PCS != KvUserDefined)
            geo.epsg = defn->PCS;
        else if (defn->Model == ModelTypeGeographic && defn->GCS != KvUserDefined)
            geo.epsg = defn->GCS;
        geo.wkt = geo.epsg ? wktOfEpsg(geo.epsg) : wktOfDefinition(*defn);
    }
    if (defn)
        GTIFFreeDefn(defn);
    geo.units = geo.wkt.empty() && geo.epsg ? ECW_UNITS_UNKNOWN : unitsOfWkt(geo.wkt);
    return true;
}

#endif

// Seventeen significant digits are enough for any double to read back unchanged, at the price of
// output such as 0.10000000000000001 for 0.1. The classic locale keeps the decimal point and adds
// no digit grouping.
std::string number(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(17) << v;
    return out.str();
}

} // namespace

// Scans the first directory of a TIFF by hand, without libgeotiff, so that a build lacking that
// library can still tell the user that tags are being left behind. Anything that is not a readable
// TIFF gives false.
bool hasGeoTiffTags(const std::string &name) {
    // A directory of more entries than this is not one a writer makes: the
    // scan gives up rather than read far.
    constexpr std::uint64_t kMaxEntries = 4096;
    std::FILE *f = std::fopen(platform::codecFileName(name).c_str(), "rb");
    if (!f)
        return false;
    struct Close {
        std::FILE *f;
        ~Close() { std::fclose(f); }
    } closer{f};
    unsigned char head[16];
    if (std::fread(head, 1, sizeof head, f) < 8)
        return false;
    const bool little = head[0] == 'I' && head[1] == 'I';
    if (!little && !(head[0] == 'M' && head[1] == 'M'))
        return false;
    // Reads an unsigned number in the file's byte order, whatever the machine's own. In a
    // big-endian file the bytes 00 2A give p[1] << 0 | p[0] << 8 = 42.
    auto get = [little](const unsigned char *p, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
        return v;
    };
    const std::uint64_t magic = get(head + 2, 2);
    if (magic != 42 && magic != 43)
        return false;
    const bool big = magic == 43;
    const std::uint64_t directory = big ? get(head + 8, 8) : get(head + 4, 4);
    // fseek takes a long, which is 32 bits on some platforms, so an offset beyond its range is
    // refused before the cast could change it.
    if (directory > std::uint64_t(LONG_MAX) || std::fseek(f, long(directory), SEEK_SET) != 0)
        return false;
    unsigned char count[8];
    if (std::fread(count, 1, big ? 8 : 2, f) != (big ? 8u : 2u))
        return false;
    const std::uint64_t entries = get(count, big ? 8 : 2);
    if (entries > kMaxEntries)
        return false;
    // BigTIFF entries take 20 bytes and classic ones 12, and both begin with the two-byte tag.
    // With the entry limit above, the table stays within 4096 * 20 = 81920 bytes.
    const std::size_t entryBytes = big ? 20 : 12;
    std::vector<unsigned char> table(std::size_t(entries) * entryBytes);
    if (std::fread(table.data(), 1, table.size(), f) != table.size())
        return false;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t tag = get(&table[std::size_t(i) * entryBytes], 2);
        if (tag == 33550 || tag == 33922 || tag == 34264 || tag == 34735) // scale, ties, matrix, keys
            return true;
    }
    return false;
}

bool geoTiffSupported() {
#ifdef ECW_HAVE_GEOTIFF
    return true;
#else
    return false;
#endif
}

// Tries embedded GeoTIFF tags first, then a world file beside the image with an optional .prj.
// Finding nothing is a success with geo.present false, so callers must test that flag; false is
// kept for georeferencing that exists but cannot be used.
bool readImageGeoreference(const std::string &input, imageio::Format format, Georeference &geo, std::string &from,
                           std::string &problem) {
    geo = Georeference{};
    // Standard input has no file name, so there is nothing to look beside.
    if (input == "-")
        return true;
#ifdef ECW_HAVE_GEOTIFF
    if (format == imageio::Format::Tiff) {
        if (!readGeoTiff(input, geo, problem))
            return false;
        if (geo.present) {
            from = "GeoTIFF tags";
            return true;
        }
    }
#else
    (void)format;
#endif
    const std::string base = withoutExtension(input), ext = extensionOf(input);
    std::vector<std::string> candidates;
    // For "map.tif" the candidates are map.tfw, map.tifw and map.wld, in that order. An extension
    // of one letter skips the first form.
    if (ext.size() >= 2)
        candidates.push_back(base + "." + ext.front() + ext.back() + "w");
    if (!ext.empty())
        candidates.push_back(base + "." + ext + "w");
    candidates.push_back(base + ".wld");
    for (const std::string &name : candidates) {
        std::string text;
        // The probe separates a missing candidate, which is passed over, from one that exists. The
        // first that exists decides: if its content is bad the call fails instead of trying the
        // next.
        std::FILE *probe = std::fopen(platform::codecFileName(name).c_str(), "rb");
        if (!probe)
            continue;
        std::fclose(probe);
        if (!readWorldFile(name, geo, problem)) {
            problem = "'" + name + "': " + problem;
            return false;
        }
        from = "world file '" + name + "'";
        const std::string prj = base + ".prj";
        std::string wkt;
        // The .prj is optional. When it is missing or empty, the image keeps its transform and has
        // no coordinate system.
        if (readSmallFile(prj, wkt) && !wkt.empty()) {
            while (!wkt.empty() && (wkt.back() == '\n' || wkt.back() == '\r' || wkt.back() == ' '))
                wkt.pop_back();
            // The codec is later given this text as a C string, which a zero byte would cut short,
            // so such a file is refused here along with one over the codec's length limit.
            if (wkt.size() > ECW_MAX_WKT || wkt.find('\0') != std::string::npos) {
                problem = "'" + prj + "' is not a coordinate system of at most " + std::to_string(ECW_MAX_WKT) +
                          " bytes of text";
                return false;
            }
            geo.wkt = wkt;
            geo.epsg = topLevelEpsg(wkt);
            geo.units = unitsOfWkt(wkt);
            from += " and '" + prj + "'";
        }
        return true;
    }
    return true;
}

// The georeferencing of a region of the image drawn at another size. Coordinate system and units
// carry over unchanged; outWidth and outHeight must not be zero, as both are divisors.
Georeference viewGeoreference(const Georeference &geo, std::uint32_t x, std::uint32_t y, std::uint32_t regionWidth,
                              std::uint32_t regionHeight, std::uint32_t outWidth, std::uint32_t outHeight) {
    Georeference out = geo;
    const double *t = geo.transform;
    // The region's corner goes through the full transform, rotation terms included. With 10-unit
    // pixels, no rotation and x = 100, an origin of 500000 becomes 501000.
    out.transform[0] = t[0] + x * t[1] + y * t[2];
    out.transform[3] = t[3] + x * t[4] + y * t[5];
    // Source pixels per output pixel: a region 1000 wide drawn 250 wide gives 4, so 10-unit pixels
    // become 40-unit ones. sx scales the two column terms and sy the two row terms.
    const double sx = double(regionWidth) / outWidth, sy = double(regionHeight) / outHeight;
    out.transform[1] = t[1] * sx;
    out.transform[4] = t[4] * sx;
    out.transform[2] = t[2] * sy;
    out.transform[5] = t[5] * sy;
    return out;
}

// Gives a name that readImageGeoreference will look for again: "out.tif" gives out.tfw, and an
// extension of fewer than two letters gives .wld, its last candidate.
std::string worldFileName(const std::string &image) {
    const std::string ext = extensionOf(image);
    if (ext.size() < 2)
        return withoutExtension(image) + ".wld";
    return withoutExtension(image) + "." + ext.front() + ext.back() + "w";
}

std::string prjFileName(const std::string &image) { return withoutExtension(image) + ".prj"; }

// The six lines in world file order, with the origin moved from the top-left pixel's outer corner
// to its centre: 500000 with 10-unit pixels is written as 500005. readWorldFile undoes the shift.
std::string worldFileText(const Georeference &geo) {
    const double *t = geo.transform;
    const double values[6] = {t[1], t[4], t[2], t[5], t[0] + 0.5 * t[1] + 0.5 * t[2], t[3] + 0.5 * t[4] + 0.5 * t[5]};
    std::string text;
    for (double v : values)
        text += number(v) + "\n";
    return text;
}

// A code without text is expanded through PROJ where the build has it. The result can still be
// empty, when there is no coordinate system or the code is unknown.
std::string prjText(const Georeference &geo) {
#ifdef ECW_HAVE_GEOTIFF
    if (geo.wkt.empty() && geo.epsg)
        return wktOfEpsg(geo.epsg);
#endif
    return geo.wkt;
}

void registerGeoTiffTags() {
#ifdef ECW_HAVE_GEOTIFF
    XTIFFInitialize();
#endif
}

// Returns true in every case, so the caller learns the outcome from fields.described, which starts
// false and becomes true only when the keys express the coordinate system or there is none to
// express.
bool setGeoTiffFields(void *tiffHandle, const void *context) {
    const GeoTiffFields &fields = *static_cast<const GeoTiffFields *>(context);
    fields.described = false;
#ifdef ECW_HAVE_GEOTIFF
    TIFF *tiff = static_cast<TIFF *>(tiffHandle);
    const Georeference &geo = *fields.geo;
    const double *t = geo.transform;
    // Scale and tie point cannot express rotation, so any rotation term calls for the matrix. The
    // scale's y is stored with its sign turned, matching the -scale[1] in readGeoTiff, and the tie
    // joins raster (0, 0) to the origin.
    if (t[2] == 0 && t[4] == 0) {
        double scale[3] = {t[1], -t[5], 0};
        double tie[6] = {0, 0, 0, t[0], t[3], 0};
        TIFFSetField(tiff, TIFFTAG_GEOPIXELSCALE, 3, scale);
        TIFFSetField(tiff, TIFFTAG_GEOTIEPOINTS, 6, tie);
    } else {
        // The row-ordered layout that readGeoTiff takes apart: x terms in the first row, y terms
        // in the second, offsets in the fourth column.
        double m[16] = {t[1], t[2], 0, t[0], t[4], t[5], 0, t[3], 0, 0, 0, 0, 0, 0, 0, 1};
        TIFFSetField(tiff, TIFFTAG_GEOTRANSMATRIX, 16, m);
    }
    GTIF *gtif = GTIFNew(tiff);
    if (!gtif)
        return true;
    bool described = true;
    // The keys GDAL's GeoTIFF writer sets beside the code: the names as
    // citations and the units, so that readers build the same system from
    // the keys as from the code.
    const std::string name = quotedNameAfter(geo.wkt, 0);
    // In a projected system's text the first quoted name is the projected system's, so the base
    // system's name has to be sought from GEOGCS onwards.
    const std::size_t geogcs = geo.wkt.find("GEOGCS[");
    const std::string geogName = geogcs == std::string::npos ? "" : quotedNameAfter(geo.wkt, geogcs);
    const int linearUnits = geo.units == ECW_UNITS_METRE     ? Linear_Meter
                            : geo.units == ECW_UNITS_FOOT    ? Linear_Foot
                            : geo.units == ECW_UNITS_US_FOOT ? Linear_Foot_US_Survey
                                                             : 0;
    // The transform starts at the pixel's outer corner, so the area type must be stated; the point
    // type would make readers shift the image by half a pixel.
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
    // These keys are 16-bit values, so a code outside 1 to 65534 cannot be stored and falls
    // through to the branch that describes the system from its WKT.
    if (geo.epsg > 0 && geo.epsg < 65535 && (geo.units == ECW_UNITS_DEGREE)) {
        GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
        GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, geo.epsg);
        if (!name.empty())
            GTIFKeySet(gtif, GeogCitationGeoKey, TYPE_ASCII, 0, name.c_str());
        GTIFKeySet(gtif, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Degree);
    } else if (geo.epsg > 0 && geo.epsg < 65535) {
        GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
        GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, geo.epsg);
        if (!name.empty())
            GTIFKeySet(gtif, GTCitationGeoKey, TYPE_ASCII, 0, name.c_str());
        if (!geogName.empty())
            GTIFKeySet(gtif, GeogCitationGeoKey, TYPE_ASCII, 0, geogName.c_str());
        GTIFKeySet(gtif, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Degree);
        if (linearUnits)
            GTIFKeySet(gtif, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, linearUnits);
    } else if (!geo.wkt.empty()) {
        Proj proj;
        PjObject crs{proj_create(proj.context, geo.wkt.c_str())};
        const char *definition = crs.pj ? proj_as_proj_string(proj.context, crs.pj, PJ_PROJ_4, nullptr) : nullptr;
        // Not every system can be put as a PROJ string or be taken by libgeotiff. In that case
        // described turns false, while the transform tags set above remain. The base code below
        // replaces keys made here, so it must come after this call.
        described = definition && GTIFSetFromProj4(gtif, definition);
        if (described) {
            // The base geographic system by its code where PROJ knows it,
            // as GDAL writes it, in place of its datum and ellipsoid.
            PjObject base{proj_crs_get_geodetic_crs(proj.context, crs.pj)};
            const int baseCode = base.pj ? epsgOf(proj.context, base.pj) : 0;
            if (baseCode > 0 && baseCode < 65535) {
                for (geokey_t key : {GeogGeodeticDatumGeoKey, GeogEllipsoidGeoKey, GeogSemiMajorAxisGeoKey,
                                     GeogSemiMinorAxisGeoKey, GeogInvFlatteningGeoKey, GeogPrimeMeridianGeoKey,
                                     GeogPrimeMeridianLongGeoKey})
                    if (tagtype_t type; GTIFKeyInfo(gtif, key, nullptr, &type) > 0) // a missing key cannot be deleted
                        GTIFKeySet(gtif, key, type, 0);
                GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, baseCode);
            }
            if (!name.empty())
                GTIFKeySet(gtif, GTCitationGeoKey, TYPE_ASCII, 0, name.c_str());
            GTIFKeySet(gtif, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Degree);
            if (linearUnits)
                GTIFKeySet(gtif, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, linearUnits);
        }
    } else {
        // With no code and no text there is nothing to describe, which counts as success. A code
        // out of range with no text, such as 70000, ends here as false.
        described = geo.epsg == 0 && geo.wkt.empty();
    }
    // The keys set so far live in gtif; this call turns them into tags of the TIFF handle, so it
    // has to come before GTIFFree.
    GTIFWriteKeys(gtif);
    GTIFFree(gtif);
    fields.described = described;
#else
    (void)tiffHandle;
#endif
    return true;
}

const char *unitsName(std::uint32_t units) {
    switch (units) {
    case ECW_UNITS_METRE:
        return "metre";
    case ECW_UNITS_DEGREE:
        return "degree";
    case ECW_UNITS_FOOT:
        return "foot";
    case ECW_UNITS_US_FOOT:
        return "US survey foot";
    default:
        return "unknown";
    }
}

// One labelled item per line, each ending in a newline. The rotation line appears only when a
// rotation term is not zero, while missing EPSG and WKT values are shown as "none".
std::string describeGeoreference(const Georeference &geo) {
    if (!geo.present)
        return "georeferencing none\n";
    const double *t = geo.transform;
    std::string text = "origin        " + number(t[0]) + ", " + number(t[3]) + " (top-left corner)\n" +
                       "pixel size    " + number(t[1]) + ", " + number(t[5]) + "\n";
    if (t[2] != 0 || t[4] != 0)
        text += "rotation      " + number(t[2]) + ", " + number(t[4]) + "\n";
    text += "EPSG          " + (geo.epsg ? std::to_string(geo.epsg) : std::string("none")) + "\n";
    text += std::string("units         ") + unitsName(geo.units) + "\n";
    text += "WKT           " + (geo.wkt.empty() ? std::string("none") : geo.wkt) + "\n";
    return text;
}

// Reads the georeferencing block of an open ECW file. A codec without the function, a failed call
// and a file without a block all give the same result, a default Georeference.
Georeference fileGeoreference(const CodecLibrary &codec, const CodecView &view) {
    Georeference geo;
    const EcwGeoInfo *info = nullptr;
    if (!codec.getGeo || codec.getGeo(view.get(), &info) != NCS_SUCCESS || !info)
        return geo;
    geo.present = true;
    std::memcpy(geo.transform, info->Transform, sizeof geo.transform);
    geo.epsg = info->Epsg;
    geo.units = info->Units;
    // The text is copied into a std::string, so the result does not depend on the codec's block,
    // and a null pointer becomes an empty text.
    geo.wkt = info->Wkt ? info->Wkt : "";
    return geo;
}

// Writes the block into an existing ECW file. encodeFile calls it on the temporary file, after the
// save and before the commit, so a failure here leaves the output unplaced.
bool writeFileGeoreference(const CodecLibrary &codec, const std::string &file, const Georeference &geo,
                           std::string &error) {
    if (!codec.setGeo) {
        error = "the codec has no georeferencing functions";
        return false;
    }
    EcwGeoInfo info{};
    std::memcpy(info.Transform, geo.transform, sizeof info.Transform);
    info.Epsg = geo.epsg;
    info.Units = geo.units;
    // A borrowed pointer: geo must outlive the call below. A system without text is passed as an
    // empty string, not as null.
    info.Wkt = geo.wkt.c_str();
    if (codec.setGeo(platform::codecFileName(file).c_str(), geo.present ? &info : nullptr) != NCS_SUCCESS) {
        error = codec.lastFailure();
        return false;
    }
    return true;
}

} // namespace ecwtool
