# What `cmake --install` puts in place, and the Debian package cpack makes of
# it: ecw, the plug-in, the codec and kernel libraries (versioned names and
# SONAMEs from the one project version), the codec's header with a
# pkg-config file and a CMake package, ecw's man page, the documents.
#
#   PREFIX/bin/ecw                     RUNPATH $ORIGIN/../lib (relative, so a
#                                      moved or copied tree still finds its own)
#   PREFIX/lib/libecwfilter.so*, libecwcodec.so*, libhostkernel.so*
#                                      RUNPATH $ORIGIN
#   PREFIX/include/ecw_codec.h
#   PREFIX/lib/pkgconfig/ecwcodec.pc
#   PREFIX/lib/cmake/EcwCodec/         find_package(EcwCodec): ecw::codec
#   PREFIX/share/man/man1/ecw.1, PREFIX/share/doc/ecwfilter/
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET ecw OR NOT TARGET ecwfilter OR WIN32)
  return()
endif()

# ecw looks for the plug-in beside itself, then here (relative to its folder).
file(RELATIVE_PATH ECW_LIB_FROM_BIN "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(ecw PROPERTIES INSTALL_RPATH "$ORIGIN/${ECW_LIB_FROM_BIN}")
target_compile_definitions(ecwcli PRIVATE ECW_LIB_FROM_BIN="${ECW_LIB_FROM_BIN}")
foreach(library ecwfilter ecwcodec hostkernel)
  set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()

install(TARGETS ecw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS ecwfilter hostkernel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
set_target_properties(ecwcodec PROPERTIES EXPORT_NAME codec)
install(TARGETS ecwcodec EXPORT EcwCodecTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/codec/include/ecw_codec.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT runtime)

# The CMake package: find_package(EcwCodec) gives the imported target
# ecw::codec (the shared library and its header).
set(ECW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/EcwCodec)
install(EXPORT EcwCodecTargets NAMESPACE ecw:: DESTINATION ${ECW_CMAKE_DIR} COMPONENT runtime)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/EcwCodecConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/EcwCodecConfig.cmake INSTALL_DESTINATION ${ECW_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/EcwCodecConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/EcwCodecConfig.cmake ${PROJECT_BINARY_DIR}/EcwCodecConfigVersion.cmake
        DESTINATION ${ECW_CMAKE_DIR} COMPONENT runtime)

# pkg-config: `pkg-config --cflags --libs ecwcodec`. The prefix is found
# from the file's own place, so the package (installed under /usr) and an
# install into any prefix give the right paths.
file(RELATIVE_PATH ECW_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ECW_PC_TO_PREFIX "${ECW_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ecwcodec.pc.in ${PROJECT_BINARY_DIR}/ecwcodec.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ecwcodec.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/docs/ecw.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ecw-format.md
              ${PROJECT_SOURCE_DIR}/docs/imageio.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
# The sample photograph's source and licence.
install(FILES ${PROJECT_SOURCE_DIR}/samples/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples
        COMPONENT runtime)

# `cpack -G DEB` in the build folder: one package with all of the above,
# its library dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME ecwfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ECW image-format plug-in, its wavelet codec and the ecw command")
set(CPACK_PACKAGE_CONTACT "ecwfilter developers <ecwfilter@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_GENERATOR DEB)
include(CPack)
