// Micro-benchmark of the block entropy coder on recorded blocks of
// quantised coefficients (not a test).
//
//   block_bench [--reps N] CORPUS...
//
// A corpus file is a sequence of records: u32 rows, u32 cols, u32 (unused),
// then rows x cols i32 coefficients, row-major (native byte order). Each
// file is encoded and decoded N times; the program checks the round trip
// and prints the coded bytes, a hash of them (FNV-1a over every block's
// bytes: equal hashes mean a speed change left the coded output as it
// was) and the best time per pass of each direction.
// A corpus of real blocks is recorded by a temporary local hook at the end
// of decodeBlock that appends rows, cols, the coded size and the decoded
// coefficients of every block while codec_bench decodes a file (the blocks
// of photographs at the steps rate control chose); keep such corpora in
// build/, not in the repository.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/block_coder.h"

namespace {

struct Block {
    uint32_t rows, cols;
    std::vector<int32_t> q;
};

bool load(const char *path, std::vector<Block> &blocks) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint32_t h[3];
    bool ok = true;
    while (std::fread(h, 4, 3, f) == 3) {
        Block b{h[0], h[1], {}};
        if (b.rows == 0 || b.cols == 0 || b.rows > 4096 || b.cols > 65536) {
            ok = false;
            break;
        }
        b.q.resize(size_t(b.rows) * b.cols);
        if (std::fread(b.q.data(), 4, b.q.size(), f) != b.q.size()) {
            ok = false;
            break;
        }
        blocks.push_back(std::move(b));
    }
    std::fclose(f);
    return ok && !blocks.empty();
}

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
    int reps = 5;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--reps") == 0) {
        reps = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc || reps < 1) {
        std::fprintf(stderr, "usage: block_bench [--reps N] CORPUS...\n");
        return 2;
    }
    int status = 0;
    for (int a = first; a < argc; ++a) {
        std::vector<Block> blocks;
        if (!load(argv[a], blocks)) {
            std::fprintf(stderr, "%s: not a block corpus\n", argv[a]);
            return 2;
        }
        size_t coefs = 0;
        for (const Block &b : blocks) coefs += b.q.size();
        std::vector<std::vector<uint8_t>> coded(blocks.size());
        double enc = 1e30, dec = 1e30;
        for (int r = 0; r < reps; ++r) {
            const double t0 = seconds();
            for (size_t i = 0; i < blocks.size(); ++i)
                ecw::encodeBlock(blocks[i].q.data(), blocks[i].rows, blocks[i].cols, blocks[i].cols, coded[i]);
            const double t1 = seconds();
            enc = std::min(enc, t1 - t0);
        }
        std::vector<int32_t> out;
        bool same = true;
        for (int r = 0; r < reps; ++r) {
            const double t0 = seconds();
            for (size_t i = 0; i < blocks.size(); ++i) {
                out.resize(blocks[i].q.size());
                if (!ecw::decodeBlock(coded[i].data(), coded[i].size(), blocks[i].rows, blocks[i].cols, out.data(),
                                      blocks[i].cols))
                    same = false;
                if (r == 0 && out != blocks[i].q) same = false;
            }
            const double t1 = seconds();
            dec = std::min(dec, t1 - t0);
        }
        size_t bytes = 0;
        uint64_t hash = 14695981039346656037ull;
        for (const auto &c : coded) {
            bytes += c.size();
            for (uint8_t v : c) hash = (hash ^ v) * 1099511628211ull;
            hash = (hash ^ 0x100) * 1099511628211ull;  // block boundary
        }
        std::printf("%-28s blocks %4zu coefs %9zu bytes %8zu hash %016llx enc_ms %7.2f dec_ms %7.2f enc_ns/coef %5.2f dec_ns/coef %5.2f%s\n",
                    argv[a], blocks.size(), coefs, bytes, static_cast<unsigned long long>(hash), enc * 1e3, dec * 1e3, enc * 1e9 / double(coefs),
                    dec * 1e9 / double(coefs), same ? "" : "  ROUND TRIP FAILED");
        if (!same) status = 1;
    }
    return status;
}
