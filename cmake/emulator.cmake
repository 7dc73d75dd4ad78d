# SPDX-License-Identifier: MIT
# Prints the emulator a toolchain file names for the programs it builds
# (CMAKE_CROSSCOMPILING_EMULATOR), its words separated by spaces, so that
# scripts/cross.sh runs them exactly as CMake and ctest do:
#   cmake -DTOOLCHAIN=cmake/toolchains/<target>.cmake -P cmake/emulator.cmake
if(NOT TOOLCHAIN)
  message(FATAL_ERROR "usage: cmake -DTOOLCHAIN=<toolchain file> -P cmake/emulator.cmake")
endif()
include(${TOOLCHAIN})
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " words)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${words}")
