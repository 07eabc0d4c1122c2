// The benchmark's images: files read through the image library, and images
// of any size generated from a photograph, all as 8-bit RGB rows.
#ifndef BENCH_SOURCES_H
#define BENCH_SOURCES_H

#include "imageio.h"

#include <memory>
#include <string>

namespace bench {

// Opens `source` as RGB rows, top row first: any file the image library
// reads (grey is repeated into RGB), or "gen:WIDTHxHEIGHT:FILE.ppm", an image
// of any size that tiles the photograph in FILE.ppm (8-bit binary RGB),
// mirrored at every edge so that no seams appear, reading one row of the
// photograph at a time so that memory does not grow with the size. Null with
// a reason in `error` on failure.
std::unique_ptr<imageio::RowReader> openSource(const std::string &source, std::string &error);

} // namespace bench

#endif
