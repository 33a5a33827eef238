# The naming check's own test: clang-tidy with the naming options of
# .clang-tidy passes cmake/naming_fixture/good.cc, one name of each kind the
# house uses, and fails on cmake/naming_fixture/bad.cc naming each planted
# name. Run by CTest as
#   cmake -DSOURCE=<source> -DCLANG_TIDY=<clang-tidy> -P test_naming.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT CLANG_TIDY)
  message(FATAL_ERROR "usage: cmake -DSOURCE=... -DCLANG_TIDY=... -P test_naming.cmake")
endif()
set(fixture ${SOURCE}/cmake/naming_fixture)
set(failures "")

include(${CMAKE_CURRENT_LIST_DIR}/run_check.cmake)

# The naming check over `file`; its output in `out`, whether it passed in
# `passed`.
macro(check file out passed)
  run_check(${out} ${passed} ${CLANG_TIDY} --config-file=${SOURCE}/.clang-tidy
            --checks=-*,readability-identifier-naming --warnings-as-errors=* --quiet ${file}
            -- -std=c++23)
endmacro()

check(${fixture}/good.cc text passed)
if(NOT passed)
  list(APPEND failures "good.cc: expected to pass, got:\n${text}")
endif()

check(${fixture}/bad.cc text passed)
if(passed)
  list(APPEND failures "bad.cc: expected to fail, got:\n${text}")
endif()
foreach(expected "namespace 'NamingFixture'" "constexpr variable 'max_steps'"
                 "enum constant 'Native'" "class 'step_runner'" "method 'run_all_Steps'"
                 "private member 'total'" "private member 'stepCount_'"
                 "function 'count_steps'")
  string(FIND "${text}" "invalid case style for ${expected}" at)
  if(at EQUAL -1)
    list(APPEND failures "bad.cc: expected \"invalid case style for ${expected}\", got:\n${text}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message("naming test: the house's names pass, and each planted name fails")
