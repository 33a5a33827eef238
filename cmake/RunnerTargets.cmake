# Helpers every component's CMakeLists.txt uses.
include_guard(GLOBAL)

# Warnings as errors for our own code (not for generated sources).
function(runner_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Every target made by the functions below is recorded with its kind,
# directory, sources and DEPS; the layering test checks each one's includes
# against what its DEPS reach (cmake/check_layering.cmake).
function(_runner_record name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources "")
  foreach(s ${ARG_SOURCES})
    if(s MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY RUNNER_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY RUNNER_KIND_${name} ${kind})
  set_property(GLOBAL PROPERTY RUNNER_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY RUNNER_SOURCES_${name} "${sources}")
  set_property(GLOBAL PROPERTY RUNNER_DEPS_${name} "${ARG_DEPS}")
endfunction()

# runner_library(<name> SOURCES ... [DEPS ...]): a static library of our own.
# DEPS name every target whose headers its files include (directly or
# through another of its DEPS). Its headers are the ones beside its .cc
# files and any listed in SOURCES; in a directory of one library, all of it.
function(runner_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  runner_warnings(${name})
  _runner_record(${name} library SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# runner_headers(<name> [DEPS ...]): the headers of this directory as a
# library of their own, without code.
function(runner_headers name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  _runner_record(${name} library DEPS ${ARG_DEPS})
endfunction()

# runner_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest
# binary; each test case becomes one CTest test named <name>.<Suite>.<Case>.
# A header that only tests include is listed in their SOURCES.
function(runner_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  runner_warnings(${name})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  _runner_record(${name} test SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# runner_program(<name> SOURCES ... [DEPS ...]): an executable of any other
# kind (the program itself, a helper a test runs, test tooling, a build step),
# checked by the layering test like every other target.
function(runner_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  runner_warnings(${name})
  _runner_record(${name} program SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# runner_static_runtime(<target>): for a program that starts as the product
# does (the executable, and what stands in for it in the start-up
# benchmark): the C++ runtime (libstdc++, libgcc) linked in, and the
# relative relocations packed (DT_RELR), so each start loads fewer shared
# objects and reads a few kilobytes of relocations instead of a megabyte.
# Both need glibc 2.36 where the program runs. Sanitizer builds keep the
# shared runtime, which their interceptors expect.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" RUNNER_LINKER_PACKS_RELOCATIONS)
function(runner_static_runtime target)
  if(ASAN OR TSAN)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(RUNNER_LINKER_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# runner_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary in bench/.
function(runner_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  runner_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  _runner_record(${name} bench SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# Every target the build system makes below `dir`.
function(_runner_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _runner_targets_below(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# An executable made with a bare add_executable is recorded as a program
# too, with the sources and the targets it links as they stand now: no
# executable of the tree escapes the layering test.
function(_runner_record_bare_executables)
  get_property(names GLOBAL PROPERTY RUNNER_COMPONENTS)
  _runner_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t IN_LIST names OR NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(listed ${t} SOURCES)
    get_target_property(linked ${t} LINK_LIBRARIES)
    set(sources "")
    foreach(s ${listed})
      if(NOT s MATCHES "\\$<")
        get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
        list(APPEND sources ${abs})
      endif()
    endforeach()
    set(deps "")
    foreach(l ${linked})
      if(NOT l MATCHES "\\$<" AND NOT l STREQUAL "linked-NOTFOUND")
        list(APPEND deps ${l})
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY RUNNER_COMPONENTS ${t})
    set_property(GLOBAL PROPERTY RUNNER_KIND_${t} program)
    set_property(GLOBAL PROPERTY RUNNER_DIR_${t} ${dir})
    set_property(GLOBAL PROPERTY RUNNER_SOURCES_${t} "${sources}")
    set_property(GLOBAL PROPERTY RUNNER_DEPS_${t} "${deps}")
  endforeach()
endfunction()

# At the end of the configuration: the record as a CMake script, and the
# layering test that reads it. Targets that are not ours (generated schemas,
# imported libraries) are written with the targets they pass on, so a DEPS
# entry reaches through them.
function(_runner_write_layering)
  set(manifest ${CMAKE_BINARY_DIR}/layering/components.cmake)
  _runner_record_bare_executables()
  get_property(names GLOBAL PROPERTY RUNNER_COMPONENTS)
  set(text "set(RUNNER_COMPONENTS \"${names}\")\n")
  set(others "")
  foreach(n ${names})
    foreach(what KIND DIR SOURCES DEPS)
      get_property(v GLOBAL PROPERTY RUNNER_${what}_${n})
      string(MAKE_C_IDENTIFIER "${n}" id)
      string(APPEND text "set(${what}_${id} \"${v}\")\n")
    endforeach()
    get_property(deps GLOBAL PROPERTY RUNNER_DEPS_${n})
    list(APPEND others ${deps})
  endforeach()
  set(seen "")
  while(others)
    list(POP_FRONT others t)
    if(t IN_LIST names OR t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(passed ${t} INTERFACE_LINK_LIBRARIES)
    set(deps "")
    foreach(p ${passed})
      # $<LINK_LIBRARY:WHOLE_ARCHIVE,x> passes x on.
      if(p MATCHES "^\\$<LINK_LIBRARY:[A-Z_]+,([^>]+)>$")
        list(APPEND deps ${CMAKE_MATCH_1})
      elseif(NOT p MATCHES "\\$<" AND NOT p STREQUAL "passed-NOTFOUND")
        list(APPEND deps ${p})
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${t}" id)
    string(APPEND text "set(DEPS_${id} \"${deps}\")\n")
    list(APPEND others ${deps})
  endwhile()
  file(WRITE ${manifest} "${text}")
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DROOT=${PROJECT_SOURCE_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _runner_write_layering)
