// ecw: the command-line host of the ECW plug-in.
#include "cli.h"
#include "platform.h"

#include <cstdio>
#include <iostream>

int main(int argc, char **argv) {
    ecwtool::platform::useUtf8Names();
    // COM for the system's image codecs on Windows, up before any image is
    // opened and down after the last is closed.
    const ecwtool::platform::ImageServices imageServices;
    // An interruption is seen by the command, which then cleans up and
    // returns 128 + the signal's number.
    ecwtool::platform::watchInterruptions();
    ecwtool::platform::useConsoleText(std::cout, std::cerr);
    int status = ecwtool::run(ecwtool::platform::arguments(argc, argv), std::cout, std::cerr,
                              ecwtool::platform::standardErrorIsTerminal());
    // What went to standard output is only safe once it is flushed and
    // closed: a full disk or a closed pipe is a failure, not a success.
    std::cout.flush();
    std::string error;
    bool written = !std::cout.fail();
    if (!written)
        error = ecwtool::platform::lastError();
    else
        written = ecwtool::platform::flushStream(stdout, error);
    if (written && std::fclose(stdout) != 0) {
        written = false;
        error = ecwtool::platform::lastError();
    }
    if (!written && status == ecwtool::kExitSuccess) {
        std::cerr << "ecw: cannot write standard output: " << error << "\n";
        status = ecwtool::kExitFailure;
    }
    return status;
}
