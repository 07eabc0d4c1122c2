// The placement rules of output.h over the file operations of platform.h.
#include "output.h"

#include "platform.h"
#include "scratch.h"
#include "text.h"

namespace ecwtool {

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string baseName(const std::string &path) {
    const std::size_t slash = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Longest output name the temporary file's name repeats. Repeated, the
// temporary name is at most 23 bytes longer than the output's (two dots,
// "ecw-", the process id, a dash and eight hexadecimal digits); a longer name
// gets ".ecw-PID-XXXXXXXX" instead, at most 22 bytes, shorter than itself,
// so that a long path that just fits the system's limit (260 on Windows)
// does not fail only because of them.
constexpr std::size_t kStemNameBytes = 24;

// ".NAME.ecw-" beside a short name, so that a left-over file says whose it
// was; ".ecw-" beside a long one, or one that is not valid text (the stage's
// name reaches the plug-in, which takes only text). The process id and a
// dash follow (scratch.h: a later run removes the files of a run gone).
std::string stemPrefix(const std::string &target) {
    const std::string name = baseName(target);
    WideString ignored;
    return name.size() <= kStemNameBytes && utf8ToUtf16(name, ignored) ? "." + name + ".ecw-" : std::string(".ecw-");
}

std::string stageStem(const std::string &target) {
    return stemPrefix(target) + std::to_string(platform::processId()) + "-";
}

std::string quotedFolder(const std::string &target) { return "'" + printable(folderOf(target)) + "'"; }

} // namespace

bool Output::plan(const std::string &name, const std::vector<std::string> &inputs, bool noClobber,
                  std::string &error) {
    abandon();
    kind_ = Kind::None;
    // Standard output by any name gets the bytes (and the summary goes to
    // standard error), as "-" does.
    if (name == "-" || platform::isStandardOutput(name)) {
        kind_ = Kind::StandardOutput;
        if (platform::standardOutputIsTerminal()) {
            error = "it is a terminal; redirect standard output to a file or a pipe";
            return false;
        }
        return true;
    }
    target_ = name;
    platform::FileStatus status;
    if (!platform::fileStatus(name, status, error))
        return false;
    // A device or pipe is opened by the name given: the system follows the
    // links, including ones whose text is no file name (/dev/stdout ->
    // /proc/self/fd/1 -> "pipe:[N]"). Only a file we replace, or a link to
    // nothing yet, needs the name the links end at.
    const bool inPlace = status.kind == platform::FileKind::Device || status.kind == platform::FileKind::Fifo;
    if (!inPlace && platform::isSymbolicLink(name)) {
        if (!platform::resolveLinks(name, target_, error) || !platform::fileStatus(target_, status, error))
            return false;
    }
    exists_ = status.kind != platform::FileKind::Missing;
    for (const std::string &input : inputs) {
        platform::FileStatus read;
        std::string ignored;
        if (input == "-" || !exists_ || !platform::fileStatus(input, read, ignored))
            continue;
        if (read.kind == platform::FileKind::Regular && status.kind == platform::FileKind::Regular &&
            read.volume == status.volume && read.index == status.index) {
            error = input == name ? "it is the input file" : "it is the input '" + input + "' under another name";
            return false;
        }
    }
    if (exists_ && noClobber) {
        error = "it already exists";
        return false;
    }
    if (status.kind == platform::FileKind::Missing || status.kind == platform::FileKind::Regular) {
        // What runs killed outright left beside this output: the files ours
        // made (".NAME.ecw-PID-..."), and the plug-in's kernel's copies of
        // them ("..NAME.ecw-PID-...").
        const std::string prefix = stemPrefix(target_);
        removeLeftovers(folderOf(target_), prefix);
        removeLeftovers(folderOf(target_), "." + prefix);
    }
    switch (status.kind) {
    case platform::FileKind::Missing:
        kind_ = Kind::Replace;
        return true;
    case platform::FileKind::Regular:
        if (status.readOnly) {
            error = "it is read-only";
            return false;
        }
        kind_ = status.links > 1 ? Kind::Rewrite : Kind::Replace;
        mode_ = status.mode;
        return true;
    case platform::FileKind::Device:
        if (platform::isTerminal(target_)) {
            error = "it is a terminal; name a file, or redirect standard output";
            return false;
        }
        kind_ = Kind::InPlace;
        return true;
    case platform::FileKind::Fifo:
        kind_ = Kind::InPlace;
        return true;
    case platform::FileKind::Directory:
        error = "it is a folder";
        return false;
    case platform::FileKind::Other:
        break;
    }
    error = "it is not a regular file, a device or a named pipe";
    return false;
}

bool Output::makeStage(std::string &error) {
    unsigned newMode = 0;
    if (kind_ == Kind::Replace || kind_ == Kind::Rewrite) {
        // Beside the output: the rename stays on one file system, and the
        // output's own disk is where the room for it must be anyway.
        if (!platform::createUniqueFile(folderOf(target_), stageStem(target_), stage_, newMode, error)) {
            // A file that may be written and still fails: its folder is why.
            if (exists_)
                error = "cannot make the temporary file beside it (in " + quotedFolder(target_) + "): " + error;
            return false;
        }
        if (!exists_)
            mode_ = newMode;
        return true;
    }
    // A device's or standard output's folder is not ours to write in.
    if (!platform::createPrivateFolder(stageFolder_, error)) {
        error = "cannot make a temporary folder: " + error;
        return false;
    }
    if (!platform::createUniqueFile(stageFolder_, "output.", stage_, newMode, error)) {
        error = "cannot make a temporary file: " + error;
        return false;
    }
    return true;
}

bool Output::stageFile(std::string &path, std::string &error) {
    if (kind_ == Kind::None || !stage_.empty() || stream_) {
        error = "no output planned";
        return false;
    }
    if (!makeStage(error))
        return false;
    path = stage_;
    return true;
}

bool Output::openStream(std::FILE *&stream, bool seekable, std::string &error) {
    if (kind_ == Kind::None || !stage_.empty() || stream_) {
        error = "no output planned";
        return false;
    }
    const bool direct = kind_ == Kind::StandardOutput || kind_ == Kind::InPlace;
    if (direct && !seekable) {
        stream_ = kind_ == Kind::StandardOutput ? platform::standardOutput() : platform::openExisting(target_, false, error);
    } else {
        if (!makeStage(error))
            return false;
        stream_ = platform::openExisting(stage_, true, error);
        streamIsStage_ = true;
    }
    stream = stream_;
    return stream_ != nullptr;
}

bool Output::commit(std::string &error) {
    if (stream_) {
        std::FILE *stream = stream_;
        stream_ = nullptr;
        // Standard output itself stays open; a temporary file standing in
        // for it is closed, or Windows could not delete it afterwards.
        const bool done = kind_ == Kind::StandardOutput && !streamIsStage_ ? platform::flushStream(stream, error)
                                                                           : platform::closeStream(stream, error);
        if (!done)
            return false;
        if (!streamIsStage_)
            return true;
    }
    if (stage_.empty())
        return kind_ != Kind::None && kind_ != Kind::Replace && kind_ != Kind::Rewrite; // nothing produced
    bool done = false;
    switch (kind_) {
    case Kind::Replace:
        done = platform::setMode(stage_, mode_, error);
        if (done && exists_)
            platform::copyOwner(stage_, target_);
        done = done && platform::replaceFile(stage_, target_, exists_, error);
        if (done)
            stage_.clear(); // it is the output now
        break;
    case Kind::Rewrite:
        done = platform::rewriteInPlace(stage_, target_, error);
        break;
    case Kind::InPlace:
        done = platform::copyInto(stage_, target_, false, error);
        break;
    case Kind::StandardOutput:
        done = platform::copyInto(stage_, std::string(), false, error) &&
               platform::flushStream(platform::standardOutput(), error);
        break;
    case Kind::None:
        break;
    }
    abandon();
    return done;
}

void Output::abandon() {
    if (stream_ && (kind_ != Kind::StandardOutput || streamIsStage_)) {
        std::string ignored;
        platform::closeStream(stream_, ignored);
    }
    stream_ = nullptr;
    streamIsStage_ = false;
    if (!stage_.empty())
        platform::removeFile(stage_);
    stage_.clear();
    if (!stageFolder_.empty())
        platform::removeFolder(stageFolder_);
    stageFolder_.clear();
}

} // namespace ecwtool
