# Cross-build for 32-bit Windows with Debian's MinGW-w64 (i686, posix thread
# model: the win32 model's GCC has no std::thread / std::mutex). Pass this file
# by absolute path (CMAKE_TOOLCHAIN_FILE); the `mingw` preset does.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)
set(CMAKE_DLLTOOL      i686-w64-mingw32-dlltool)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static runtime: -static-libgcc/-static-libstdc++ alone still import
# libwinpthread-1.dll, which a host machine does not have. Each DLL then
# carries its own C++ runtime, so nothing C++ may cross a DLL boundary.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
# --exclude-libs: a DLL whose sources mark nothing dllexport exports every
# symbol, and the static runtime's (_Unwind_Resume, ...) would then clash in
# whatever links against it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

# DLLs are named as the host expects (ecwfilter.dll, not libecwfilter.dll).
# CMake's Windows-GNU platform rules set the "lib" prefix after a toolchain
# file is read, so the prefixes are reset in a rules override, which CMake
# reads after them.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-rules.cmake)

# Tests run under Wine. The ANSI code page of a Wine process comes from its
# Unix locale: C.UTF-8 gives code page 1252 and working non-ASCII paths.
# Variables go here rather than in a test's ENVIRONMENT property (CMake 3.25's
# gtest_discover_tests splits such lists and loses all but the first).
set(CMAKE_CROSSCOMPILING_EMULATOR env LC_ALL=C.UTF-8 WINEDEBUG=-all /usr/bin/wine)
