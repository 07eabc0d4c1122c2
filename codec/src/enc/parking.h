// The temporary file beside the output, where every block waits between the
// two passes: lossless blocks as their coded bytes, lossy blocks as their
// model curve and their coefficients quantised at the curve's finest index
// (the finest pass 2 can choose for the block) in bit planes (dsp/parked.h):
// about half a byte per sample at ratios up to 10, less above
// (docs/codec-design.md).
//
// Layout: one fixed-size record per block at id * record size, then the
// blocks' bytes in the order they were parked. Everything read back is
// checked against the record's own limits, its checksum and the file's
// geometry before it is used. One per compression: create(), finishParking()
// and remove() on one thread, the parking calls from any number of threads at
// once (each block parked once), then finishParking(), then the fetching
// calls from any number of threads (each block fetched by one thread at a
// time).
//
// The parking gathers its writes: the blocks' bytes in chunks of
// kParkChunkBytes, their records in pages of kParkPageRecords consecutive
// ids, each written in one call when full. Parked one write at a time, the
// blocks of 8 threads queued on the file system's lock of the file (a fifth
// of pass 1's time spent waiting for it). Memory: one chunk being filled,
// one more per thread writing one out (kept for reuse), and the pages whose blocks are not all
// parked yet (the pipeline's blocks come by stripe, a few pages per subband).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "enc/rate_model.h"
#include "format/file_io.h"
#include "format/status.h"

namespace ecw {

// The gathered writes (see above). A chunk of 1 MB is written in well under
// a millisecond, so one thread writing out a chunk rarely holds up another;
// a page of 256 records (14 KB) covers a few stripes of a subband.
constexpr size_t kParkChunkBytes = size_t(1) << 20;
constexpr uint64_t kParkPageRecords = 256;

// Which block of the image: its size and its place.
struct BlockPlace {
    uint32_t rows = 0, cols = 0;
    uint32_t comp = 0, level = 0;
    int sb = 0;  // Subband
};

// Where in its interval a parked integer's coefficient is taken to lie: the
// middle (an integer q >= 1 stands for [q - kQuantRounding, q + 1 -
// kQuantRounding) times the parked step).
constexpr float kParkedMiddle = 0.5f - kQuantRounding;

// A lossy block fetched back: where it lies, its model curve, and its
// coefficients as they were parked.
class ParkedBlock {
public:
    const BlockPlace &place() const { return place_; }
    const ModelCurve &curve() const { return curve_; }
    // The coefficients as parked (rows x cols, row-major), once the values
    // are fetched: each integer v at its interval's middle, sign(v) (|v| +
    // kParkedMiddle) * parked step, zero as zero; all zero for a block parked
    // without values. Quantised at the parked step (with kQuantRounding) they
    // give the integers back. Valid until the block is fetched again.
    const float *values() const { return values_.data(); }

private:
    friend class Parking;
    BlockPlace place_;
    ModelCurve curve_;
    float step_ = -1;
    uint64_t sum_ = 0;             // checksum of the coded values
    // The coded values (fetchLossyValues) and the coefficients decoded from
    // them (dsp/parked.h), at the front of buffers that only grow.
    std::vector<uint8_t> bytes_;
    std::vector<float> values_;
    uint64_t valuesOffset_ = 0;    // in the file
    size_t valuesLength_ = 0;
};

// A lossy parking's working memory, kept by the caller between calls (it
// saves the allocations of each call).
struct ParkScratch {
    std::vector<uint32_t> u;
    std::vector<uint8_t> escapes, buf;
};

class Parking {
public:
    Parking();
    ~Parking();  // removes the file
    Parking(const Parking &) = delete;
    Parking &operator=(const Parking &) = delete;

    // Creates "<output>.tmpN" exclusively, for the first N (0 .. 99) whose
    // name is free, with room for `blockCount` records.
    Status create(const std::string &outputName, uint64_t blockCount);

    // Pass 1: a block's place in the index is `id` (each parked once). A
    // call may write out a full chunk or page; its failure is the call's.
    Status parkCoded(uint64_t id, const BlockPlace &place, const std::vector<uint8_t> &coded);
    // `c`: the block's coefficients (rows x cols, `stride` apart), parked
    // quantised at the curve's finest index (none for an empty curve).
    Status parkLossy(uint64_t id, const BlockPlace &place, const ModelCurve &curve, const float *c, size_t stride,
                     float baseStep, ParkScratch &scratch);

    // After the last block is parked: writes what is still gathered.
    Status finishParking();

    // Pass 2. `bands`, `levels`: the file's, which every record must fit.
    Status fetchCoded(uint64_t id, std::vector<uint8_t> &coded, uint32_t &crc);
    Status fetchLossy(uint64_t id, uint32_t bands, uint32_t levels, ParkedBlock &out);
    // The same in two steps: the record and the curve (a small read), then
    // the coefficients (the block's bulk: read, checked and decoded), which
    // may be done on another thread.
    Status fetchLossyCurve(uint64_t id, uint32_t bands, uint32_t levels, ParkedBlock &out);
    Status fetchLossyValues(ParkedBlock &block) const;

    // Closes and deletes the file (also done by the destructor).
    void remove();

    uint64_t bytes() const { return end_.load(); }  // the file's size so far
    const std::string &name() const { return name_; }

private:
    struct Record;
    struct Chunk;  // blocks' bytes gathered for one write
    struct Page;   // records gathered for one write
    static Record placed(const BlockPlace &place);  // a record holding the block's place
    // Appends a block's data to the chunk and its record (with the data's
    // offset) to its page, then writes whatever that filled.
    Status store(uint64_t id, Record &m, const void *data, size_t size);
    Status writeChunk(const Chunk &c);
    Status writePage(uint64_t page, const Page &p);
    Status readRecord(uint64_t id, Record &r);

    File file_;
    std::string name_;
    bool created_ = false;
    uint64_t blockCount_ = 0;
    std::atomic<uint64_t> end_{0};  // next free byte for block data
    std::mutex mutex_;               // guards chunk_, spare_ and pages_
    std::unique_ptr<Chunk> chunk_;   // being filled (null: none yet)
    std::vector<std::unique_ptr<Chunk>> spare_;  // written out, for reuse: no fresh pages to fault in
    std::map<uint64_t, std::unique_ptr<Page>> pages_;  // by page number
};

}  // namespace ecw
