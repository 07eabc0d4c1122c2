// Georeferencing through `ecw`, in-process: each kind of georeferenced input
// (GeoTIFF with an EPSG code, GeoTIFF with a coordinate system of its own,
// a world file with its .prj, none) encoded, shown by info (text and JSON),
// and decoded to GeoTIFF at full size, at 1/4 and as a halved region, to PNG
// with a world file and .prj, and to a format that cannot carry it. The inputs are made and the outputs read
// with libtiff and libgeotiff directly, as other programs write and read
// them.
#include "cli.h"
#include "geo.h"
#include "imageio.h"

#include <geotiff/geotiff.h>
#include <geotiff/geo_normalize.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome ecw(std::vector<std::string> args) {
    args.push_back("--plugin");
    args.push_back(ECW_TEST_PLUGIN);
    std::ostringstream out, err;
    const int status = ecwtool::run(args, out, err, false);
    return {status, out.str(), err.str()};
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string readText(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plug-in's smallest image is 128 x 128; both sides divide by 4.
constexpr std::uint32_t kWidth = 160, kHeight = 128;

imageio::Image picture() {
    imageio::Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.channels = 3;
    image.pixels.resize(kWidth * kHeight * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = std::uint8_t((i * 7) ^ (i >> 5));
    return image;
}

// How a test input is georeferenced.
enum class Kind { GeoTiffEpsg, GeoTiffOwnSystem, WorldFile, None };

struct GeoKeys {
    Kind kind;
};

// Sets the input's GeoTIFF tags: pixel size 0.5 x 0.25 map units, the
// top-left corner at (431000, 5412000).
bool inputFields(void *handle, const void *context) {
    TIFF *tiff = static_cast<TIFF *>(handle);
    const Kind kind = static_cast<const GeoKeys *>(context)->kind;
    double scale[3] = {0.5, 0.25, 0};
    double tie[6] = {0, 0, 0, 431000, 5412000, 0};
    TIFFSetField(tiff, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tiff, TIFFTAG_GEOTIEPOINTS, 6, tie);
    GTIF *gtif = GTIFNew(tiff);
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
    if (kind == Kind::GeoTiffEpsg) {
        GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
        GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 25832);
    } else {
        GTIFSetFromProj4(gtif, "+proj=lcc +lat_1=45 +lat_2=55 +lat_0=50 +lon_0=10 +x_0=0 +y_0=0 +datum=WGS84 +units=m");
    }
    GTIFWriteKeys(gtif);
    GTIFFree(gtif);
    return true;
}

void writeInput(const std::string &name, Kind kind) {
    imageio::WriteOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.channels = 3;
    const GeoKeys keys{kind};
    if (kind == Kind::GeoTiffEpsg || kind == Kind::GeoTiffOwnSystem) {
        XTIFFInitialize();
        options.tiffFields = inputFields;
        options.tiffFieldsContext = &keys;
    }
    std::string error;
    auto writer = imageio::openWriter(name, options, error);
    ASSERT_TRUE(writer) << error;
    const imageio::Image image = picture();
    for (std::uint32_t y = 0; y < kHeight; ++y)
        ASSERT_TRUE(writer->writeRow(&image.pixels[y * kWidth * 3], error)) << error;
    ASSERT_TRUE(writer->finish(error)) << error;
}

// What a GeoTIFF says: pixel size, corner and the coordinate system's code
// or projection method.
struct TiffGeo {
    bool present = false;
    double scaleX = 0, scaleY = 0, x = 0, y = 0;
    int code = 0;        // ProjectedCSTypeGeoKey or GeographicTypeGeoKey (KvUserDefined: its own)
    int projection = 0;  // the method of a system of its own (CT_*)
};

TiffGeo readTiffGeo(const std::string &name) {
    TiffGeo g;
    TIFF *tiff = XTIFFOpen(name.c_str(), "r");
    if (!tiff) return g;
    std::uint16_t n = 0, m = 0;
    double *scale = nullptr, *tie = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_GEOPIXELSCALE, &n, &scale) && TIFFGetField(tiff, TIFFTAG_GEOTIEPOINTS, &m, &tie) &&
        n >= 2 && m >= 6) {
        g.present = true;
        g.scaleX = scale[0];
        g.scaleY = scale[1];
        g.x = tie[3] - tie[0] * scale[0];
        g.y = tie[4] + tie[1] * scale[1];
    }
    GTIF *gtif = GTIFNew(tiff);
    std::uint16_t v = 0;
    if (GTIFKeyGet(gtif, ProjectedCSTypeGeoKey, &v, 0, 1) == 1 || GTIFKeyGet(gtif, GeographicTypeGeoKey, &v, 0, 1) == 1)
        g.code = v;
    GTIFDefn *defn = GTIFAllocDefn();
    if (GTIFGetDefn(gtif, defn)) g.projection = defn->CTProjection;
    GTIFFreeDefn(defn);
    GTIFFree(gtif);
    XTIFFClose(tiff);
    return g;
}

std::vector<double> numbers(const std::string &text) {
    std::istringstream in(text);
    std::vector<double> v;
    for (double x; in >> x;) v.push_back(x);
    return v;
}

class EcwGeo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ecw_geo_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(std::random_device()()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

const char kWgs84Prj[] = "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                         "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

TEST_F(EcwGeo, EachKindOfInputRoundTripsThroughEncodeInfoAndDecode) {
    struct Case {
        const char *name;
        Kind kind;
        const char *input;
        double x, y, px, py; // top-left corner, pixel size (y negative: north up)
        std::vector<std::string> info;
        int code, projection;
    } cases[] = {
        {"geotiff_epsg", Kind::GeoTiffEpsg, "in.tif", 431000, 5412000, 0.5, -0.25,
         {"origin        431000, 5412000 (top-left corner)\n", "pixel size    0.5, -0.25\n", "EPSG          25832\n",
          "units         metre\n", "ETRS89 / UTM zone 32N"},
         25832, 0},
        {"geotiff_own_system", Kind::GeoTiffOwnSystem, "in.tif", 431000, 5412000, 0.5, -0.25,
         {"EPSG          none\n", "units         metre\n", "Lambert_Conformal_Conic_2SP"}, KvUserDefined, CT_LambertConfConic_2SP},
        {"world_file_prj", Kind::WorldFile, "in.png", -122.5, 37.75, 0.001, -0.002,
         {"origin        -122.5, 37.75 (top-left corner)\n", "EPSG          4326\n", "units         degree\n",
          "WKT           GEOGCS[\"WGS 84\""},
         4326, 0},
        {"none", Kind::None, "in.png", 0, 0, 0, 0, {"georeferencing none\n"}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::string input = path(c.input), file = path("geo.ecw");
        writeInput(input, c.kind);
        if (c.kind == Kind::WorldFile) {
            // The world file names the centre of the top-left pixel.
            std::ofstream(path("in.pgw")) << "0.001\n0\n0\n-0.002\n-122.4995\n37.749\n";
            std::ofstream(path("in.prj")) << kWgs84Prj << "\n";
        }
        Outcome r = ecw({"encode", input, file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.out, "georeferenced from the "), c.kind != Kind::None) << r.out;
        r = ecw({"info", file});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &line : c.info) EXPECT_TRUE(contains(r.out, line)) << r.out << "\nmissing: " << line;

        // Full size and 1/4 to GeoTIFF: the same corner, pixels 4 times as large.
        for (int k : {1, 4}) {
            const std::string out = path("out" + std::to_string(k) + ".tif");
            r = ecw({"decode", file, out, "--scale", "1/" + std::to_string(k)});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const TiffGeo g = readTiffGeo(out);
            ASSERT_EQ(g.present, c.kind != Kind::None);
            if (!g.present) continue;
            EXPECT_DOUBLE_EQ(g.x, c.x);
            EXPECT_DOUBLE_EQ(g.y, c.y);
            EXPECT_DOUBLE_EQ(g.scaleX, c.px * k);
            EXPECT_DOUBLE_EQ(g.scaleY, -c.py * k);
            EXPECT_EQ(g.code, c.code);
            if (c.projection) {
                EXPECT_EQ(g.projection, c.projection);
            }
        }
        // A region, halved: its own corner, pixels twice as large.
        r = ecw({"decode", file, path("region.tif"), "--region", "16,8,64,32", "--scale", "1/2"});
        ASSERT_EQ(r.status, 0) << r.err;
        const TiffGeo region = readTiffGeo(path("region.tif"));
        ASSERT_EQ(region.present, c.kind != Kind::None);
        if (region.present) {
            EXPECT_DOUBLE_EQ(region.x, c.x + 16 * c.px);
            EXPECT_DOUBLE_EQ(region.y, c.y + 8 * c.py);
            EXPECT_DOUBLE_EQ(region.scaleX, 2 * c.px);
            EXPECT_DOUBLE_EQ(region.scaleY, -2 * c.py);
        }
        r = ecw({"info", "--json", file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.kind == Kind::None ? "\"georeferencing\":null}"
                                                         : "\"epsg\":" + std::to_string(c.code == KvUserDefined ? 0 : c.code)))
            << r.out;
        // 1/4 to PNG: a world file naming the centre of the first, larger
        // pixel, and the .prj beside it.
        r = ecw({"decode", file, path("out.png"), "--scale", "1/4"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<double> world = numbers(readText(path("out.pgw")));
        if (c.kind == Kind::None) {
            EXPECT_TRUE(world.empty());
            EXPECT_FALSE(std::filesystem::exists(path("out.prj")));
        } else {
            ASSERT_EQ(world.size(), 6u);
            EXPECT_DOUBLE_EQ(world[0], 4 * c.px);
            EXPECT_DOUBLE_EQ(world[3], 4 * c.py);
            EXPECT_DOUBLE_EQ(world[1], 0);
            EXPECT_DOUBLE_EQ(world[2], 0);
            EXPECT_DOUBLE_EQ(world[4], c.x + 2 * c.px);
            EXPECT_DOUBLE_EQ(world[5], c.y + 2 * c.py);
            EXPECT_FALSE(readText(path("out.prj")).empty());
        }
        // A format that cannot carry it says so, in one line.
        r = ecw({"decode", file, path("out.ppm")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.kind == Kind::None ? ""
                                              : "ecw: note: the georeferencing of '" + file +
                                                    "' is dropped: PNM output cannot carry it\n");
    }
}

// What a build without GeoTIFF (Windows) checks to say that it dropped the
// tags: found in GeoTIFFs, not in a plain TIFF or what is not one.
TEST_F(EcwGeo, GeoTiffTagsAreFoundWithoutReadingThem) {
    writeInput(path("epsg.tif"), Kind::GeoTiffEpsg);
    writeInput(path("own.tif"), Kind::GeoTiffOwnSystem);
    std::string error;
    ASSERT_TRUE(imageio::writeImage(path("plain.tif"), picture(), error)) << error;
    // A BigTIFF (64-bit offsets), big-endian, with one tag.
    TIFF *big = XTIFFOpen(path("big.tif").c_str(), "w8b");
    ASSERT_NE(big, nullptr);
    TIFFSetField(big, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(big, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(big, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(big, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(big, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    double scale[3] = {2, 2, 0};
    TIFFSetField(big, TIFFTAG_GEOPIXELSCALE, 3, scale);
    unsigned char row[4] = {1, 2, 3, 4};
    ASSERT_EQ(TIFFWriteScanline(big, row, 0, 0), 1);
    XTIFFClose(big);
    const std::string epsg = readText(path("epsg.tif"));
    std::ofstream(path("cut.tif"), std::ios::binary) << epsg.substr(0, 6);
    std::ofstream(path("text.tif")) << "not a TIFF at all";
    const struct {
        const char *name;
        bool tags;
    } cases[] = {{"epsg.tif", true}, {"own.tif", true}, {"big.tif", true}, {"plain.tif", false}, {"cut.tif", false},
                 {"text.tif", false}, {"missing.tif", false}};
    for (const auto &c : cases) EXPECT_EQ(ecwtool::hasGeoTiffTags(path(c.name)), c.tags) << c.name;
}

TEST_F(EcwGeo, BrokenWorldFileIsRefusedWithItsName) {
    writeInput(path("in.png"), Kind::None);
    std::ofstream(path("in.pgw")) << "0.5\n0\n0\n";
    const Outcome r = ecw({"encode", path("in.png"), path("out.ecw")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "in.pgw': the world file does not hold six numbers")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.ecw")));
}

}  // namespace
