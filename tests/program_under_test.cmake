# Included by the kelvast.exe checks: with PROGRAM_FROM_ENVIRONMENT, the
# program is the suite's KELVAST_TEST_PROGRAM; OBJDUMP is MinGW's, found
# when the check runs. A suite that tests no kelvast.exe skips the checks,
# under CI too: they are not for its program. Where objdump is missing,
# they skip saying so, and under CI fail.
include("${CMAKE_CURRENT_LIST_DIR}/skipping.cmake")
if(PROGRAM_FROM_ENVIRONMENT)
  set(PROGRAM "$ENV{KELVAST_TEST_PROGRAM}")
endif()
set(exe_under_test FALSE)
if(PROGRAM MATCHES "\\.exe$")
  set(exe_under_test TRUE)
endif()
find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump)
