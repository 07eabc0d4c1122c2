// The codec library itself, for what the plug-in cannot do: the codec's own
// description of a file (info), regions of a file at any size (decode
// --region) and the check of every block (verify). It is loaded at run time
// from the plug-in's folder rather than linked: a codec linked into this
// program would sit in the global symbol scope and take the place of the
// codec the plug-in was built against.
#ifndef ECW_TOOLS_CODEC_H
#define ECW_TOOLS_CODEC_H

#include "ecw_codec.h"

#include <cstdint>
#include <string>

namespace ecwtool {

class CodecLibrary {
public:
    CodecLibrary() = default;
    CodecLibrary(const CodecLibrary &) = delete;
    CodecLibrary &operator=(const CodecLibrary &) = delete;
    ~CodecLibrary();

    // Loads the codec beside the plug-in in `pluginFolder` (by plain name when
    // it is empty) and finds its decoding functions. False with the reason,
    // which names the library, in `error`.
    bool open(const std::string &pluginFolder, std::string &error);

    // Why the codec's last call on this thread failed ("" when it does not
    // say).
    std::string lastFailure() const;

    // The georeferencing functions, or null when this codec has none.
    decltype(&ecwGetViewGeoInfo) getGeo = nullptr;
    decltype(&ecwSetFileGeoInfo) setGeo = nullptr;

    // ecwCodecVerifyFile, or null when this codec has none.
    decltype(&ecwCodecVerifyFile) verifyFile = nullptr;

    decltype(&NCScbmOpenFileView) openView = nullptr;
    decltype(&NCScbmGetViewFileInfo) viewInfo = nullptr;
    decltype(&NCScbmSetFileView) setView = nullptr;
    decltype(&NCScbmReadViewLineBGR) readLine = nullptr;
    decltype(&NCScbmCloseFileViewEx) closeView = nullptr;

private:
    void *library_ = nullptr;
    decltype(&ecwCodecLastFailure) lastFailure_ = nullptr;
};

// A view of one file, closed when it goes.
class CodecView {
public:
    explicit CodecView(const CodecLibrary &codec) : codec_(codec) {}
    CodecView(const CodecView &) = delete;
    CodecView &operator=(const CodecView &) = delete;
    ~CodecView();

    // Opens `file` (UTF-8; its 8-bit name must fit the codec's NCS_MAX_PATH)
    // and reads its information. False with the codec's reason in `error`.
    bool open(const std::string &file, std::string &error);
    const NCSFileViewFileInfo &info() const { return *info_; }
    NCSFileView *get() const { return view_; }

private:
    const CodecLibrary &codec_;
    NCSFileView *view_ = nullptr;
    NCSFileViewFileInfo *info_ = nullptr;
};

} // namespace ecwtool

#endif
