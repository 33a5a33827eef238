# Writes the linker options that make a program load the shared libraries
# the executable EXE names (its NEEDED entries, read with READELF) and no
# others: a response file OUT for the compiler driver.
execute_process(COMMAND ${READELF} -d ${EXE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${EXE} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" entries "${dynamic}")
set(options "-Wl,--no-as-needed")
foreach(entry ${entries})
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" name "${entry}")
  # The C library and the loader come with every program.
  if(NOT name MATCHES "^(libc\\.so|ld-linux)")
    string(APPEND options " -l:${name}")
  endif()
endforeach()
file(WRITE ${OUT} "${options}\n")
