# The clock rule: time comes from an object's core::Clock&, so no file of the
# tree reads the system's clocks or sleeps on its own. Run by CTest as
#   cmake -DROOT=<source> -DALLOW=<source>/cmake/clock_allow.txt -P check_clock.cmake
# It fails on every system_clock::now, steady_clock::now, sleep_for,
# sleep_until, usleep and nanosleep, and on every condition-variable
# wait_for and wait_until (one whose first argument is a lock: a future's
# wait takes a time alone), in a .cc or .h file of core/, runner/, schema/,
# structlog/, testsupport/, tests/, bench/ and in main.cc, naming the file,
# the line and the call, except in the real clock itself (core/clock.cc) and
# in what the allow-list names.
#
# The allow-list holds one entry a line: a path from the top of the tree (a
# directory when it ends in "/"), blanks, and why real time is right there.
# Lines that start with "#" and empty lines are skipped. An entry without a
# reason, or one that names nothing in the tree, fails the check too, so the
# list stays as short as the tree needs.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT ALLOW)
  message(FATAL_ERROR "usage: cmake -DROOT=... -DALLOW=... -P check_clock.cmake")
endif()

# Each call as its name, then the pattern that finds it.
set(calls system_clock::now steady_clock::now sleep_for sleep_until usleep nanosleep wait_for
          wait_until)
set(pattern_system_clock::now "system_clock::now")
set(pattern_steady_clock::now "steady_clock::now")
set(pattern_sleep_for "sleep_for")
set(pattern_sleep_until "sleep_until")
set(pattern_usleep "usleep")
set(pattern_nanosleep "nanosleep")
# The call's first argument ends at a comma: a lock, then the time.
set(pattern_wait_for "wait_for\\([^,()]*,")
set(pattern_wait_until "wait_until\\([^,()]*,")
set(trees core runner schema structlog testsupport tests bench)
set(allowed core/clock.cc)
# Each problem is told as it is found: a source line may hold a ";", which a
# CMake list would split.
set(problems 0)

file(STRINGS ${ALLOW} allow_lines)
foreach(entry IN LISTS allow_lines)
  if(entry MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT entry MATCHES "^([^ \t]+)[ \t]+([^ \t].*)$")
    message("${ALLOW}: \"${entry}\" gives no reason")
    math(EXPR problems "${problems} + 1")
    continue()
  endif()
  set(path ${CMAKE_MATCH_1})
  if(NOT EXISTS ${ROOT}/${path})
    message("${ALLOW}: ${path} names nothing in the tree")
    math(EXPR problems "${problems} + 1")
    continue()
  endif()
  list(APPEND allowed ${path})
endforeach()

set(globs ${ROOT}/main.cc)
foreach(tree ${trees})
  list(APPEND globs ${ROOT}/${tree}/*.cc ${ROOT}/${tree}/*.h)
endforeach()
file(GLOB_RECURSE files RELATIVE ${ROOT} ${globs})
list(SORT files)

set(checked 0)
foreach(f ${files})
  set(skip FALSE)
  foreach(a ${allowed})
    string(FIND "${f}" "${a}" prefix_at)
    if(f STREQUAL a OR (a MATCHES "/$" AND prefix_at EQUAL 0))
      set(skip TRUE)
      break()
    endif()
  endforeach()
  if(skip)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(READ ${ROOT}/${f} text)
  foreach(call ${calls})
    set(rest "${text}")
    set(consumed 0)
    while(TRUE)
      string(REGEX MATCH "${pattern_${call}}" found "${rest}")
      if(found STREQUAL "")
        break()
      endif()
      # The leftmost match is the first place its text occurs.
      string(FIND "${rest}" "${found}" at)
      math(EXPR offset "${consumed} + ${at}")
      string(SUBSTRING "${text}" 0 ${offset} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks line)
      math(EXPR line "${line} + 1")
      # The line itself, for the message.
      string(FIND "${before}" "\n" line_start REVERSE)
      math(EXPR line_start "${line_start} + 1")
      string(SUBSTRING "${text}" ${line_start} -1 from_line)
      string(FIND "${from_line}" "\n" line_end)
      string(SUBSTRING "${from_line}" 0 ${line_end} source_line)
      string(STRIP "${source_line}" source_line)
      message("${f}:${line}: ${call} in \"${source_line}\"")
      math(EXPR problems "${problems} + 1")
      string(LENGTH "${found}" found_length)
      math(EXPR next "${at} + ${found_length}")
      string(SUBSTRING "${rest}" ${next} -1 rest)
      math(EXPR consumed "${consumed} + ${next}")
    endwhile()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "clock_rule: ${problems} finding(s) above: time comes from the object's "
                      "core::Clock& (in tests testsupport::FakeClock, a double's own wait on "
                      "testsupport::WaitFor or testsupport::Eventually); a file that needs real time goes in "
                      "cmake/clock_allow.txt with its reason")
endif()
message("clock_rule: none of ${checked} files reads the system's clocks or sleeps on its own")
