// What the fuzz targets share: the input bytes as a file on disk (the codec
// opens files by name), and a repaired copy of the input whose derived sizes
// and checksums are recomputed, so that mutations reach the index and block
// decoding instead of stopping at the first consistency check.
#ifndef FUZZ_FILE_H
#define FUZZ_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// A per-process scratch file, removed at exit.
const std::string &scratchPath();

// Replaces the scratch file's contents; false if it cannot be written.
bool writeScratch(const uint8_t *data, size_t size);

// The input with the header's derived sizes (header size, block count, index
// size and offset, data offset and size, file size) made consistent with its
// width, height, bands and levels where those are within the format's
// limits, and every checksum recomputed over the bytes it covers; or an
// empty vector when the input does not look like a file of the format at all
// (no magic, or no room for a header).
std::vector<uint8_t> repair(const uint8_t *data, size_t size);

} // namespace fuzz

#endif
