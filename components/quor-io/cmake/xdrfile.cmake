# xdrfile: XTC/TRR reading and writing and the XDR primitives, built as a static C library from its
# released sources, which the build fetches (pinned and checksum-verified, see
# cmake/QuorThirdParty.cmake) into third_party_src/xdrfile/ when absent (never committed). Our own
# small additions to its interface live in third_party/xdrfile_extras.{h,c}.
include(QuorThirdParty)
quor_third_party_sources(xdrfile QUOR_XDRFILE_DIR)
if(NOT TARGET quor_xdrfile)
  add_library(quor_xdrfile STATIC
    "${QUOR_XDRFILE_DIR}/src/xdrfile.c"
    "${QUOR_XDRFILE_DIR}/src/xdrfile_xtc.c"
    "${QUOR_XDRFILE_DIR}/src/xdrfile_trr.c"
    "${CMAKE_CURRENT_LIST_DIR}/../third_party/xdrfile_extras.c")
  set_target_properties(quor_xdrfile PROPERTIES LINKER_LANGUAGE C POSITION_INDEPENDENT_CODE ON)
  target_compile_options(quor_xdrfile PRIVATE -w)
  target_include_directories(quor_xdrfile SYSTEM PUBLIC
    "${QUOR_XDRFILE_DIR}/include"
    "${CMAKE_CURRENT_LIST_DIR}/../third_party")
  target_link_libraries(quor_xdrfile PUBLIC m)
endif()
list(APPEND QUOR_IO_DEPS quor_xdrfile)
