# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, and the two Debian packages
# made from it (`cpack -G DEB` in the build folder), one per component:
#   program -> trelk:         bin/trelk, the man page, the README with what it links to
#   library -> libtrelk-dev:  the library, its headers, the CMake package
#                             (find_package(trelk) -> trelk::trelk) and trelk.pc
# Each package also gets its copyright file and Debian changelog; those are
# EXCLUDE_FROM_ALL, so they go into the packages (which install component by
# component) and not into a plain `cmake --install`.
include(CMakePackageConfigHelpers)

# The C++ runtime a C program links with the static library (trelk.pc, and
# trelkConfig.cmake in a project without C++).
set(TRELK_CXX_RUNTIME stdc++)

set(TRELK_DEB_RELEASE 1)
set(TRELK_DEB_VERSION ${PROJECT_VERSION}-${TRELK_DEB_RELEASE})
# Not an address that reaches anyone yet: the one point the packages' checks
# (lintian) still report.
set(TRELK_DEB_MAINTAINER "trelk developers <trelk-dev@localhost>")

# Man pages and Debian changelogs are installed gzipped, without a name or
# time stamp in the gzip header so that two builds give the same bytes. With
# no gzip at hand the man page goes in as it is; man reads either.
find_program(TRELK_GZIP gzip)
set(TRELK_DEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(cmake/deb/changelog.in ${TRELK_DEB_DIR}/changelog.Debian @ONLY)
if(TRELK_GZIP)
  add_custom_command(OUTPUT ${TRELK_DEB_DIR}/trelk.1.gz
    COMMAND ${TRELK_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/trelk.1 > ${TRELK_DEB_DIR}/trelk.1.gz
    DEPENDS docs/trelk.1 VERBATIM)
  add_custom_command(OUTPUT ${TRELK_DEB_DIR}/changelog.Debian.gz
    COMMAND ${TRELK_GZIP} -9 -n -c ${TRELK_DEB_DIR}/changelog.Debian > ${TRELK_DEB_DIR}/changelog.Debian.gz
    DEPENDS ${TRELK_DEB_DIR}/changelog.Debian VERBATIM)
  add_custom_target(trelk_compressed_docs ALL
    DEPENDS ${TRELK_DEB_DIR}/trelk.1.gz ${TRELK_DEB_DIR}/changelog.Debian.gz)
  set(TRELK_MAN_PAGE ${TRELK_DEB_DIR}/trelk.1.gz)
  set(TRELK_DEB_CHANGELOG ${TRELK_DEB_DIR}/changelog.Debian.gz)
else()
  trelk_summary("man page" "installed uncompressed, and the packages lack their changelog: no gzip")
  set(TRELK_MAN_PAGE docs/trelk.1)
  set(TRELK_DEB_CHANGELOG)
endif()

install(TARGETS trelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${TRELK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# What the README links to lies beside it as in the source tree, so its links
# work where it is installed.
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
install(FILES docs/format.md docs/architecture.md docs/decode.png docs/whole.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT program)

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
# trelk.pc finds the prefix from where it lies (${pcfiledir}), so it is right
# under any --prefix and inside the package's staging folder alike.
set(TRELK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TRELK_PC_TO_PREFIX /prefix/${TRELK_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TRELK_PC_TO_PREFIX "${TRELK_PC_TO_PREFIX}")
# The library is C++ and runs threads: a C program links the C++ runtime and
# the threads library with it. A static libtrelk needs them on every link
# (Libs); a shared one carries them itself and needs them only for a
# --static link (Libs.private).
if(BUILD_SHARED_LIBS)
  set(TRELK_PC_LIBS "")
  set(TRELK_PC_LIBS_PRIVATE "-l${TRELK_CXX_RUNTIME} -lpthread")
else()
  set(TRELK_PC_LIBS " -l${TRELK_CXX_RUNTIME} -lpthread")
  set(TRELK_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/trelk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/trelk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trelk.pc DESTINATION ${TRELK_PC_DIR} COMPONENT library)

# The packages' own documents: share/doc/<package>/, and the lintian
# findings each accepts, with the reason (cmake/deb/lintian-overrides.in).
foreach(component_package IN ITEMS "program;trelk" "library;libtrelk-dev")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES cmake/deb/copyright ${TRELK_DEB_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(TRELK_PACKAGE ${package})
  set(TRELK_PACKAGE_OVERRIDES "")
  if(package STREQUAL libtrelk-dev)
    # The packages are made from the default build, whose library and
    # trelk.pc lie in lib/ as a plain install puts them (README.md, Install);
    # a multiarch folder would move them for the packages alone.
    set(TRELK_PACKAGE_OVERRIDES "${package}: pkg-config-unavailable-for-cross-compilation [usr/lib/pkgconfig/trelk.pc]")
  endif()
  configure_file(cmake/deb/lintian-overrides.in ${TRELK_DEB_DIR}/${package}.lintian-overrides @ONLY)
  install(FILES ${TRELK_DEB_DIR}/${package}.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The packages. CPACK_STRIP_FILES strips the program (a static library is
# left as it is: stripping it would drop the symbols the linker needs).
set(CPACK_PACKAGE_NAME trelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "trelk developers")
set(CPACK_PACKAGE_CONTACT "${TRELK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TRELK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE trelk)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library)

# Descriptions: the first line is the synopsis, the rest the extended
# description in lines within 80 columns; CPack indents them and turns an
# empty line into " .".
string(CONCAT TRELK_DEB_ABOUT
  "trelk compresses one file into one squish file with a static Huffman code\n"
  "over the 256 byte values and an end symbol, and decodes it back byte for\n"
  "byte with table-driven decoders (portable, threaded and fast-table) that\n"
  "give identical output and can be timed against each other.\n\n")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME trelk)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "static Huffman file compressor with table-driven decoders\n${TRELK_DEB_ABOUT}This package holds the program and its manual page.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtrelk-dev)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
# What a program linking the static library needs besides it: the C library
# and the C++ runtime of the compiler it was built with, for headers and
# links alike.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" TRELK_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
else()
  set(TRELK_GCC_MAJOR 12) # clang on Debian uses the system's libstdc++
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6-dev, libstdc++-${TRELK_GCC_MAJOR}-dev | libstdc++-dev")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "static Huffman compression library with table-driven decoders\n${TRELK_DEB_ABOUT}This package holds the C++ library libtrelk (static), its headers, its\nCMake package (find_package(trelk)) and its pkg-config file (trelk.pc).")
include(CPack)
