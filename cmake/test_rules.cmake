# The rules check's own test: each file of cmake/rules_fixture/ plants a
# match of one rule of cmake/rules.txt (on the line ending "// the match"),
# and the check over it, planted in the program's code, must fail naming
# that rule and the line; planted in a test, a rule of the program's code
# must pass, as must a file the rule allows; and a data file whose exception
# gives no reason or names nothing fails too. Run by CTest as
#   cmake -DSOURCE=<source> -DWORK=<dir> -P test_rules.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DSOURCE=... -DWORK=... -P test_rules.cmake")
endif()
set(rules ${SOURCE}/cmake/rules.txt)
set(fixture ${SOURCE}/cmake/rules_fixture)
set(failures "")

include(${CMAKE_CURRENT_LIST_DIR}/run_check.cmake)

# The check with the data file `data`, `plant` planted at `as`; its output in
# `out`, whether it passed in `passed`.
macro(check data plant as out passed)
  run_check(${out} ${passed} ${CMAKE_COMMAND} -DROOT=${SOURCE} -DRULES=${data} -DPLANT=${plant}
            -DPLANT_AS=${as} -P ${SOURCE}/cmake/check_rules.cmake)
endmacro()

# expect_fault(<data file> <planted file> <planted at> <expected text>)
macro(expect_fault data plant as expected)
  check(${data} ${plant} ${as} text passed)
  string(FIND "${text}" "${expected}" at)
  if(passed OR at EQUAL -1)
    list(APPEND failures "${plant} at ${as}: expected \"${expected}\", got:\n${text}")
  endif()
endmacro()

# expect_pass(<planted file> <planted at>)
macro(expect_pass plant as)
  check(${rules} ${plant} ${as} text passed)
  if(NOT passed)
    list(APPEND failures "${plant} at ${as}: expected to pass, got:\n${text}")
  endif()
endmacro()

# Every rule of the data file has its plant.
file(STRINGS ${rules} rule_lines REGEX "^[ \t]*rule[ \t]")
foreach(line ${rule_lines})
  string(REGEX REPLACE "^[ \t]*rule[ \t]+([a-z_]+).*$" "\\1" rule "${line}")
  if(NOT EXISTS ${fixture}/${rule}.cc)
    list(APPEND failures "rule ${rule} has no plant in ${fixture}")
    continue()
  endif()
  # The match is on the line that says so.
  file(STRINGS ${fixture}/${rule}.cc plant_lines)
  set(count 0)
  foreach(plant_line IN LISTS plant_lines)
    math(EXPR count "${count} + 1")
    if(plant_line MATCHES "// the match$")
      break()
    endif()
  endforeach()
  expect_fault(${rules} ${fixture}/${rule}.cc runner/job/planted.cc
               "runner/job/planted.cc:${count}: ${rule}: ")
endforeach()

# The time rule holds in tests as well; the program's rules do not.
expect_fault(${rules} ${fixture}/time.cc runner/job/planted_test.cc "runner/job/planted_test.cc:2: time: ")
expect_pass(${fixture}/close.cc runner/job/planted_test.cc)
expect_pass(${fixture}/thread.cc testsupport/planted.cc)
# What a rule allows, by file and by directory.
expect_pass(${fixture}/close.cc core/osfile.cc)
expect_pass(${fixture}/write_loop.cc core/planted.cc)
expect_pass(${fixture}/time.cc bench/run/planted.cc)

# An exception without its reason, or one naming nothing of the tree.
file(READ ${rules} text)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/rules.txt "${text}\n  allow core/\n  allow core/nothing.cc because\n")
expect_fault(${WORK}/rules.txt ${fixture}/close.cc core/osfile.cc "\"  allow core/\" is no rule")
expect_fault(${WORK}/rules.txt ${fixture}/close.cc core/osfile.cc "core/nothing.cc names nothing in the tree")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message("rules test: each rule fails on its plant, and passes where it allows")
