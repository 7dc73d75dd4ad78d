# SPDX-License-Identifier: MIT
# The configure's summary: one line for each part of the build, saying
# whether it is built and, when it is not, why and what would build it.
# Each line starts with "-- trelk: ", so scripts/build.sh can show them alone.
#   trelk_summary(<part> <text>)   adds a line, in the order of the calls
#   trelk_print_summary()          prints them, at the end of the configure
function(trelk_summary part text)
  string(LENGTH "${part}" length)
  set(pad "")
  if(length LESS 15)
    math(EXPR n "15 - ${length}")
    string(REPEAT " " ${n} pad)
  endif()
  set_property(GLOBAL APPEND PROPERTY TRELK_SUMMARY "${part}${pad}${text}")
endfunction()

function(trelk_print_summary)
  get_property(lines GLOBAL PROPERTY TRELK_SUMMARY)
  foreach(line IN LISTS lines)
    message(STATUS "trelk: ${line}")
  endforeach()
endfunction()
