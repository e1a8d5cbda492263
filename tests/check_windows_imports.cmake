cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/program_under_test.cmake")
# At the script's own level, so that a skip ends it.
kelvast_applies(exe_under_test
                "kelvast.exe under test (KELVAST_TEST_PROGRAM=.../kelvast.exe KELVAST_TEST_TARGET=windows)")
kelvast_needs(OBJDUMP "x86_64-w64-mingw32-objdump (Debian's binutils-mingw-w64-x86-64)")
# Fails unless PROGRAM imports only system DLLs: kelvast.exe is one file,
# with the C and C++ runtimes and zlib linked in.
set(allowed kernel32.dll msvcrt.dll)
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}"
                OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  message(STATUS "imports ${dll}")
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "${PROGRAM} needs ${dll}, which a stock Windows does not have")
  endif()
endforeach()
