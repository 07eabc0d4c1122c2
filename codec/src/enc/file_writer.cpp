// The output file (enc/file_writer.h): the header's fields and quantiser
// steps from the compression settings, then the index a group at a time
// (entries and the group's checksum) beside the blocks' data, and the header
// written over the start of the file once the sizes are known.
#include "enc/file_writer.h"

#include <algorithm>

#include "ecw_codec.h"
#include "enc/io.h"
#include "enc/rate_model.h"
#include "enc/weights.h"

namespace ecw {

namespace {

constexpr const char *kRole = "output file";
// The index is written a group at a time into a buffer of this size (the
// data writer takes FileWriter's default): a few groups per system call.
constexpr size_t kIndexBufferBytes = 64u << 10;

}  // namespace

Status makeHeader(const FileSettings &s, Header &h, Geometry &geo) {
    const bool lossless = s.lossless();
    h.width = s.width;
    h.height = s.height;
    h.bands = s.bands;
    h.format = s.format;
    h.wavelet = lossless ? Wavelet::LeGall53 : Wavelet::Cdf97;
    h.colour = s.format == NCS_FORMAT_RGB ? (lossless ? Colour::Rct : Colour::Ict) : Colour::None;
    h.levels = uint8_t(chooseLevels(h.width, h.height));
    h.targetRatio = s.ratio;
    h.reconOffset = lossless ? 0.0f : kReconOffset;
    geo.init(h.width, h.height, h.bands, h.levels);  // the client's sizes are checked first
    h.blockCount = geo.blockCount;
    h.indexOffset = h.headerSize();
    h.indexSize = geo.indexBytes();
    h.dataOffset = h.indexOffset + h.indexSize;
    const uint32_t slots = 3u * h.levels + 1u;
    h.steps.assign(size_t(h.bands) * slots, 1.0f);
    if (!lossless) {
        for (uint32_t b = 0; b < h.bands; ++b) {
            const bool ict = h.colour == Colour::Ict;
            const double cw = (ict ? ictNorm(b) : 1.0) * componentWeight(ict, b, s.ratio);
            for (uint32_t k = 1; k <= h.levels; ++k) {
                const double lw = levelWeight(ict, b, k, h.levels, s.ratio);
                for (int sb = HL; sb <= HH; ++sb)
                    h.steps[b * slots + Header::stepSlot(h.levels, k, sb)] =
                        float(1.0 / (synthesisNorm(k, sb) * cw * lw));
            }
            const double llNorm = h.levels ? synthesisNorm(h.levels, LL) : 1.0;
            const double llWeight = levelWeight(ict, b, h.levels, h.levels, s.ratio);
            h.steps[b * slots + Header::stepSlot(h.levels, h.levels, LL)] = float(1.0 / (llNorm * cw * llWeight));
        }
    }
    return {};
}

struct EcwFileWriter::Sections {
    Sections(File &f, const Header &h) : index(f, h.indexOffset, kIndexBufferBytes), data(f, h.dataOffset) {}
    FileWriter index, data;
    std::vector<uint8_t> group;  // the index group being filled
    uint64_t blocks = 0;         // entries written
    uint64_t dataRel = 0;        // data bytes written
};

EcwFileWriter::EcwFileWriter() = default;
EcwFileWriter::~EcwFileWriter() { discard(); }

Status EcwFileWriter::create(const std::string &name) {
    name_ = name;
    ECW_TRY(createExclusive(file_, kRole, name_));
    created_ = true;
    return {};
}

Status EcwFileWriter::addBlock(const Header &h, const uint8_t *bytes, uint32_t length, uint32_t crc, int32_t q) {
    if (!s_) s_ = std::make_unique<Sections>(file_, h);
    Sections &s = *s_;
    const uint64_t id = s.blocks;
    if (id >= h.blockCount)
        return fail(Failure::Sequence, "%s '%s': block %llu past the file's %llu blocks", kRole, name_.c_str(),
                    (unsigned long long)id, (unsigned long long)h.blockCount);
    if (id % kGroupEntries == 0) {
        s.group.assign(8, 0);
        put64(s.group.data(), s.dataRel);
    }
    uint8_t e[kIndexEntryBytes];
    putIndexEntry(e, {length, crc, int16_t(length ? q : 0), 0});
    s.group.insert(s.group.end(), e, e + kIndexEntryBytes);
    if (length) {
        ECW_TRY(write(s.data, bytes, length, kRole));
        s.dataRel += length;
    }
    if (id % kGroupEntries == kGroupEntries - 1 || id + 1 == h.blockCount) {
        uint8_t crcb[4];
        put32(crcb, crc32(0, s.group.data(), s.group.size()));
        s.group.insert(s.group.end(), crcb, crcb + 4);
        ECW_TRY(write(s.index, s.group.data(), s.group.size(), kRole));
    }
    s.blocks = id + 1;
    return {};
}

Status EcwFileWriter::finish(Header &h) {
    if (!s_) s_ = std::make_unique<Sections>(file_, h);  // a file without blocks
    Sections &s = *s_;
    ECW_TRY(flush(s.index, kRole));
    ECW_TRY(flush(s.data, kRole));
    if (s.blocks != h.blockCount || s.index.position() != h.dataOffset)
        return fail(Failure::Sequence, "%s '%s': %llu of %llu blocks written, index ends at %llu instead of %llu",
                    kRole, name_.c_str(), (unsigned long long)s.blocks, (unsigned long long)h.blockCount,
                    (unsigned long long)s.index.position(), (unsigned long long)h.dataOffset);
    h.dataSize = s.dataRel;
    h.fileSize = h.dataOffset + s.dataRel;
    const std::vector<uint8_t> hb = h.serialise();
    ECW_TRY(writeAt(file_, hb.data(), hb.size(), 0, kRole));
    ECW_TRY(close(file_, kRole));
    finished_ = true;
    s_.reset();  // the writers' buffers: a lossless file may be made after this one
    return {};
}

Status EcwFileWriter::restart() {
    s_.reset();
    if (finished_) {
        finished_ = false;  // removed by discard() from here on, whatever follows
        ECW_TRY(file_.openUpdate(name_));
    }
    return file_.truncate(0);
}

void EcwFileWriter::remove() {
    finished_ = false;
    discard();
}

void EcwFileWriter::discard() {
    // Nothing to report: the write's own failure is the reason given.
    (void)file_.close();
    if (created_ && !finished_) (void)File::remove(name_);
    created_ = false;
}

}  // namespace ecw
