// The command's own temporary folder, so that nothing it or the plug-in
// puts in the temporary folder outlives it: "ecw-PID-XXXXXX" in the user's
// temporary folder (TMPDIR), holding the plug-in's temporary and spill
// files (the variable points at it while the command runs), ecw's own
// staging files and a copy of standard input. It goes with everything in
// it when the Scratch goes, on success, failure and interruption alike.
//
// A run that was killed outright (SIGKILL, a crash, a power cut) leaves its
// folder; the next run removes every "ecw-PID-*" folder whose process no
// longer exists. The same rule applies to the files made beside an output
// (output.h), which carry the process id too.
#ifndef ECW_TOOLS_SCRATCH_H
#define ECW_TOOLS_SCRATCH_H

#include <string>

namespace ecwtool {

class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch();

    // Removes the folders of processes gone, makes this one and points the
    // temporary folder at it. False with the system's reason.
    bool open(std::string &error);

    const std::string &folder() const { return folder_; }

    // Copies standard input into a new file of the folder, whose name is put
    // in `file` (it goes with the folder). False with the reason (an
    // interruption stops the copy: the caller looks at it).
    bool keepStandardInput(std::string &file, std::string &error);

private:
    std::string folder_;
    std::string setting_; // the temporary folder's setting before
};

// The process id in a name made by ecw: the digits between `prefix` at the
// start of `name` and the next '-', or 0 when `name` is not one.
unsigned long ownerOf(const std::string &name, const std::string &prefix);

// Removes the entries of `folder` whose names start with `prefix` followed
// by the id of a process that no longer exists and a '-' (files, or folders
// with what they hold).
void removeLeftovers(const std::string &folder, const std::string &prefix);

} // namespace ecwtool

#endif
