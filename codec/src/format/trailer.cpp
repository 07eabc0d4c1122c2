// The trailer's records (format/trailer.h): framing, checksums and the
// georeferencing's fields.
#include "format/trailer.h"

#include <cmath>
#include <cstring>

#include "format/common.h"

namespace ecw {

namespace {
// The double's bit pattern is copied unchanged, so every value, a NaN included, comes back exactly
// through getf64.
void putf64(uint8_t *p, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    put64(p, v);
}
double getf64(const uint8_t *p) {
    const uint64_t v = get64(p);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
Status geoRule(const char *text) { return fail(Failure::Header, "georeferencing: %s", text); }
}  // namespace

// parseTrailer runs this on each georeferencing record before keeping it; serialiseTrailer writes
// the fields as given, without calling it.
Status checkGeo(const GeoRecord &g) {
    for (double v : g.transform)
        if (!std::isfinite(v)) return geoRule("a transform coefficient is not a finite number");
    // Each map axis must move with the pixels: a transform whose columns or
    // rows do not move the map position maps the image to a line.
    const double det = g.transform[1] * g.transform[5] - g.transform[2] * g.transform[4];
    // Coefficients 1, 2, 4 and 5 of 1, 2, 2 and 4 give 1 * 4 - 2 * 2 = 0 and are refused. Finite
    // coefficients can still overflow here (1e200 * 1e200), and a NaN compares unequal to 0, hence
    // the second test.
    if (det == 0 || !std::isfinite(det)) return geoRule("the transform is singular (its pixel size is zero)");
    if (g.epsg < 0) return fail(Failure::Header, "georeferencing: EPSG code %d (0 for none, or positive)", int(g.epsg));
    if (g.units > kMaxUnits)
        return fail(Failure::Header, "georeferencing: units %u (0 to %u)", unsigned(g.units), unsigned(kMaxUnits));
    if (g.wkt.size() > kMaxWktBytes)
        return fail(Failure::Header, "georeferencing: WKT of %s bytes (at most %s)", thousands(g.wkt.size()).c_str(),
                    thousands(kMaxWktBytes).c_str());
    if (std::memchr(g.wkt.data(), 0, g.wkt.size())) return geoRule("the WKT holds a NUL byte");
    return {};
}

std::vector<uint8_t> serialiseTrailer(const Trailer &t) {
    std::vector<uint8_t> b;
    if (!t.hasGeo) return b;
    // A text of 100 bytes gives a payload of 60 + 100 = 160 and a record of 172 bytes, with its
    // checksum at byte 168.
    const uint32_t payload = kGeoFixedBytes + uint32_t(t.geo.wkt.size());
    // The zero fill also sets payload bytes 53 to 55, which are not written below and which
    // parseTrailer requires to be 0.
    b.assign(kRecordOverhead + payload, 0);
    uint8_t *p = b.data();
    put32(p, kGeoTag);
    put32(p + 4, payload);
    uint8_t *g = p + 8;
    for (int i = 0; i < 6; ++i) putf64(g + 8 * i, t.geo.transform[i]);
    put32(g + 48, uint32_t(t.geo.epsg));
    g[52] = t.geo.units;
    put32(g + 56, uint32_t(t.geo.wkt.size()));
    if (!t.geo.wkt.empty()) std::memcpy(g + kGeoFixedBytes, t.geo.wkt.data(), t.geo.wkt.size());
    put32(p + 8 + payload, crc32(0, p, 8 + payload));
    return b;
}

// An empty trailer is a success with hasGeo false. After a failure `t` may still hold the
// georeferencing of an earlier record, so its content counts only on success.
Status parseTrailer(const uint8_t *p, size_t n, Trailer &t) {
    t = Trailer{};
    size_t at = 0;
    while (at < n) {
        if (n - at < kRecordOverhead)
            return fail(Failure::Header, "trailer: %s bytes left at byte %s, too few for a record",
                        thousands(n - at).c_str(), thousands(at).c_str());
        const uint32_t tag = get32(p + at), len = get32(p + at + 4);
        // The check above keeps this subtraction from wrapping. With 172 bytes left, a length up
        // to 160 passes.
        if (len > n - at - kRecordOverhead)
            return fail(Failure::Header, "trailer: a record of %s bytes at byte %s passes the trailer's end (%s bytes)",
                        thousands(len).c_str(), thousands(at).c_str(), thousands(n).c_str());
        if (get32(p + at + 8 + len) != crc32(0, p + at, 8 + size_t(len)))
            return fail(Failure::Header, "trailer: the record at byte %s: checksum mismatch", thousands(at).c_str());
        const uint8_t *g = p + at + 8;
        if (tag == kGeoTag) {
            if (t.hasGeo) return geoRule("a second georeferencing record");
            // This must come before the fixed fields are read, and it keeps len - kGeoFixedBytes
            // below from wrapping.
            if (len < kGeoFixedBytes) return geoRule("record shorter than its fixed fields");
            GeoRecord r;
            for (int i = 0; i < 6; ++i) r.transform[i] = getf64(g + 8 * i);
            // A stored value with the top bit set becomes negative here, and checkGeo refuses it.
            r.epsg = int32_t(get32(g + 48));
            r.units = g[52];
            if (g[53] || g[54] || g[55]) return geoRule("reserved bytes are not 0");
            const uint32_t wktBytes = get32(g + 56);
            if (wktBytes > kMaxWktBytes)
                return fail(Failure::Header, "georeferencing: WKT of %s bytes (at most %s)",
                            thousands(wktBytes).c_str(), thousands(kMaxWktBytes).c_str());
            // The text must fill the payload exactly, so spare bytes after it are refused too.
            if (wktBytes != len - kGeoFixedBytes)
                return fail(Failure::Header, "georeferencing: WKT of %s bytes in a record with room for %s",
                            thousands(wktBytes).c_str(), thousands(len - kGeoFixedBytes).c_str());
            r.wkt.assign(reinterpret_cast<const char *>(g + kGeoFixedBytes), wktBytes);
            ECW_TRY(checkGeo(r));
            t.geo = std::move(r);
            t.hasGeo = true;
        }
        // Even a record with an empty payload moves on by 12 bytes, so the loop ends.
        at += kRecordOverhead + len;
    }
    return {};
}

}  // namespace ecw
