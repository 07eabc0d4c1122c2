// The plug-in as the host toolkit sees it: a shared library loaded at run
// time whose five entry points are looked up by name.
#ifndef ECW_TOOLS_PLUGIN_H
#define ECW_TOOLS_PLUGIN_H

#include "flt_host.h"

#include <cstdint>
#include <string>

namespace ecwtool {

class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    ~Plugin();

    // Loads the library at `path` (UTF-8) and finds all five entry points.
    // False, with the reason in `error`, when the library cannot be loaded or
    // lacks one of them; the library is then unloaded again.
    // While it is open, an interruption also asks the codec to stop every
    // compression at its next check (its ecwCodecStop, when it has one):
    // the second pass of a save reads no rows, so the row fetch cannot stop
    // it.
    bool open(const std::string &path, std::string &error);

    // The folder of the library opened (UTF-8), empty when it was found by
    // the system's search.
    const std::string &folder() const { return folder_; }

    // Why the codec the plug-in uses failed last on this thread (the codec's
    // ecwCodecLastFailure, looked up in the library already loaded with the
    // plug-in), or "" when it says nothing or has no such function.
    std::string codecFailure() const;

    // How far the codec's second passes are (its ecwCodecSecondPass): `done`
    // of `total` blocks, 0 of 0 when none runs or the codec cannot tell.
    bool hasSecondPassProgress() const { return secondPass_ != nullptr; }
    void secondPassProgress(std::uint64_t &done, std::uint64_t &total) const;

    // The version of the codec the plug-in uses (its ecwCodecVersion), or ""
    // when it has no such function.
    std::string codecVersion() const;

    FltInfoFn fltInfo = nullptr;
    FltLoadFn fltLoad = nullptr;
    FltSaveFn fltSave = nullptr;
    FltGetDimensionFn fltGetDimension = nullptr;
    FltEnumDimensionsFn fltEnumDimensions = nullptr;

private:
    void *library_ = nullptr;
    std::string folder_;
    void (*secondPass_)(std::uint64_t *, std::uint64_t *) = nullptr;
};

// Where the plug-in is looked for when no path is given: beside the program,
// or, for an installed program, in the libraries' folder beside its own.
std::string defaultPluginPath();

} // namespace ecwtool

#endif
