// Binary PNM: P5 (grey) and P6 (RGB), 1 to 16 bits per sample, read and
// written a row at a time (the samples follow the header as rows).
#include "formats.h"

#include <cstring>

namespace imageio::detail {
namespace {

// Header numbers above this are refused before any arithmetic on them: no
// image the tools take has a side this long, and it keeps the parser's
// arithmetic far from overflow.
constexpr std::uint64_t kMaxHeaderNumber = 1u << 31;

// Longest comment line kept reading: a header is a few dozen bytes, and a
// bound keeps a file of one endless comment from being read to its end.
constexpr std::size_t kMaxHeaderBytes = 1u << 16;

// Keeps one byte of lookahead in c_. Each successful number() stops on the byte after its last
// digit, so the next call, or singleSpace(), starts from that byte without reading it again.
class HeaderReader {
public:
    explicit HeaderReader(Input &input) : input_(input) {}

    // Skips whitespace and comments, then gathers decimal digits. It fails on a missing digit, on
    // a value above kMaxHeaderNumber, and when the input ends right after the digits. From "640
    // 480" the first call gives 640 and leaves c_ on the space.
    bool number(std::uint64_t &value) {
        if (!skipSpaceAndComments())
            return false;
        if (c_ < '0' || c_ > '9')
            return false;
        value = 0;
        while (c_ >= '0' && c_ <= '9') {
            value = value * 10 + std::uint64_t(c_ - '0');
            // Checked after each digit, so the value multiplied by 10 is at most 2^31 and the
            // 64-bit product cannot wrap, however many digits the file has.
            if (value > kMaxHeaderNumber)
                return false;
            if (!next())
                return false; // the samples must follow
        }
        return true;
    }

    // After the last header number exactly one whitespace byte precedes the
    // samples: the byte already read after the number.
    bool singleSpace() const { return isSpace(c_); }

private:
    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    bool next() {
        std::uint8_t byte;
        // The limit counts each byte taken through this reader, digits and whitespace as well as
        // comments. It is tested before the read, so nothing is taken from the input once it is
        // passed.
        if (++used_ > kMaxHeaderBytes || input_.read(&byte, 1) != 1)
            return false;
        c_ = byte;
        return true;
    }

    bool skipSpaceAndComments() {
        // A negative c_ means that nothing has been read yet. Bytes are stored as 0 to 255, so no
        // byte in the file can be mistaken for that state.
        if (c_ < 0 && !next())
            return false;
        for (;;) {
            if (isSpace(c_)) {
                if (!next())
                    return false;
            } else if (c_ == '#') {
                // Stops on the line end itself, which the outer loop then skips as whitespace.
                // Several comment lines in a row are handled the same way.
                while (c_ != '\n' && c_ != '\r')
                    if (!next())
                        return false;
            } else {
                return true;
            }
        }
    }

    Input &input_;
    int c_ = -1;
    std::size_t used_ = 0;
};

// open() parses the header and sizes the row buffers once; readNext() then refills the same
// buffers for each row.
class PnmReader final : public RowReader {
public:
    bool open(std::unique_ptr<Input> input, std::string &error) {
        input_ = std::move(input);
        std::uint8_t magic[2];
        if (!input_->readExact(magic, 2) || magic[0] != 'P') {
            error = input_->failed() ? input_->shortReason("file") : "not a PNM file";
            return false;
        }
        std::uint32_t colours = 0;
        if (magic[1] == '5') {
            colours = 1;
        } else if (magic[1] == '6') {
            colours = 3;
        } else {
            error = "unsupported PNM variant P" + std::string(1, char(magic[1])) +
                    " (only binary P5 and P6 are read)";
            return false;
        }
        // Works on the same input as the samples. When singleSpace() has accepted the separator,
        // that byte is already consumed, so the input stands on the first sample and readNext()
        // can start there.
        HeaderReader header(*input_);
        std::uint64_t width = 0, height = 0, maxValue = 0;
        if (!header.number(width) || !header.number(height) || !header.number(maxValue) || !header.singleSpace()) {
            error = input_->failed() ? input_->shortReason("file") : "damaged or truncated PNM header";
            return false;
        }
        if (maxValue < 1 || maxValue > 65535) {
            error = "PNM maximum sample value " + std::to_string(maxValue) + " is outside 1 to 65535";
            return false;
        }
        if (!checkSize(width, height, error))
            return false;
        SampleLayout layout;
        layout.colours = colours;
        layout.maxValue = std::uint32_t(maxValue);
        converter_.setLayout(layout);
        // Finds the smallest depth that can hold maxValue: 255 gives 8, and 1000 gives 10 because
        // 2^9 - 1 = 511 is too small and 2^10 - 1 = 1023 is enough. The range check above keeps
        // the result within 1 to 16.
        std::uint32_t bits = 1;
        while ((1u << bits) - 1 < maxValue)
            ++bits;
        describeSource(info_, Format::Pnm, std::uint32_t(width), std::uint32_t(height), converter_, bits);
        raw_.resize(std::size_t(width) * layout.bytesPerPixel());
        // Only wide samples need this second buffer. readNext() takes an empty words_ to mean one
        // byte per sample, so it must stay empty for narrow layouts.
        if (layout.wide())
            words_.resize(std::size_t(width) * colours);
        return true;
    }

private:
    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        if (!input_->readExact(raw_.data(), raw_.size())) {
            error = input_->failed() ? input_->shortReason("PNM file")
                                     : "truncated PNM file: row " + std::to_string(rowsRead()) + " of " +
                                           std::to_string(info_.height) + " is incomplete";
            return false;
        }
        if (words_.empty()) {
            converter_.convert(raw_.data(), row, info_.width);
            return true;
        }
        // Joining the bytes by shifting gives the same value on any host byte order: 0x12 followed
        // by 0x34 becomes 0x1234, or 4660.
        for (std::size_t i = 0; i < words_.size(); ++i) // big-endian in the file
            words_[i] = std::uint16_t((raw_[2 * i] << 8) | raw_[2 * i + 1]);
        converter_.convert(words_.data(), row, info_.width);
        return true;
    }

    std::unique_ptr<Input> input_;
    SampleConverter converter_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::uint16_t> words_;
};

class PnmWriter final : public RowWriter {
public:
    bool open(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
        output_ = std::move(output);
        // The header announces a maximum of 255, so a sample takes one byte and a row is width
        // times channels: 640 RGB pixels make 1920 bytes. writeNext() reads that many bytes from
        // the row it is given.
        rowBytes_ = std::size_t(spec.width) * spec.channels;
        height_ = spec.height;
        // One channel selects P5 and any other count P6. The newline after 255 is the single
        // whitespace byte that must stand before the samples, so the first row has to follow
        // directly.
        const std::string header = std::string(spec.channels == 1 ? "P5\n" : "P6\n") + std::to_string(spec.width) +
                                   " " + std::to_string(spec.height) + "\n255\n";
        if (!output_->write(header.data(), header.size())) {
            error = output_->reason();
            return false;
        }
        return true;
    }

private:
    bool writeNext(const std::uint8_t *row, std::string &error) noexcept override {
        if (!output_->write(row, rowBytes_)) {
            error = output_->reason();
            return false;
        }
        return true;
    }
    bool finishFile(std::string &error) noexcept override { return output_->finish(error); }

    std::unique_ptr<Output> output_;
    std::size_t rowBytes_ = 0;
};

} // namespace

std::unique_ptr<RowReader> openPnmReader(std::unique_ptr<Input> input, std::string &error) {
    return makeOpened<RowReader, PnmReader>(error, std::move(input));
}

std::unique_ptr<RowWriter> openPnmWriter(std::unique_ptr<Output> output, const WriterSpec &spec, std::string &error) {
    return makeOpened<RowWriter, PnmWriter>(error, std::move(output), spec);
}

} // namespace imageio::detail
