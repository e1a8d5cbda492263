# Removes what `cmake --install` put in place, as its manifest lists it, one
# path a line, under DESTDIR when that is set as for the install; then the
# folders that the install made (FOLDERS lists them), each once it is empty.
# The lists are read line by line, never as CMake lists, so that a path
# holding a ; or any byte is one path.
cmake_policy(VERSION 3.25)

# Calls `action` with each line of `file`, in the variable `line`.
macro(for_each_line file action)
  file(READ "${file}" text)
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    if(end EQUAL -1)
      set(line "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${text}" ${end} -1 text)
    endif()
    if(NOT line STREQUAL "")
      cmake_language(CALL ${action})
    endif()
  endwhile()
endmacro()

function(remove_file)
  set(path "$ENV{DESTDIR}${line}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endfunction()

# rmdir removes a folder only when it is empty.
function(remove_folder)
  if(IS_DIRECTORY "${line}" AND NOT IS_SYMLINK "${line}")
    execute_process(COMMAND rmdir -- "${line}" RESULT_VARIABLE kept ERROR_QUIET)
    if(kept EQUAL 0)
      message(STATUS "Removing the empty folder: ${line}")
      set(removed_one TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST}: not found; nothing was installed from this build")
endif()
for_each_line("${MANIFEST}" remove_file)
if(EXISTS "${FOLDERS}")
  # A folder empties once those in it are gone: again, until none goes.
  set(removed_one TRUE)
  while(removed_one)
    set(removed_one FALSE)
    for_each_line("${FOLDERS}" remove_folder)
  endwhile()
  file(REMOVE "${FOLDERS}")
endif()
