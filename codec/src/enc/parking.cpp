// The temporary file between the two passes (enc/parking.h): fixed-size
// records at the front, one per block, and the blocks' bytes appended behind
// them as they are parked; a record and its bytes are checked before a
// fetched block is used.
#include "enc/parking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/parked.h"
#include "dsp/simd.h"
#include "format/common.h"
#include "enc/io.h"

namespace ecw {

namespace {

constexpr const char *kRole = "temporary file";

// One stored model point.
struct StoredPoint {
    int32_t q;
    uint32_t pad;
    double bits, dist;
};


// A parked block's groups of values (dsp/parked.h): their widths in 4 bits
// each (two groups a byte, the first in the low half, the last byte's high
// half 0 for an odd count), then the groups' planes, then a byte for each
// width of 15 or more (in group order), which kWidthEscape stands for among
// the widths. Widths of 15 and more are rare (the low band's largest
// values): a byte per group cost an eighth of the file.
size_t groupsOf(size_t values) { return (values + kParkedGroup - 1) / kParkedGroup; }
constexpr uint32_t kWidthEscape = 15;

// The parked values' checksum, cheap beside a CRC, next to the checks of the
// widths and length: four running-sum pairs (Fletcher's) over the values'
// 32-bit words, word i in lane i mod 4 (a += w, then b += a, for the four
// lanes at once), combined as the sum of P_l (a_l K + b_l). A bit flipped
// in a word changes its lane's a by d and b by d m (m: the steps after it),
// so the sum by d (K + m) P_l, which is not 0 mod 2^64 for odd K and P_l
// unless m is near 2^33: far more words than a block has.
uint64_t valuesSum(const uint8_t *p, size_t n) {
    uint64_t a[4] = {}, b[4] = {};
    size_t i = 0;
#if ECW_SSE2
    __m128i a01 = _mm_setzero_si128(), a23 = a01, b01 = a01, b23 = a01;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        a01 = _mm_add_epi64(a01, _mm_unpacklo_epi32(w, zero));
        a23 = _mm_add_epi64(a23, _mm_unpackhi_epi32(w, zero));
        b01 = _mm_add_epi64(b01, a01);
        b23 = _mm_add_epi64(b23, a23);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(a), a01);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(a + 2), a23);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(b), b01);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(b + 2), b23);
#endif
    for (; i < n; i += 16) {  // the plain loop; the last step zero-padded
        uint8_t step[16] = {};
        std::memcpy(step, p + i, std::min<size_t>(16, n - i));
        for (int l = 0; l < 4; ++l) {
            uint32_t w;
            std::memcpy(&w, step + 4 * l, 4);
            a[l] += w;
            b[l] += a[l];
        }
    }
    const uint64_t mult[4] = {1, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u, 0x27D4EB2F165667C5u};
    uint64_t h = 0;
    for (int l = 0; l < 4; ++l) h += mult[l] * (a[l] * 0x9E3779B97F4A7C15u + b[l]);
    return h;
}

}  // namespace

// Where a block waits: its coded bytes (lossless) or its model points and
// coefficients (lossy, stored as `scale` says).
struct Parking::Record {
    uint64_t offset;
    uint32_t length;  // bytes
    uint32_t crc;     // lossless: CRC of the coded bytes; lossy: valuesSum's lower half
    uint32_t rows, cols;
    uint32_t comp, level;
    int32_t sb;
    uint32_t points;  // lossy: model points, stored before the coefficients
    double energy;    // lossy: distortion of the dropped block
    // Lossy: the step the coefficients are quantised at (that of the curve's
    // finest point), their integers stored in bit planes (dsp/parked.h);
    // below zero: no values (no model point: the block is dropped at any
    // slope).
    float scale;
    uint32_t sumHigh;  // lossy: valuesSum's upper half
};

Parking::Record Parking::placed(const BlockPlace &place) {
    Record m{};
    m.rows = place.rows;
    m.cols = place.cols;
    m.comp = place.comp;
    m.level = place.level;
    m.sb = place.sb;
    return m;
}

struct Parking::Chunk {
    uint64_t start = 0;  // in the file
    std::vector<uint8_t> bytes;
};

struct Parking::Page {
    std::vector<Record> records;  // the page's ids in order
    uint64_t missing = 0;         // records not parked yet
};

Parking::Parking() = default;
Parking::~Parking() { remove(); }

Status Parking::create(const std::string &outputName, uint64_t blockCount) {
    ECW_TRY(createTemporary(file_, outputName, name_));
    created_ = true;
    blockCount_ = blockCount;
    end_ = blockCount * sizeof(Record);
    return {};
}

void Parking::remove() {
    // Best effort: a temporary file that cannot be removed changes no result.
    (void)file_.close();
    if (created_) (void)File::remove(name_);
    created_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    chunk_.reset();
    spare_.clear();
    pages_.clear();
}

Status Parking::writeChunk(const Chunk &c) {
    if (c.bytes.empty()) return {};
    return writeAt(file_, c.bytes.data(), c.bytes.size(), c.start, kRole);
}

Status Parking::writePage(uint64_t page, const Page &p) {
    return writeAt(file_, p.records.data(), p.records.size() * sizeof(Record), page * kParkPageRecords * sizeof(Record),
                   kRole);
}

Status Parking::store(uint64_t id, Record &m, const void *data, size_t size) {
    if (id >= blockCount_)
        return fail(Failure::Sequence, "%s '%s': block %llu of %llu", kRole, name_.c_str(), (unsigned long long)id,
                    (unsigned long long)blockCount_);
    std::unique_ptr<Chunk> full;
    std::unique_ptr<Page> done;
    const uint64_t page = id / kParkPageRecords;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!chunk_ || (chunk_->bytes.size() + size > kParkChunkBytes && !chunk_->bytes.empty())) {
            std::unique_ptr<Chunk> next;
            if (!spare_.empty()) {
                next = std::move(spare_.back());
                spare_.pop_back();
            } else {
                next = std::make_unique<Chunk>();
            }
            next->start = end_.load();
            next->bytes.clear();
            next->bytes.reserve(std::max(kParkChunkBytes, size));
            full = std::move(chunk_);
            chunk_ = std::move(next);
        }
        m.offset = end_.load();
        const auto *p = static_cast<const uint8_t *>(data);
        chunk_->bytes.insert(chunk_->bytes.end(), p, p + size);
        end_ += size;
        auto it = pages_.find(page);
        if (it == pages_.end()) {
            // Made whole before it is listed: an allocation that fails leaves no half page.
            auto fresh = std::make_unique<Page>();
            fresh->records.assign(size_t(std::min(kParkPageRecords, blockCount_ - page * kParkPageRecords)), Record{});
            fresh->missing = fresh->records.size();
            it = pages_.emplace(page, std::move(fresh)).first;
        }
        Page &pg = *it->second;
        pg.records[size_t(id - page * kParkPageRecords)] = m;
        if (--pg.missing == 0) {
            done = std::move(it->second);
            pages_.erase(it);
        }
    }
    if (done) ECW_TRY(writePage(page, *done));
    if (!full) return {};
    ECW_TRY(writeChunk(*full));
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        spare_.push_back(std::move(full));
    } catch (...) {
        // No room to keep it: a later chunk is allocated afresh.
    }
    return {};
}

Status Parking::finishParking() {
    std::unique_ptr<Chunk> last;
    std::map<uint64_t, std::unique_ptr<Page>> pages;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = std::move(chunk_);
        spare_.clear();
        pages.swap(pages_);
    }
    if (last) ECW_TRY(writeChunk(*last));
    // Pages left are those of blocks never parked (a pass that failed): their
    // missing records are zeros, as the file's unwritten records would read.
    for (const auto &[page, p] : pages) ECW_TRY(writePage(page, *p));
    return {};
}

Status Parking::parkCoded(uint64_t id, const BlockPlace &place, const std::vector<uint8_t> &coded) {
    Record m = placed(place);
    m.length = uint32_t(coded.size());
    m.crc = crc32(0, coded.data(), coded.size());
    return store(id, m, coded.data(), coded.size());
}

Status Parking::parkLossy(uint64_t id, const BlockPlace &place, const ModelCurve &curve, const float *c,
                          size_t stride, float baseStep, ParkScratch &scratch) {
    Record m = placed(place);
    const uint32_t rows = place.rows, cols = place.cols;
    m.points = uint32_t(curve.pts.size());
    m.energy = curve.energy;
    const size_t pointBytes = curve.pts.size() * sizeof(StoredPoint);
    // The scratch buffer only grows, so it is not cleared again for each
    // block; `length` is the record's part of it.
    std::vector<uint8_t> &buf = scratch.buf;
    auto room = [&buf](size_t need) {
        if (buf.size() < need) buf.resize(std::max(need, 2 * buf.size()));
    };
    room(pointBytes);
    size_t length = pointBytes;
    for (size_t i = 0; i < curve.pts.size(); ++i) {
        const StoredPoint sp{curve.pts[i].q, 0, curve.pts[i].bits, curve.pts[i].dist};
        std::memcpy(buf.data() + i * sizeof sp, &sp, sizeof sp);
    }
    if (curve.pts.empty()) {
        m.scale = -1.0f;
    } else {
        // As pass 2 would quantise the coefficients at the curve's finest index.
        const float step = quantiserStep(baseStep, curve.pts.back().q);
        const size_t nc = size_t(rows) * cols, groups = groupsOf(nc);
        std::vector<uint32_t> &u = scratch.u;
        if (u.size() < groups * kParkedGroup) u.resize(groups * kParkedGroup);  // grown only: no clearing each block
        for (uint32_t y = 0; y < rows; ++y) toParked(c + y * stride, 1.0f / step, kQuantRounding, &u[size_t(y) * cols], cols);
        std::fill(u.begin() + ptrdiff_t(nc), u.begin() + ptrdiff_t(groups * kParkedGroup), 0u);
        // The widths, the planes (room kept for a group at full width), the
        // escapes.
        constexpr size_t kMaxGroupBytes = 2 * 32;
        std::vector<uint8_t> &escapes = scratch.escapes;
        escapes.clear();
        const size_t nibbles = (groups + 1) / 2;
        size_t at = pointBytes + nibbles;
        // Written through plain pointers, taken again only when the buffer
        // grows (room kept for the next group at full width).
        room(at + kMaxGroupBytes);
        uint8_t *out = buf.data();
        size_t size = buf.size();
        const uint32_t *const values = u.data();
        for (size_t g = 0; g < groups; ++g) {
            if (size < at + kMaxGroupBytes) {
                room(at + kMaxGroupBytes);
                out = buf.data();
                size = buf.size();
            }
            const uint32_t b = packGroup(values + g * kParkedGroup, out + at);
            if (b >= kWidthEscape) escapes.push_back(uint8_t(b));
            const uint32_t nib = std::min(b, kWidthEscape);
            uint8_t &w = out[pointBytes + g / 2];
            w = uint8_t((g & 1) ? w | nib << 4 : nib);
            at += 2 * size_t(b);
        }
        length = at + escapes.size();
        room(length);
        if (!escapes.empty()) std::memcpy(buf.data() + at, escapes.data(), escapes.size());
        m.scale = step;
        const uint64_t sum = valuesSum(buf.data() + pointBytes, length - pointBytes);
        m.crc = uint32_t(sum);
        m.sumHigh = uint32_t(sum >> 32);
    }
    m.length = uint32_t(length);
    return store(id, m, buf.data(), length);
}

Status Parking::readRecord(uint64_t id, Record &r) {
    return readAt(file_, &r, sizeof r, id * sizeof(Record), kRole).withinf("block %llu", (unsigned long long)id);
}

Status Parking::fetchCoded(uint64_t id, std::vector<uint8_t> &coded, uint32_t &crc) {
    Record m;
    ECW_TRY(readRecord(id, m));
    if (m.length > kMaxBlockBytes)
        return fail(Failure::System, "%s '%s': block %llu: %u coded bytes, more than a block can take (%u)",
                    kRole, name_.c_str(), (unsigned long long)id, m.length, kMaxBlockBytes);
    coded.resize(m.length);
    if (m.length) ECW_TRY(readAt(file_, coded.data(), m.length, m.offset, kRole));
    crc = m.crc;
    return {};
}

Status Parking::fetchLossy(uint64_t id, uint32_t bands, uint32_t levels, ParkedBlock &out) {
    ECW_TRY(fetchLossyCurve(id, bands, levels, out));
    return fetchLossyValues(out);
}

Status Parking::fetchLossyCurve(uint64_t id, uint32_t bands, uint32_t levels, ParkedBlock &out) {
    Record m;
    ECW_TRY(readRecord(id, m));
    const uint32_t rows = m.rows, cols = m.cols;
    if (rows == 0 || cols == 0 || rows > kBlockHeight || cols > kBlockWidth || m.comp >= bands ||
        m.level > levels || m.sb < HL || m.sb > LL || (m.sb != LL && m.level < 1) ||
        m.points > uint32_t(kMaxModelPoints) || !(std::isfinite(m.scale) && m.scale != 0) ||
        (m.scale < 0) != (m.points == 0))
        return fail(Failure::System,
                    "%s '%s': block %llu: record out of range (%u x %u, band %u of %u, level %u of %u, "
                    "subband %d, %u model points of at most %d, scale %g)",
                    kRole, name_.c_str(), (unsigned long long)id, rows, cols, m.comp, bands, m.level, levels, m.sb,
                    m.points, kMaxModelPoints, double(m.scale));
    const size_t nc = size_t(rows) * cols;
    const size_t pointBytes = size_t(m.points) * sizeof(StoredPoint);
    if (m.length < pointBytes || m.length - pointBytes > kMaxBlockBytes || (m.scale < 0 && m.length != pointBytes))
        return fail(Failure::System, "%s '%s': block %llu: %u bytes parked, its record needs %llu%s", kRole,
                    name_.c_str(), (unsigned long long)id, m.length, (unsigned long long)pointBytes,
                    m.scale < 0 ? "" : " and at most a block's coded bytes");
    StoredPoint points[kMaxModelPoints];
    if (pointBytes) ECW_TRY(readAt(file_, points, pointBytes, m.offset, kRole));
    out.curve_.pts.resize(m.points);
    for (uint32_t i = 0; i < m.points; ++i) {
        const StoredPoint &p = points[i];
        // The curve's indices fall from point to point inside the format's
        // range; its sizes and distortions are finite and not negative.
        if (p.q < kMinQ || p.q > kMaxQ || (i > 0 && p.q >= points[i - 1].q) || !(p.bits >= 0) || !(p.dist >= 0) ||
            !std::isfinite(p.bits) || !std::isfinite(p.dist))
            return fail(Failure::System, "%s '%s': block %llu: model point %u out of range (index %d, %g bits, "
                        "distortion %g)", kRole, name_.c_str(), (unsigned long long)id, i, p.q, p.bits, p.dist);
        out.curve_.pts[i] = {p.q, p.bits, p.dist};
    }
    out.curve_.energy = m.energy;
    out.curve_.count = double(nc);
    out.place_ = {rows, cols, m.comp, m.level, m.sb};
    out.step_ = m.scale;
    out.sum_ = uint64_t(m.sumHigh) << 32 | m.crc;
    out.valuesOffset_ = m.offset + pointBytes;
    out.valuesLength_ = m.length - pointBytes;
    return {};
}

Status Parking::fetchLossyValues(ParkedBlock &block) const {
    // Both buffers only grow, as the blocks of different sizes pass through
    // them: no clearing of each block's memory before it is filled.
    const size_t n = block.valuesLength_;
    if (block.bytes_.size() < n) block.bytes_.resize(n);
    if (n) ECW_TRY(readAt(file_, block.bytes_.data(), n, block.valuesOffset_, kRole));
    const BlockPlace &p = block.place_;
    const size_t groups = groupsOf(size_t(p.rows) * p.cols);
    if (block.values_.size() < groups * kParkedGroup) block.values_.resize(groups * kParkedGroup);
    if (block.step_ < 0) {
        std::fill(block.values_.begin(), block.values_.end(), 0.0f);
        return {};
    }
    // The checksum first, then each group's planes checked to lie inside the
    // planes before they are read, and their end to be the planes' end.
    const uint8_t *w = block.bytes_.data();
    const size_t nibbles = (groups + 1) / 2;
    size_t escapes = 0;
    if (n >= nibbles) {
        for (size_t i = 0; i < groups / 2; ++i) escapes += ((w[i] & 15u) == kWidthEscape) + ((w[i] >> 4) == kWidthEscape);
        if (groups & 1) escapes += (w[nibbles - 1] & 15u) == kWidthEscape;
    }
    const char *damage = n < nibbles + escapes ? "their length"
                         : (groups & 1) && (w[nibbles - 1] >> 4) != 0 ? "a group's width"
                         : valuesSum(w, n) != block.sum_ ? "checksum"
                                                         : nullptr;
    // The coefficients once (each coding of the block takes them as they are).
    const uint8_t *in = w + nibbles, *const planesEnd = damage ? in : w + n - escapes, *e = planesEnd;
    for (size_t g = 0; !damage && g < groups; ++g) {
        float *v = &block.values_[g * kParkedGroup];
        const uint32_t nib = w[g / 2] >> (4 * (g & 1)) & 15u;
        const uint32_t b = nib == kWidthEscape ? *e++ : nib;
        if (nib == kWidthEscape && (b < kWidthEscape || b > 32)) {
            damage = "a group's width";
        } else if (b == 0) {
            std::fill(v, v + kParkedGroup, 0.0f);
        } else if (size_t(planesEnd - in) < 2 * size_t(b)) {
            damage = "their length";
        } else {
            uint32_t u[kParkedGroup];
            unpackGroup(in, b, u);
            fromParked(u, block.step_, kParkedMiddle, v, kParkedGroup);
            in += 2 * size_t(b);
        }
    }
    if (!damage && in != planesEnd) damage = "their length";
    if (damage)
        return fail(Failure::System, "%s '%s': a parked block (%u x %u, band %u, level %u, subband %s): its %zu "
                    "bytes of values are damaged (%s)", kRole, name_.c_str(), p.rows, p.cols, p.comp, p.level,
                    subbandName(p.sb), n, damage);
    return {};
}


}  // namespace ecw
