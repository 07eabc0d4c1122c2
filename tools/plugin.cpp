// Loading the plug-in and looking up its five entry points (plugin.h), and
// where the plug-in is found by default.
#include "plugin.h"

#include "platform.h"

#include <cstdint>

namespace ecwtool {

namespace {
using StopFn = void (*)(std::uint8_t);
} // namespace

Plugin::~Plugin() {
    if (library_)
        platform::setStopHook(nullptr); // before the code it points at goes
    platform::freeLibrary(library_);
}

bool Plugin::open(const std::string &path, std::string &error) {
    if (library_)
        platform::setStopHook(nullptr);
    secondPass_ = nullptr;
    platform::freeLibrary(library_);
    library_ = platform::loadLibrary(path, error);
    if (!library_)
        return false;
    struct Entry {
        const char *name;
        void **slot;
    };
    void *found[5] = {};
    const Entry entries[] = {{"fltInfo", &found[0]},
                             {"fltLoad", &found[1]},
                             {"fltSave", &found[2]},
                             {"fltGetDimension", &found[3]},
                             {"fltEnumDimensions", &found[4]}};
    for (const Entry &entry : entries) {
        *entry.slot = platform::librarySymbol(library_, entry.name);
        if (!*entry.slot) {
            error = std::string("not the ECW plug-in: it has no entry point ") + entry.name;
            platform::freeLibrary(library_);
            library_ = nullptr;
            return false;
        }
    }
    // Object and function pointers share one representation on every
    // platform the plug-in is built for (POSIX requires it for dlsym).
    fltInfo = reinterpret_cast<FltInfoFn>(found[0]);
    fltLoad = reinterpret_cast<FltLoadFn>(found[1]);
    fltSave = reinterpret_cast<FltSaveFn>(found[2]);
    fltGetDimension = reinterpret_cast<FltGetDimensionFn>(found[3]);
    fltEnumDimensions = reinterpret_cast<FltEnumDimensionsFn>(found[4]);
    const std::size_t separator = path.find_last_of("/\\");
    folder_ = separator == std::string::npos ? std::string() : path.substr(0, separator);
    if (const auto stop = reinterpret_cast<StopFn>(
            platform::dependencySymbol(library_, platform::kCodecFileName, "ecwCodecStop"))) {
        stop(0); // a request of an earlier command in this process is over
        platform::setStopHook(stop);
    }
    secondPass_ = reinterpret_cast<void (*)(std::uint64_t *, std::uint64_t *)>(
        platform::dependencySymbol(library_, platform::kCodecFileName, "ecwCodecSecondPass"));
    return true;
}

void Plugin::secondPassProgress(std::uint64_t &done, std::uint64_t &total) const {
    done = total = 0;
    if (secondPass_)
        secondPass_(&done, &total);
}

std::string Plugin::codecVersion() const {
    using VersionFn = const char *(*)();
    const auto version = reinterpret_cast<VersionFn>(
        platform::dependencySymbol(library_, platform::kCodecFileName, "ecwCodecVersion"));
    const char *text = version ? version() : nullptr;
    if (text)
        return text;
    // Not loaded yet (on Windows the plug-in loads its codec at its first
    // call): the version the codec's file beside the plug-in carries.
    return version ? std::string()
                   : platform::libraryVersion((folder_.empty() ? std::string() : folder_ + platform::kPathSeparator) +
                                              platform::kCodecFileName);
}

std::string Plugin::codecFailure() const {
    using LastFailureFn = const char *(*)();
    const auto lastFailure = reinterpret_cast<LastFailureFn>(
        platform::dependencySymbol(library_, platform::kCodecFileName, "ecwCodecLastFailure"));
    // A plug-in whose codec library could not be loaded (on Windows it
    // loads it from its own folder when first asked) has no codec to ask.
    if (!lastFailure && !platform::dependencySymbol(library_, platform::kCodecFileName, "NCScbmOpenFileView"))
        return std::string("the plug-in cannot load its codec, ") + platform::kCodecFileName +
               ", which belongs beside it" + (folder_.empty() ? std::string() : " (in " + folder_ + ")");
    const char *text = lastFailure ? lastFailure() : nullptr;
    return text ? text : "";
}

std::string defaultPluginPath() {
    const std::string folder = platform::programFolder();
    if (folder.empty())
        return platform::kPluginFileName;
    const std::string beside = folder + platform::kPathSeparator + platform::kPluginFileName;
#ifdef ECW_LIB_FROM_BIN
    // Installed: the libraries' folder, relative to the programs' (../lib).
    platform::FileStatus status;
    std::string ignored;
    if (!platform::fileStatus(beside, status, ignored) || status.kind == platform::FileKind::Missing)
        return folder + platform::kPathSeparator + ECW_LIB_FROM_BIN + platform::kPathSeparator +
               platform::kPluginFileName;
#endif
    return beside;
}

} // namespace ecwtool
