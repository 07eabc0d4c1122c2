// Checking a whole file without decoding it: the header, every index group
// and every block's coded bytes against their checksums, and that the
// blocks follow one another through the data section without a gap or an
// overlap. The work is divided into runs of index groups spread over the
// codec's worker threads; each run reads its blocks through a DecFile of its
// own, so the runs share no index cache.
//
// The failure returned is the one of the lowest-numbered block at fault,
// whatever the thread count: runs are started in index order and a failed
// run stops only the runs after it.
#pragma once

#include <cstdint>
#include <string>

#include "format/status.h"

namespace ecw {

struct VerifyCounts {
    uint64_t blocks = 0;      // blocks whose entry and bytes were checked
    uint64_t codedBytes = 0;  // their coded bytes
};

// `name` as for DecFile::open. `counts` says how far the check went, also
// when it fails.
Status verifyFile(const std::string &name, VerifyCounts &counts);

}  // namespace ecw
