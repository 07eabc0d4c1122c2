// Streaming compressor behind NCSEcwCompressOpen / NCSEcwCompress /
// NCSEcwCompressClose.
#pragma once

#include "ecw_codec.h"

namespace ecw {

class Compressor;

// Checks the client and creates the output and the temporary file.
// Returns null on any failure (nothing is left on disk then).
Compressor *openCompressor(NCSEcwCompressClient *client);  // release with destroyCompressor
// Reads every line and writes the file. False on any failure.
bool runCompressor(Compressor &c);
// Closes the files; removes the output unless runCompressor succeeded, and
// always the temporary file. True only if a complete file was written.
bool closeCompressor(Compressor &c);
void destroyCompressor(Compressor *c);

}  // namespace ecw
