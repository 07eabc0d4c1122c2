// The decoder's file and index reader (dec/file.h): the header at open, the
// index one group of kGroupEntries entries at a time, each entry's offset
// and length checked against the data section before a block is read.
#include "dec/file.h"

#include <algorithm>

#include "format/block_coder.h"

namespace ecw {

// The header is read in two steps: the fixed part here, the rest by parse through readRest. A
// trailer is read only after parse has accepted the header, because its place and size come from
// there.
Status DecFile::open(const std::string &name) {
    ECW_TRY(file_.openRead(name));
    ECW_TRY(file_.size(size_));
    uint8_t fixed[kFixedHeaderSize];
    // A file shorter than the fixed header is read only as far as it goes; parse gets both the
    // count read and the file's size.
    const size_t head = size_t(std::min<uint64_t>(size_, kFixedHeaderSize));
    ECW_TRY(file_.readAt(fixed, head, 0));
    auto readRest = [this](uint8_t *dst, size_t n) { return file_.readAt(dst, n, kFixedHeaderSize); };
    ECW_TRY(hdr_.parse(fixed, head, size_, readRest, geo_));
    if (hdr_.trailerSize == 0) return {};
    std::vector<uint8_t> bytes(hdr_.trailerSize);  // at most kMaxTrailerBytes, checked by parse
    ECW_TRY(file_.readAt(bytes.data(), bytes.size(), hdr_.dataOffset + hdr_.dataSize));
    return parseTrailer(bytes.data(), bytes.size(), trailer_);
}

Status replaceTrailer(const std::string &name, const Trailer &t) {
    // The geo record and the trailer's size are checked before the file is opened, so a refused
    // trailer touches nothing on disk.
    if (t.hasGeo) ECW_TRY(checkGeo(t.geo));
    const std::vector<uint8_t> bytes = serialiseTrailer(t);
    if (bytes.size() > kMaxTrailerBytes)
        return fail(Failure::Argument, "trailer of %s bytes (at most %s)", thousands(bytes.size()).c_str(),
                    thousands(kMaxTrailerBytes).c_str());
    File file;
    ECW_TRY(file.openUpdate(name));
    uint64_t size = 0;
    ECW_TRY(file.size(size));
    uint8_t fixed[kFixedHeaderSize];
    const size_t head = size_t(std::min<uint64_t>(size, kFixedHeaderSize));
    ECW_TRY(file.readAt(fixed, head, 0));
    Header hdr;
    Geometry geo;
    auto readRest = [&file](uint8_t *dst, size_t n) { return file.readAt(dst, n, kFixedHeaderSize); };
    ECW_TRY(hdr.parse(fixed, head, size, readRest, geo));
    // The new trailer starts where the data ends, over any old one. With the data ending at 1,000
    // in a file of 1,300 bytes, a trailer of 200 takes bytes 1,000 to 1,199 and the file is cut to
    // 1,200.
    const uint64_t end = hdr.dataOffset + hdr.dataSize;
    hdr.trailerSize = uint32_t(bytes.size());
    hdr.fileSize = end + bytes.size();
    if (!bytes.empty()) ECW_TRY(file.writeAt(bytes.data(), bytes.size(), end));
    // Only a shorter result needs the cut; a longer trailer has already extended the file by being
    // written.
    if (hdr.fileSize < size) ECW_TRY(file.truncate(hdr.fileSize));
    const std::vector<uint8_t> h = hdr.serialise();
    ECW_TRY(file.writeAt(h.data(), h.size(), 0));
    return file.close();
}

// The index stores lengths, not offsets: a group is an 8-byte start within the data section, its
// entries and a 4-byte CRC. The lengths before the block are summed, so with a start of 1,000 and
// lengths 50, 0 and 70 the third block begins at 1,050. Use e only on success, as some fields are
// set before their checks.
Status DecFile::entry(uint64_t id, BlockEntry &e) {
    if (id >= geo_.blockCount)
        return fail(Failure::Index, "index: block %s of %s", thousands(id).c_str(), thousands(geo_.blockCount).c_str());
    // Held to the end, since the walk below reads groupBuf_, which another thread's call could
    // refill.
    std::lock_guard<std::mutex> lock(indexMutex_);
    const uint64_t g = id / kGroupEntries;
    const uint64_t first = g * kGroupEntries;
    const uint64_t n = std::min<uint64_t>(kGroupEntries, geo_.blockCount - first);
    if (g != cachedGroup_) {
        // Forgotten before the buffer is overwritten: after a failed read or checksum, the next
        // call reads the group again instead of trusting its bytes.
        cachedGroup_ = UINT64_MAX;
        groupBuf_.resize(size_t(groupBytes(n)));
        // Only the last group can be short, so every group before g has the full size.
        const uint64_t at = hdr_.indexOffset + g * groupBytes(kGroupEntries);
        ECW_TRY(file_.readAt(groupBuf_.data(), groupBuf_.size(), at).withinf("index group %s", thousands(g).c_str()));
        if (get32(groupBuf_.data() + groupBuf_.size() - 4) != crc32(0, groupBuf_.data(), groupBuf_.size() - 4))
            return fail(Failure::Index, "index group %s: checksum mismatch", thousands(g).c_str());
        cachedGroup_ = g;
    }
    uint64_t rel = get64(groupBuf_.data());
    if (rel > hdr_.dataSize)
        return fail(Failure::Index, "index group %s: its blocks start at %s, past the data's %s bytes",
                    thousands(g).c_str(), thousands(rel).c_str(), thousands(hdr_.dataSize).c_str());
    const uint8_t *p = groupBuf_.data() + 8;
    for (uint64_t i = first; i < id; ++i, p += kIndexEntryBytes) {
        rel += get32(p);
        // Checked at each step, which keeps rel within dataSize and the subtraction further down
        // from wrapping.
        if (rel > hdr_.dataSize)
            return fail(Failure::Index, "index group %s: block %s ends past the data's %s bytes",
                        thousands(g).c_str(), thousands(i).c_str(), thousands(hdr_.dataSize).c_str());
    }
    const IndexEntry stored = getIndexEntry(p);
    e.length = stored.length;
    e.crc = stored.crc;
    e.q = stored.q;
    if (stored.reserved != 0) return fail(Failure::Index, "index: reserved field %u, not 0", unsigned(stored.reserved));
    if (e.length > kMaxBlockBytes)
        return fail(Failure::Index, "index: coded size %s bytes (at most %s)", thousands(e.length).c_str(),
                    thousands(kMaxBlockBytes).c_str());
    if (e.length > hdr_.dataSize - rel)
        return fail(Failure::Index, "index: %s bytes at %s pass the data's end (%s bytes)",
                    thousands(e.length).c_str(), thousands(rel).c_str(), thousands(hdr_.dataSize).c_str());
    if (e.q < kMinQ || e.q > kMaxQ)
        return fail(Failure::Index, "index: quantiser index %d (%d to %d)", int(e.q), int(kMinQ), int(kMaxQ));
    e.offset = hdr_.dataOffset + rel;
    return {};
}

Status DecFile::readCoded(const BlockEntry &e, std::vector<uint8_t> &bytes) const {
    bytes.resize(e.length);
    // An all-zero block has no bytes to read, and its stored CRC is not compared.
    if (e.length == 0) return {};
    ECW_TRY(file_.readAt(bytes.data(), e.length, e.offset));
    if (crc32(0, bytes.data(), e.length) != e.crc) return fail(Failure::Block, "checksum mismatch");
    return {};
}

Status decodeCoded(const std::vector<uint8_t> &bytes, BlockCoding coding, int sb, uint32_t level, uint32_t rows,
                   uint32_t cols, int32_t *q, size_t stride) {
    if (!decodeBlock(coding, sb, level, bytes.data(), bytes.size(), rows, cols, q, stride))
        return fail(Failure::Block, "the coded bytes do not decode");
    return {};
}

}  // namespace ecw
