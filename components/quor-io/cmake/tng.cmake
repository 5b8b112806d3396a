# The TNG trajectory library (tng_io), built as a static library from its released sources, which
# the build fetches (pinned and checksum-verified, see cmake/QuorThirdParty.cmake) into
# third_party_src/tng_io/ when absent. Compressed blocks need zlib.
set(QUOR_TNG_SOURCE_DIR "" CACHE PATH
    "Directory holding unpacked tng_io sources (empty: fetch the pinned release)")
if(QUOR_TNG_SOURCE_DIR AND NOT QUOR_TNG_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/third_party_src/tng_io")
  if(NOT EXISTS "${QUOR_TNG_SOURCE_DIR}/src/lib/tng_io.c")
    message(FATAL_ERROR "tng_io sources not found in QUOR_TNG_SOURCE_DIR=${QUOR_TNG_SOURCE_DIR}")
  endif()
  set(_tng_dir "${QUOR_TNG_SOURCE_DIR}")
else()
  include(QuorThirdParty)
  quor_third_party_sources(tng_io _tng_dir)
endif()

find_package(ZLIB REQUIRED)

if(NOT TARGET quor_tng_io)
  file(GLOB _tng_sources
    "${_tng_dir}/src/lib/tng_io.c"
    "${_tng_dir}/src/lib/md5.c"
    "${_tng_dir}/src/compression/*.c")
  add_library(quor_tng_io STATIC ${_tng_sources})
  set_target_properties(quor_tng_io PROPERTIES
    C_STANDARD 99
    POSITION_INDEPENDENT_CODE ON
    C_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}")
  target_compile_definitions(quor_tng_io PUBLIC USE_STD_INTTYPES_H)
  target_compile_options(quor_tng_io PRIVATE -w)
  target_include_directories(quor_tng_io SYSTEM PUBLIC "${_tng_dir}/include")
  target_link_libraries(quor_tng_io PUBLIC ZLIB::ZLIB m)
endif()

list(APPEND QUOR_IO_DEPS quor_tng_io)
