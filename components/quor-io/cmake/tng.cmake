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

# The released XTC3 position coder sizes its output as 8 bytes per value (384 bytes for fewer than
# 48 values) and each of its base-coded streams as 4 bytes per value plus 12, while a stream that
# the block-sorting coder keeps takes a fixed header of up to 132 kB and the base coder writes up
# to 4 bytes per value, a 4-byte base for each axis and 3 bytes of header. A frame of a few atoms
# far apart (chemfiles' example.tng: 15 atoms up to 100 nm from each other) overruns both buffers,
# which corrupts the heap of whatever process writes it. The build compiles a copy of xtc3.c whose
# buffers are sized by those bounds; the file written is byte for byte the same.
function(_quor_tng_mend_xtc3 src out)
  file(READ "${src}" text)
  string(REPLACE "base_buf = warnmalloc((xtc3_context.nlargedir + 3) * sizeof(int));"
    "base_buf = warnmalloc((2 * xtc3_context.nlargedir + 16) * sizeof(int));" text "${text}")
  string(REPLACE "base_buf = warnmalloc((xtc3_context.nlargeintra + 3) * sizeof(int));"
    "base_buf = warnmalloc((2 * xtc3_context.nlargeintra + 16) * sizeof(int));" text "${text}")
  string(REPLACE "base_buf = warnmalloc((xtc3_context.nlargeinter + 3) * sizeof(int));"
    "base_buf = warnmalloc((2 * xtc3_context.nlargeinter + 16) * sizeof(int));" text "${text}")
  string(REPLACE "base_buf = warnmalloc((xtc3_context.nsmallintra + 3) * sizeof(int));"
    "base_buf = warnmalloc((2 * xtc3_context.nsmallintra + 16) * sizeof(int));" text "${text}")
  set(anchor "    output_int(output, &outdata, (unsigned int)xtc3_context.ninstr);\n")
  string(CONCAT grow
    "    output = warnrealloc(output, (size_t)outdata + 16 + (size_t)bwlzh_get_buflen(xtc3_context.ninstr)\n"
    "                                 + 16 + (size_t)bwlzh_get_buflen(xtc3_context.nrle)\n"
    "                                 + 16 + (size_t)bwlzh_get_buflen(xtc3_context.nlargedir) + (2 * (size_t)xtc3_context.nlargedir + 16) * sizeof(int)\n"
    "                                 + 16 + (size_t)bwlzh_get_buflen(xtc3_context.nlargeintra) + (2 * (size_t)xtc3_context.nlargeintra + 16) * sizeof(int)\n"
    "                                 + 16 + (size_t)bwlzh_get_buflen(xtc3_context.nlargeinter) + (2 * (size_t)xtc3_context.nlargeinter + 16) * sizeof(int)\n"
    "                                 + 16 + (size_t)bwlzh_get_buflen(xtc3_context.nsmallintra) + (2 * (size_t)xtc3_context.nsmallintra + 16) * sizeof(int));\n")
  string(FIND "${text}" "${anchor}" at)
  string(FIND "${text}" "(2 * xtc3_context.nsmallintra + 16)" mended)
  if(at EQUAL -1 OR mended EQUAL -1)
    message(FATAL_ERROR "tng_io's xtc3.c is not the pinned release: its buffer sizes cannot be mended")
  endif()
  string(REPLACE "${anchor}" "${grow}${anchor}" text "${text}")
  # The copy lies outside the source tree: its headers are found on the include path.
  string(REPLACE "#include \"../../include/compression/" "#include \"compression/" text "${text}")
  file(WRITE "${out}.tmp" "${text}")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.tmp")
endfunction()

if(NOT TARGET quor_tng_io)
  file(GLOB _tng_sources
    "${_tng_dir}/src/lib/tng_io.c"
    "${_tng_dir}/src/lib/md5.c"
    "${_tng_dir}/src/compression/*.c")
  list(FILTER _tng_sources EXCLUDE REGEX "/xtc3\\.c$")
  set(_tng_xtc3 "${CMAKE_CURRENT_BINARY_DIR}/tng_mended/xtc3.c")
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/tng_mended")
  _quor_tng_mend_xtc3("${_tng_dir}/src/compression/xtc3.c" "${_tng_xtc3}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tng_dir}/src/compression/xtc3.c")
  list(APPEND _tng_sources "${_tng_xtc3}")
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
