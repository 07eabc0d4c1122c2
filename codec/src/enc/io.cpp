// The encoder's file operations (enc/io.h): the file call's own Status (the
// operation, the file's name and the system's words) with the file's role in
// the encoder, and the size and place of a read or write, in front.
#include "enc/io.h"

namespace ecw {

namespace {
std::string sizeAt(size_t size, uint64_t offset) {
    return thousands(size) + " bytes at " + thousands(offset);
}
}  // namespace

Status createExclusive(File &f, const char *role, const std::string &name) {
    return f.createExclusive(name).withinf("%s", role);
}

Status createTemporary(File &f, const std::string &outputName, std::string &name) {
    Status last;
    for (int i = 0; i < kTemporaryNameTries; ++i) {
        name = outputName + ".tmp" + std::to_string(i);
        last = createExclusive(f, "temporary file", name);
        if (last.ok()) return {};
    }
    return std::move(last).withinf("no free name after %d tries", kTemporaryNameTries);
}

Status writeAt(File &f, const void *data, size_t size, uint64_t offset, const char *role) {
    return f.writeAt(data, size, offset).withinf("%s, %s", role, sizeAt(size, offset).c_str());
}

Status readAt(const File &f, void *data, size_t size, uint64_t offset, const char *role) {
    return f.readAt(data, size, offset).withinf("%s, %s", role, sizeAt(size, offset).c_str());
}

Status flush(FileWriter &w, const char *role) {
    return w.flush().withinf("%s", role);
}

Status write(FileWriter &w, const void *data, size_t size, const char *role) {
    return w.write(data, size).withinf("%s", role);
}

Status close(File &f, const char *role) {
    return f.close().withinf("%s", role);
}

}  // namespace ecw
