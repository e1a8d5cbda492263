# The checks written in CMake skip as the suite's KELVAST_NEEDS does: one
# line that says what is missing, after one that ctest's skip expression
# (": Skipped") and .ci/skips.awk find, as in the suite's own output.
# Macros, called at the script's own level, so that return() ends it.

# What the check needs of the machine: under CI=true its lack fails it.
macro(kelvast_needs condition what)
  if(NOT (${condition}))
    if("$ENV{CI}" STREQUAL "true")
      message(FATAL_ERROR "needs ${what}, which this machine lacks")
    endif()
    message("check: Skipped\nneeds ${what}")
    return()
  endif()
endmacro()

# What the check is for: another kind of program under test; skipped under
# CI too, where the jobs that test such a program run it.
macro(kelvast_applies condition what)
  if(NOT (${condition}))
    message("check: Skipped\nneeds ${what}")
    return()
  endif()
endmacro()
