# The house's rules that a pattern can keep: each rule of the data file
# (cmake/rules.txt) names what no file of the tree may hold, the files that
# may hold it and why each may. Run by CTest as
#   cmake -DROOT=<source> -DRULES=<source>/cmake/rules.txt -P check_rules.cmake
# It reads every .cc and .h file of core/, runner/, schema/, structlog/,
# testsupport/, tests/, bench/ and main.cc, and fails on every match of a
# rule's pattern outside the files its rule allows, naming the file, the
# line, the rule and the line's text. A rule of scope "program" skips the
# test code: testsupport/, tests/, bench/, a file named *_test.cc, *_test.h,
# *_testing.h or test_*, and what a "test" line of the data file names.
#
# The data file, a line each ("#" lines and empty lines are skipped):
#   rule <name> <all|program>   starts a rule
#   why <text>                  the rule itself, told with each finding
#   match <regex>               a CMake regex; a rule may have several
#   allow <path> <reason>       a file (a directory when it ends in "/")
#                               allowed to match, and why
#   test <path> <reason>        a file that is test code by another name
# An allow or test line without a reason, or one whose path names nothing in
# the tree, fails the check too, so the exceptions stay as few as the tree
# needs.
#
# With -DPLANT=<file> -DPLANT_AS=<path> it checks only the planted file, as
# though it stood at <path> of the tree (the rules' own test, test_rules.cmake).

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT RULES)
  message(FATAL_ERROR "usage: cmake -DROOT=... -DRULES=... [-DPLANT=... -DPLANT_AS=...] -P check_rules.cmake")
endif()

# Each problem is told as it is found: a source line may hold a ";", which a
# CMake list would split.
set(problems 0)
set(rules "")
set(test_paths "")
set(rule "")

# Whether `f` is `a`, or below `a` where `a` ends in "/".
function(path_in f a out)
  string(FIND "${f}" "${a}" prefix_at)
  if(f STREQUAL a OR (a MATCHES "/$" AND prefix_at EQUAL 0))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS ${RULES} lines)
set(number 0)
foreach(entry IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(entry MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(entry MATCHES "^[ \t]*rule[ \t]+([a-z_]+)[ \t]+(all|program)[ \t]*$")
    set(rule ${CMAKE_MATCH_1})
    list(APPEND rules ${rule})
    set(scope_${rule} ${CMAKE_MATCH_2})
    set(why_${rule} "")
    set(matches_${rule} "")
    set(allowed_${rule} "")
    continue()
  endif()
  if(entry MATCHES "^[ \t]*(allow|test)[ \t]+([^ \t]+)[ \t]+([^ \t].*)$")
    set(kind ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(NOT EXISTS ${ROOT}/${path})
      message("${RULES}:${number}: ${path} names nothing in the tree")
      math(EXPR problems "${problems} + 1")
    elseif(kind STREQUAL "test")
      list(APPEND test_paths ${path})
    elseif(rule STREQUAL "")
      message("${RULES}:${number}: an allow before any rule")
      math(EXPR problems "${problems} + 1")
    else()
      list(APPEND allowed_${rule} ${path})
    endif()
    continue()
  endif()
  if(entry MATCHES "^[ \t]*why[ \t]+([^ \t].*)$" AND NOT rule STREQUAL "")
    set(why_${rule} "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(entry MATCHES "^[ \t]*match[ \t]+([^ \t].*)$" AND NOT rule STREQUAL "")
    # Kept apart from a list: a pattern may hold a ";".
    list(LENGTH matches_${rule} n)
    set(pattern_${rule}_${n} "${CMAKE_MATCH_1}")
    list(APPEND matches_${rule} ${n})
    continue()
  endif()
  message("${RULES}:${number}: \"${entry}\" is no rule, why, match, allow or test line with its reason")
  math(EXPR problems "${problems} + 1")
endforeach()
foreach(rule ${rules})
  if(why_${rule} STREQUAL "" OR matches_${rule} STREQUAL "")
    message("${RULES}: rule ${rule} needs a why and a match")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

if(PLANT)
  set(files ${PLANT_AS})
else()
  set(globs ${ROOT}/main.cc)
  foreach(tree core runner schema structlog testsupport tests bench)
    list(APPEND globs ${ROOT}/${tree}/*.cc ${ROOT}/${tree}/*.h)
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${globs})
  list(SORT files)
endif()

set(checked 0)
foreach(f ${files})
  math(EXPR checked "${checked} + 1")
  if(PLANT)
    file(READ ${PLANT} text)
  else()
    file(READ ${ROOT}/${f} text)
  endif()
  set(is_test FALSE)
  if(f MATCHES "^(testsupport|tests|bench)/" OR f MATCHES "(_test\\.(cc|h)|_testing\\.h)$"
     OR f MATCHES "(^|/)test_[^/]*$")
    set(is_test TRUE)
  endif()
  foreach(a ${test_paths})
    path_in("${f}" "${a}" in)
    if(in)
      set(is_test TRUE)
    endif()
  endforeach()
  foreach(rule ${rules})
    if(is_test AND scope_${rule} STREQUAL "program")
      continue()
    endif()
    set(skip FALSE)
    foreach(a ${allowed_${rule}})
      path_in("${f}" "${a}" in)
      if(in)
        set(skip TRUE)
        break()
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    foreach(n ${matches_${rule}})
      set(pattern "${pattern_${rule}_${n}}")
      if(NOT text MATCHES "${pattern}")
        continue()
      endif()
      set(rest "${text}")
      set(consumed 0)
      while(TRUE)
        string(REGEX MATCH "${pattern}" found "${rest}")
        if(found STREQUAL "")
          break()
        endif()
        # The leftmost match is the first place its text occurs.
        string(FIND "${rest}" "${found}" at)
        math(EXPR offset "${consumed} + ${at}")
        # A pattern that starts with the character before the name (a
        # newline, say) is told on the line of the name.
        string(SUBSTRING "${found}" 0 1 first)
        if(first STREQUAL "\n")
          math(EXPR offset "${offset} + 1")
        endif()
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
        message("${f}:${line}: ${rule}: \"${source_line}\": ${why_${rule}}")
        math(EXPR problems "${problems} + 1")
        string(LENGTH "${found}" found_length)
        math(EXPR next "${at} + ${found_length}")
        if(next EQUAL at)
          math(EXPR next "${at} + 1")
        endif()
        string(SUBSTRING "${rest}" ${next} -1 rest)
        math(EXPR consumed "${consumed} + ${next}")
      endwhile()
    endforeach()
  endforeach()
endforeach()

list(LENGTH rules rule_count)
if(problems GREATER 0)
  message(FATAL_ERROR "rules: ${problems} finding(s) above; a file that must break a rule goes in "
                      "cmake/rules.txt under that rule, with its reason")
endif()
message("rules: ${checked} files keep the ${rule_count} rules of ${RULES}")
