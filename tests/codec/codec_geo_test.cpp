// The georeferencing block: what is written reads back exactly, a file
// without it reads as before and removing it restores the file's bytes,
// bad records are refused before the file is touched, and damaged or
// hostile blocks fail to open with their reason.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "format/common.h"

using namespace codectest;

namespace {

// Real files are put through ecwSetFileGeoInfo, and a fresh view then shows what reached the disk.
// Each test keeps the bytes of its file from before any records as the baseline that refusal or
// removal must match. The damage test works below the API: it patches a good file byte by byte,
// recomputing checksums where a deeper check has to be reached, and expects the failure text to
// name that check. It relies on the block being the last thing in the file, so the plain file's
// size is where the block starts.
const char kUtm32Wkt[] =
    "PROJCS[\"WGS 84 / UTM zone 32N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_"
    "Mercator\"],PARAMETER[\"central_meridian\",9],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_"
    "easting\",500000],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32632\"]]";

// The text lives in its own string because EcwGeoInfo holds only a pointer. The table leaves that
// pointer null, and a test sets it from wkt once the case is where it will stay.
struct GeoCase {
    const char *name;
    EcwGeoInfo geo;
    std::string wkt;
};

// Order matters: other tests pick cases 0 and 1 by index, and the longest text must stay last so
// that the write after the loop has to shrink the file. That text is exactly ECW_MAX_WKT long, the
// largest size accepted; the refusal test uses one byte more.
std::vector<GeoCase> geoCases() {
    return {
        {"epsg_and_wkt", {{500000.5, 0.25, 0, 5300000.125, 0, -0.25}, 32632, ECW_UNITS_METRE, nullptr}, kUtm32Wkt},
        {"wkt_only", {{-122.5, 1e-5, 0, 37.75, 0, -1e-5}, 0, ECW_UNITS_DEGREE, nullptr}, "GEOGCS[\"local\"]"},
        {"epsg_only_rotated", {{1000, 2, 0.5, 2000, 0.5, -2}, 2263, ECW_UNITS_US_FOOT, nullptr}, ""},
        {"longest_wkt", {{0, 1, 0, 0, 0, 1}, 0, ECW_UNITS_UNKNOWN, nullptr}, std::string(ECW_MAX_WKT, 'w')},
    };
}

// Members are initialised in the order declared, so dir must come before path, and path and im
// before ok, whose initialiser writes the file. A test has to assert ok before using the path.
struct GeoFile {
    TempDir dir;
    std::string path = dir.file("geo.ecw");
    Image im = synthetic(70, 50, 3, 3);
    bool ok = compress(im, path).ok();
};

// Opens `path` and copies its georeferencing; false when it has none.
bool readGeo(const std::string &path, EcwGeoInfo &geo, std::string &wkt, uint32_t &version) {
    NCSFileView *view = nullptr;
    EXPECT_EQ(NCScbmOpenFileView(path.c_str(), &view, nullptr), NCS_SUCCESS) << ecwCodecLastFailure();
    // EXPECT does not end the function, so a failed open has to return here before the null view
    // is used.
    if (!view) return false;
    NCSFileViewFileInfo *info = nullptr;
    EXPECT_EQ(NCScbmGetViewFileInfo(view, &info), NCS_SUCCESS);
    version = info->FormatVersion;
    // Starts as a junk non-null pointer, so the call must store null itself to report a file
    // without records. Starting from null would hide a call that stores nothing.
    const EcwGeoInfo *g = reinterpret_cast<const EcwGeoInfo *>(1);
    EXPECT_EQ(ecwGetViewGeoInfo(view, &g), NCS_SUCCESS);
    const bool has = g != nullptr;
    if (has) {
        geo = *g;
        // The text is copied while the view is still open. The copied struct's pointer is then
        // cleared so that no caller follows it after the close below.
        wkt = g->Wkt;
        geo.Wkt = nullptr;
    }
    NCScbmCloseFileViewEx(view, 1);
    return has;
}

TEST(Georeferencing, WrittenRecordsReadBackExactlyAndRemovalRestoresTheBytes) {
    GeoFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> plain = readAll(f.path);
    Rgb before;
    ASSERT_EQ(decodeAll(f.path, before), NCS_SUCCESS);
    EcwGeoInfo got{};
    std::string wkt;
    uint32_t version = 0;
    EXPECT_FALSE(readGeo(f.path, got, wkt, version));
    EXPECT_EQ(version, 4u);  // with or without records

    // Each case is written over the one before without removing it, so the loop also covers
    // replacing a record with a longer or a shorter one.
    for (const GeoCase &c : geoCases()) {
        SCOPED_TRACE(c.name);
        EcwGeoInfo in = c.geo;
        in.Wkt = c.wkt.c_str();
        ASSERT_EQ(ecwSetFileGeoInfo(f.path.c_str(), &in), NCS_SUCCESS) << ecwCodecLastFailure();
        ASSERT_TRUE(readGeo(f.path, got, wkt, version));
        EXPECT_EQ(version, 4u);
        // Compared with ==, not a tolerance: a value such as 1e-5 has no exact binary form, so a
        // round trip that lost even its last bit would fail.
        for (int k = 0; k < 6; ++k) EXPECT_EQ(got.Transform[k], c.geo.Transform[k]) << k;
        EXPECT_EQ(got.Epsg, c.geo.Epsg);
        EXPECT_EQ(got.Units, c.geo.Units);
        EXPECT_EQ(wkt, c.wkt);
        Rgb after;
        ASSERT_EQ(decodeAll(f.path, after), NCS_SUCCESS) << ecwCodecLastFailure();
        EXPECT_TRUE(after.px == before.px);
    }
    // The last case had the longest text: replacing it with a short one cuts
    // the file, and removing the block gives back the plain file.
    EcwGeoInfo small = geoCases()[1].geo;
    small.Wkt = "LOCAL_CS[\"x\"]";
    ASSERT_EQ(ecwSetFileGeoInfo(f.path.c_str(), &small), NCS_SUCCESS) << ecwCodecLastFailure();
    // By the layout patched in the damage test, the block takes about 85 bytes: 12 of framing, 60
    // of fixed fields and 13 of text. The bound of 200 leaves room for that but not for a remnant
    // of the longest text.
    EXPECT_LT(readAll(f.path).size(), plain.size() + 200);
    ASSERT_TRUE(readGeo(f.path, got, wkt, version));
    EXPECT_EQ(wkt, "LOCAL_CS[\"x\"]");
    ASSERT_EQ(ecwSetFileGeoInfo(f.path.c_str(), nullptr), NCS_SUCCESS) << ecwCodecLastFailure();
    EXPECT_TRUE(readAll(f.path) == plain);
}

// A file of the first block coder keeps it: records make it version 3, its
// pixels stay, and removing them gives back its version 2 bytes.
TEST(Georeferencing, EarlierFileTakesRecordsAsVersion3) {
    TempDir dir;
    const std::string path = dir.file("earlier.ecw");
    const std::vector<uint8_t> plain = readAll(ECW_TEST_DATA "/earlier/rgb_67x45_mix_r20.ecw");
    ASSERT_FALSE(plain.empty());
    // The records go into a copy, so the stored test file keeps its bytes for other tests.
    writeAll(path, plain);
    Rgb before, after;
    ASSERT_EQ(decodeAll(path, before), NCS_SUCCESS) << ecwCodecLastFailure();
    // A named copy keeps the string alive while in.Wkt points into it; a pointer taken straight
    // from the temporary table would dangle after the statement.
    const GeoCase c = geoCases()[0];
    EcwGeoInfo in = c.geo;
    in.Wkt = c.wkt.c_str();
    ASSERT_EQ(ecwSetFileGeoInfo(path.c_str(), &in), NCS_SUCCESS) << ecwCodecLastFailure();
    EcwGeoInfo got{};
    std::string wkt;
    uint32_t version = 0;
    ASSERT_TRUE(readGeo(path, got, wkt, version));
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(wkt, c.wkt);
    ASSERT_EQ(decodeAll(path, after), NCS_SUCCESS) << ecwCodecLastFailure();
    EXPECT_TRUE(after.px == before.px);
    ASSERT_EQ(ecwSetFileGeoInfo(path.c_str(), nullptr), NCS_SUCCESS) << ecwCodecLastFailure();
    EXPECT_TRUE(readAll(path) == plain);
}

TEST(Georeferencing, BadRecordsAndFilesAreRefusedAndLeftAlone) {
    GeoFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> plain = readAll(f.path);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string tooLong(ECW_MAX_WKT + 1, 'w');
    // Reasons are matched as substrings of the failure text. The singular rows have a zero
    // determinant T[1]*T[5] - T[2]*T[4]: the first gives 1*1 - 2*0.5 = 0, the second 0*-1 - 0*0 =
    // 0.
    struct Bad {
        const char *name;
        EcwGeoInfo geo;
        const char *reason;
    } cases[] = {
        {"nan", {{0, 1, 0, nan, 0, -1}, 0, 0, ""}, "not a finite number"},
        {"singular", {{0, 1, 2, 0, 0.5, 1}, 0, 0, ""}, "singular"},
        {"zero_pixel", {{0, 0, 0, 0, 0, -1}, 0, 0, ""}, "singular"},
        {"negative_epsg", {{0, 1, 0, 0, 0, -1}, -4326, 0, ""}, "EPSG code -4326"},
        {"units", {{0, 1, 0, 0, 0, -1}, 0, 5, ""}, "unknown units"},
        {"wkt_too_long", {{0, 1, 0, 0, 0, -1}, 0, 0, tooLong.c_str()}, "longer than ECW_MAX_WKT"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(ecwSetFileGeoInfo(f.path.c_str(), &c.geo), NCS_SUCCESS);
        EXPECT_NE(std::string(ecwCodecLastFailure()).find(c.reason), std::string::npos) << ecwCodecLastFailure();
        EXPECT_TRUE(readAll(f.path) == plain);
    }
    // A valid record, so the refusals below can only come from the file itself.
    const EcwGeoInfo good{{0, 1, 0, 0, 0, -1}, 4326, ECW_UNITS_DEGREE, ""};
    const std::string other = f.dir.file("other.bin");
    const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    writeAll(other, text);
    EXPECT_NE(ecwSetFileGeoInfo(other.c_str(), &good), NCS_SUCCESS);
    EXPECT_TRUE(readAll(other) == text);
    EXPECT_NE(ecwSetFileGeoInfo(f.dir.file("missing.ecw").c_str(), &good), NCS_SUCCESS);
    EXPECT_NE(std::string(ecwCodecLastFailure()).find("missing.ecw"), std::string::npos);
}

// A record framed as the writer frames one: tag, length, payload, CRC.
std::vector<uint8_t> record(uint32_t tag, const std::vector<uint8_t> &payload) {
    // The 12 bytes are tag, length and CRC, 4 each. A payload of 5 bytes gives a record of 17,
    // with the CRC at offset 13 covering the 13 bytes before it, so it must be computed last.
    std::vector<uint8_t> r(12 + payload.size());
    ecw::put32(r.data(), tag);
    ecw::put32(r.data() + 4, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), r.begin() + 8);
    ecw::put32(r.data() + 8 + payload.size(), ecw::crc32(0, r.data(), 8 + payload.size()));
    return r;
}

// The header's fields that frame the trailer, set and the header's CRC made
// anew, so that only the rule under test is broken.
void reframe(std::vector<uint8_t> &b, uint16_t version, uint32_t trailer, uint64_t fileSize, uint64_t dataSize) {
    ecw::put16(b.data() + 8, version);
    ecw::put32(b.data() + 44, trailer);
    ecw::put64(b.data() + 80, dataSize);
    ecw::put64(b.data() + 88, fileSize);
    // The header's size is read from the header, and its last 4 bytes hold the CRC of all before
    // them. The fields above must be set first, or the file would fail on the header checksum
    // instead of the rule under test.
    const uint32_t hs = ecw::get32(b.data() + 12);
    ecw::put32(b.data() + hs - 4, ecw::crc32(0, b.data(), hs - 4));
}

TEST(Georeferencing, DamagedAndHostileBlocksFailToOpenWithTheirReason) {
    GeoFile f;
    ASSERT_TRUE(f.ok);
    const std::vector<uint8_t> plain = readAll(f.path);
    // Taken from the plain file and passed unchanged to every reframe: the data size does not
    // count the trailer.
    const uint64_t dataSize = ecw::get64(plain.data() + 80);
    const EcwGeoInfo geo{{10, 1, 0, 20, 0, -1}, 4326, ECW_UNITS_DEGREE, "GEOGCS[\"WGS 84\"]"};
    ASSERT_EQ(ecwSetFileGeoInfo(f.path.c_str(), &geo), NCS_SUCCESS);
    const std::vector<uint8_t> good = readAll(f.path);
    const uint32_t trailer = uint32_t(good.size() - plain.size());
    const size_t at = plain.size();  // where the trailer starts
    // The trailer holds a single record here, so dropping 8 bytes in front (tag and length) and 4
    // behind (CRC) leaves its payload.
    const std::vector<uint8_t> geoPayload(good.begin() + long(at) + 8, good.end() - 4);

    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;  // empty: the file opens
    };
    std::vector<Case> cases;
    // Every edit gets a fresh copy of the good file, so no damage carries over from one case to
    // the next.
    auto add = [&](const char *name, auto edit, const char *reason) {
        std::vector<uint8_t> b = good;
        edit(b);
        cases.push_back({name, std::move(b), reason});
    };
    // Payload offset 60 is the first byte of the text: 'G' (0x47) becomes 'F' (0x46), still
    // plausible text, so only the record's CRC can tell.
    add("flipped_wkt_byte", [&](auto &b) { b[at + 8 + 60] ^= 1; }, "checksum mismatch");
    add("cut_trailer", [&](auto &b) { b.resize(b.size() - 5); }, "file size");
    add("version2_with_trailer", [&](auto &b) { reframe(b, 2, trailer, b.size(), dataSize); }, "byte 44");
    add("version3_without_trailer", [&](auto &b) { b.resize(at); reframe(b, 3, 0, b.size(), dataSize); },
        "trailer size 0");
    // One byte past 1 << 20. The file is far smaller than that, so the expected reason also shows
    // that the limit is checked before the file's real size.
    add("trailer_past_limit",
        [&](auto &b) { reframe(b, 3, (1u << 20) + 1, b.size(), dataSize); }, "trailer size 1,048,577");
    // Version 4 has the same upper limit but allows a trailer of 0 bytes, which version 3 refuses
    // above.
    add("version4_trailer_past_limit",
        [&](auto &b) { reframe(b, 4, (1u << 20) + 1, b.size(), dataSize); }, "trailer size 1,048,577 bytes (0 to");
    add("trailer_larger_than_file",
        [&](auto &b) { reframe(b, 3, uint32_t(b.size()), b.size(), dataSize); }, "past the end of the file");
    // The record's CRC is left stale on purpose: the length must be refused before it is used to
    // find the CRC, some 2 GB further on.
    add("record_length_past_end", [&](auto &b) {
        ecw::put32(b.data() + at + 4, 0x7FFFFFF0u);
    }, "passes the trailer's end");
    add("wkt_length_lies", [&](auto &b) {
        std::vector<uint8_t> p = geoPayload;
        // Claims the whole payload as text although 60 bytes of it come before the text. record()
        // then makes a valid CRC, so the length check is what has to catch it.
        ecw::put32(p.data() + 56, uint32_t(p.size()));
        b.resize(at);
        const auto r = record(0x524F4547u, p);
        b.insert(b.end(), r.begin(), r.end());
        reframe(b, 3, trailer, b.size(), dataSize);
    }, "WKT of");
    // Length field and text agree on 65,537 bytes and the framing is valid, which leaves the cap
    // on the text as the only rule broken.
    add("wkt_too_long", [&](auto &b) {
        std::vector<uint8_t> p(60 + 65537, 'w');
        std::copy(geoPayload.begin(), geoPayload.begin() + 60, p.begin());
        ecw::put32(p.data() + 56, 65537);
        b.resize(at);
        const auto r = record(0x524F4547u, p);
        b.insert(b.end(), r.begin(), r.end());
        reframe(b, 3, uint32_t(r.size()), b.size(), dataSize);
    }, "WKT of 65,537 bytes");
    add("nan_in_transform", [&](auto &b) {
        std::vector<uint8_t> p = geoPayload;
        // The six doubles fill payload bytes 8 to 55, just before the text length at 56, so this
        // puts a quiet NaN in Transform[0]. The payload keeps its size, so the header needs no
        // reframe.
        ecw::put64(p.data() + 8, 0x7FF8000000000000ull);
        b.resize(at);
        const auto r = record(0x524F4547u, p);
        b.insert(b.end(), r.begin(), r.end());
    }, "not a finite number");
    add("two_geo_records", [&](auto &b) {
        const auto r = record(0x524F4547u, geoPayload);
        b.insert(b.end(), r.begin(), r.end());
        reframe(b, 3, trailer * 2, b.size(), dataSize);
    }, "a second georeferencing record");
    add("short_tail", [&](auto &b) {
        // Three bytes are left after the valid record, fewer than the 12 that an empty record
        // takes.
        b.insert(b.end(), {1, 2, 3});
        reframe(b, 3, trailer + 3, b.size(), dataSize);
    }, "too few for a record");
    // The reader must step over a tag it does not know by its length and still give the first
    // record. The file is only opened, not decoded, since reframe marks it version 3 while its
    // pixels were written as version 4.
    add("unknown_record_skipped", [&](auto &b) {
        const auto r = record(0x4E574F4Eu, {1, 2, 3, 4, 5});
        b.insert(b.end(), r.begin(), r.end());
        reframe(b, 3, uint32_t(trailer + r.size()), b.size(), dataSize);
    }, "");

    const std::string path = f.dir.file("patched.ecw");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, c.bytes);
        NCSFileView *view = nullptr;
        const NCSError e = NCScbmOpenFileView(path.c_str(), &view, nullptr);
        if (*c.reason == 0) {
            ASSERT_EQ(e, NCS_SUCCESS) << ecwCodecLastFailure();
            const EcwGeoInfo *g = nullptr;
            EXPECT_EQ(ecwGetViewGeoInfo(view, &g), NCS_SUCCESS);
            ASSERT_NE(g, nullptr);
            EXPECT_STREQ(g->Wkt, geo.Wkt);
            NCScbmCloseFileViewEx(view, 1);
            continue;
        }
        EXPECT_NE(e, NCS_SUCCESS);
        // A failed open must leave the caller's view null, so there is nothing to close on this
        // path.
        EXPECT_EQ(view, nullptr);
        EXPECT_NE(std::string(ecwCodecLastFailure()).find(c.reason), std::string::npos) << ecwCodecLastFailure();
    }
}

}  // namespace
