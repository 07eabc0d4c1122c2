# Read by CMake after its platform rules (see mingw-i686.cmake): DLLs without
# the "lib" prefix, as the host names them.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
