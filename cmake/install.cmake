# What `cmake --install` puts under the prefix, and the Debian package made
# from it (`cpack -G DEB` in the build folder).
#   component program:  bin/trelk, the man page, README and the format document
#   component library:  the library, its headers, the CMake package
#                       (find_package(trelk) -> trelk::trelk) and trelk.pc
include(CMakePackageConfigHelpers)

install(TARGETS trelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES docs/trelk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES README.md docs/format.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

install(TARGETS trelk_library EXPORT trelkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(DIRECTORY include/trelk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library
  FILES_MATCHING PATTERN "*.h")
set(TRELK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trelk)
install(EXPORT trelkTargets NAMESPACE trelk:: DESTINATION ${TRELK_CMAKE_DIR} COMPONENT library)
configure_package_config_file(cmake/trelkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/trelkConfig.cmake
  INSTALL_DESTINATION ${TRELK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/trelkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trelkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/trelkConfigVersion.cmake
  DESTINATION ${TRELK_CMAKE_DIR} COMPONENT library)
# The prefix goes in at install time, so `--prefix` is honoured.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/trelk.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/trelk.pc\" @ONLY)
  file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/trelk.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT library)

# The package holds the program and its documents.
set(CPACK_PACKAGE_NAME trelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "trelk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "static Huffman file compressor with table-driven decoders")
set(CPACK_PACKAGE_DESCRIPTION
  "trelk compresses one file into one squish file with a static Huffman code over the 256 byte values and an end symbol, and decodes it back byte for byte with table-driven decoders (portable, threaded and fast-table) that give identical output and can be timed against each other.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "trelk developers <trelk-dev@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};trelk;program;/")
include(CPack)
