# quor_add_component(<target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds the component in the current source directory as one static library from src/**.cpp
# (public headers under include/, private ones under src/), and, when tests are on, one GoogleTest executable from
# tests/**.cpp registered with CTest. Tests run with the source tree's test data reachable
# through the QUOR_SOURCE_DIR environment variable, and include the project's shared test helpers
# (tests/support/quor_test_support.hpp).
function(quor_add_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCES;PCH" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${_sources} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  # Private headers are included by their path under src/.
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  quor_precompile_headers(${target} ${ARG_PCH})

  if(QUOR_BUILD_TESTS)
    # Test sources anywhere under tests/, except command-line test tools under tests/tools/.
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    list(FILTER _tests EXCLUDE REGEX "/tests/tools/")
    if(_tests)
      add_executable(${target}_tests ${_tests})
      target_compile_options(${target}_tests PRIVATE -Wall -Wextra)
      quor_precompile_headers(${target}_tests ${ARG_PCH} <gtest/gtest.h> <gmock/gmock.h>)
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

# Precompiled headers of a target: the standard library headers every unit includes, and the
# heavy headers a component names (PCH, e.g. the JSON library and the record layer). Off with
# -DQUOR_PCH=OFF.
option(QUOR_PCH "Precompile the heavy headers of each library and test executable" ON)
function(quor_precompile_headers target)
  if(NOT QUOR_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <algorithm> <array> <cmath> <cstddef> <cstdint> <functional> <map> <memory> <optional>
    <stdexcept> <string> <string_view> <unordered_map> <utility> <vector> ${ARGN})
endfunction()

# quor_document_sources(<folder>...): the sources under the component's src/<folder>/ describe,
# read, check and write JSON documents (record descriptions and their codecs), which runs once per
# request; in the optimised builds (Release, RelWithDebInfo) they are compiled with -O1, which
# halves the cost of the many small functions that record descriptions instantiate and changes no
# result. Other builds compile them as the rest of their library (a Debug build at -O0), so that
# they share the library's precompiled header, which is made with the build's own flags.
function(quor_document_sources)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.cpp")
    set_property(SOURCE ${_sources} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-O1>")
  endforeach()
endfunction()
