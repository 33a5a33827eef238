# The README's systemd units verify: each indented block of README that
# starts with the line "# /etc/systemd/system/<name>.service" is written to
# that path below a scratch root, beside a copy of the system's own units
# (which the units' dependencies name) and an executable at the first path
# of each ExecStart=, and `systemd-analyze verify` must pass on them with
# nothing to say. Run by CTest as
#   cmake -DREADME=<source>/README.md -DWORK=<build>/units -P check_units.cmake
# Without systemd's tools it prints "SKIP: ..." with the reason, which CTest
# reports as skipped.

cmake_minimum_required(VERSION 3.25)

if(NOT README OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DREADME=... -DWORK=... -P check_units.cmake")
endif()

find_program(SYSTEMD_ANALYZE systemd-analyze)
set(system_units /usr/lib/systemd/system)
if(NOT SYSTEMD_ANALYZE)
  message("SKIP: systemd-analyze is not installed (Debian's package systemd)")
  return()
endif()
if(NOT IS_DIRECTORY ${system_units})
  message("SKIP: ${system_units} is missing, so the units' dependencies cannot be found")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
set(root ${WORK}/root)
file(MAKE_DIRECTORY ${root}/usr/lib/systemd)
file(COPY ${system_units} DESTINATION ${root}/usr/lib/systemd)

file(STRINGS ${README} lines)
set(unit "")
set(units "")
set(executables "")
foreach(line IN LISTS lines)
  if(unit)
    if(line MATCHES "^    (.*)$")
      file(APPEND ${root}${unit} "${CMAKE_MATCH_1}\n")
      if(CMAKE_MATCH_1 MATCHES "^ExecStart=[-@:+!]*([^ ]+)")
        list(APPEND executables ${CMAKE_MATCH_1})
      endif()
      continue()
    elseif(line STREQUAL "")
      file(APPEND ${root}${unit} "\n")
      continue()
    endif()
    set(unit "")
  endif()
  if(line MATCHES "^    # (/etc/systemd/system/[^ /]+\\.service)$")
    set(unit ${CMAKE_MATCH_1})
    if(unit IN_LIST units)
      message(FATAL_ERROR "${README}: ${unit} is given twice")
    endif()
    list(APPEND units ${unit})
    file(WRITE ${root}${unit} "")
  endif()
endforeach()

list(LENGTH units count)
if(count EQUAL 0)
  message(FATAL_ERROR "${README} holds no unit (a block starting \"# /etc/systemd/system/...\")")
endif()

foreach(executable IN LISTS executables)
  get_filename_component(dir ${root}${executable} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${root}${executable} "#!/bin/sh\n")
  file(CHMOD ${root}${executable} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                              GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(names "")
foreach(unit IN LISTS units)
  get_filename_component(name ${unit} NAME)
  list(APPEND names ${name})
endforeach()
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${root} ${names}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
# A key systemd does not know is only a warning to it, but a unit that says
# what it does not do.
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify of ${names} (from ${README}) failed "
                      "(status ${status}):\n${out}")
endif()
message(STATUS "verified ${names}")
