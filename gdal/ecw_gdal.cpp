// The GDAL driver (ecw_gdal.h): datasets on the codec's views, overviews
// from the wavelet levels, and CreateCopy through the codec's compressor.
#include "ecw_gdal.h"

#include "ecw_codec.h"

#include <cpl_string.h>
#include <gdal_pam.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char *kDriverName = "ECWFILTER";
constexpr GByte kSignature[8] = {0x89, 'W', 'V', 'C', 0x0D, 0x0A, 0x1A, 0x0A};
// Rows of the source read at once by CreateCopy: the compressor takes one
// row at a time, and most sources read far faster in runs of rows.
constexpr int kCopyRows = 64;
// Rows of a block (the unit of GDAL's block cache, used only by callers
// that read blocks or need a data type conversion).
constexpr int kBlockRows = 64;
// Target ratios CreateCopy accepts (the codec's own limit is higher; past
// this the picture is gone).
constexpr double kMaxRatio = 1000;

// The codec's view of one open file, shared by a dataset and its overviews;
// reads take turns on it.
struct SharedView {
    // Null until the open succeeds, and set back to null when it fails, so the destructor closes
    // only a view that was really opened. `info` is filled from the view by Open and is not
    // released separately here.
    NCSFileView *view = nullptr;
    NCSFileViewFileInfo *info = nullptr;
    // Held for a whole window, from setting the view to its last line: the view has one current
    // window, so a second reader stepping in between would change which lines the first one gets.
    std::mutex lock;
    // Sized once by Open to three bytes for each pixel of the file's full width. That is enough
    // for every request, because readWindow is called with an output width no larger than the
    // window's.
    std::vector<GByte> line; // one output line, blue, green, red
    ~SharedView() {
        if (view)
            NCScbmCloseFileViewEx(view, 1);
    }
};

// Turns the codec's last failure into a GDAL error and returns CE_Failure, so a CPLErr function
// can return the call itself. Call it before any further codec call that could replace the failure
// text.
CPLErr codecFailure(const char *what) {
    CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", what, ecwCodecLastFailure());
    return CE_Failure;
}

class Dataset;

// A band holds no pixels of its own: its reads go to the dataset's readWindow, which sees to the
// lock, the level's scaling and the byte order. Requests the codec cannot serve directly go to the
// base class, which comes back through IReadBlock.
class Band final : public GDALPamRasterBand {
public:
    Band(Dataset *dataset, int band, GDALColorInterp colour);
    CPLErr IReadBlock(int blockX, int blockY, void *data) override;
    GDALColorInterp GetColorInterpretation() override { return colour_; }
    int GetOverviewCount() override;
    GDALRasterBand *GetOverview(int index) override;

protected:
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void *data, int bufW, int bufH, GDALDataType type,
                     GSpacing pixelSpace, GSpacing lineSpace, GDALRasterIOExtraArg *extra) override;

private:
    GDALColorInterp colour_;
};

// One class serves both the file at full size and its reduced levels; level_ tells them apart.
// Only the full-size dataset fills overviews_, and all of them hold the same SharedView, so the
// file is open once and is closed when the last of them goes.
class Dataset final : public GDALPamDataset {
    friend class Band;

public:
    static int Identify(GDALOpenInfo *info);
    static GDALDataset *Open(GDALOpenInfo *info);
    static GDALDataset *CreateCopy(const char *name, GDALDataset *source, int strict, char **options,
                                   GDALProgressFunc progress, void *progressData);

    CPLErr GetGeoTransform(double *transform) override;
    const OGRSpatialReference *GetSpatialRef() const override;

protected:
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void *data, int bufW, int bufH, GDALDataType type,
                     int bandCount, int *bandMap, GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                     GDALRasterIOExtraArg *extra) override;

private:
    // A dataset of the file at full size (level 0) or an overview at level
    // k: ceil(W / 2^k) x ceil(H / 2^k).
    void build(std::shared_ptr<SharedView> view, int level);
    // Reads the window (x, y, w, h) of this dataset's pixels into `data` at
    // bufW x bufH (at most w x h), 8-bit, for the bands in `bandMap`.
    CPLErr readWindow(int x, int y, int w, int h, GByte *data, int bufW, int bufH, int bandCount, const int *bandMap,
                      GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace);

    std::shared_ptr<SharedView> view_;
    int level_ = 0;
    bool hasTransform_ = false;
    double transform_[6] = {0, 1, 0, 0, 0, 1};
    OGRSpatialReference srs_;
    bool hasSrs_ = false;
    std::vector<std::unique_ptr<Dataset>> overviews_;
};

// Reads the dataset's raster size, so build must have set that first. Blocks are as wide as the
// image and at most 64 rows high; an image of 40 rows gets a single block of 40.
Band::Band(Dataset *dataset, int band, GDALColorInterp colour) : colour_(colour) {
    poDS = dataset;
    nBand = band;
    eDataType = GDT_Byte;
    nBlockXSize = dataset->GetRasterXSize();
    nBlockYSize = std::min(kBlockRows, dataset->GetRasterYSize());
}

// The block's column number is ignored because a block spans the full width. A single band is
// decoded straight into the caller's block; with more bands the whole set is decoded into a
// temporary buffer and shared out.
CPLErr Band::IReadBlock(int, int blockY, void *data) {
    auto *dataset = static_cast<Dataset *>(poDS);
    const int y = blockY * nBlockYSize;
    // With 100 rows and blocks of 64, block 1 starts at row 64 and has 36 rows in the image. GDAL
    // still expects a buffer of 64 rows to be filled.
    const int rows = std::min(nBlockYSize, nRasterYSize - y);
    const size_t blockBytes = size_t(nBlockXSize) * nBlockYSize;
    const int bands = dataset->GetRasterCount();
    if (bands == 1) {
        if (rows < nBlockYSize) // the last block's rows past the image
            std::memset(data, 0, blockBytes);
        return dataset->readWindow(0, y, nRasterXSize, rows, static_cast<GByte *>(data), nRasterXSize, rows, 1,
                                   &nBand, 1, nBlockXSize, 0);
    }
    // Readers that go band by band ask for the same block of every band in
    // turn: all bands are decoded in one pass and the others' blocks put in
    // GDAL's block cache, where it has none of them yet.
    std::vector<GByte> all(blockBytes * size_t(bands), 0);
    std::vector<int> bandMap(static_cast<size_t>(bands));
    for (int b = 0; b < bands; ++b)
        bandMap[size_t(b)] = b + 1;
    // The band spacing is a full block, so band b starts at blockBytes * (b - 1) even when the
    // last block is short. Its rows past the image keep the zeros the buffer was made with.
    if (dataset->readWindow(0, y, nRasterXSize, rows, all.data(), nRasterXSize, rows, bands, bandMap.data(), 1,
                            nBlockXSize, GSpacing(blockBytes)) != CE_None)
        return CE_Failure;
    std::memcpy(data, all.data() + blockBytes * size_t(nBand - 1), blockBytes);
    for (int b = 1; b <= bands; ++b) {
        if (b == nBand)
            continue;
        GDALRasterBand *other = dataset->GetRasterBand(b);
        // This returns a block only if the cache already has it, and returns it locked. The lock
        // has to be dropped, or the block could never be evicted.
        if (GDALRasterBlock *cached = other->TryGetLockedBlockRef(0, blockY)) {
            cached->DropLock();
            continue;
        }
        // TRUE asks for the block without loading it. With FALSE, GDAL would call IReadBlock of
        // the other band, which would decode everything again and come back here. The block's
        // contents are undefined until the copy below fills them.
        GDALRasterBlock *block = other->GetLockedBlockRef(0, blockY, TRUE);
        if (!block)
            continue; // the cache is full: that band decodes its block when asked
        std::memcpy(block->GetDataRef(), all.data() + blockBytes * size_t(b - 1), blockBytes);
        block->DropLock();
    }
    return CE_None;
}

// The wavelet levels take precedence over overviews GDAL knows of from elsewhere. The base class
// is asked only when there are none, as for a file without levels or for a dataset that is itself
// an overview. GetOverview must make the same choice, or count and index would disagree.
int Band::GetOverviewCount() {
    auto *dataset = static_cast<Dataset *>(poDS);
    if (!dataset->overviews_.empty())
        return int(dataset->overviews_.size());
    return GDALPamRasterBand::GetOverviewCount();
}

GDALRasterBand *Band::GetOverview(int index) {
    auto *dataset = static_cast<Dataset *>(poDS);
    if (!dataset->overviews_.empty()) {
        if (index < 0 || index >= int(dataset->overviews_.size()))
            return nullptr;
        // Index 0 is level 1, the half-size image. The band belongs to the overview dataset, which
        // this dataset owns, so it is valid only as long as this dataset is open.
        return dataset->overviews_[size_t(index)]->GetRasterBand(nBand);
    }
    return GDALPamRasterBand::GetOverview(index);
}

CPLErr Band::IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void *data, int bufW, int bufH, GDALDataType type,
                       GSpacing pixelSpace, GSpacing lineSpace, GDALRasterIOExtraArg *extra) {
    auto *dataset = static_cast<Dataset *>(poDS);
    // The codec delivers 8-bit samples at the window's size or smaller, so only such reads go to
    // it directly. The band spacing is 0 because there is just one band to place.
    if (rw == GF_Read && type == GDT_Byte && bufW <= w && bufH <= h)
        return dataset->readWindow(x, y, w, h, static_cast<GByte *>(data), bufW, bufH, 1, &nBand, pixelSpace,
                                   lineSpace, 0);
    return GDALPamRasterBand::IRasterIO(rw, x, y, w, h, data, bufW, bufH, type, pixelSpace, lineSpace, extra);
}

int Dataset::Identify(GDALOpenInfo *info) {
    return info->nHeaderBytes >= 8 && std::memcmp(info->pabyHeader, kSignature, sizeof kSignature) == 0;
}

// Sets the raster size before making the bands, whose constructor takes the block size from it.
// SetBand takes ownership of each band.
void Dataset::build(std::shared_ptr<SharedView> view, int level) {
    view_ = std::move(view);
    level_ = level;
    const NCSFileViewFileInfo &info = *view_->info;
    // Adding 2^k - 1 before the shift rounds up: a width of 101 at level 2 gives (101 + 3) >> 2 =
    // 26, and a width of 1 stays 1 at every level. The sum is made in 64 bits so that a width near
    // the top of the range cannot wrap.
    nRasterXSize = int((uint64_t(info.Width) + (uint64_t(1) << level) - 1) >> level);
    nRasterYSize = int((uint64_t(info.Height) + (uint64_t(1) << level) - 1) >> level);
    for (int b = 1; b <= info.Bands; ++b) {
        GDALColorInterp colour = GCI_Undefined;
        if (info.CompressFormat == NCS_FORMAT_GREY)
            colour = GCI_GrayIndex;
        else if (info.CompressFormat == NCS_FORMAT_RGB)
            colour = b == 1 ? GCI_RedBand : b == 2 ? GCI_GreenBand : GCI_BlueBand;
        SetBand(b, new Band(this, b, colour));
    }
}

// A file with another signature is turned down without an error, which lets GDAL try its other
// drivers. Once the signature matches, each refusal reports its reason. Early returns need no
// clean-up, since the shared view closes itself.
GDALDataset *Dataset::Open(GDALOpenInfo *info) {
    if (!Identify(info))
        return nullptr;
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: the driver reads these files only; no update", kDriverName);
        return nullptr;
    }
    if (STARTS_WITH(info->pszFilename, "/vsi")) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: the codec opens files by name; '%s' is a virtual file",
                 kDriverName, info->pszFilename);
        return nullptr;
    }
    auto view = std::make_shared<SharedView>();
    if (NCScbmOpenFileView(info->pszFilename, &view->view, nullptr) != NCS_SUCCESS) {
        view->view = nullptr;
        codecFailure("cannot open the file");
        return nullptr;
    }
    if (NCScbmGetViewFileInfo(view->view, &view->info) != NCS_SUCCESS || !view->info) {
        codecFailure("cannot read the file's information");
        return nullptr;
    }
    const NCSFileViewFileInfo &file = *view->info;
    // GDAL holds raster sizes in int while the file's are unsigned 32-bit. This check must come
    // before build, which casts them.
    if (file.Width > INT_MAX || file.Height > INT_MAX) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: %u x %u pixels is past GDAL's sizes", kDriverName, file.Width,
                 file.Height);
        return nullptr;
    }
    view->line.resize(size_t(file.Width) * 3);
    auto dataset = std::make_unique<Dataset>();
    dataset->build(view, 0);
    // Every wavelet level is an overview, down to one of at least a pixel.
    for (int level = 1; level <= file.Levels; ++level) {
        auto overview = std::make_unique<Dataset>();
        // Opens nothing: the overview reads through the same view, and readWindow sets the window
        // anew for each request, so reads at different levels do not depend on each other.
        overview->build(view, level);
        dataset->overviews_.push_back(std::move(overview));
    }

    const EcwGeoInfo *geo = nullptr;
    if (ecwGetViewGeoInfo(view->view, &geo) == NCS_SUCCESS && geo) {
        dataset->hasTransform_ = true;
        std::memcpy(dataset->transform_, geo->Transform, sizeof dataset->transform_);
        // The text as written, which keeps what its writer knew; the code
        // alone only when there is no text.
        OGRSpatialReference srs;
        // A text that fails to parse also falls through to the code. With neither usable the
        // transform is still kept, and GetSpatialRef then asks the base class.
        if (geo->Wkt && *geo->Wkt && srs.importFromWkt(geo->Wkt) == OGRERR_NONE)
            dataset->hasSrs_ = true;
        else if (geo->Epsg > 0 && srs.importFromEPSG(geo->Epsg) == OGRERR_NONE)
            dataset->hasSrs_ = true;
        if (dataset->hasSrs_) {
            // Keeps x (easting or longitude) as the first axis, the order the geotransform yields.
            // Without it, a system such as EPSG:4326, defined latitude first, would have its
            // coordinates taken the wrong way round in transformations.
            srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            dataset->srs_ = srs;
        }
    }
    dataset->SetMetadataItem("COMPRESSION", "WAVELET", "IMAGE_STRUCTURE");
    dataset->SetMetadataItem("COMPRESSION_REVERSIBILITY", file.Reversible ? "LOSSLESS" : "LOSSY", "IMAGE_STRUCTURE");
    dataset->SetMetadataItem("TARGET_RATIO", CPLSPrintf("%g", double(file.TargetCompression)), "IMAGE_STRUCTURE");
    // The description has to be set before TryLoadXML, which finds the .aux.xml file by it.
    // TryLoadXML in turn comes after the metadata above: it clears the mark that they changed
    // something, so merely opening a file does not make GDAL write an .aux.xml on closing.
    dataset->SetDescription(info->pszFilename);
    dataset->TryLoadXML();
    // Lets GDAL find external overviews beside the file, which the bands fall back on when the
    // file has no wavelet levels.
    dataset->oOvManager.Initialize(dataset.get(), info->pszFilename);
    return dataset.release();
}

CPLErr Dataset::GetGeoTransform(double *transform) {
    // A transform stored in the file wins over one kept by GDAL in its side file.
    if (!hasTransform_)
        return GDALPamDataset::GetGeoTransform(transform);
    std::memcpy(transform, transform_, sizeof transform_);
    if (level_ > 0) { // an overview's pixels are larger by the reduction
        const double sx = double(view_->info->Width) / nRasterXSize, sy = double(view_->info->Height) / nRasterYSize;
        transform[1] *= sx;
        transform[4] *= sx;
        transform[2] *= sy;
        transform[5] *= sy;
    }
    return CE_None;
}

const OGRSpatialReference *Dataset::GetSpatialRef() const {
    return hasSrs_ ? &srs_ : GDALPamDataset::GetSpatialRef();
}

CPLErr Dataset::IRasterIO(GDALRWFlag rw, int x, int y, int w, int h, void *data, int bufW, int bufH,
                          GDALDataType type, int bandCount, int *bandMap, GSpacing pixelSpace, GSpacing lineSpace,
                          GSpacing bandSpace, GDALRasterIOExtraArg *extra) {
    // The same test as in Band::IRasterIO, but the bands go down together, so three of them cost
    // one pass of the codec instead of three.
    if (rw == GF_Read && type == GDT_Byte && bufW <= w && bufH <= h)
        return readWindow(x, y, w, h, static_cast<GByte *>(data), bufW, bufH, bandCount, bandMap, pixelSpace,
                          lineSpace, bandSpace);
    // Writing is refused by GDAL's own path; enlargements and other data
    // types go through the blocks.
    return GDALPamDataset::IRasterIO(rw, x, y, w, h, data, bufW, bufH, type, bandCount, bandMap, pixelSpace,
                                     lineSpace, bandSpace, extra);
}

CPLErr Dataset::readWindow(int x, int y, int w, int h, GByte *data, int bufW, int bufH, int bandCount,
                           const int *bandMap, GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace) {
    // An empty request succeeds without touching the view. From here on the window has at least
    // one pixel each way, which the inclusive ends x1 - 1 and y1 - 1 below rely on.
    if (w <= 0 || h <= 0 || bufW <= 0 || bufH <= 0)
        return CE_None;
    const NCSFileViewFileInfo &file = *view_->info;
    // The window in the file's own pixels: an overview's pixel covers
    // W / width of them across (and likewise down).
    uint32_t x0 = uint32_t(x), y0 = uint32_t(y), x1 = uint32_t(x + w), y1 = uint32_t(y + h);
    if (level_ > 0) {
        // The true ratio is used and not 2^k, because sizes were rounded up. A file 101 wide has
        // 51 pixels at level 1, so the ratio is about 1.98: overview pixel 50 starts at
        // floor(99.02) = 99 and ends at 101, covering columns 99 and 100. The minimum keeps a
        // product rounded slightly upwards from reaching past the file.
        const double sx = double(file.Width) / nRasterXSize, sy = double(file.Height) / nRasterYSize;
        x0 = uint32_t(std::floor(x * sx));
        y0 = uint32_t(std::floor(y * sy));
        x1 = std::min(file.Width, uint32_t(std::ceil((x + w) * sx)));
        y1 = std::min(file.Height, uint32_t(std::ceil((y + h) * sy)));
    }
    std::lock_guard<std::mutex> lock(view_->lock);
    // The view delivers up to three bands at a time (as red, green, blue).
    for (int first = 0; first < bandCount; first += 3) {
        // Five bands are read as a group of three and then a group of two, each with its own pass
        // over the same window.
        const int count = std::min(3, bandCount - first);
        uint32_t bands[3];
        for (int i = 0; i < count; ++i)
            bands[i] = uint32_t(bandMap[first + i] - 1);
        if (NCScbmSetFileView(view_->view, uint32_t(count), bands, x0, y0, x1 - 1, y1 - 1, uint32_t(bufW),
                              uint32_t(bufH)) != NCS_SUCCESS)
            return codecFailure("cannot set the view");
        // Band i of the group is red, green or blue of the line: bytes 2, 1, 0.
        for (int row = 0; row < bufH; ++row) {
            // Lines come in order from the top of the window just set, with no way here to pick
            // one, so every row is read even though the groups share the same rows.
            if (NCScbmReadViewLineBGR(view_->view, view_->line.data()) != NCS_SUCCESS)
                return codecFailure(CPLSPrintf("cannot read line %d of the window", row));
            for (int i = 0; i < count; ++i) {
                // A lone band is taken from byte 0 of each three. In a group of two, band 0 is at
                // byte 2 and band 1 at byte 1.
                const GByte *from = view_->line.data() + (count == 1 ? 0 : 2 - i);
                // The spacings alone decide the layout: for pixel-interleaved RGB, with pixelSpace
                // 3 and bandSpace 1, band 1 of the request fills bytes 1, 4, 7 and so on of each
                // row.
                GByte *to = data + (first + i) * bandSpace + row * lineSpace;
                for (int col = 0; col < bufW; ++col)
                    to[col * pixelSpace] = from[3 * col];
            }
        }
    }
    return CE_None;
}

// ---- CreateCopy ----

struct CopyFeed {
    // Borrowed from CreateCopy's caller. The compressor's callbacks reach this record through
    // ClientData, so it has to outlive the compression.
    GDALDataset *source;
    int width, height, bands;
    std::vector<GByte> rows; // band after band, kCopyRows rows each
    int firstRow = -1, rowCount = 0;
    GDALProgressFunc progress;
    void *progressData;
    // The callbacks can only tell the compressor to stop; these flags keep the cause, so that
    // CreateCopy can report an interruption as such and not report a source failure twice.
    bool cancelled = false, readFailed = false;
};

uint8_t feedLine(NCSEcwCompressClient *client, uint32_t line, float **inputs) {
    auto &feed = *static_cast<CopyFeed *>(client->ClientData);
    const int row = int(line);
    if (feed.firstRow < 0 || row < feed.firstRow || row >= feed.firstRow + feed.rowCount) {
        feed.firstRow = row;
        feed.rowCount = std::min(kCopyRows, feed.height - row);
        // Bands are packed by the rows actually read, not by kCopyRows, so in a short last run
        // they lie closer together. The copy below computes its band offset from the same rowCount
        // and must stay in step.
        const GSpacing bandBytes = GSpacing(feed.width) * feed.rowCount;
        if (feed.source->RasterIO(GF_Read, 0, row, feed.width, feed.rowCount, feed.rows.data(), feed.width,
                                  feed.rowCount, GDT_Byte, feed.bands, nullptr, 1, feed.width, bandBytes,
                                  nullptr) != CE_None) {
            feed.readFailed = true;
            return 0;
        }
    }
    const size_t offset = size_t(row - feed.firstRow) * size_t(feed.width);
    for (int b = 0; b < feed.bands; ++b) {
        const GByte *from = feed.rows.data() + size_t(b) * size_t(feed.width) * size_t(feed.rowCount) + offset;
        for (int x = 0; x < feed.width; ++x)
            inputs[b][x] = float(from[x]);
    }
    return 1;
}

// Only records that the user wants to stop; the compressor learns of it when it calls
// feedCancelled.
void feedStatus(NCSEcwCompressClient *client, uint32_t linesDone) {
    auto &feed = *static_cast<CopyFeed *>(client->ClientData);
    if (feed.progress && !feed.progress(double(linesDone) / feed.height, nullptr, feed.progressData))
        feed.cancelled = true;
}

uint8_t feedCancelled(NCSEcwCompressClient *client) {
    return static_cast<CopyFeed *>(client->ClientData)->cancelled ? 1 : 0;
}

// Frees the client on every way out of CreateCopy. It is declared there after the feed and so is
// destroyed before it, which means the client never outlives the record its ClientData points to.
struct ClientRelease {
    NCSEcwCompressClient *client;
    ~ClientRelease() {
        if (client)
            NCSEcwCompressFreeClient(client);
    }
};

// The source's coordinate system as text and code for the georeferencing
// block: WKT1 where it says all that WKT2 says of the system (every reader
// of .prj files takes WKT1), else WKT2.
void describeSrs(const OGRSpatialReference &srs, EcwGeoInfo &geo, std::string &wkt) {
    const char *wkt2Options[] = {"FORMAT=WKT2_2019", nullptr};
    char *wkt2 = nullptr;
    srs.exportToWkt(&wkt2, wkt2Options);
    char *wkt1 = nullptr;
    const char *wkt1Options[] = {"FORMAT=WKT1", nullptr};
    bool useWkt1 = false;
    // Tests WKT1 by a round trip: it is read back and written again as WKT2, and only if that
    // equals the direct WKT2 text, character for character, has nothing been lost. If any step
    // fails, WKT2 is used.
    if (srs.exportToWkt(&wkt1, wkt1Options) == OGRERR_NONE && wkt1 && wkt2) {
        OGRSpatialReference back;
        char *again = nullptr;
        if (back.importFromWkt(wkt1) == OGRERR_NONE && back.exportToWkt(&again, wkt2Options) == OGRERR_NONE && again)
            useWkt1 = std::strcmp(again, wkt2) == 0;
        CPLFree(again);
    }
    // Copies the text before both buffers are freed. The result is empty if neither export gave
    // one.
    wkt = useWkt1 ? wkt1 : (wkt2 ? wkt2 : "");
    CPLFree(wkt1);
    CPLFree(wkt2);
    const char *authority = srs.GetAuthorityName(nullptr);
    const char *code = srs.GetAuthorityCode(nullptr);
    // Codes of other authorities are not stored; Epsg then keeps the 0 the caller initialised it
    // with.
    if (authority && code && EQUAL(authority, "EPSG"))
        geo.Epsg = atoi(code);
    if (srs.IsGeographic())
        geo.Units = ECW_UNITS_DEGREE;
    else if (srs.IsProjected()) {
        const double metres = srs.GetLinearUnits(nullptr);
        // The US survey foot, 1200/3937 m or about 0.30480061, differs from the international foot
        // by some 6e-7. The tolerance of 1e-12 absorbs rounding without confusing the two.
        geo.Units = metres == 1.0                            ? ECW_UNITS_METRE
                    : metres == 0.3048                       ? ECW_UNITS_FOOT
                    : std::fabs(metres - 1200.0 / 3937.0) < 1e-12 ? ECW_UNITS_US_FOOT
                                                             : ECW_UNITS_UNKNOWN;
    }
}

// Checks the arguments first, so that a refused request leaves an existing file of that name
// alone. It then compresses and closes the file, adds the georeferencing to the finished file and
// opens it again for the caller. The strict flag is not used.
GDALDataset *Dataset::CreateCopy(const char *name, GDALDataset *source, int, char **options,
                                 GDALProgressFunc progress, void *progressData) {
    const int bands = source->GetRasterCount(), width = source->GetRasterXSize(), height = source->GetRasterYSize();
    if (bands < 1 || bands > 256) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: %d bands (1 to 256)", kDriverName, bands);
        return nullptr;
    }
    // A name of exactly NCS_MAX_PATH bytes is refused too, as the terminating zero would not fit
    // and the copy into the client would be cut short.
    if (std::strlen(name) >= NCS_MAX_PATH || STARTS_WITH(name, "/vsi")) {
        CPLError(CE_Failure, CPLE_NotSupported, "%s: the codec writes files by a name of fewer than %d bytes, not '%s'",
                 kDriverName, NCS_MAX_PATH, name);
        return nullptr;
    }
    double ratio = 20;
    if (const char *text = CSLFetchNameValue(options, "RATIO")) {
        ratio = CPLAtof(text);
        // Written as a negated range so that NaN, which fails every comparison, is refused as
        // well. Text that is no number reads as 0 and is refused too.
        if (!(ratio >= 1 && ratio <= kMaxRatio)) {
            CPLError(CE_Failure, CPLE_IllegalArg, "%s: RATIO=%s (1 to %g; 1 is lossless)", kDriverName, text,
                     kMaxRatio);
            return nullptr;
        }
    }
    // LOSSLESS=YES overrides RATIO, but RATIO has been checked by then, so an invalid one still
    // fails the call.
    if (CPLTestBool(CSLFetchNameValueDef(options, "LOSSLESS", "NO")))
        ratio = 1;
    for (int b = 1; b <= bands; ++b)
        if (source->GetRasterBand(b)->GetRasterDataType() != GDT_Byte) {
            CPLError(CE_Warning, CPLE_AppDefined, "%s: band %d is %s; its samples are clamped to 0 .. 255",
                     kDriverName, b, GDALGetDataTypeName(source->GetRasterBand(b)->GetRasterDataType()));
            break;
        }
    // The codec creates its file exclusively: an existing file of that name
    // is replaced, as GDAL's drivers replace theirs.
    VSIStatBufL stat;
    if (VSIStatL(name, &stat) == 0 && VSIUnlink(name) != 0) {
        CPLError(CE_Failure, CPLE_FileIO, "%s: cannot replace '%s'", kDriverName, name);
        return nullptr;
    }

    CopyFeed feed{source, width, height, bands, {}, -1, 0, progress ? progress : GDALDummyProgress, progressData};
    // Room for the largest run feedLine reads: 64 rows of every band, or the whole image if it is
    // lower.
    feed.rows.resize(size_t(width) * size_t(std::min(kCopyRows, height)) * size_t(bands));
    ClientRelease release{NCSEcwCompressAllocClient()};
    NCSEcwCompressClient *client = release.client;
    if (!client) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: no memory for the compressor", kDriverName);
        return nullptr;
    }
    std::snprintf(client->OutputFileName, sizeof client->OutputFileName, "%s", name);
    client->TargetCompression = float(ratio);
    // Only exactly three bands count as RGB; two, four or more are written as multiband, and Open
    // then gives them no colour meaning.
    client->CompressFormat = bands == 1 ? NCS_FORMAT_GREY : bands == 3 ? NCS_FORMAT_RGB : NCS_FORMAT_MULTIBAND;
    client->Width = uint32_t(width);
    client->Height = uint32_t(height);
    client->InputBands = uint16_t(bands);
    client->ReadCallback = feedLine;
    client->StatusCallback = feedStatus;
    client->CancelCallback = feedCancelled;
    client->ClientData = &feed;
    if (NCSEcwCompressOpen(client, 0) != NCS_SUCCESS) {
        codecFailure("cannot start the compression");
        return nullptr;
    }
    const bool compressed = NCSEcwCompress(client) == NCS_SUCCESS;
    // Taken before the close, which may fail in its own right and replace the codec's last
    // failure. The close is made even after a failed compression.
    std::string reason = compressed ? "" : ecwCodecLastFailure();
    const bool closed = NCSEcwCompressClose(client) == NCS_SUCCESS;
    if (!compressed || !closed) {
        if (feed.cancelled)
            CPLError(CE_Failure, CPLE_UserInterrupt, "%s: interrupted", kDriverName);
        else if (!feed.readFailed) // GDAL has said why the source failed
            CPLError(CE_Failure, CPLE_AppDefined, "%s: cannot write '%s': %s", kDriverName, name,
                     compressed ? ecwCodecLastFailure() : reason.c_str());
        return nullptr;
    }

    double transform[6];
    const OGRSpatialReference *srs = source->GetSpatialRef();
    if (source->GetGeoTransform(transform) == CE_None) {
        EcwGeoInfo geo{};
        std::memcpy(geo.Transform, transform, sizeof geo.Transform);
        std::string wkt;
        if (srs)
            describeSrs(*srs, geo, wkt);
        // A text that is too long is dropped whole, since a shortened one would not parse. The
        // transform is written in either case.
        if (wkt.size() > ECW_MAX_WKT) {
            CPLError(CE_Warning, CPLE_AppDefined, "%s: the coordinate system's %zu bytes of WKT are past %d; only its code is kept",
                     kDriverName, wkt.size(), ECW_MAX_WKT);
            wkt.clear();
        }
        // Points into `wkt`, so it is set only after the text is final, and the string has to live
        // until the call below returns.
        geo.Wkt = wkt.c_str();
        if (ecwSetFileGeoInfo(name, &geo) != NCS_SUCCESS) {
            codecFailure("cannot write the georeferencing");
            // A failed copy leaves no file behind that looks complete but lacks its
            // georeferencing.
            VSIUnlink(name);
            return nullptr;
        }
    } else if (srs) {
        CPLError(CE_Warning, CPLE_AppDefined, "%s: the source has a coordinate system but no geotransform; not written",
                 kDriverName);
    }
    GDALOpenInfo openInfo(name, GA_ReadOnly);
    return Open(&openInfo);
}

} // namespace

extern "C" void GDALRegister_ECWFILTER(void) {
    if (!GDAL_CHECK_VERSION(kDriverName))
        return;
    // Makes repeated registration harmless: the driver already known under this name stays.
    if (GDALGetDriverByName(kDriverName) != nullptr)
        return;
    auto *driver = new GDALDriver();
    driver->SetDescription(kDriverName);
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Wavelet-compressed raster of the ecwfilter codec");
    driver->SetMetadataItem(GDAL_DMD_EXTENSION, "ecw");
    driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte");
    driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST,
                            "<CreationOptionList>"
                            "<Option name='RATIO' type='float' description='Target compression ratio, 1 (lossless) "
                            "to 1000' default='20'/>"
                            "<Option name='LOSSLESS' type='boolean' description='Lossless (RATIO=1)' default='NO'/>"
                            "</CreationOptionList>");
    // Matches Open and CreateCopy, which both refuse /vsi names.
    driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "NO");
    driver->pfnIdentify = Dataset::Identify;
    driver->pfnOpen = Dataset::Open;
    driver->pfnCreateCopy = Dataset::CreateCopy;
    // The manager takes ownership of the driver, so it is not deleted here.
    GetGDALDriverManager()->RegisterDriver(driver);
}

// The entry point GDAL's plugin loader falls back on when it finds no registration function named
// after the plugin's file.
extern "C" void GDALRegisterMe(void) { GDALRegister_ECWFILTER(); }
