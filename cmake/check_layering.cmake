# The layering test: every file of a target includes only headers of that
# target or of targets its DEPS reach, directly or through one another, and
# no library reaches itself. Run by CTest as
#   cmake -DMANIFEST=<build>/layering/components.cmake -DROOT=<source> -P check_layering.cmake
# The manifest is written at configure time (cmake/RunnerTargets.cmake); the
# sources are read now, so an include added since the last configure counts.
#
# Which headers a target owns: those it lists in SOURCES, the ones beside
# its .cc files, and, in a directory of one library, every other header
# there. An include is checked when it names a file below one of the roots
# in `roots` or a generated schema header (*.pb.h). A target's precompiled
# headers (the sets of cmake/RunnerTargets.cmake, recorded in the manifest)
# are checked as includes of the target.
#
# Between the trees of the top level, dependencies go downward only:
# core/ stands on nothing of ours; schema/ on core/ and the generated
# schemas; structlog/ on those; runner/ on all of them; the test tooling
# (testsupport/, tests/, bench/) and the program (main.cc) on anything. A
# test target may also include the test tooling. A library's DEPS keep the
# same order.
#
# Within runner/ the libraries stand in the floors of CONTRIBUTING.md's source
# map, each component named on its floor as the map names it: the command
# tree (cmd) on top, then broker, native, docker and update, then the small
# components. A library's DEPS reach libraries of its own floor or below
# only, and a component of runner/ that no floor names is a fault: the map
# is then out of date.
#
# The manifest holds every target made through cmake/RunnerTargets.cmake and
# every executable made with a bare add_executable. The test of this test
# (test_layering.cmake) runs it over the small tree of layering_fixture/.

cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=... -DROOT=... -P check_layering.cmake")
endif()
include(${MANIFEST})
set(roots core schema structlog runner testsupport tests bench)
# What each tree may include, itself among them; a tree not listed (the test
# tooling, the top level) may include every tree.
set(TREE_core core)
set(TREE_schema core schema)
set(TREE_structlog core schema structlog)
set(TREE_runner core schema structlog runner)
set(schema_targets api_schemas api_schemas_linked)
# runner/'s floors, top first, as CONTRIBUTING.md's source map draws them.
set(RUNNER_FLOORS
    "cmd"
    "broker native docker update"
    "auth claims config container_runtime crypto httpclient job json lockfile logging output registry signature spawn util version workdir")
list(LENGTH RUNNER_FLOORS floor)
foreach(components ${RUNNER_FLOORS})
  string(REPLACE " " ";" components "${components}")
  foreach(c ${components})
    set(RUNNER_FLOOR_${c} ${floor})
  endforeach()
  math(EXPR floor "${floor} - 1")
endforeach()

function(id_of out name)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(${out} ${id} PARENT_SCOPE)
endfunction()

# Everything `name` reaches through its DEPS (not itself unless by a cycle).
function(closure out name)
  id_of(id ${name})
  set(todo ${DEPS_${id}})
  set(reached "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST reached)
      continue()
    endif()
    list(APPEND reached ${t})
    id_of(tid ${t})
    list(APPEND todo ${DEPS_${tid}})
  endwhile()
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

set(faults "")
macro(fault text)
  list(APPEND faults "${text}")
endmacro()

function(rel out path)
  file(RELATIVE_PATH r ${ROOT} ${path})
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# The tree of the top level a path (relative to ROOT) lies in: its first
# component, or "top" for a file at the top level.
function(tree_of out path)
  if(path MATCHES "/")
    string(REGEX MATCH "^[^/]+" t "${path}")
  else()
    set(t top)
  endif()
  set(${out} ${t} PARENT_SCOPE)
endfunction()

# The floor of a component of runner/ (a path relative to ROOT inside its
# directory), and its directory; both empty outside runner/.
function(runner_floor out out_dir path)
  set(floor "")
  set(dir "")
  if(path MATCHES "^runner/([^/]+)/")
    set(dir runner/${CMAKE_MATCH_1}/)
    if(DEFINED RUNNER_FLOOR_${CMAKE_MATCH_1})
      set(floor ${RUNNER_FLOOR_${CMAKE_MATCH_1}})
    endif()
  endif()
  set(${out} "${floor}" PARENT_SCOPE)
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

# Whether a file of tree `from` (in a target of kind `kind`) may reach tree `to`.
function(tree_allows out from kind to)
  set(ok TRUE)
  if(DEFINED TREE_${from} AND NOT to IN_LIST TREE_${from})
    set(ok FALSE)
    if(kind STREQUAL "test" AND to STREQUAL "testsupport")
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Checks one include `inc` of `where` (in tree `from`) of target `n`, whose
# DEPS reach `reach`; a precompiled header of a target is checked the same way.
macro(check_include where from inc)
  string(REGEX MATCH "^[^/]+" top "${inc}")
  set(up TRUE)
  if(top IN_LIST roots AND EXISTS ${ROOT}/${inc})
    tree_allows(up ${from} ${KIND_${id}} ${top})
    id_of(hid ${inc})
    if(NOT up)
      fault("${where}: includes ${inc}, in ${top}/ above ${from}/")
    elseif(NOT DEFINED OWNERS_${hid})
      fault("${where}: includes ${inc}, which no target owns")
    else()
      set(ok FALSE)
      set(libraries "")
      foreach(o ${OWNERS_${hid}})
        id_of(oid ${o})
        if(KIND_${oid} STREQUAL "library")
          list(APPEND libraries ${o})
        endif()
        if(o STREQUAL n OR (KIND_${oid} STREQUAL "library" AND o IN_LIST reach))
          set(ok TRUE)
        endif()
      endforeach()
      string(REPLACE ";" " or " owners "${OWNERS_${hid}}")
      if(ok)
      elseif(libraries)
        fault("${where}: includes ${inc} of ${owners}, which the DEPS of ${n} do not reach")
      else()
        fault("${where}: includes ${inc}, a header of ${owners} only")
      endif()
    endif()
  elseif(inc MATCHES "\\.pb\\.h$")
    set(ok FALSE)
    foreach(s ${schema_targets})
      if(s IN_LIST reach)
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      fault("${where}: includes the generated ${inc}, which the DEPS of ${n} do not reach")
    endif()
  endif()
endmacro()

# Header ownership.
set(library_dirs "")
foreach(n ${RUNNER_COMPONENTS})
  id_of(id ${n})
  foreach(s ${SOURCES_${id}})
    string(REGEX REPLACE "\\.cc$" ".h" header "${s}")
    if(NOT header MATCHES "\\.h$" OR NOT EXISTS ${header})
      continue()
    endif()
    rel(r ${header})
    id_of(hid ${r})
    list(APPEND OWNERS_${hid} ${n})
    list(APPEND OWNED_${id} ${header})
  endforeach()
  if(KIND_${id} STREQUAL "library")
    id_of(did ${DIR_${id}})
    list(APPEND LIBRARIES_${did} ${n})
    list(APPEND library_dirs ${DIR_${id}})
  endif()
endforeach()
list(REMOVE_DUPLICATES library_dirs)
foreach(dir ${library_dirs})
  id_of(did ${dir})
  file(GLOB headers ${dir}/*.h)
  foreach(header ${headers})
    rel(r ${header})
    id_of(hid ${r})
    if(DEFINED OWNERS_${hid})
      continue()
    endif()
    list(LENGTH LIBRARIES_${did} count)
    if(count EQUAL 1)
      set(OWNERS_${hid} ${LIBRARIES_${did}})
      id_of(lid ${LIBRARIES_${did}})
      list(APPEND OWNED_${lid} ${header})
    else()
      string(REPLACE ";" ", " libs "${LIBRARIES_${did}}")
      fault("${r}: belongs to none of the libraries of its directory (${libs}), list it in the SOURCES of one")
    endif()
  endforeach()
endforeach()

# The includes of every target.
foreach(n ${RUNNER_COMPONENTS})
  id_of(id ${n})
  closure(reach ${n})
  if(KIND_${id} STREQUAL "library" AND n IN_LIST reach)
    fault("${n}: its DEPS lead back to itself")
  endif()
  if(KIND_${id} STREQUAL "library")
    rel(dir ${DIR_${id}}/x)
    runner_floor(own_floor own_dir ${dir})
    if(own_dir AND NOT own_floor)
      fault("${n}: ${own_dir} stands on no floor of the source map")
    endif()
    tree_of(from ${dir})
    foreach(d ${reach})
      id_of(did ${d})
      if(DEFINED DIR_${did})
        rel(ddir ${DIR_${did}}/x)
        tree_of(to ${ddir})
        tree_allows(ok ${from} library ${to})
        if(NOT ok)
          fault("${n}: its DEPS reach ${d} in ${to}/, above ${from}/")
        endif()
        runner_floor(dfloor dfloor_dir ${ddir})
        if(own_floor AND dfloor AND dfloor GREATER own_floor)
          fault("${n}: its DEPS reach ${d} in ${dfloor_dir}, a floor above ${own_dir}")
        endif()
      endif()
    endforeach()
  endif()
  set(files ${SOURCES_${id}} ${OWNED_${id}})
  list(REMOVE_DUPLICATES files)
  foreach(f ${files})
    if(NOT EXISTS ${f} OR NOT f MATCHES "\\.(h|cc)$")
      continue()
    endif()
    rel(where ${f})
    tree_of(from ${where})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
      check_include(${where} ${from} ${inc})
    endforeach()
  endforeach()
  # The precompiled headers a target's files are compiled with.
  if(PCH_${id})
    rel(dir ${DIR_${id}}/x)
    tree_of(from ${dir})
    foreach(h ${PCH_${id}})
      string(REGEX REPLACE "^<(.*)>$" "\\1" inc "${h}")
      check_include("${n} (precompiled headers)" ${from} ${inc})
    endforeach()
  endif()
endforeach()

if(faults)
  list(LENGTH faults count)
  foreach(f ${faults})
    message("${f}")
  endforeach()
  message(FATAL_ERROR "layering: ${count} include(s) or DEPS out of order")
endif()
list(LENGTH RUNNER_COMPONENTS count)
message("layering: the includes of ${count} targets follow their DEPS")
