# SPDX-License-Identifier: MIT
# The version is written in two files besides CMakeLists.txt's project(),
# which is where it is set: the public headers' macros (trelk_common.h; a
# program compiled against trelk.h or trelk_c.h tests them without CMake) and
# the man page's title line. A
# configure that finds either one different stops, naming what to change.
file(STRINGS include/trelk/trelk_common.h TRELK_HEADER_VERSION REGEX "^#define TRELK_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE "#define TRELK_VERSION_[A-Z]+ ([0-9]+);?" "\\1." TRELK_HEADER_VERSION "${TRELK_HEADER_VERSION}")
string(REGEX REPLACE "\\.$" "" TRELK_HEADER_VERSION "${TRELK_HEADER_VERSION}")
if(NOT TRELK_HEADER_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/trelk/trelk_common.h says version ${TRELK_HEADER_VERSION}, CMakeLists.txt ${PROJECT_VERSION}: "
    "set TRELK_VERSION_MAJOR, _MINOR and _PATCH to the project's")
endif()
file(STRINGS docs/trelk.1 TRELK_MAN_TITLE REGEX "^\\.TH ")
if(NOT TRELK_MAN_TITLE MATCHES "\"trelk ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/trelk.1's title line (${TRELK_MAN_TITLE}) does not name \"trelk ${PROJECT_VERSION}\"")
endif()
