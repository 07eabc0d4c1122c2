// ecw::verifyFile (dec/verify.h).
#include "dec/verify.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "dec/file.h"
#include "threads/free_list.h"
#include "threads/workers.h"

namespace ecw {
namespace {

// Index groups per run: 1,024 blocks, small enough that the runs of a
// 500-Mpixel file (about 3,000 blocks per component and level at most) keep
// every thread busy, large enough that a run's open of the file is nothing
// beside its reads.
constexpr uint64_t kGroupsPerRun = 16;

// Where block `id` sits: its level, component and subband, for the failure's
// words (the decoder's: "block 1,776 of level 2 (component 0, HL)").
std::string blockPlace(const Geometry &g, uint64_t id) {
    for (uint32_t s = 0; s <= g.levels; ++s) {
        for (uint32_t c = 0; c < g.comps; ++c) {
            const uint64_t start = g.sectionStart(s, c);
            if (id < start || id >= start + g.sectionBlocks[s]) continue;
            if (s == 0)
                return "block " + thousands(id) + " of level " + std::to_string(g.levels) + " (component " +
                       std::to_string(c) + ", LL)";
            const uint32_t level = g.levels + 1 - s;
            // Stripe by stripe, HL, LH, HH each where it has the stripe.
            uint64_t at = start;
            uint32_t stripes = 0;
            for (int sb = HL; sb <= HH; ++sb) stripes = std::max(stripes, g.band[level][sb].stripes);
            for (uint32_t stripe = 0; stripe < stripes; ++stripe) {
                for (int sb = HL; sb <= HH; ++sb) {
                    const BandGeom &b = g.band[level][sb];
                    if (stripe >= b.stripes) continue;
                    if (id < at + b.blocksX)
                        return "block " + thousands(id) + " of level " + std::to_string(level) + " (component " +
                               std::to_string(c) + ", " + subbandName(sb) + ")";
                    at += b.blocksX;
                }
            }
        }
    }
    return "block " + thousands(id);
}

// What one run found: where its blocks start and end in the data section.
struct RunSpan {
    uint64_t first = 0, end = 0;
};

// A file a run reads, opened by the first run that takes it.
struct RunFile {
    DecFile file;
    bool open = false;
};

}  // namespace

Status verifyFile(const std::string &name, VerifyCounts &counts) {
    counts = {};
    auto head = std::make_unique<RunFile>();
    ECW_TRY(head->file.open(name));
    head->open = true;
    // Copies: the file opened here goes to whichever run comes first, and a
    // run that fails releases its file.
    const Geometry geo = head->file.geometry();
    const uint64_t dataStart = head->file.header().dataOffset, dataEnd = dataStart + head->file.header().dataSize;
    const uint64_t groups = (geo.blockCount + kGroupEntries - 1) / kGroupEntries;
    const uint64_t runs = (groups + kGroupsPerRun - 1) / kGroupsPerRun;
    std::vector<RunSpan> spans(static_cast<size_t>(runs));

    // Files opened for the runs, handed from a finished run to the next.
    FreeList<RunFile> files;
    files.give(std::move(head));
    std::atomic<uint64_t> blocks{0}, bytes{0};

    TaskQueue queue(threadCount() - 1);
    const Status result = runAll(queue, size_t(runs), [&](size_t run) -> Status {
        std::unique_ptr<RunFile> taken = files.take();
        if (!taken->open) {
            ECW_TRY(taken->file.open(name));
            taken->open = true;
        }
        DecFile *file = &taken->file;
        const uint64_t firstId = uint64_t(run) * kGroupsPerRun * kGroupEntries;
        const uint64_t endId = std::min(geo.blockCount, firstId + kGroupsPerRun * kGroupEntries);
        std::vector<uint8_t> coded;
        uint64_t runBytes = 0;
        for (uint64_t id = firstId; id < endId; ++id) {
            BlockEntry e;
            Status st = file->entry(id, e);
            if (st.ok() && id == firstId) spans[run].first = e.offset;
            if (st.ok() && id != firstId && e.offset != spans[run].end)
                st = fail(Failure::Index, "index: the block starts at %s, where the one before ended at %s",
                          thousands(e.offset).c_str(), thousands(spans[run].end).c_str());
            if (st.ok()) st = file->readCoded(e, coded);
            if (!st.ok()) {
                blocks += id - firstId;
                bytes += runBytes;
                return std::move(st).within(blockPlace(geo, id));
            }
            spans[run].end = e.offset + e.length;
            runBytes += e.length;
        }
        blocks += endId - firstId;
        bytes += runBytes;
        files.give(std::move(taken));
        return {};
    });
    counts.blocks = blocks;
    counts.codedBytes = bytes;
    ECW_TRY(result);
    // The runs' blocks join up and fill the data section exactly.
    uint64_t at = dataStart;
    for (std::size_t run = 0; run < spans.size(); ++run) {
        if (spans[run].first != at)
            return fail(Failure::Index, "%s: index: the block starts at %s, where the one before ended at %s",
                        blockPlace(geo, run * kGroupsPerRun * kGroupEntries).c_str(),
                        thousands(spans[run].first).c_str(), thousands(at).c_str());
        at = spans[run].end;
    }
    if (at != dataEnd)
        return fail(Failure::Index, "index: the blocks end at %s, but the data runs to %s", thousands(at).c_str(),
                    thousands(dataEnd).c_str());
    return {};
}

}  // namespace ecw
