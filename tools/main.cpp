// ecw: the command-line host of the ECW plug-in.
#include "cli.h"
#include "platform.h"

#include <iostream>

int main(int argc, char **argv) {
    return ecwtool::run(ecwtool::platform::arguments(argc, argv), std::cout, std::cerr,
                        ecwtool::platform::standardErrorIsTerminal());
}
