// PNG, JPEG, TIFF and BMP through the Windows Imaging Component: the
// system's decoders and encoders over a stream of our own (IStream on the
// format table's Input and Output), rows copied out in bands and written one
// at a time. wic.h says what it promises.
#include "wic.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace imageio::detail {
namespace {

// Most bytes of decoded rows copied out of the decoder at once: large enough
// that a call per band costs nothing next to decoding, small enough that the
// band is a few rows of a wide image (one row when a single row is larger).
constexpr std::size_t kBandBytes = std::size_t(1) << 20;

// ---- Reasons ----

struct KnownResult {
    HRESULT code;
    const char *name;
    const char *words;
};

const KnownResult kKnownResults[] = {
    {WINCODEC_ERR_BADIMAGE, "WINCODEC_ERR_BADIMAGE", "damaged image data"},
    {WINCODEC_ERR_BADHEADER, "WINCODEC_ERR_BADHEADER", "damaged header"},
    {WINCODEC_ERR_BADSTREAMDATA, "WINCODEC_ERR_BADSTREAMDATA", "damaged data"},
    {WINCODEC_ERR_UNKNOWNIMAGEFORMAT, "WINCODEC_ERR_UNKNOWNIMAGEFORMAT", "unrecognised or damaged data"},
    {WINCODEC_ERR_COMPONENTNOTFOUND, "WINCODEC_ERR_COMPONENTNOTFOUND", "no such codec on this system"},
    {WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT, "WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT", "pixel format not supported"},
    {WINCODEC_ERR_UNSUPPORTEDOPERATION, "WINCODEC_ERR_UNSUPPORTEDOPERATION", "not supported by this codec"},
    {WINCODEC_ERR_FRAMEMISSING, "WINCODEC_ERR_FRAMEMISSING", "no image in the file"},
    {WINCODEC_ERR_STREAMREAD, "WINCODEC_ERR_STREAMREAD", "read error"},
    {WINCODEC_ERR_STREAMWRITE, "WINCODEC_ERR_STREAMWRITE", "write error"},
    {WINCODEC_ERR_STREAMNOTAVAILABLE, "WINCODEC_ERR_STREAMNOTAVAILABLE", "stream not available"},
    {WINCODEC_ERR_VALUEOUTOFRANGE, "WINCODEC_ERR_VALUEOUTOFRANGE", "value out of range"},
    {WINCODEC_ERR_IMAGESIZEOUTOFRANGE, "WINCODEC_ERR_IMAGESIZEOUTOFRANGE", "image size out of range"},
    {WINCODEC_ERR_INSUFFICIENTBUFFER, "WINCODEC_ERR_INSUFFICIENTBUFFER", "buffer too small"},
    {WINCODEC_ERR_WRONGSTATE, "WINCODEC_ERR_WRONGSTATE", "called in the wrong state"},
    {WINCODEC_ERR_NOTINITIALIZED, "WINCODEC_ERR_NOTINITIALIZED", "codec not initialised"},
    {WINCODEC_ERR_CODECTOOMANYSCANLINES, "WINCODEC_ERR_CODECTOOMANYSCANLINES", "more rows than the image's height"},
    {WINCODEC_ERR_INTERNALERROR, "WINCODEC_ERR_INTERNALERROR", "internal codec error"},
    {WINCODEC_ERR_PROPERTYNOTSUPPORTED, "WINCODEC_ERR_PROPERTYNOTSUPPORTED", "option not supported"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "the imaging component is not registered"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {E_INVALIDARG, "E_INVALIDARG", "invalid argument"},
    {E_NOTIMPL, "E_NOTIMPL", "not implemented"},
    {E_UNEXPECTED, "E_UNEXPECTED", "unexpected failure"},
    {E_FAIL, "E_FAIL", "unspecified failure"},
    {STG_E_READFAULT, "STG_E_READFAULT", "read error"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT", "write error"},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "ERROR_HANDLE_EOF", "truncated"},
};

// "<what>: <words> (<NAME>, HRESULT 0x........)".
std::string failed(const char *what, HRESULT result) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "HRESULT 0x%08lX", static_cast<unsigned long>(result));
    for (const KnownResult &known : kKnownResults)
        if (known.code == result)
            return std::string(what) + ": " + known.words + " (" + known.name + ", " + hex + ")";
    return std::string(what) + ": failed (" + hex + ")";
}

// ---- COM pointers ----

template <class T> class Com {
public:
    Com() = default;
    explicit Com(T *p) : p_(p) {}
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    void reset() {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }
    T **out() {
        reset();
        return &p_;
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

// ---- The stream WIC reads and writes ----

// IStream over the table's Input (reading) or Output (writing). It owns the
// bytes, so that it stays valid for as long as any codec holds it.
class ByteStream final : public IStream {
public:
    static ByteStream *reading(std::unique_ptr<Input> input, std::vector<std::uint8_t> held) {
        auto *stream = new (std::nothrow) ByteStream;
        if (!stream)
            return nullptr;
        stream->held_ = std::move(held);
        stream->input_ = std::move(input);
        if (!stream->held_.empty() || !stream->input_)
            stream->input_ = Input::fromMemory(stream->held_.data(), stream->held_.size());
        if (!stream->input_) {
            stream->Release();
            return nullptr;
        }
        return stream;
    }
    // Writes to `output`, or into memory when it is null (a pipe's file is
    // made in memory first: the encoders seek).
    static ByteStream *writing(std::unique_ptr<Output> output) {
        auto *stream = new (std::nothrow) ByteStream;
        if (!stream)
            return nullptr;
        stream->output_ = output ? std::move(output) : Output::toMemory(stream->held_);
        if (!stream->output_) {
            stream->Release();
            return nullptr;
        }
        return stream;
    }

    Input *input() const { return input_.get(); }
    Output *output() const { return output_.get(); }
    // The file's first kHeadBytes and last kTailBytes as written, for a
    // check of what the encoder made where the output cannot be read back
    // (standard output is write-only).
    static constexpr std::size_t kHeadBytes = 4096, kTailBytes = 12;
    const std::uint8_t *head() const { return head_; }
    const std::uint8_t *tail() const { return tail_; }
    const std::vector<std::uint8_t> &memory() const { return held_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (!object)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *object = static_cast<IStream *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return ULONG(left);
    }

    // ISequentialStream
    HRESULT STDMETHODCALLTYPE Read(void *data, ULONG size, ULONG *got) override {
        std::size_t n = 0;
        if (input_)
            n = input_->read(data, size);
        else
            n = output_->read(data, size);
        if (got)
            *got = ULONG(n);
        if (input_ && input_->failed())
            return STG_E_READFAULT;
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *data, ULONG size, ULONG *put) override {
        if (put)
            *put = 0;
        if (!output_)
            return STG_E_ACCESSDENIED;
        const std::uint64_t at = output_->position();
        if (!output_->write(data, size))
            return STG_E_WRITEFAULT;
        keepWritten(at, static_cast<const std::uint8_t *>(data), size);
        if (put)
            *put = size;
        return S_OK;
    }

    // IStream
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *now) override {
        const std::uint64_t position = input_ ? input_->position() : output_->position();
        const std::uint64_t size = input_ ? input_->size() : output_->size();
        std::int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET:
            break;
        case STREAM_SEEK_CUR:
            base = std::int64_t(position);
            break;
        case STREAM_SEEK_END:
            base = std::int64_t(size);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        const std::int64_t target = base + move.QuadPart;
        if (target < 0)
            return STG_E_INVALIDFUNCTION;
        const bool moved = input_ ? input_->seek(std::uint64_t(target)) : output_->seek(std::uint64_t(target));
        if (!moved)
            return input_ ? STG_E_INVALIDFUNCTION : STG_E_SEEKERROR;
        if (now)
            now->QuadPart = std::uint64_t(target);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *status, DWORD) override {
        if (!status)
            return STG_E_INVALIDPOINTER;
        std::memset(status, 0, sizeof *status);
        status->type = STGTY_STREAM;
        status->cbSize.QuadPart = input_ ? input_->size() : output_->size();
        status->grfMode = input_ ? STGM_READ : STGM_READWRITE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

private:
    ByteStream() = default;
    ~ByteStream() = default;
    void keepWritten(std::uint64_t at, const std::uint8_t *data, std::size_t size) {
        for (std::size_t i = 0; at + i < kHeadBytes && i < size; ++i)
            head_[at + i] = data[i];
        // A write that ends the file so far gives its last bytes.
        if (at + size != output_->size())
            return;
        const std::size_t fresh = std::min(size, kTailBytes);
        std::memmove(tail_, tail_ + fresh, kTailBytes - fresh);
        std::memcpy(tail_ + kTailBytes - fresh, data + size - fresh, fresh);
    }
    std::uint8_t head_[kHeadBytes] = {};
    std::uint8_t tail_[kTailBytes] = {};
    LONG references_ = 1;
    std::vector<std::uint8_t> held_; // before input_ and output_, which may point into it
    std::unique_ptr<Input> input_;
    std::unique_ptr<Output> output_;
};

struct Container {
    Format format;
    const char *name;
    const GUID *guid;
};

const Container kPng = {Format::Png, "PNG", &GUID_ContainerFormatPng};
const Container kJpeg = {Format::Jpeg, "JPEG", &GUID_ContainerFormatJpeg};
const Container kTiff = {Format::Tiff, "TIFF", &GUID_ContainerFormatTiff};
const Container kBmp = {Format::Bmp, "BMP", &GUID_ContainerFormatBmp};

bool createFactory(Com<IWICImagingFactory> &factory, std::string &error) {
    const HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IWICImagingFactory, reinterpret_cast<void **>(factory.out()));
    if (FAILED(result)) {
        error = failed("Windows Imaging Component", result);
        return false;
    }
    return true;
}

// ---- Reading ----

// How the samples of a pixel format WIC hands out sit in a pixel: their
// size, how many a pixel stores, where red, green, blue (or grey) and alpha
// are, and whether colour is premultiplied by alpha.
struct StoredLayout {
    const GUID *guid;
    std::uint32_t sampleBytes; // 1 or 2
    std::uint32_t stored;      // samples stored per pixel
    std::uint32_t colours;     // 1 grey, 3 colour
    std::uint8_t order[3];     // index of red, green, blue (grey: order[0])
    int alphaAt;               // index of alpha, or -1
    bool premultiplied;        // colour already v x a / max: alpha over black
};

// The pixel formats read as they are stored, so that 16-bit samples and
// alpha reach the shared conversion untouched (WIC's own converter would
// apply its gamma and its compositing rules).
const StoredLayout kStoredLayouts[] = {
    {&GUID_WICPixelFormat8bppGray, 1, 1, 1, {0, 0, 0}, -1, false},
    {&GUID_WICPixelFormat16bppGray, 2, 1, 1, {0, 0, 0}, -1, false},
    {&GUID_WICPixelFormat24bppBGR, 1, 3, 3, {2, 1, 0}, -1, false},
    {&GUID_WICPixelFormat24bppRGB, 1, 3, 3, {0, 1, 2}, -1, false},
    {&GUID_WICPixelFormat32bppBGR, 1, 4, 3, {2, 1, 0}, -1, false},
    {&GUID_WICPixelFormat32bppBGRA, 1, 4, 3, {2, 1, 0}, 3, false},
    {&GUID_WICPixelFormat32bppRGBA, 1, 4, 3, {0, 1, 2}, 3, false},
    {&GUID_WICPixelFormat32bppPBGRA, 1, 4, 3, {2, 1, 0}, 3, true},
    {&GUID_WICPixelFormat32bppPRGBA, 1, 4, 3, {0, 1, 2}, 3, true},
    {&GUID_WICPixelFormat48bppRGB, 2, 3, 3, {0, 1, 2}, -1, false},
    {&GUID_WICPixelFormat48bppBGR, 2, 3, 3, {2, 1, 0}, -1, false},
    {&GUID_WICPixelFormat64bppRGBA, 2, 4, 3, {0, 1, 2}, 3, false},
    {&GUID_WICPixelFormat64bppBGRA, 2, 4, 3, {2, 1, 0}, 3, false},
    {&GUID_WICPixelFormat64bppPRGBA, 2, 4, 3, {0, 1, 2}, 3, true},
};

// What everything else is converted to by WIC: 8-bit BGRA (the one target
// every source converts to under Wine as well as under Windows).
const StoredLayout kConvertedLayout = {&GUID_WICPixelFormat32bppBGRA, 1, 4, 3, {2, 1, 0}, 3, false};

// Whether a PNG stores grey (colour types 0 and 4, with or without alpha or
// a transparent value): WIC hands grey with alpha or transparency out as
// colour, and imageio keeps grey as grey. Leaves the input at its start.
bool pngIsGrey(Input &input) {
    // Signature, IHDR's length and type, width, height, bit depth, colour type.
    std::uint8_t head[26];
    const bool read = input.readExact(head, sizeof head);
    input.seek(0);
    return read && std::memcmp(head + 12, "IHDR", 4) == 0 && (head[25] == 0 || head[25] == 4);
}

class WicReader final : public RowReader {
public:
    bool open(std::unique_ptr<Input> input, const Container &container, std::string &error);

private:
    bool readNext(std::uint8_t *row, std::string &error) noexcept override;
    bool chooseLayout(const GUID &stored, bool grey, std::string &error);
    std::string streamReason(const char *what, HRESULT result) const;

    const Container *container_ = nullptr;
    Com<IStream> stream_;
    ByteStream *bytes_ = nullptr; // stream_, as our own type
    Com<IWICImagingFactory> factory_;
    Com<IWICBitmapDecoder> decoder_;
    Com<IWICBitmapFrameDecode> frame_;
    Com<IWICFormatConverter> converter_;
    IWICBitmapSource *source_ = nullptr; // frame_ or converter_
    StoredLayout stored_{};
    SampleConverter samples_;
    std::size_t stride_ = 0;
    std::uint32_t bandRows_ = 1, bandFirst_ = 0, bandCount_ = 0;
    std::vector<std::uint8_t> band_, pixels_;
    std::string tiffNote_; // what of a TIFF's layout the system's decoder may not take
};

std::string WicReader::streamReason(const char *what, HRESULT result) const {
    if (bytes_->input()->failed())
        return bytes_->input()->shortReason("file");
    return failed(what, result) + tiffNote_;
}

bool WicReader::chooseLayout(const GUID &stored, bool grey, std::string &error) {
    for (const StoredLayout &layout : kStoredLayouts)
        if (IsEqualGUID(stored, *layout.guid)) {
            stored_ = layout;
            source_ = frame_.get();
            info_.bitsPerSample = layout.sampleBytes * 8;
            // Grey handed out as colour (grey with alpha) stays grey: red,
            // green and blue are equal.
            if (grey)
                stored_.colours = 1;
            return true;
        }

    // Palettes, fewer than 8 bits, CMYK, packed 16-bit and floating-point
    // formats: WIC's converter makes 8-bit BGRA of them.
    std::string what = std::string(container_->name) + " pixel format conversion";
    HRESULT result = factory_->CreateFormatConverter(converter_.out());
    if (SUCCEEDED(result))
        result = converter_->Initialize(frame_.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                        0.0, WICBitmapPaletteTypeCustom);
    if (FAILED(result)) {
        error = failed(what.c_str(), result);
        return false;
    }
    stored_ = kConvertedLayout;
    source_ = converter_.get();

    // What the source holds, for the conversion note.
    bool alpha = true; // unknown: compositing an opaque pixel changes nothing
    Com<IWICComponentInfo> component;
    Com<IWICPixelFormatInfo2> format;
    UINT bits = 0, channels = 0;
    if (SUCCEEDED(factory_->CreateComponentInfo(stored, component.out())) &&
        SUCCEEDED(component->QueryInterface(IID_IWICPixelFormatInfo2, reinterpret_cast<void **>(format.out())))) {
        BOOL transparency = TRUE;
        if (SUCCEEDED(format->SupportsTransparency(&transparency)))
            alpha = transparency != FALSE;
        WICPixelFormatNumericRepresentation numeric = WICPixelFormatNumericRepresentationUnspecified;
        if (SUCCEEDED(format->GetNumericRepresentation(&numeric)) &&
            numeric == WICPixelFormatNumericRepresentationIndexed)
            info_.palette = true;
        if (SUCCEEDED(format->GetBitsPerPixel(&bits)) && SUCCEEDED(format->GetChannelCount(&channels)) && channels)
            info_.bitsPerSample = std::max<UINT>(1, std::min<UINT>(16, bits / channels));
    }
    if (info_.palette) {
        // The palette says whether any entry is transparent.
        Com<IWICPalette> palette;
        BOOL hasAlpha = FALSE;
        if (SUCCEEDED(factory_->CreatePalette(palette.out())) && SUCCEEDED(frame_->CopyPalette(palette.get())) &&
            SUCCEEDED(palette->HasAlpha(&hasAlpha)))
            alpha = hasAlpha != FALSE;
        info_.bitsPerSample = 8;
    }
    if (!alpha)
        stored_.alphaAt = -1; // the converter's alpha is 255 throughout
    const bool fewBitsGrey = IsEqualGUID(stored, GUID_WICPixelFormatBlackWhite) ||
                             IsEqualGUID(stored, GUID_WICPixelFormat2bppGray) ||
                             IsEqualGUID(stored, GUID_WICPixelFormat4bppGray);
    if (fewBitsGrey)
        info_.conversions |= kScaledTo8Bits;
    else if (!info_.palette && !grey)
        info_.conversions |= kColourToRgb;
    // Grey through the converter (fewer than 8 bits; a transparent grey
    // value, which Wine's PNG decoder hands out as a palette) stays grey:
    // red, green and blue are equal.
    if (grey)
        info_.palette = false; // a grey PNG has none
    if (grey || (fewBitsGrey && !info_.palette))
        stored_.colours = 1;
    return true;
}

namespace {

// The image size a PNG, BMP or JPEG header gives, read from the start of
// `input`, which is left at its start; false when it cannot be read (the
// decoder then reports what is wrong).
bool declaredSize(Input &input, Format format, std::uint32_t &width, std::uint32_t &height) {
    std::uint8_t head[26] = {};
    const auto be32 = [](const std::uint8_t *p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    const auto le32 = [](const std::uint8_t *p) {
        return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    };
    bool found = false;
    if (input.seek(0) && input.readExact(head, sizeof head)) {
        if (format == Format::Png) {
            width = be32(head + 16);
            height = be32(head + 20);
            found = true;
        } else if (format == Format::Bmp) {
            width = le32(head + 18);
            const std::int32_t stored = std::int32_t(le32(head + 22));
            height = std::uint32_t(stored < 0 ? -std::int64_t(stored) : stored);
            found = true;
        } else if (format == Format::Jpeg) {
            // Markers from the second byte pair up to the first frame header;
            // a bounded walk, as a damaged file may chain them anywhere.
            std::uint64_t at = 2;
            for (int markers = 0; markers < 256 && !found; ++markers) {
                std::uint8_t m[9];
                if (!input.seek(at) || !input.readExact(m, 4) || m[0] != 0xFF)
                    break;
                const std::uint32_t length = std::uint32_t(m[2]) << 8 | m[3];
                const bool frame = m[1] >= 0xC0 && m[1] <= 0xCF && m[1] != 0xC4 && m[1] != 0xC8 && m[1] != 0xCC;
                if (frame) {
                    if (!input.readExact(m + 4, 5))
                        break;
                    height = std::uint32_t(m[5]) << 8 | m[6];
                    width = std::uint32_t(m[7]) << 8 | m[8];
                    found = true;
                } else if (length < 2) {
                    break;
                } else {
                    at += 2 + length;
                }
            }
        }
    }
    return input.seek(0) && found;
}

} // namespace

namespace {

// For a failure of the system's TIFF decoder: the layouts it may not take
// (Wine's takes neither), named from the first directory, or "" when the
// file has neither or its directory cannot be read. Input is left at 0.
std::string tiffLayoutNote(Input &input) {
    std::uint8_t head[8];
    std::string note;
    if (input.seek(0) && input.readExact(head, sizeof head) && (head[0] == 'I' || head[0] == 'M')) {
        const bool little = head[0] == 'I';
        const auto get = [little](const std::uint8_t *p, int n) {
            std::uint32_t v = 0;
            for (int k = 0; k < n; ++k) v |= std::uint32_t(p[little ? k : n - 1 - k]) << (8 * k);
            return v;
        };
        std::uint8_t count[2];
        if (input.seek(get(head + 4, 4)) && input.readExact(count, 2)) {
            // Directories hold a few dozen entries; a damaged count is cut.
            const std::uint32_t entries = std::min<std::uint32_t>(get(count, 2), 512);
            bool jpeg = false, planar = false;
            for (std::uint32_t e = 0; e < entries; ++e) {
                std::uint8_t entry[12];
                if (!input.readExact(entry, sizeof entry))
                    break;
                const std::uint32_t tag = get(entry, 2), value = get(entry + 8, 2);
                jpeg = jpeg || (tag == 259 && (value == 6 || value == 7));
                planar = planar || (tag == 284 && value == 2);
            }
            if (jpeg || planar)
                note = std::string("; the file is a TIFF ") + (jpeg ? "with JPEG compression" : "") +
                       (jpeg && planar ? " and " : "") + (planar ? "with separate planes" : "") +
                       ", which the system's TIFF decoder may not read: convert it to PNG or to a TIFF "
                       "without them";
        }
    }
    input.seek(0);
    return note;
}

} // namespace

bool WicReader::open(std::unique_ptr<Input> input, const Container &container, std::string &error) {
    container_ = &container;
    std::string what = std::string(container.name) + " decoder";
    // WIC's decoders seek: a pipe is read whole first.
    std::vector<std::uint8_t> held;
    if (!input->seekable()) {
        if (!input->readRest(held, error))
            return false;
        input.reset();
    }
    bytes_ = ByteStream::reading(std::move(input), std::move(held));
    if (!bytes_) {
        setOutOfMemory(error);
        return false;
    }
    *stream_.out() = bytes_;
    const bool grey = container.format == Format::Png && pngIsGrey(*bytes_->input());
    if (container.format == Format::Tiff)
        tiffNote_ = tiffLayoutNote(*bytes_->input());
    // The system's PNG, JPEG and BMP decoders hold the whole image (Wine's
    // decode it when they open), so those are bound like imageio's
    // whole-image paths, by the size the header gives, before any decoding;
    // TIFF is decoded by strip or tile.
    const bool streams = container.format == Format::Tiff;
    const std::string instead = std::string("; the system's ") + container.name +
                                " decoder holds the whole image: convert it to TIFF, which is read by strips";
    std::uint32_t declaredWidth = 0, declaredHeight = 0;
    if (!streams && declaredSize(*bytes_->input(), container.format, declaredWidth, declaredHeight) &&
        !checkWholeSize(declaredWidth, declaredHeight, error)) {
        error += instead;
        return false;
    }
    if (!createFactory(factory_, error))
        return false;
    HRESULT result = factory_->CreateDecoder(*container.guid, nullptr, decoder_.out());
    if (SUCCEEDED(result))
        result = decoder_->Initialize(stream_.get(), WICDecodeMetadataCacheOnDemand);
    UINT frames = 0;
    if (SUCCEEDED(result))
        result = decoder_->GetFrameCount(&frames);
    if (SUCCEEDED(result) && frames == 0)
        result = WINCODEC_ERR_FRAMEMISSING;
    if (SUCCEEDED(result))
        result = decoder_->GetFrame(0, frame_.out());
    UINT width = 0, height = 0;
    if (SUCCEEDED(result))
        result = frame_->GetSize(&width, &height);
    GUID stored = GUID_WICPixelFormatDontCare;
    if (SUCCEEDED(result))
        result = frame_->GetPixelFormat(&stored);
    if (FAILED(result)) {
        error = streamReason(what.c_str(), result);
        return false;
    }
    if (!streams && !checkWholeSize(width, height, error)) {
        error += instead;
        return false;
    }
    if ((streams && !checkSize(width, height, error)) || !chooseLayout(stored, grey, error))
        return false;

    SampleLayout layout;
    layout.colours = stored_.colours;
    layout.alpha = stored_.alphaAt >= 0 && !stored_.premultiplied;
    layout.maxValue = stored_.sampleBytes == 2 ? 65535 : 255;
    samples_.setLayout(layout);
    const std::uint32_t bits = info_.bitsPerSample;
    describeSource(info_, container.format, width, height, samples_, bits);
    if (stored_.premultiplied) {
        info_.alpha = true;
        info_.conversions |= kAlphaComposited;
    }
    info_.streams = streams;

    stride_ = std::size_t(width) * stored_.stored * stored_.sampleBytes;
    bandRows_ = std::uint32_t(std::max<std::size_t>(1, std::min<std::size_t>(height, kBandBytes / stride_)));
    band_.resize(stride_ * bandRows_);
    pixels_.resize(std::size_t(width) * layout.bytesPerPixel());
    return true;
}

bool WicReader::readNext(std::uint8_t *row, std::string &error) noexcept {
    const std::uint32_t y = rowsRead();
    if (y < bandFirst_ || y >= bandFirst_ + bandCount_) {
        const std::uint32_t count = std::min(bandRows_, info_.height - y);
        const WICRect rect = {0, INT(y), INT(info_.width), INT(count)};
        const HRESULT result = source_->CopyPixels(&rect, UINT(stride_), UINT(stride_ * count), band_.data());
        if (FAILED(result)) {
            try {
                error = streamReason((std::string(container_->name) + " decoder").c_str(), result);
            } catch (...) {
                setOutOfMemory(error);
            }
            bandCount_ = 0;
            return false;
        }
        bandFirst_ = y;
        bandCount_ = count;
    }
    // The stored samples in the shared conversion's order: colours, then
    // alpha (dropped when premultiplied, which is alpha over black already).
    const std::uint8_t *in = band_.data() + std::size_t(y - bandFirst_) * stride_;
    const SampleLayout &layout = samples_.layout();
    const std::uint32_t per = layout.samplesPerPixel(), stored = stored_.stored;
    if (stored_.sampleBytes == 1) {
        std::uint8_t *out = pixels_.data();
        for (std::uint32_t x = 0; x < info_.width; ++x, in += stored, out += per) {
            for (std::uint32_t c = 0; c < layout.colours; ++c)
                out[c] = in[stored_.order[c]];
            if (layout.alpha)
                out[layout.colours] = in[stored_.alphaAt];
        }
    } else {
        auto *out = reinterpret_cast<std::uint16_t *>(pixels_.data());
        for (std::uint32_t x = 0; x < info_.width; ++x, in += 2 * stored, out += per) {
            for (std::uint32_t c = 0; c < layout.colours; ++c)
                std::memcpy(&out[c], in + 2 * stored_.order[c], 2);
            if (layout.alpha)
                std::memcpy(&out[layout.colours], in + 2 * stored_.alphaAt, 2);
        }
    }
    samples_.convert(pixels_.data(), row, info_.width);
    return true;
}

std::unique_ptr<RowReader> openReader(std::unique_ptr<Input> input, const Container &container, std::string &error) {
    return makeOpened<RowReader, WicReader>(error, std::move(input), container);
}

// ---- Writing ----

class WicWriter final : public RowWriter {
public:
    bool open(std::unique_ptr<Output> output, const Container &container, const WriterSpec &spec,
              std::string &error);

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override;
    bool finishFile(std::string &error) noexcept override;
    bool checkWritten(std::string &error);
    std::string streamReason(const char *what, HRESULT result) const;
    bool setOption(IPropertyBag2 *options, const wchar_t *name, VARTYPE type, float real, unsigned char byte,
                   std::string &error);

    const Container *container_ = nullptr;
    std::unique_ptr<Output> pipe_; // the real output when the file is made in memory
    Com<IStream> stream_;
    ByteStream *bytes_ = nullptr;
    Com<IWICImagingFactory> factory_;
    Com<IWICBitmapEncoder> encoder_;
    Com<IWICBitmapFrameEncode> frame_;
    std::uint32_t width_ = 0, channels_ = 0, fileChannels_ = 0;
    std::vector<std::uint8_t> row_;
};

std::string WicWriter::streamReason(const char *what, HRESULT result) const {
    if (bytes_->output()->failed())
        return bytes_->output()->reason();
    return failed(what, result);
}

bool WicWriter::setOption(IPropertyBag2 *options, const wchar_t *name, VARTYPE type, float real,
                          unsigned char byte, std::string &error) {
    PROPBAG2 option;
    std::memset(&option, 0, sizeof option);
    option.pstrName = const_cast<wchar_t *>(name);
    VARIANT value;
    std::memset(&value, 0, sizeof value);
    value.vt = type;
    if (type == VT_R4)
        value.fltVal = real;
    else
        value.bVal = byte;
    const HRESULT result = options->Write(1, &option, &value);
    if (FAILED(result)) {
        error = failed((std::string(container_->name) + " encoder option").c_str(), result);
        return false;
    }
    return true;
}

namespace {

// Whether the format can hold an image of the writer's size at all, checked
// before any work: JPEG's sides are 16-bit numbers, and BMP's and classic
// TIFF's offsets 32-bit (the system's TIFF encoder writes no BigTIFF, and may
// store the samples uncompressed).
bool fitsFormat(const Container &container, const WriterSpec &spec, std::string &error) {
    constexpr std::uint32_t kJpegMaxSide = 65535;
    constexpr std::uint64_t kMaxOffsetBytes = 0xFFFFFFFFull;
    const std::uint64_t pixels = std::uint64_t(spec.width) * spec.height;
    const std::string size = std::to_string(spec.width) + " x " + std::to_string(spec.height);
    switch (container.format) {
    case Format::Jpeg:
        if (spec.width <= kJpegMaxSide && spec.height <= kJpegMaxSide)
            return true;
        error = "JPEG cannot hold " + size + " pixels (at most 65,535 a side): write PNG or TIFF instead";
        return false;
    case Format::Bmp:
        if (54 + (std::uint64_t(spec.width) * 24 + 31) / 32 * 4 * spec.height <= kMaxOffsetBytes)
            return true;
        error = "BMP cannot hold " + size + " pixels (at most 4 GB): write PNG instead";
        return false;
    case Format::Tiff:
        // The samples and a strip's offset and byte count for every row.
        if (pixels * spec.channels + 8ull * spec.height + 4096 <= kMaxOffsetBytes)
            return true;
        error = "TIFF cannot hold " + size + " pixels (the system writes classic TIFF, at most 4 GB): write PNG "
                "instead";
        return false;
    default:
        return true;
    }
}

} // namespace

bool WicWriter::open(std::unique_ptr<Output> output, const Container &container, const WriterSpec &spec,
                     std::string &error) {
    container_ = &container;
    height_ = spec.height;
    width_ = spec.width;
    channels_ = spec.channels;
    const std::string what = std::string(container.name) + " encoder";
    if (!fitsFormat(container, spec, error))
        return false;
    if (!output->seekable())
        pipe_ = std::move(output);
    bytes_ = ByteStream::writing(std::move(output));
    if (!bytes_) {
        setOutOfMemory(error);
        return false;
    }
    *stream_.out() = bytes_;
    if (!createFactory(factory_, error))
        return false;
    Com<IPropertyBag2> options;
    HRESULT result = factory_->CreateEncoder(*container.guid, nullptr, encoder_.out());
    if (SUCCEEDED(result))
        result = encoder_->Initialize(stream_.get(), WICBitmapEncoderNoCache);
    if (SUCCEEDED(result))
        result = encoder_->CreateNewFrame(frame_.out(), options.out());
    if (FAILED(result)) {
        error = streamReason(what.c_str(), result);
        return false;
    }
    if (container.format == Format::Jpeg &&
        !setOption(options.get(), L"ImageQuality", VT_R4, float(spec.jpegQuality) / 100.0f, 0, error))
        return false;
    const unsigned char tiffMethod = spec.tiffCompression == TiffCompression::None  ? WICTiffCompressionNone
                                     : spec.tiffCompression == TiffCompression::Lzw ? WICTiffCompressionLZW
                                                                                    : WICTiffCompressionZIP;
    if (container.format == Format::Tiff &&
        !setOption(options.get(), L"TiffCompressionMethod", VT_UI1, 0, tiffMethod, error))
        return false;
    result = frame_->Initialize(options.get());
    if (SUCCEEDED(result))
        result = frame_->SetSize(spec.width, spec.height);
    // Grey as grey where the encoder takes it; otherwise (BMP) as colour.
    GUID format = channels_ == 1 ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(result))
        result = frame_->SetPixelFormat(&format);
    if (SUCCEEDED(result) && channels_ == 1 && !IsEqualGUID(format, GUID_WICPixelFormat8bppGray)) {
        format = GUID_WICPixelFormat24bppBGR;
        result = frame_->SetPixelFormat(&format);
    }
    if (SUCCEEDED(result) && !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR) &&
        !IsEqualGUID(format, GUID_WICPixelFormat8bppGray))
        result = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    if (FAILED(result)) {
        error = streamReason(what.c_str(), result);
        return false;
    }
    fileChannels_ = IsEqualGUID(format, GUID_WICPixelFormat8bppGray) ? 1 : 3;
    row_.resize(std::size_t(width_) * fileChannels_);
    return true;
}

bool WicWriter::writeNext(const std::uint8_t *row, std::string &error) noexcept {
    std::uint8_t *out = row_.data();
    if (fileChannels_ == 1) {
        std::memcpy(out, row, width_);
    } else if (channels_ == 1) {
        for (std::uint32_t x = 0; x < width_; ++x)
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
    } else {
        for (std::uint32_t x = 0; x < width_; ++x) {
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    }
    const UINT stride = UINT(row_.size());
    const HRESULT result = frame_->WritePixels(1, stride, stride, out);
    if (FAILED(result)) {
        try {
            error = streamReason((std::string(container_->name) + " encoder").c_str(), result);
        } catch (...) {
            setOutOfMemory(error);
        }
        return false;
    }
    return true;
}

namespace {

std::uint32_t bigEndian32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t littleEndian32(const std::uint8_t *p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// Width and height of a JPEG from its first frame header within `head`;
// false when the markers run past it before one.
bool jpegSize(const std::uint8_t *head, std::size_t size, std::uint32_t &width, std::uint32_t &height) {
    std::size_t at = 2;
    while (at + 9 <= size) {
        const std::uint8_t *marker = head + at;
        if (marker[0] != 0xFF)
            return false;
        const std::uint8_t code = marker[1];
        const std::uint32_t length = std::uint32_t(marker[2]) << 8 | marker[3];
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            height = std::uint32_t(marker[5]) << 8 | marker[6];
            width = std::uint32_t(marker[7]) << 8 | marker[8];
            return true;
        }
        if (length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

} // namespace

// The system's encoders can report success for a file they did not write
// (Wine's TIFF encoder, past about 13,000 pixels square, leaves the 128 bytes
// of its header): before success is reported the file must name the image's
// size in its header, end as its format ends, and for TIFF give back its last
// row (read by strip, not the whole image).
bool WicWriter::checkWritten(std::string &error) {
    Output &out = *bytes_->output();
    const std::string what = std::string(container_->name) + " encoder";
    const std::uint64_t size = out.size();
    const std::uint8_t *head = bytes_->head(), *tail = bytes_->tail();
    const bool read = size >= 32;
    std::uint32_t width = 0, height = 0;
    bool ends = false;
    std::uint64_t least = 0;
    std::string readBack;
    switch (container_->format) {
    case Format::Png: {
        static const std::uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        width = bigEndian32(head + 16);
        height = bigEndian32(head + 20);
        ends = std::memcmp(tail, kEnd, sizeof kEnd) == 0;
        break;
    }
    case Format::Jpeg:
        ends = tail[10] == 0xFF && tail[11] == 0xD9;
        if (read && !jpegSize(head, std::size_t(std::min<std::uint64_t>(size, ByteStream::kHeadBytes)), width,
                              height))
            width = height = 0;
        break;
    case Format::Bmp: {
        width = littleEndian32(head + 18);
        const std::int32_t stored = std::int32_t(littleEndian32(head + 22));
        height = std::uint32_t(stored < 0 ? -std::int64_t(stored) : stored);
        ends = true;
        least = 54 + std::uint64_t((std::uint64_t(width_) * 24 + 31) / 32 * 4) * height_;
        break;
    }
    default: {
        ends = true;
        Com<IWICBitmapDecoder> decoder;
        Com<IWICBitmapFrameDecode> frame;
        HRESULT result = out.seek(0) ? S_OK : E_FAIL;
        if (SUCCEEDED(result))
            result = factory_->CreateDecoder(*container_->guid, nullptr, decoder.out());
        if (SUCCEEDED(result))
            result = decoder->Initialize(stream_.get(), WICDecodeMetadataCacheOnDemand);
        if (SUCCEEDED(result))
            result = decoder->GetFrame(0, frame.out());
        UINT w = 0, h = 0;
        if (SUCCEEDED(result))
            result = frame->GetSize(&w, &h);
        if (SUCCEEDED(result) && w == width_ && h == height_ && h > 0) {
            std::vector<std::uint8_t> row(std::size_t(w) * 8);
            const WICRect last = {0, INT(h - 1), INT(w), 1};
            result = frame->CopyPixels(&last, UINT(row.size()), UINT(row.size()), row.data());
        }
        if (FAILED(result)) {
            readBack = " (reading it back: " + failed("TIFF decoder", result) + ")";
            break;
        }
        width = w;
        height = h;
        break;
    }
    }
    if (read && ends && width == width_ && height == height_ && size >= least)
        return true;
    error = what + ": the file written (" + std::to_string(size) + " bytes) does not hold the " +
            std::to_string(width_) + " x " + std::to_string(height_) +
            " image, though the encoder reported success" + readBack +
            "; write another format (PNG streams any size)";
    return false;
}

bool WicWriter::finishFile(std::string &error) noexcept {
    try {
        const std::string what = std::string(container_->name) + " encoder";
        HRESULT result = frame_->Commit();
        if (SUCCEEDED(result))
            result = encoder_->Commit();
        if (FAILED(result)) {
            error = streamReason(what.c_str(), result);
            return false;
        }
        if (!checkWritten(error))
            return false;
        if (!pipe_)
            return bytes_->output()->finish(error);
        if (!bytes_->output()->finish(error))
            return false;
        pipe_->write(bytes_->memory().data(), bytes_->memory().size());
        return pipe_->finish(error);
    } catch (const std::bad_alloc &) {
        setOutOfMemory(error);
        return false;
    }
}

// The samples above which TIFF and BMP are written by our own writers rather
// than by the system's encoders, which hold the whole image: a quarter of
// the 32-bit address space ecw.exe may count on.
constexpr std::uint64_t kMaxEncoderHeldBytes = 256ull << 20;

// Uncompressed baseline TIFF written strip by strip as the rows come, for
// images the system's TIFF encoder would hold whole (it took 1.7 GB for a
// 16384-square image under Wine): the samples first, then the strips'
// offsets and byte counts and the directory, whose offset the header gets
// last. Needs an output that seeks (decode stages TIFF in a file).
class StripTiffWriter final : public RowWriter {
public:
    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        if (!output_->seekable()) {
            error = "TIFF encoder: the output must be a file";
            return false;
        }
        width_ = spec.width;
        channels_ = spec.channels;
        height_ = spec.height;
        rowBytes_ = std::size_t(width_) * channels_;
        rowsPerStrip_ = std::uint32_t(std::max<std::size_t>(1, std::min<std::size_t>(height_, kStripBytes / rowBytes_)));
        offsets_.reserve((height_ + rowsPerStrip_ - 1) / rowsPerStrip_);
        static const std::uint8_t kHeader[8] = {'I', 'I', 42, 0, 0, 0, 0, 0}; // directory offset written last
        return put(kHeader, sizeof kHeader, error);
    }

private:
    static constexpr std::size_t kStripBytes = std::size_t(1) << 20;

    bool put(const void *data, std::size_t size, std::string &error) {
        if (output_->write(data, size))
            return true;
        error = output_->reason();
        return false;
    }
    bool put16(std::uint32_t v, std::string &error) {
        const std::uint8_t b[2] = {std::uint8_t(v), std::uint8_t(v >> 8)};
        return put(b, 2, error);
    }
    bool put32(std::uint32_t v, std::string &error) {
        const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        return put(b, 4, error);
    }
    bool entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value, std::string &error) {
        // A SHORT value sits in the first two bytes of the field.
        return put16(tag, error) && put16(type, error) && put32(count, error) && put32(value, error);
    }

    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        try {
            if (rowsRead_ % rowsPerStrip_ == 0)
                offsets_.push_back(std::uint32_t(output_->position()));
            ++rowsRead_;
            return put(row, rowBytes_, error);
        } catch (const std::bad_alloc &) {
            setOutOfMemory(error);
            return false;
        }
    }

    bool finishFile(std::string &error) noexcept override {
        constexpr std::uint16_t kShort = 3, kLong = 4;
        const std::uint32_t strips = std::uint32_t(offsets_.size());
        std::uint32_t at = std::uint32_t(output_->position());
        const std::uint32_t bitsAt = at;
        if (channels_ == 3 && !(put16(8, error) && put16(8, error) && put16(8, error)))
            return false;
        at = std::uint32_t(output_->position());
        const std::uint32_t offsetsAt = at;
        for (std::uint32_t s = 0; strips > 1 && s < strips; ++s)
            if (!put32(offsets_[s], error))
                return false;
        const std::uint32_t countsAt = std::uint32_t(output_->position());
        const auto stripBytes = [&](std::uint32_t s) {
            const std::uint32_t rows = std::min(rowsPerStrip_, height_ - s * rowsPerStrip_);
            return std::uint32_t(rows * rowBytes_);
        };
        for (std::uint32_t s = 0; strips > 1 && s < strips; ++s)
            if (!put32(stripBytes(s), error))
                return false;
        const std::uint32_t directory = std::uint32_t(output_->position());
        const bool ok =
            put16(10, error) && entry(256, kLong, 1, width_, error) && entry(257, kLong, 1, height_, error) &&
            entry(258, kShort, channels_, channels_ == 3 ? bitsAt : 8, error) && entry(259, kShort, 1, 1, error) &&
            entry(262, kShort, 1, channels_ == 3 ? 2 : 1, error) &&
            entry(273, kLong, strips, strips > 1 ? offsetsAt : offsets_[0], error) &&
            entry(277, kShort, 1, channels_, error) && entry(278, kLong, 1, rowsPerStrip_, error) &&
            entry(279, kLong, strips, strips > 1 ? countsAt : stripBytes(0), error) &&
            entry(284, kShort, 1, 1, error) && put32(0, error);
        if (!ok)
            return false;
        if (!output_->seek(4) || !put32(directory, error)) {
            if (error.empty())
                error = output_->reason();
            return false;
        }
        return output_->finish(error);
    }

    std::unique_ptr<Output> output_;
    std::uint32_t width_ = 0, channels_ = 0, rowsPerStrip_ = 1, rowsRead_ = 0;
    std::size_t rowBytes_ = 0;
    std::vector<std::uint32_t> offsets_;
};

// A 24-bit BMP written row by row as the rows come, for images the system's
// BMP encoder would hold whole (857 MB for a 16384-square image under Wine):
// top row first, which a negative height in the header says, each row blue,
// green, red and padded to 4 bytes; grey rows repeated into the three.
class RowBmpWriter final : public RowWriter {
public:
    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        width_ = spec.width;
        channels_ = spec.channels;
        height_ = spec.height;
        const std::uint32_t stride = (width_ * 3 + 3) & ~3u;
        row_.assign(stride, 0);
        const std::uint64_t pixelBytes = std::uint64_t(stride) * spec.height;
        std::uint8_t header[54] = {'B', 'M'};
        const auto le32 = [&](std::size_t at, std::uint32_t v) {
            for (int k = 0; k < 4; ++k) header[at + std::size_t(k)] = std::uint8_t(v >> (8 * k));
        };
        le32(2, std::uint32_t(54 + pixelBytes)); // fitsFormat keeps it within 32 bits
        le32(10, 54);
        le32(14, 40);
        le32(18, width_);
        le32(22, std::uint32_t(-std::int32_t(spec.height))); // top-down
        header[26] = 1;                                       // planes
        header[28] = 24;                                      // bits per pixel
        le32(34, std::uint32_t(pixelBytes));
        le32(38, 2835); // 72 dots per inch, as metres
        le32(42, 2835);
        if (output_->write(header, sizeof header))
            return true;
        error = output_->reason();
        return false;
    }

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        for (std::uint32_t x = 0; x < width_; ++x) {
            const std::uint8_t *p = row + std::size_t(x) * channels_;
            row_[3 * x] = channels_ == 1 ? p[0] : p[2];
            row_[3 * x + 1] = channels_ == 1 ? p[0] : p[1];
            row_[3 * x + 2] = p[0];
        }
        if (output_->write(row_.data(), row_.size()))
            return true;
        error = output_->reason();
        return false;
    }
    bool finishFile(std::string &error) noexcept override { return output_->finish(error); }

    std::unique_ptr<Output> output_;
    std::uint32_t width_ = 0, channels_ = 0;
    std::vector<std::uint8_t> row_;
};

std::unique_ptr<RowWriter> openWriter(std::unique_ptr<Output> output, const Container &container,
                                      const WriterSpec &spec, std::string &error) {
    return makeOpened<RowWriter, WicWriter>(error, std::move(output), container, spec);
}

} // namespace

std::unique_ptr<RowReader> openPngReader(std::unique_ptr<Input> input, std::string &error) {
    return openReader(std::move(input), kPng, error);
}
std::unique_ptr<RowWriter> openPngWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return openWriter(std::move(output), kPng, spec, error);
}
std::unique_ptr<RowReader> openJpegReader(std::unique_ptr<Input> input, std::string &error) {
    return openReader(std::move(input), kJpeg, error);
}
std::unique_ptr<RowWriter> openJpegWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return openWriter(std::move(output), kJpeg, spec, error);
}
std::unique_ptr<RowReader> openTiffReader(std::unique_ptr<Input> input, std::string &error) {
    return openReader(std::move(input), kTiff, error);
}
std::unique_ptr<RowWriter> openTiffWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    // The system's TIFF encoder holds the whole image; past kMaxEncoderHeldBytes
    // the strips are written here instead, uncompressed.
    const std::uint64_t bytes = std::uint64_t(spec.width) * spec.height * spec.channels;
    if (bytes <= kMaxEncoderHeldBytes)
        return openWriter(std::move(output), kTiff, spec, error);
    if (!fitsFormat(kTiff, spec, error))
        return nullptr;
    if (spec.tiffCompression != TiffCompression::None && spec.tiffCompression != TiffCompression::Default) {
        error = "TIFF encoder: " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                " is written uncompressed, strip by strip (the system's encoder would hold all " +
                std::to_string(bytes >> 20) + " MB): ask for no compression, or write PNG";
        return nullptr;
    }
    return makeOpened<RowWriter, StripTiffWriter>(error, std::move(output), spec);
}
std::unique_ptr<RowReader> openBmpReader(std::unique_ptr<Input> input, std::string &error) {
    return openReader(std::move(input), kBmp, error);
}
std::unique_ptr<RowWriter> openBmpWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    // As TIFF: past kMaxEncoderHeldBytes the rows are written here instead.
    const std::uint64_t bytes = std::uint64_t(spec.width) * spec.height * spec.channels;
    if (bytes <= kMaxEncoderHeldBytes)
        return openWriter(std::move(output), kBmp, spec, error);
    if (!fitsFormat(kBmp, spec, error))
        return nullptr;
    return makeOpened<RowWriter, RowBmpWriter>(error, std::move(output), spec);
}

} // namespace imageio::detail
