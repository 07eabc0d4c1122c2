// Where an output's bytes go, so that no file is lost or clobbered by
// surprise. One Output is one output file of one command:
//
// - "-" is standard output.
// - A symbolic link is followed: its target is written, the link stays.
// - A device or a named pipe is written in place (/dev/null, a terminal, a
//   pipe to another program); it is never replaced or removed.
// - A regular file (new or existing) is written to a temporary file beside it
//   and then renamed over it in one step: the name holds the old file or the
//   complete new one, never a partial one. A replaced file keeps its
//   permissions (and, when the system allows, its owner).
// - A regular file with several names (hard links) is rewritten in place
//   once the new contents are complete and the room for them is secured, so
//   that every name sees them; without the room it stays as it was.
// - A name for the file standard output is open on (/dev/stdout, the
//   redirected file) is standard output, as "-" is.
// - Refused before any work: the output is one of the command's inputs (the
//   same file, also through links), a read-only file, a folder or any other
//   kind of file, any existing file with `noClobber`, and a terminal (image
//   bytes would only garble it).
//
// Whatever is not committed is removed when the Output goes: the temporary
// files and folders it made, never the output itself. Errors are one phrase
// without the file's name, e.g. "Permission denied", "is read-only".
#ifndef ECW_TOOLS_OUTPUT_H
#define ECW_TOOLS_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

namespace ecwtool {

class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { abandon(); }

    // Checks `name` against the rules above; `inputs` are the files the
    // command reads ("-" among them is ignored).
    bool plan(const std::string &name, const std::vector<std::string> &inputs, bool noClobber, std::string &error);

    bool toStandardOutput() const { return kind_ == Kind::StandardOutput; }

    // Bytes go straight to a pipe, a device or standard output, so that a
    // failure or an interruption leaves what was sent there incomplete.
    bool writesInPlace() const { return stream_ && !streamIsStage_; }

    // A new, empty regular file for a producer that writes by name: beside a
    // regular output, else in a private temporary folder. Its bytes reach
    // the output at commit().
    bool stageFile(std::string &path, std::string &error);

    // A stream for a producer that writes bytes: the temporary file beside a
    // regular output, the device or pipe itself, or standard output. With
    // `seekable` (a format that seeks back, TIFF), a device, pipe or standard
    // output gets a temporary file in a private temporary folder instead,
    // copied to it at commit(). The stream can be read back when it is a
    // temporary file. It belongs to the Output (closed at commit or abandon).
    bool openStream(std::FILE *&stream, bool seekable, std::string &error);

    // Puts what was produced in place; false (with the system's reason) when
    // that fails, and then the old output is as it was (except for a device,
    // a pipe or standard output being written when the failure came, or a
    // hard-linked file whose disk fails once the room for it is secured).
    bool commit(std::string &error);

    // Removes what the Output made and never committed.
    void abandon();

private:
    enum class Kind { None, StandardOutput, InPlace, Replace, Rewrite };

    bool makeStage(std::string &error);

    Kind kind_ = Kind::None;
    std::string target_;       // the file written (links followed)
    bool exists_ = false;      // target_ existed at plan()
    unsigned mode_ = 0;        // permissions to give the new file
    std::string stage_;        // our temporary file, if any
    std::string stageFolder_;  // our private temporary folder, if any
    std::FILE *stream_ = nullptr;
    bool streamIsStage_ = false;
};

// The folder part of a path ("." for a bare name) and the rest.
std::string folderOf(const std::string &path);
std::string baseName(const std::string &path);

} // namespace ecwtool

#endif
