// The temporary file between the two passes (enc/parking.h): fixed-size
// records at the front, one per block, and the blocks' bytes appended behind
// them as they are parked; a record and its bytes are checked before a
// fetched block is used.
#include "enc/parking.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "format/block_coder.h"
#include "format/common.h"
#include "enc/io.h"
#include "dsp/samples.h"

namespace ecw {

namespace {

constexpr const char *kRole = "temporary file";
// Names tried beside the output (".tmp0" .. ".tmp99"): enough for any number
// of leftovers of crashed runs, few enough that a folder where no name can be
// made fails at once.
constexpr int kNameTries = 100;
// 16-bit integers at 1/32 of the finest step a block can be coded at are
// exact to 1/64 of any step it can get, and halve the file.
constexpr double kStoredPerFinestStep = 32.0;
// Values of up to this many of those units are stored as 16-bit integers
// (below 32,767 with room for the rounding); a block whose values span more
// is stored as floats.
constexpr double kStored16Limit = 32000.0;

// One stored model point.
struct StoredPoint {
    int32_t q;
    uint32_t pad;
    double bits, dist;
};

}  // namespace

// Where a block waits: its coded bytes (lossless) or its model points and
// coefficients (lossy, stored as `scale` says).
struct Parking::Record {
    uint64_t offset;
    uint32_t length;  // bytes
    uint32_t crc;     // lossless: of the coded bytes
    uint32_t rows, cols;
    uint32_t comp, level;
    int32_t sb;
    uint32_t points;  // lossy: model points, stored before the coefficients
    double energy;    // lossy: distortion of the dropped block
    // Lossy: how the coefficients are stored. Above zero: as 16-bit
    // integers, value = integer * scale; zero: as floats; below zero: not at
    // all (no model point: the block is dropped at any slope).
    float scale;
    uint32_t pad;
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
    Status last;
    for (int i = 0; i < kNameTries; ++i) {
        name_ = outputName + ".tmp" + std::to_string(i);
        last = createExclusive(file_, kRole, name_);
        if (last.ok()) {
            created_ = true;
            blockCount_ = blockCount;
            end_ = blockCount * sizeof(Record);
            return {};
        }
    }
    return std::move(last).withinf("no free name after %d tries", kNameTries);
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
                          size_t stride, float baseStep, float peak, std::vector<uint8_t> &buf) {
    Record m = placed(place);
    const uint32_t rows = place.rows, cols = place.cols;
    const size_t nc = size_t(rows) * cols;
    m.points = uint32_t(curve.pts.size());
    m.energy = curve.energy;
    const size_t pointBytes = curve.pts.size() * sizeof(StoredPoint);
    size_t valueBytes = 0;
    if (curve.pts.empty()) {
        m.scale = -1.0f;
    } else {
        const double fine = std::exp2(double(curve.pts.back().q) / kQPerOctave) / kStoredPerFinestStep;  // base-step units
        m.scale = peak / fine < kStored16Limit ? float(fine * baseStep) : 0.0f;
        valueBytes = nc * (m.scale > 0 ? sizeof(int16_t) : sizeof(float));
    }
    const size_t size = pointBytes + valueBytes;
    buf.resize(size);
    for (size_t i = 0; i < curve.pts.size(); ++i) {
        const StoredPoint sp{curve.pts[i].q, 0, curve.pts[i].bits, curve.pts[i].dist};
        std::memcpy(buf.data() + i * sizeof sp, &sp, sizeof sp);
    }
    uint8_t *values = buf.data() + pointBytes;
    if (m.scale > 0) {
        const float inv = 1.0f / m.scale;
        for (uint32_t y = 0; y < rows; ++y)
            toStored16(c + y * stride, inv, values + size_t(y) * cols * sizeof(int16_t), cols);
    } else if (m.scale == 0) {
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(values + size_t(y) * cols * sizeof(float), c + y * stride, cols * sizeof(float));
    }
    m.length = uint32_t(size);
    return store(id, m, buf.data(), size);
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
        m.points > uint32_t(kMaxModelPoints) || !(m.scale > 0 || m.scale == 0 || m.scale < 0) ||
        (m.scale < 0) != (m.points == 0))
        return fail(Failure::System,
                    "%s '%s': block %llu: record out of range (%u x %u, band %u of %u, level %u of %u, "
                    "subband %d, %u model points of at most %d, scale %g)",
                    kRole, name_.c_str(), (unsigned long long)id, rows, cols, m.comp, bands, m.level, levels, m.sb,
                    m.points, kMaxModelPoints, double(m.scale));
    const size_t nc = size_t(rows) * cols;
    const size_t pointBytes = size_t(m.points) * sizeof(StoredPoint);
    const size_t valueBytes = m.scale < 0 ? 0 : nc * (m.scale > 0 ? sizeof(int16_t) : sizeof(float));
    if (m.length != pointBytes + valueBytes)
        return fail(Failure::System, "%s '%s': block %llu: %u bytes parked, its record needs %llu", kRole,
                    name_.c_str(), (unsigned long long)id, m.length, (unsigned long long)(pointBytes + valueBytes));
    StoredPoint points[kMaxModelPoints];
    if (pointBytes) ECW_TRY(readAt(file_, points, pointBytes, m.offset, kRole));
    out.curve_.pts.resize(m.points);
    for (uint32_t i = 0; i < m.points; ++i) out.curve_.pts[i] = {points[i].q, points[i].bits, points[i].dist};
    out.curve_.energy = m.energy;
    out.curve_.count = double(nc);
    out.place_ = {rows, cols, m.comp, m.level, m.sb};
    out.scale_ = m.scale;
    out.valuesOffset_ = m.offset + pointBytes;
    out.valuesLength_ = valueBytes;
    out.bytes_.clear();
    return {};
}

Status Parking::fetchLossyValues(ParkedBlock &block) const {
    block.bytes_.resize(block.valuesLength_);
    if (block.valuesLength_)
        ECW_TRY(readAt(file_, block.bytes_.data(), block.valuesLength_, block.valuesOffset_, kRole));
    return {};
}

// The stored values are quantised straight from the temporary file's bytes,
// as coefficients value * scale (16-bit) or as they are (floats).
void ParkedBlock::quantise(float inv, std::vector<int32_t> &q) const {
    const size_t nc = size_t(place_.rows) * place_.cols;
    const uint8_t *values = bytes_.data();
    q.resize(nc);
    int32_t *__restrict qv = q.data();
    auto one = [inv](float v) {
        const int32_t qi = int32_t(std::fabs(v) * inv + kQuantRounding);
        return v < 0 ? -qi : qi;
    };
    if (scale_ > 0) {
        const float scale = scale_;
        for (size_t i = 0; i < nc; ++i) {
            int16_t v;
            std::memcpy(&v, values + i * sizeof v, sizeof v);
            qv[i] = one(float(v) * scale);
        }
    } else if (scale_ == 0) {
        for (size_t i = 0; i < nc; ++i) {
            float v;
            std::memcpy(&v, values + i * sizeof v, sizeof v);
            qv[i] = one(v);
        }
    } else {
        std::fill(qv, qv + nc, 0);
    }
}

void ParkedBlock::values(std::vector<float> &out) const {
    const size_t nc = size_t(place_.rows) * place_.cols;
    const uint8_t *values = bytes_.data();
    out.resize(nc);
    float *__restrict o = out.data();
    if (scale_ > 0) {
        const float scale = scale_;
        for (size_t i = 0; i < nc; ++i) {
            int16_t v;
            std::memcpy(&v, values + i * sizeof v, sizeof v);
            o[i] = float(v) * scale;
        }
    } else if (scale_ == 0) {
        std::memcpy(o, values, nc * sizeof(float));
    } else {
        std::fill(o, o + nc, 0.0f);
    }
}

}  // namespace ecw
