// The filter's dynamic symbol table holds the five entry points and nothing
// else: no C++ runtime symbol, no codec or kernel symbol.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> definedDynamicSymbols(const std::string &library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(type + " " + name);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(Exports, ExactlyTheFiveEntryPoints) {
    const std::set<std::string> expected = {"T fltEnumDimensions", "T fltGetDimension", "T fltInfo",
                                            "T fltLoad", "T fltSave"};
    for (const char *library : {ECW_FILTER_LIBRARIES}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(definedDynamicSymbols(library), expected);
    }
}

} // namespace
