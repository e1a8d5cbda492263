cmake_minimum_required(VERSION 3.25)
# Configuring the source folder SOURCE for a system that has no body of the
# platform layer fails, with one line that says so. The configure works in
# a folder of its own in TMPDIR, removed afterwards.
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE scratch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${scratch}/build" -DCMAKE_SYSTEM_NAME=FreeBSD
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${scratch}")
if(status EQUAL 0)
  message(FATAL_ERROR "configuring for FreeBSD succeeded:\n${output}")
endif()
if(NOT errors MATCHES "\n  kelvast builds for Linux and Windows only, not for FreeBSD\n\n")
  message(FATAL_ERROR "configuring for FreeBSD failed otherwise (status ${status}):\n${errors}")
endif()
message(STATUS "configuring for FreeBSD stops in one line")
