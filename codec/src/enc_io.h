// The encoder's file operations as Status results: each failure names the
// operation, the file and the operating system's reason, e.g.
// "temporary file 'x.ecw.tmp0': write of 4096 bytes at 1048576: No space left
// on device".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_io.h"
#include "status.h"

namespace ecw {

// `role` names the file in messages: "output file", "temporary file".
Status createExclusive(File &f, const char *role, const std::string &name);
Status writeAt(File &f, const void *data, size_t size, uint64_t offset, const char *role,
               const std::string &name);
Status readAt(const File &f, void *data, size_t size, uint64_t offset, const char *role,
              const std::string &name);
Status flush(FileWriter &w, const char *role, const std::string &name);
Status write(FileWriter &w, const void *data, size_t size, const char *role, const std::string &name);
Status close(File &f, const char *role, const std::string &name);

}  // namespace ecw
