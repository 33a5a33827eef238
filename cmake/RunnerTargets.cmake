# Helpers every component's CMakeLists.txt uses.
include_guard(GLOBAL)

# Warnings as errors for our own code (not for generated sources).
function(runner_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Build time. A test's code is compiled at -Og where the build type asks
# for -O2: it checks what the libraries it links do, and those keep their
# -O2, so a test means the same and a failure still points at its line.
# (-O1 costs as much and trips GCC 12's false -Warray-bounds on inlined
# std::string copies.) The test tooling (testsupport/) keeps the flags of
# the rest: the benchmarks link its doubles too. Other build types (Debug)
# keep theirs. The precompiled headers at the end of this file do the rest.
function(_runner_test_code target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og>")
endfunction()

# Test binaries are linked by lld where it is installed: it links one in a
# third of the CPU time of the default linker. The program, its benchmarks
# and the programs that stand in for it keep the default linker (lld 14
# cannot pack relative relocations, see runner_static_runtime).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" RUNNER_LINKER_LLD)
function(_runner_test_link target)
  if(RUNNER_LINKER_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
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
  _runner_test_code(${name})
  _runner_test_link(${name})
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

# Precompiled headers: the third-party and generated headers most files
# include (the standard library, GoogleTest and GoogleMock, nlohmann-json,
# the protobuf runtime and the job service's schema) are parsed once per set
# instead of once per file. A set holds only headers of what every target
# using it reaches through its DEPS, so it lets no file use a header its
# target does not depend on (the layering test checks each target's set as
# it checks includes), and every file still includes what it uses: the tree
# builds the same with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON. One small
# target per set compiles its header once, and every test target of that
# reach reuses it.
set(RUNNER_PCH_STANDARD
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(RUNNER_PCH_GTEST <gtest/gtest.h>)
set(RUNNER_PCH_GMOCK <gmock/gmock.h>)
set(RUNNER_PCH_JSON <nlohmann/json.hpp>)
# The protobuf runtime as the generated headers include it.
set(RUNNER_PCH_PROTOBUF
    <google/protobuf/arena.h> <google/protobuf/arenastring.h> <google/protobuf/descriptor.h>
    <google/protobuf/extension_set.h> <google/protobuf/generated_enum_reflection.h>
    <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
    <google/protobuf/io/coded_stream.h> <google/protobuf/map.h> <google/protobuf/map_entry.h>
    <google/protobuf/map_field_inl.h> <google/protobuf/message.h> <google/protobuf/metadata_lite.h>
    <google/protobuf/reflection_ops.h> <google/protobuf/repeated_field.h>
    <google/protobuf/unknown_field_set.h> <google/protobuf/wire_format.h>
    <google/protobuf/wire_format_lite.h>)
set(RUNNER_PCH_SCHEMAS ${RUNNER_PCH_PROTOBUF} <varn/varn_service.pb.h>)
# The targets (other than our own, whose DEPS are recorded) a set's part
# stands for: a target reaching one of them gets that part.
set(RUNNER_PCH_REACH_GTEST GTest::gtest GTest::gmock GTest::gtest_main)
set(RUNNER_PCH_REACH_GMOCK GTest::gmock)
set(RUNNER_PCH_REACH_JSON nlohmann_json::nlohmann_json)
set(RUNNER_PCH_REACH_SCHEMAS api_schemas api_schemas_linked)

# Everything `name` links, directly or through the targets it links.
function(_runner_link_closure out name)
  get_target_property(todo ${name} LINK_LIBRARIES)
  set(reached "")
  while(todo)
    list(POP_FRONT todo t)
    if(t MATCHES "^\\$<LINK_LIBRARY:[A-Z_]+,([^>]+)>$")
      set(t ${CMAKE_MATCH_1})
    endif()
    if(t MATCHES "\\$<" OR t IN_LIST reached OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND reached ${t})
    get_target_property(more ${t} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND todo ${more})
    endif()
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

function(_runner_precompile_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  get_property(names GLOBAL PROPERTY RUNNER_COMPONENTS)
  foreach(n ${names})
    get_target_property(type ${n} TYPE)
    get_property(kind GLOBAL PROPERTY RUNNER_KIND_${n})
    get_property(sources GLOBAL PROPERTY RUNNER_SOURCES_${n})
    if(type STREQUAL "INTERFACE_LIBRARY" OR NOT sources MATCHES "\\.cc(;|$)" OR sources MATCHES "\\.c(;|$)")
      continue()
    endif()
    # Tests only: the program's code at -O2 with a set precompiled trips
    # GCC 12's false -Warray-bounds inside <string> (a system header, whose
    # warnings a set no longer hides), and gains little there.
    if(NOT kind STREQUAL "test")
      continue()
    endif()
    set(parts GTEST GMOCK JSON SCHEMAS)
    _runner_link_closure(reach ${n})
    set(set_name runner_pch_test)
    set(headers ${RUNNER_PCH_STANDARD})
    set(links "")
    foreach(part ${parts})
      foreach(t ${RUNNER_PCH_REACH_${part}})
        if(t IN_LIST reach)
          string(TOLOWER ${part} p)
          string(APPEND set_name _${p})
          list(APPEND headers ${RUNNER_PCH_${part}})
          list(APPEND links ${t})
          break()
        endif()
      endforeach()
    endforeach()
    if(NOT TARGET ${set_name})
      set(source ${CMAKE_BINARY_DIR}/pch/${set_name}.cc)
      file(WRITE ${source} "// The precompiled headers of ${set_name}: see cmake/RunnerTargets.cmake.\n")
      add_library(${set_name} OBJECT ${source})
      target_link_libraries(${set_name} PRIVATE ${links})
      runner_warnings(${set_name})
      _runner_test_code(${set_name})
      target_precompile_headers(${set_name} PRIVATE ${headers})
    endif()
    target_precompile_headers(${n} REUSE_FROM ${set_name})
    set_property(GLOBAL PROPERTY RUNNER_PCH_${n} "${headers}")
  endforeach()
endfunction()

# At the end of the configuration: the record as a CMake script, and the
# layering test that reads it. Targets that are not ours (generated schemas,
# imported libraries) are written with the targets they pass on, so a DEPS
# entry reaches through them.
function(_runner_write_layering)
  set(manifest ${CMAKE_BINARY_DIR}/layering/components.cmake)
  _runner_precompile_headers()
  _runner_record_bare_executables()
  get_property(names GLOBAL PROPERTY RUNNER_COMPONENTS)
  set(text "set(RUNNER_COMPONENTS \"${names}\")\n")
  set(others "")
  foreach(n ${names})
    foreach(what KIND DIR SOURCES DEPS PCH)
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
