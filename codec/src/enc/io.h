// The encoder's file operations as Status results: each failure names the
// file's role, the size and place of a read or write, the operation, the
// file and the operating system's reason, e.g. "temporary file, 4,096 bytes
// at 1,048,576: write 'x.ecw.tmp0': No space left on device".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/file_io.h"
#include "format/status.h"

namespace ecw {

// `role` names the file in messages: "output file", "temporary file".
Status createExclusive(File &f, const char *role, const std::string &name);
// Creates "<outputName>.tmpN" exclusively as a temporary file, for the first
// N (0 .. kTemporaryNameTries - 1) whose name is free; `name` gets the name.
Status createTemporary(File &f, const std::string &outputName, std::string &name);
// Names tried beside the output (".tmp0" .. ".tmp99"): enough for any
// number of leftovers of crashed runs, few enough that a folder where no
// name can be made fails at once.
constexpr int kTemporaryNameTries = 100;
Status writeAt(File &f, const void *data, size_t size, uint64_t offset, const char *role);
Status readAt(const File &f, void *data, size_t size, uint64_t offset, const char *role);
Status flush(FileWriter &w, const char *role);
Status write(FileWriter &w, const void *data, size_t size, const char *role);
Status close(File &f, const char *role);

}  // namespace ecw
