// The trailer: optional records after the coded blocks (format version 3),
// at present one, the georeferencing.
//
// parseTrailer checks every record's length against the trailer, its
// checksum and, for the georeferencing, every field and the text's length
// before it keeps anything; a broken rule is Failure::Header with the rule's
// words ("georeferencing: WKT of 70,000 bytes (at most 65,536)"). Records of
// other tags are checked and skipped, so later writers can add records that
// this reader passes over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/status.h"

namespace ecw {

// Largest trailer a reader takes: room for the georeferencing with its
// longest text and later records, and small enough that a hostile header
// cannot make a reader allocate much by claiming a trailer.
constexpr uint32_t kMaxTrailerBytes = 1u << 20;
// Longest coordinate system text: the longest WKT2 definitions of national
// grids are a few kilobytes, compound systems with their datums under 20 KB.
constexpr uint32_t kMaxWktBytes = 65536;
// Record tag of the georeferencing: the bytes "GEOR".
constexpr uint32_t kGeoTag = 0x524F4547u;
// Record framing: tag, length, and the CRC after the payload.
constexpr uint32_t kRecordOverhead = 12;
// The georeferencing payload before its text.
constexpr uint32_t kGeoFixedBytes = 60;
// Highest units code (ECW_UNITS_* in ecw_codec.h).
constexpr uint8_t kMaxUnits = 4;

struct GeoRecord {
    double transform[6] = {0, 1, 0, 0, 0, 1};
    int32_t epsg = 0;
    uint8_t units = 0;
    std::string wkt;
};

struct Trailer {
    bool hasGeo = false;
    GeoRecord geo;
};

// Checks a georeferencing record's fields (finite transform whose pixel
// steps are not both zero on an axis, EPSG code not negative, known units,
// text without NUL bytes and not too long).
Status checkGeo(const GeoRecord &g);
// The trailer's bytes for `t` (empty when it holds nothing).
std::vector<uint8_t> serialiseTrailer(const Trailer &t);
Status parseTrailer(const uint8_t *p, size_t n, Trailer &t);

}  // namespace ecw
