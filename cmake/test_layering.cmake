# The layering test's own test: the small tree of cmake/layering_fixture/
# (one target per floor, a program, a bare add_executable) passes as it is,
# and fails, naming the fault, with each fault below planted on its own:
# includes that reach up or past a target's DEPS, (configured with
# PLANT_DEPS) DEPS that reach up, and (with PLANT_PCH) precompiled headers
# past a target's DEPS. Run by CTest as
#   cmake -DSOURCE=<source>/cmake -DWORK=<dir> -DGENERATOR=<generator> [-DCXX=<compiler>] -P test_layering.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT WORK OR NOT GENERATOR)
  message(FATAL_ERROR "usage: cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -P test_layering.cmake")
endif()
set(tree ${WORK}/tree)
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/layering_fixture/ DESTINATION ${tree})
set(compiler "")
if(CXX)
  set(compiler -DCMAKE_CXX_COMPILER=${CXX})
endif()

# The fixture configured into `build` with the extra arguments.
function(configure build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${GENERATOR} ${compiler}
                          -DRUNNER_TARGETS=${SOURCE}/RunnerTargets.cmake ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the fixture does not configure:\n${out}")
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/run_check.cmake)

# The check over the fixture as configured in `build`; its output in `out`,
# whether it passed in `passed`.
macro(check build out passed)
  run_check(${out} ${passed} ${CMAKE_COMMAND} -DMANIFEST=${build}/layering/components.cmake
            -DROOT=${tree} -P ${SOURCE}/check_layering.cmake)
endmacro()

set(failures "")
# expect_fault(<what> <expected fault> <check output> <passed>)
macro(expect_fault what expected text passed)
  string(FIND "${text}" "${expected}\n" at)
  if(${passed} OR at EQUAL -1)
    list(APPEND failures "${what}: expected \"${expected}\", got:\n${text}")
  endif()
endmacro()

set(build ${WORK}/build)
configure(${build})
check(${build} text passed)
if(NOT passed)
  list(APPEND failures "the fixture as it is fails:\n${text}")
endif()

# plant(<file> <include> <expected fault>): the include added at the top of
# the file; the check must fail with exactly that fault. The file is put
# back afterwards.
macro(plant file include expected)
  file(READ ${tree}/${file} before)
  file(WRITE ${tree}/${file} "#include \"${include}\"\n${before}")
  check(${build} text passed)
  file(WRITE ${tree}/${file} "${before}")
  expect_fault("${file} with ${include}" "${expected}" "${text}" passed)
endmacro()

plant(schema/text.h runner/job/job.h "schema/text.h: includes runner/job/job.h, in runner/ above schema/")
plant(structlog/logger.cc runner/job/job.h
      "structlog/logger.cc: includes runner/job/job.h, in runner/ above structlog/")
plant(core/clock.cc schema/text.h "core/clock.cc: includes schema/text.h, in schema/ above core/")
plant(main.cc testsupport/clock.h
      "main.cc: includes testsupport/clock.h of testsupport, which the DEPS of program do not reach")
plant(bench/tool/tool.cc runner/job/job.h
      "bench/tool/tool.cc: includes runner/job/job.h of runner_job, which the DEPS of bare_tool do not reach")
plant(runner/job/job.cc runner/cmd/cmd.h
      "runner/job/job.cc: includes runner/cmd/cmd.h of runner_cmd, which the DEPS of runner_job do not reach")

# DEPS that reach up, at the top level and between runner/'s floors.
set(build ${WORK}/build-deps)
configure(${build} -DPLANT_DEPS=ON)
check(${build} text passed)
expect_fault("PLANT_DEPS" "runner_job: its DEPS reach runner_cmd in runner/cmd/, a floor above runner/job/"
             "${text}" passed)
expect_fault("PLANT_DEPS" "schema_text: its DEPS reach testsupport in testsupport/, above schema/"
             "${text}" passed)
expect_fault("PLANT_DEPS" "runner_gadget: runner/gadget/ stands on no floor of the source map"
             "${text}" passed)

# Precompiled headers of targets that do not reach them.
set(build ${WORK}/build-pch)
configure(${build} -DPLANT_PCH=ON)
check(${build} text passed)
expect_fault("PLANT_PCH"
             "runner_job (precompiled headers): includes runner/cmd/cmd.h of runner_cmd, which the DEPS of runner_job do not reach"
             "${text}" passed)
expect_fault("PLANT_PCH"
             "core (precompiled headers): includes the generated varn/varn_service.pb.h, which the DEPS of core do not reach"
             "${text}" passed)

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message("layering test: the fixture passes, and fails on each fault planted in it")
