# Merged units: one switch, QUOR_UNITY, for the libraries and the C++ test executables alike. Off,
# every source compiles alone (a developer's build: an edit recompiles one file). On, sources are
# compiled a few at a time (see quor_unity_sources and quor_merge_test_sources), which costs less
# CPU for a fresh build; CI and `bash scripts/test.sh` build with it on. Either way the build runs
# scripts/check_unity.py over the units (as they are merged, or would be), so that two sources of
# one unit defining the same name fail the build. bench/build_cost.py measures both.
option(QUOR_UNITY "Compile the libraries' and the C++ tests' sources in merged units" OFF)
if(DEFINED CMAKE_UNITY_BUILD)
  # CMake's own switch would merge every target, the bindings and tools too: QUOR_UNITY alone
  # decides which sources merge.
  message(WARNING "CMAKE_UNITY_BUILD is not read by this project: merged units are switched by "
                  "QUOR_UNITY (now ${QUOR_UNITY}); the setting is dropped")
  unset(CMAKE_UNITY_BUILD CACHE)
  unset(CMAKE_UNITY_BUILD)
endif()

# quor_add_component(<target> [RECORD_PCH] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds the component in the current source directory as one static library from src/**.cpp
# (public headers under include/, private ones under src/), and, when tests are on, one GoogleTest executable from
# tests/**.cpp registered with CTest. Tests run with the source tree's test data reachable
# through the QUOR_SOURCE_DIR environment variable, and include the project's shared test helpers
# (tests/support/quor_test_support.hpp). RECORD_PCH: the component reads and writes JSON records, and
# its units take the precompiled header that holds the JSON library and the record layer.
function(quor_add_component target)
  cmake_parse_arguments(ARG "RECORD_PCH" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${_sources} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  # Private headers are included by their path under src/.
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_RECORD_PCH)
    set(_pch _records)
  else()
    set(_pch "")
  endif()
  quor_use_shared_pch(${target} quor_pch_libraries${_pch})
  # Generated sources (embedded data) compile alone; the others are merged into larger units
  # once the component's directory is complete (quor_document_sources may still move some).
  if(ARG_SOURCES)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set_property(DIRECTORY PROPERTY QUOR_COMPONENT_TARGET ${target})
  # The README's include rule is checked before the library compiles (quor_check_layers).
  add_dependencies(${target} quor_check_layers)
  # (A deferred call reads its arguments when it runs: the name is written into it now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL quor_unity_sources [[${target}]])")

  if(QUOR_BUILD_TESTS)
    # Test sources anywhere under tests/, except command-line test tools under tests/tools/.
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    list(FILTER _tests EXCLUDE REGEX "/tests/tools/")
    if(_tests)
      add_executable(${target}_tests ${_tests})
      quor_merge_test_sources(${target}_tests ${_tests})
      target_compile_options(${target}_tests PRIVATE -Wall -Wextra)
      quor_use_shared_pch(${target}_tests quor_pch_tests${_pch})
      # Test code runs once per CTest run: compiled without optimisation (the component's own code
      # stays optimised in its library).
      target_compile_options(${target}_tests PRIVATE -O0)
      # The component's private headers, and the project's shared test helpers.
      target_include_directories(${target}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                 "${PROJECT_SOURCE_DIR}/tests/support")
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      gtest_discover_tests(${target}_tests
        PROPERTIES ENVIRONMENT "QUOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# The test executable `target` compiles its `sources` merged into units of about 64 KB of source
# each (CMake's unity build, one group per unit), rather than one unit per file: a test unit
# costs more than a second before its first line for the precompiled header, GoogleTest's
# registration and the instantiations every file repeats. The groups follow the sources' order,
# so that files of one folder, which include the same headers, share a unit, and are cut evenly,
# so that no unit stands out. Each test file keeps its names in a namespace of its own, so that
# files merged into one unit never meet (scripts/check_test_names.py lists any that would).
# With QUOR_UNITY off every file compiles alone, and the units are only listed for the name check.
# A component whose files must only meet each other calls it again for those files with
# GROUP <name> (their units are named after it).
set(QUOR_TEST_UNIT_BYTES 65536)
function(quor_merge_test_sources target)
  cmake_parse_arguments(ARG "" "GROUP" "" ${ARGN})
  set(_prefix "${target}")
  if(ARG_GROUP)
    string(APPEND _prefix "_${ARG_GROUP}")
  endif()
  set(ARGN ${ARG_UNPARSED_ARGUMENTS})
  set(_total 0)
  foreach(_source IN LISTS ARGN)
    file(SIZE "${_source}" _size)
    math(EXPR _total "${_total} + ${_size}")
  endforeach()
  math(EXPR _groups "(${_total} + ${QUOR_TEST_UNIT_BYTES} - 1) / ${QUOR_TEST_UNIT_BYTES}")
  if(_groups LESS 1)
    set(_groups 1)
  endif()
  # A file joins the group its middle byte falls in, counting through the sources in order.
  set(_before 0)
  foreach(_source IN LISTS ARGN)
    file(SIZE "${_source}" _size)
    math(EXPR _group "(2 * ${_before} + ${_size}) * ${_groups} / (2 * ${_total})")
    if(_group GREATER_EQUAL _groups)
      math(EXPR _group "${_groups} - 1")
    endif()
    if(QUOR_UNITY)
      set_property(SOURCE "${_source}" PROPERTY UNITY_GROUP "${_prefix}_${_group}")
    endif()
    set_property(GLOBAL APPEND PROPERTY QUOR_UNITY_UNITS "${_prefix}_${_group} ${_source}")
    math(EXPR _before "${_before} + ${_size}")
  endforeach()
  if(NOT QUOR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns of a test class whose fixture lives in an anonymous namespace when the class is
  # defined in an included file, as every merged file is; each file is still compiled once.
  target_compile_options(${target} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
endfunction()

# Precompiled headers, each made once by a small target of its own that has the compile flags of
# the targets that use it (quor_shared_pch), rather than once per component: one for the
# libraries, one for the C++ test executables (with GoogleTest), each in two forms, the standard
# library headers every unit includes alone, or with the JSON library and the record layer for the
# components that read and write records (a header a unit does not need still costs it the time
# to load); and one for the test tools. Targets with flags of their own (the bindings) precompile
# their own headers with quor_precompile_headers. Off with -DQUOR_PCH=OFF.
option(QUOR_PCH "Precompile the heavy headers of the libraries, test executables and bindings" ON)
set(QUOR_PCH_STD_HEADERS
    <algorithm> <array> <cmath> <cstddef> <cstdint> <functional> <map> <memory> <optional>
    <stdexcept> <string> <string_view> <unordered_map> <utility> <vector>)
set(QUOR_PCH_RECORD_HEADERS <nlohmann/json.hpp> <vorn_common/record.hpp>)
function(quor_precompile_headers target)
  if(NOT QUOR_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${QUOR_PCH_STD_HEADERS} ${ARGN})
endfunction()

# The targets that make the shared headers; called once, before the components.
function(quor_shared_pch)
  if(NOT QUOR_PCH)
    return()
  endif()
  set(_source "${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp")
  set(_hosts quor_pch_libraries quor_pch_libraries_records)
  foreach(_host IN LISTS _hosts)
    # A static library as the components are (position-independent code, the build's optimisation).
    add_library(${_host} STATIC "${_source}")
  endforeach()
  if(QUOR_BUILD_TESTS)
    # Executables as the test executables and tools are, each with their optimisation.
    foreach(_host quor_pch_tests quor_pch_tests_records)
      add_executable(${_host} "${_source}")
      target_compile_options(${_host} PRIVATE -O0)
      target_link_libraries(${_host} PRIVATE GTest::gtest GTest::gmock)
    endforeach()
    add_executable(quor_pch_tools "${_source}")
    quor_tool_options(quor_pch_tools)
    list(APPEND _hosts quor_pch_tests quor_pch_tests_records quor_pch_tools)
  endif()
  foreach(_host IN LISTS _hosts)
    target_compile_options(${_host} PRIVATE -Wall -Wextra)
    set(_headers ${QUOR_PCH_STD_HEADERS})
    if(_host MATCHES "_records$|_tools$")
      target_include_directories(${_host} PRIVATE "${PROJECT_SOURCE_DIR}/components/vorn-common/include")
      target_link_libraries(${_host} PRIVATE nlohmann_json::nlohmann_json)
      list(APPEND _headers ${QUOR_PCH_RECORD_HEADERS})
    endif()
    if(_host MATCHES "^quor_pch_tests")
      list(APPEND _headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${_host} PRIVATE ${_headers})
  endforeach()
endfunction()

# `target` uses the precompiled header that `host` makes.
function(quor_use_shared_pch target host)
  if(QUOR_PCH AND TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# A test-only command-line tool: the project's warnings, and in the optimised builds -O1, which
# runs the peer comparisons as fast as -O3 for a third less compile time. It shares the tools'
# precompiled header.
function(quor_tool_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra "$<$<CONFIG:Release,RelWithDebInfo>:-O1>")
  if(NOT target STREQUAL "quor_pch_tools")
    quor_use_shared_pch(${target} quor_pch_tools)
  endif()
endfunction()

# quor_document_sources(<file>...): the sources src/<file> (each named with its path under src/
# and .cpp, one by one: a new source joins only when it is listed) describe, read, check and write
# JSON documents (record descriptions and their codecs) or job texts, which runs once per request;
# in the optimised builds (Release, RelWithDebInfo) they are compiled with -O1, which halves the
# cost of the many small functions that record descriptions instantiate and changes no result.
# Other builds compile them as the rest of their library (a Debug build at -O0), so that they share
# the libraries' precompiled header, which is made with the build's own flags.
# They move out of the component's library into an object library of their own,
# <target>_documents, whose objects the library takes: it has the library's include directories,
# definitions, options and precompiled header, and its sources merge into larger units among
# themselves as the library's do (a source with options of its own would compile alone).
function(quor_document_sources)
  get_property(_target DIRECTORY PROPERTY QUOR_COMPONENT_TARGET)
  if(NOT _target)
    message(FATAL_ERROR "quor_document_sources: call it after quor_add_component")
  endif()
  set(_all "")
  foreach(entry IN LISTS ARGN)
    set(_source "${CMAKE_CURRENT_SOURCE_DIR}/src/${entry}")
    if(NOT entry MATCHES "\\.cpp$" OR NOT EXISTS "${_source}")
      message(FATAL_ERROR "quor_document_sources: no source src/${entry} (name each source by its path under src/)")
    endif()
    list(APPEND _all "${_source}")
  endforeach()
  list(REMOVE_DUPLICATES _all)
  if(NOT _all)
    return()
  endif()
  set(_docs ${_target}_documents)
  if(NOT TARGET ${_docs})
    add_library(${_docs} OBJECT)
    # Everything the library's own units see, read from the library when the build is generated,
    # so that settings given to it after this call reach these sources too.
    target_include_directories(${_docs} PRIVATE "$<TARGET_PROPERTY:${_target},INCLUDE_DIRECTORIES>")
    target_compile_definitions(${_docs} PRIVATE "$<TARGET_PROPERTY:${_target},COMPILE_DEFINITIONS>")
    target_compile_options(${_docs} PRIVATE "$<TARGET_PROPERTY:${_target},COMPILE_OPTIONS>"
                           "$<$<CONFIG:Release,RelWithDebInfo>:-O1>")
    target_link_libraries(${_docs} PRIVATE "$<TARGET_PROPERTY:${_target},LINK_LIBRARIES>")
    get_target_property(_host ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_host)
      quor_use_shared_pch(${_docs} ${_host})
    endif()
    get_target_property(_deps ${_target} MANUALLY_ADDED_DEPENDENCIES)
    if(_deps)
      add_dependencies(${_docs} ${_deps})
    endif()
    target_sources(${_target} PRIVATE "$<TARGET_OBJECTS:${_docs}>")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL quor_unity_sources [[${_docs}]])")
  endif()
  get_target_property(_own ${_target} SOURCES)
  list(REMOVE_ITEM _own ${_all})
  set_property(TARGET ${_target} PROPERTY SOURCES ${_own})
  target_sources(${_docs} PRIVATE ${_all})
endfunction()

# Merged units of a library (with QUOR_UNITY on): its sources are compiled a few at a time, each
# unit holding the next sources in path order up to QUOR_UNITY_BYTES of source text (a larger
# source stays alone), so that the templates they share are instantiated and compiled once per
# unit. Sources with options or definitions of their own compile alone. Two sources of one unit
# must not define the same name at file scope: the build checks that (quor_check_unity). With
# QUOR_UNITY off the units are only listed, for that check.
set(QUOR_UNITY_BYTES 40000 CACHE STRING "Source text (bytes) in one merged unit of a library")
function(quor_unity_sources target)
  get_target_property(_sources ${target} SOURCES)
  set(_index 0)
  set(_bytes 0)
  set(_count 0)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.cpp$" OR _source MATCHES "^\\$<")
      continue()
    endif()
    get_source_file_property(_skip "${_source}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_options "${_source}" COMPILE_OPTIONS)
    get_source_file_property(_defines "${_source}" COMPILE_DEFINITIONS)
    if(_skip OR _options OR _defines)
      continue()
    endif()
    file(SIZE "${_source}" _size)
    if(_count GREATER 0 AND _bytes GREATER 0)
      math(EXPR _sum "${_bytes} + ${_size}")
      if(_sum GREATER QUOR_UNITY_BYTES)
        math(EXPR _index "${_index} + 1")
        set(_bytes 0)
        set(_count 0)
      endif()
    endif()
    math(EXPR _bytes "${_bytes} + ${_size}")
    math(EXPR _count "${_count} + 1")
    if(QUOR_UNITY)
      set_source_files_properties("${_source}" PROPERTIES UNITY_GROUP "${target}_${_index}")
    endif()
    set_property(GLOBAL APPEND PROPERTY QUOR_UNITY_UNITS "${target}_${_index} ${_source}")
  endforeach()
  if(NOT QUOR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A source's own classes that hold its file-local types are defined in one unit only, as
  # before; GCC warns of them once the source is included into a unit.
  target_compile_options(${target} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
endfunction()

# quor_check_unity(): called once, after every component. The build runs scripts/check_unity.py
# over the units (and, with the tests, scripts/check_test_names.py over the test sources) beside
# the compiles, and fails on a clash: a name two sources of one unit both define at file scope,
# which would fail to compile, or, for two overloads, let one source call the other's function
# without a word. With merged units off it checks the units as they would be merged, so that a
# developer's build finds a clash before CI's does. The check runs again only when a merged
# source, a script or the units themselves change.
function(quor_check_unity)
  get_property(_units GLOBAL PROPERTY QUOR_UNITY_UNITS)
  if(NOT _units)
    return()
  endif()
  find_package(Python 3.9 COMPONENTS Interpreter REQUIRED)
  # (Each entry is "<unit> <source>".)
  list(TRANSFORM _units REPLACE "^[^ ]+ " "" OUTPUT_VARIABLE _sources)
  # Which source goes into which unit, rewritten only when it changes.
  set(_list "${PROJECT_BINARY_DIR}/quor_unity_units.txt")
  string(REPLACE ";" "\n" _text "${_units}")
  file(CONFIGURE OUTPUT "${_list}" CONTENT "${_text}\n" @ONLY)
  set(_stamp "${PROJECT_BINARY_DIR}/quor_unity_check.stamp")
  set(_checks COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_unity.py" "${PROJECT_BINARY_DIR}")
  set(_scripts "${PROJECT_SOURCE_DIR}/scripts/check_unity.py" "${PROJECT_SOURCE_DIR}/scripts/source_cache.py")
  if(QUOR_BUILD_TESTS)
    # The test executables' files, all of them against each other, so that no regrouping of
    # their units can bring two of them together.
    list(APPEND _checks COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_test_names.py"
         --cache "${PROJECT_BINARY_DIR}/quor_test_names.cache")
    list(APPEND _scripts "${PROJECT_SOURCE_DIR}/scripts/check_test_names.py")
  endif()
  add_custom_command(
    OUTPUT "${_stamp}"
    ${_checks}
    COMMAND "${CMAKE_COMMAND}" -E touch "${_stamp}"
    DEPENDS ${_scripts} "${_list}" ${_sources}
    COMMENT "Checking the merged units for names that two of their sources define"
    VERBATIM)
  add_custom_target(quor_check_unity ALL DEPENDS "${_stamp}")
endfunction()

# quor_check_layers(): called once, after every component. scripts/check_layers.py checks the
# README's include rule (the tools build on the shared layers, not on each other) over every
# component's headers, sources and tests, and fails naming the file, the line and the rule it
# breaks. Every component's library waits for it (quor_add_component); it runs again only when a
# component's file, the README or the script changes.
function(quor_check_layers)
  find_package(Python 3.9 COMPONENTS Interpreter REQUIRED)
  set(_script "${PROJECT_SOURCE_DIR}/scripts/check_layers.py")
  # (The suffixes the script reads.)
  set(_globs "")
  foreach(_suffix c h cpp hpp inc cu cuh)
    list(APPEND _globs "${PROJECT_SOURCE_DIR}/components/*.${_suffix}")
  endforeach()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${_globs})
  set(_stamp "${PROJECT_BINARY_DIR}/quor_layers_check.stamp")
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND "${Python_EXECUTABLE}" "${_script}" "${PROJECT_SOURCE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${_stamp}"
    DEPENDS "${_script}" "${PROJECT_SOURCE_DIR}/README.md" ${_files}
    COMMENT "Checking the README's include rule over the components"
    VERBATIM)
  add_custom_target(quor_check_layers DEPENDS "${_stamp}")
endfunction()
