/*
 * Opens a benchmark image either from a file or as a generated picture of a given size, made by
 * mirroring a small photograph in both directions. Callers get a row reader in both cases; a grey
 * file is wrapped so that it delivers RGB too. The generator keeps just one source row in memory
 * and fetches others from the file as needed, so a huge picture costs little memory. Failures
 * return null with the reason in error.
 */
#include "sources.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace {

// Largest generated side: far beyond any benchmark image, and it keeps
// width x 3 and width x height x 3 inside 64 bits with room to spare.
constexpr std::uint32_t kMaxSide = 1u << 24;

// Grey rows repeated into RGB.
class RgbReader final : public imageio::RowReader {
public:
    // grey_ must stay declared before row_: members are initialized in that order, and row_ takes
    // its size from the reader that grey_ has just received.
    explicit RgbReader(std::unique_ptr<imageio::RowReader> grey) : grey_(std::move(grey)), row_(grey_->rowBytes()) {
        info_ = grey_->info();
        info_.channels = 3;
    }

private:
    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        if (!grey_->readRow(row_.data(), error))
            return false;
        for (std::size_t x = 0; x < row_.size(); ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = row_[x];
        return true;
    }
    std::unique_ptr<imageio::RowReader> grey_;
    std::vector<std::uint8_t> row_;
};

// Source row y of a tiling mirrored at every edge: 0 1 2 | 2 1 0 | 0 1 2 ...
std::uint32_t mirror(std::uint32_t y, std::uint32_t size) {
    // For a size of 3, y = 4 lies in period 1 at offset 1, which is odd and so runs backwards: 3 -
    // 1 - 1 = 1.
    const std::uint32_t period = y / size, offset = y % size;
    return period % 2 == 0 ? offset : size - 1 - offset;
}

class GeneratedReader final : public imageio::RowReader {
public:
    ~GeneratedReader() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool open(std::uint32_t width, std::uint32_t height, const std::string &path, std::string &error) {
        // The image library reads the header; the samples are the file's
        // last width x height x 3 bytes, read a row at a time from there.
        std::unique_ptr<imageio::RowReader> header = imageio::openReader(path, error, imageio::Format::Pnm);
        if (!header)
            return false;
        const imageio::SourceInfo &photo = header->info();
        // The rows are later read straight from the file, so its bytes must already be the final
        // samples: three channels, 8 bits, nothing to convert.
        if (photo.channels != 3 || photo.bitsPerSample != 8 || photo.conversions != 0) {
            error = path + " is not an 8-bit binary RGB PPM";
            return false;
        }
        fd_ = ::open(path.c_str(), O_RDONLY);
        struct stat status {};
        const std::uint64_t bytes = std::uint64_t(photo.width) * photo.height * 3;
        if (fd_ < 0 || ::fstat(fd_, &status) != 0 || std::uint64_t(status.st_size) < bytes) {
            error = "cannot read " + path;
            return false;
        }
        // Counting back from the end avoids parsing the header again. A 2 x 2 photograph has 12
        // sample bytes, so in a 40-byte file they start at 28. The size check above keeps this
        // subtraction from wrapping.
        dataOffset_ = std::uint64_t(status.st_size) - bytes;
        sourceWidth_ = photo.width;
        sourceHeight_ = photo.height;
        sourceRow_.resize(std::size_t(photo.width) * 3);
        info_.format = imageio::Format::Pnm;
        info_.width = width;
        info_.height = height;
        info_.channels = 3;
        return true;
    }

private:
    bool readNext(std::uint8_t *row, std::string &error) noexcept override {
        const std::uint32_t sy = mirror(rowsRead(), sourceHeight_);
        // Rows repeat at each turn of the mirror (0 1 2 | 2 1 0), and then the row in memory is
        // used again. The initial -1 matches no row, and the 64-bit type holds every 32-bit row
        // number beside it.
        if (std::int64_t(sy) != cachedY_) {
            const std::size_t n = sourceRow_.size();
            const auto at = static_cast<off_t>(dataOffset_ + std::uint64_t(sy) * n);
            // A short read counts as an error too, since the rest of the row would be stale.
            if (::pread(fd_, sourceRow_.data(), n, at) != static_cast<ssize_t>(n)) {
                error = "read error in the generator's photograph";
                return false;
            }
            cachedY_ = sy;
        }
        // No mirroring is needed across a picture no wider than the photograph, so one copy does
        // the whole row.
        if (info_.width <= sourceWidth_) {
            std::memcpy(row, sourceRow_.data(), std::size_t(info_.width) * 3);
            return true;
        }
        for (std::uint32_t x = 0; x < info_.width; ++x)
            std::memcpy(row + std::size_t(x) * 3, &sourceRow_[std::size_t(mirror(x, sourceWidth_)) * 3], 3);
        return true;
    }

    int fd_ = -1;
    std::uint32_t sourceWidth_ = 0, sourceHeight_ = 0;
    std::uint64_t dataOffset_ = 0;
    std::vector<std::uint8_t> sourceRow_;
    std::int64_t cachedY_ = -1;
};

bool parseSize(const std::string &text, std::uint32_t &width, std::uint32_t &height) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    char *end = nullptr;
    const unsigned long long w = std::strtoull(text.c_str(), &end, 10);
    // The width's digits must run right up to the x; "5 x3" or "axb" stops elsewhere and is
    // refused.
    if (end != text.c_str() + x)
        return false;
    const unsigned long long h = std::strtoull(text.c_str() + x + 1, &end, 10);
    // Trailing text, zero and oversized sides are refused. A number too long for 64 bits comes
    // back as the largest value and fails the limit as well.
    if (*end != '\0' || w == 0 || h == 0 || w > kMaxSide || h > kMaxSide)
        return false;
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h);
    return true;
}

} // namespace

std::unique_ptr<imageio::RowReader> openSource(const std::string &source, std::string &error) {
    if (source.rfind("gen:", 0) == 0) {
        // The search starts behind "gen:", so this is the colon after the size; later colons
        // belong to the file name.
        const std::size_t colon = source.find(':', 4);
        std::uint32_t width = 0, height = 0;
        if (colon == std::string::npos || !parseSize(source.substr(4, colon - 4), width, height)) {
            error = "bad generator " + source + " (gen:WIDTHxHEIGHT:FILE.ppm)";
            return nullptr;
        }
        auto generated = std::make_unique<GeneratedReader>();
        if (!generated->open(width, height, source.substr(colon + 1), error))
            return nullptr;
        return generated;
    }
    std::unique_ptr<imageio::RowReader> reader = imageio::openReader(source, error);
    if (!reader) {
        error = source + ": " + error;
        return nullptr;
    }
    // The channel count is read before the reader is moved into its wrapper, which then owns it.
    if (reader->info().channels == 1)
        return std::make_unique<RgbReader>(std::move(reader));
    return reader;
}

} // namespace bench
