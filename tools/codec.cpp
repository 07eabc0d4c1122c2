// Loading the codec library beside the plug-in, and its views (codec.h).
#include "codec.h"

#include "platform.h"

#include <type_traits>

namespace ecwtool {

// The function pointers die with the library, so each CodecView must be gone first: its destructor
// still calls closeView.
CodecLibrary::~CodecLibrary() { platform::freeLibrary(library_); }

bool CodecLibrary::open(const std::string &pluginFolder, std::string &error) {
    // With no folder the bare file name is used, which leaves the search to the system's loader.
    const std::string path = pluginFolder.empty() ? std::string(platform::kCodecFileName)
                                                  : pluginFolder + platform::kPathSeparator + platform::kCodecFileName;
    library_ = platform::loadLibrary(path, error);
    if (!library_) {
        error = "cannot load the codec '" + path + "': " + error;
        return false;
    }
    // Object and function pointers share one representation on every
    // platform this program is built for.
    auto find = [this](auto &slot, const char *name) {
        // The cast takes its type from the slot, so a pointer's declaration alone decides its
        // signature.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(platform::librarySymbol(library_, name));
        return slot != nullptr;
    };
    const bool found = find(openView, "NCScbmOpenFileView") && find(viewInfo, "NCScbmGetViewFileInfo") &&
                       find(setView, "NCScbmSetFileView") && find(readLine, "NCScbmReadViewLineBGR") &&
                       find(closeView, "NCScbmCloseFileViewEx");
    // The library stays loaded here and is freed by the destructor.
    if (!found) {
        error = "'" + path + "' is not the codec: its decoding functions are missing";
        return false;
    }
    // These four are optional: their results are ignored and a missing one stays null, so callers
    // must test the pointer before using it.
    find(verifyFile, "ecwCodecVerifyFile");
    find(getGeo, "ecwGetViewGeoInfo");
    find(setGeo, "ecwSetFileGeoInfo");
    find(lastFailure_, "ecwCodecLastFailure");
    return true;
}

std::string CodecLibrary::lastFailure() const {
    // Both the function and its text may be null; either way the result is empty, meaning no
    // reason is known.
    const char *text = lastFailure_ ? lastFailure_() : nullptr;
    return text ? text : "";
}

CodecView::~CodecView() {
    if (view_)
        codec_.closeView(view_, 1);
}

bool CodecView::open(const std::string &file, std::string &error) {
    const std::string name = platform::codecFileName(file);
    // Equal is already too long, as the terminator needs a byte.
    if (name.size() >= NCS_MAX_PATH) {
        error = "the name takes " + std::to_string(name.size() + 1) +
                " bytes with its terminator; the codec opens names of at most " + std::to_string(NCS_MAX_PATH);
        return false;
    }
    if (codec_.openView(name.c_str(), &view_, nullptr) != NCS_SUCCESS) {
        // Keeps the destructor from closing a view that did not open.
        view_ = nullptr;
        error = codec_.lastFailure();
        if (error.empty())
            error = "the codec cannot open it";
        return false;
    }
    // On failure here view_ stays set, so the destructor closes it.
    if (codec_.viewInfo(view_, &info_) != NCS_SUCCESS || !info_) {
        error = codec_.lastFailure();
        if (error.empty())
            error = "the codec cannot read its information";
        return false;
    }
    return true;
}

} // namespace ecwtool
