# The TNG trajectory library (tng_io), built as a static library from the sources that
# scripts/third_party/fetch_tng.sh unpacks into third_party_src/tng_io/. Compressed blocks need zlib.
set(QUOR_TNG_SOURCE_DIR "${PROJECT_SOURCE_DIR}/third_party_src/tng_io" CACHE PATH
    "Directory holding the unpacked tng_io sources")

if(NOT EXISTS "${QUOR_TNG_SOURCE_DIR}/src/lib/tng_io.c")
  message(FATAL_ERROR
    "tng_io sources not found in ${QUOR_TNG_SOURCE_DIR}. "
    "Run scripts/setup.sh (or scripts/third_party/fetch_tng.sh) to fetch them.")
endif()

find_package(ZLIB REQUIRED)

if(NOT TARGET quor_tng_io)
  file(GLOB _tng_sources
    "${QUOR_TNG_SOURCE_DIR}/src/lib/tng_io.c"
    "${QUOR_TNG_SOURCE_DIR}/src/lib/md5.c"
    "${QUOR_TNG_SOURCE_DIR}/src/compression/*.c")
  add_library(quor_tng_io STATIC ${_tng_sources})
  set_target_properties(quor_tng_io PROPERTIES
    C_STANDARD 99
    POSITION_INDEPENDENT_CODE ON
    C_COMPILER_LAUNCHER "${CMAKE_C_COMPILER_LAUNCHER}")
  target_compile_definitions(quor_tng_io PUBLIC USE_STD_INTTYPES_H)
  target_compile_options(quor_tng_io PRIVATE -w)
  target_include_directories(quor_tng_io SYSTEM PUBLIC "${QUOR_TNG_SOURCE_DIR}/include")
  target_link_libraries(quor_tng_io PUBLIC ZLIB::ZLIB m)
endif()

list(APPEND QUOR_IO_DEPS quor_tng_io)
