cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/program_under_test.cmake")
# At the script's own level, so that a skip ends it.
kelvast_applies(exe_under_test
                "kelvast.exe under test (KELVAST_TEST_PROGRAM=.../kelvast.exe KELVAST_TEST_TARGET=windows)")
kelvast_needs(OBJDUMP "x86_64-w64-mingw32-objdump (Debian's binutils-mingw-w64-x86-64)")
# Fails unless PROGRAM is a stripped kelvast.exe that carries its version
# resource, with VERSION, and a manifest that declares the supported Windows
# versions and long path awareness.
execute_process(COMMAND "${OBJDUMP}" --syms "${PROGRAM}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} --syms ${PROGRAM} failed")
endif()
if(NOT symbols MATCHES "no symbols")
  message(FATAL_ERROR "${PROGRAM} is not stripped")
endif()

file(READ "${PROGRAM}" bytes HEX)

# Version strings are UTF-16LE: each ASCII character followed by a zero byte.
function(expect_utf16 text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" wide "${hex}")
  string(FIND "${bytes}" "${wide}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} lacks the version string \"${text}\"")
  endif()
endfunction()
foreach(text FileDescription LegalCopyright "MIT License" ProductName kelvast FileVersion ProductVersion "${VERSION}")
  expect_utf16("${text}")
endforeach()

# The manifest is stored as its own UTF-8 text.
foreach(text "<longPathAware" "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"" "version=\"${VERSION}.0\"")
  string(HEX "${text}" hex)
  string(FIND "${bytes}" "${hex}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM}'s manifest lacks ${text}")
  endif()
endforeach()
message(STATUS "${PROGRAM}: stripped, version ${VERSION}, manifest with long paths")
