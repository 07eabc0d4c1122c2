// The command's temporary folder and the removal of dead runs' leftovers
// (scratch.h).
#include "scratch.h"

#include "platform.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ecwtool {

namespace {

// Both open(), which makes the folder name, and removeLeftovers(), which looks for old ones, use
// this prefix, so a change here leaves folders made under the former one uncollected.
constexpr char kFolderPrefix[] = "ecw-";

// Going through char8_t makes std::filesystem read the bytes as UTF-8 on every platform; a plain
// char string would be taken in the system's own narrow encoding.
std::filesystem::path fromUtf8(const std::string &name) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(name.data()), name.size()));
}

std::string toUtf8(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char *>(text.data()), text.size());
}

} // namespace

// Zero doubles as "not ours", which removeLeftovers() skips. With the prefix "ecw-", "ecw-123-ab"
// gives 123, while "ecw-123" and "ecw--ab" give 0.
unsigned long ownerOf(const std::string &name, const std::string &prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    unsigned long id = 0;
    std::size_t i = prefix.size();
    // Ten digits hold any process id (32 bits on every system).
    for (; i < name.size() && i - prefix.size() < 10 && name[i] >= '0' && name[i] <= '9'; ++i)
        id = id * 10 + unsigned(name[i] - '0');
    // At least one digit and a '-' right after the digits are required, so an eleven-digit run
    // stops the loop on a digit and gives 0.
    return i > prefix.size() && i < name.size() && name[i] == '-' ? id : 0;
}

void removeLeftovers(const std::string &folder, const std::string &prefix) {
    std::error_code code;
    // The error_code form does not throw, so a folder that cannot be listed just means there is
    // nothing to clean.
    std::filesystem::directory_iterator entries(fromUtf8(folder), code);
    if (code)
        return;
    const unsigned long self = platform::processId();
    for (const auto &entry : entries) {
        const unsigned long owner = ownerOf(toUtf8(entry.path().filename()), prefix);
        // An id that another process has since taken counts as alive, so its leftover stays until
        // a later run finds that id free.
        if (owner == 0 || owner == self || platform::processExists(owner))
            continue;
        // A leftover that cannot be removed is passed over, and the rest are still tried.
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

bool Scratch::open(std::string &error) {
    const std::string base = platform::temporaryFolder();
    removeLeftovers(base, kFolderPrefix);
    // Read before setTemporaryFolder() changes it below, since the destructor puts this value
    // back.
    setting_ = platform::temporaryFolderSetting();
    if (!platform::createPrivateFolder(folder_, error, std::string(kFolderPrefix) + std::to_string(platform::processId()) + "-")) {
        // An empty folder_ is the sign that nothing is held: the destructor and
        // keepStandardInput() both return early on it.
        folder_.clear();
        error = "cannot make a temporary folder in '" + base + "': " + error;
        return false;
    }
    if (!platform::setTemporaryFolder(folder_)) {
        error = "cannot point the temporary folder at '" + folder_ + "'";
        std::error_code ignored;
        std::filesystem::remove_all(fromUtf8(folder_), ignored);
        folder_.clear();
        return false;
    }
    return true;
}

bool Scratch::keepStandardInput(std::string &file, std::string &error) {
    unsigned mode = 0;
    if (folder_.empty() || !platform::createUniqueFile(folder_, "standard-input.", file, mode, error))
        return false;
    std::FILE *out = platform::openExisting(file, false, error);
    if (!out)
        return false;
    std::FILE *in = platform::standardInput();
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    // The interruption is tested before each read, so no new block is started after one. A zero
    // count means end of input or a read error, which ferror() tells apart below.
    for (std::size_t got; ok && !platform::interruption() && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
        if (std::fwrite(buffer.data(), 1, got, out) != got) {
            error = platform::lastError();
            ok = false;
        }
    if (ok && std::ferror(in)) {
        error = platform::lastError();
        ok = false;
    }
    if (ok && platform::interruption()) {
        error = "interrupted";
        ok = false;
    }
    std::string closeError;
    // The stream is closed even after a failure, and a close error is reported only when no
    // earlier error would be overwritten.
    if (!platform::closeStream(out, closeError) && ok) {
        error = closeError;
        ok = false;
    }
    return ok;
}

Scratch::~Scratch() {
    if (folder_.empty())
        return;
    // The former setting comes back before the folder goes, so the variable does not name a folder
    // that is being deleted.
    platform::setTemporaryFolder(setting_);
    std::error_code ignored;
    std::filesystem::remove_all(fromUtf8(folder_), ignored);
}

} // namespace ecwtool
