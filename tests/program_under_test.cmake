# Included by the kelvast.exe checks: with PROGRAM_FROM_ENVIRONMENT, the
# program is the suite's KELVAST_TEST_PROGRAM; a suite that tests no
# kelvast.exe leaves PROGRAM empty, and the check is skipped.
if(PROGRAM_FROM_ENVIRONMENT)
  set(PROGRAM "$ENV{KELVAST_TEST_PROGRAM}")
  if(NOT PROGRAM MATCHES "\\.exe$")
    message("no kelvast.exe under test")
    set(PROGRAM "")
  endif()
endif()
