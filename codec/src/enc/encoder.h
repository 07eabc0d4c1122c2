// Streaming compressor behind NCSEcwCompressOpen / NCSEcwCompress /
// NCSEcwCompressClose: checks the client, runs the two passes (enc_pipeline,
// enc_rate_control, enc_parking, enc_file_writer) and owns their files.
//
// Every function returns a Status whose text names the rule that failed
// with its values (e.g. "client: width 0, must be 1 to 16,777,216").
// One compressor per client; not thread-safe.
#pragma once

#include "ecw_codec.h"
#include "enc/rate_control.h"
#include "format/status.h"

namespace ecw {

class Compressor;

// Checks the client and creates the output and the temporary file. On
// success *out receives the compressor (release with destroyCompressor); on
// failure nothing is left on disk and *out is null.
Status openCompressor(NCSEcwCompressClient *client, Compressor **out);
// Reads every line and writes the file; only once per compressor.
Status runCompressor(Compressor &c);
// Closes the files; removes the output unless runCompressor succeeded, and
// always the temporary file. A success only if a complete file was written.
Status closeCompressor(Compressor &c);
void destroyCompressor(Compressor *c);

// What the rate control did in the last run (all zero for lossless files),
// the temporary file's size, the stored lines' largest size, which files
// were made of a lossy compression (the lossy one's pass 2, the lossless one
// from the stored lines to its end) and whether the lossless file was
// written in place of the lossy one: for tests and measurements.
struct CompressorSummary {
    RateSummary rate;
    uint64_t parkedBytes = 0;
    uint64_t storedBytes = 0;
    bool lossyCoded = false, losslessCoded = false;
    bool losslessInstead = false;
};
CompressorSummary compressorSummary(const Compressor &c);

}  // namespace ecw
