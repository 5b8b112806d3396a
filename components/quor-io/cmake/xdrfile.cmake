# xdrfile: XTC/TRR reading and writing and the XDR primitives, built as a static C library from the
# sources that scripts/third_party/fetch_xdrfile.sh unpacks (never committed). Our own small
# additions to its interface live in third_party/xdrfile_extras.{h,c}.
set(QUOR_XDRFILE_DIR "${PROJECT_SOURCE_DIR}/third_party_src/xdrfile")
if(NOT EXISTS "${QUOR_XDRFILE_DIR}/src/xdrfile.c")
  message(FATAL_ERROR "xdrfile sources not found in ${QUOR_XDRFILE_DIR}: run scripts/setup.sh "
                      "(or scripts/third_party/fetch_xdrfile.sh) first")
endif()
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
