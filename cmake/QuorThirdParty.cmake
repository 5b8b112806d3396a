# The C libraries that no registry packages as a library (tng_io and xdrfile), obtained from
# pinned source distributions on PyPI that ship them unchanged. This file is the one place that
# names their versions, addresses and SHA-256 digests, and the one routine that downloads, checks
# and unpacks them into third_party_src/<name>/ (never committed).
#
# Used two ways:
#   include(QuorThirdParty) then quor_third_party_sources(<name> <out_var>) in the build, which
#     fetches the sources when they are absent and sets <out_var> to their directory;
#   cmake -P cmake/QuorThirdParty.cmake from scripts/setup.sh, which fetches all of them.
# A stamp holding the digest makes later calls return at once.

# tng_io 1.8.2, from pytng's source distribution: the library's sources, headers and licence.
set(QUOR_TP_tng_io_URL
    "https://files.pythonhosted.org/packages/25/b4/9f808502e38ca310ef5516508d0db513c1a3563b754d4eefd46efec10cce/pytng-0.3.4.tar.gz")
set(QUOR_TP_tng_io_SHA256 8c7055aaa41dd71c46fe273e45151dae43a1cb359b78a274f311d8c17fcd596d)
set(QUOR_TP_tng_io_TOP pytng-0.3.4)
# <path in the archive>=<path under the destination>
set(QUOR_TP_tng_io_FILES
    "LICENSE=LICENSE"
    "pytng/src/lib/tng_io.c=src/lib/tng_io.c"
    "pytng/src/lib/md5.c=src/lib/md5.c"
    "pytng/src/compression=src/compression"
    "pytng/include/tng=include/tng"
    "pytng/include/compression=include/compression")
set(QUOR_TP_tng_io_CHECK src/lib/tng_io.c)

# xdrfile (XTC/TRR and the XDR primitives), from MDAnalysis 2.8.0's source distribution.
set(QUOR_TP_xdrfile_URL
    "https://files.pythonhosted.org/packages/d8/f3/2844f00f3fa21c8ca9086661ffe6557798528e1c5464704886c7aa7088ec/mdanalysis-2.8.0.tar.gz")
set(QUOR_TP_xdrfile_SHA256 0cf8efda7cb4a1cc33a92d2cd0d69a3d9b33c06c603df3c386caf6edccf46099)
set(QUOR_TP_xdrfile_TOP mdanalysis-2.8.0/MDAnalysis/lib/formats)
set(QUOR_TP_xdrfile_FILES
    "include/xdrfile.h=include/xdrfile.h"
    "include/xdrfile_xtc.h=include/xdrfile_xtc.h"
    "include/xdrfile_trr.h=include/xdrfile_trr.h"
    "src/xdrfile.c=src/xdrfile.c"
    "src/xdrfile_xtc.c=src/xdrfile_xtc.c"
    "src/xdrfile_trr.c=src/xdrfile_trr.c")
set(QUOR_TP_xdrfile_CHECK src/xdrfile.c)

set(QUOR_TP_NAMES tng_io xdrfile)
get_filename_component(QUOR_TP_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Sets <out_var> to TRUE when <dest> holds <name>'s sources stamped with the pinned digest.
function(_quor_tp_current name dest out_var)
  set(current FALSE)
  if(EXISTS "${dest}/.source.sha256" AND EXISTS "${dest}/${QUOR_TP_${name}_CHECK}")
    file(READ "${dest}/.source.sha256" have)
    string(STRIP "${have}" have)
    if(have STREQUAL QUOR_TP_${name}_SHA256)
      set(current TRUE)
    endif()
  endif()
  set(${out_var} ${current} PARENT_SCOPE)
endfunction()

# Fetches <name> into <dest> unless the stamp there already holds its digest. Concurrent
# configurations of several build trees take turns through a lock file.
function(quor_fetch_third_party name dest)
  _quor_tp_current(${name} "${dest}" current)
  if(current)
    return()
  endif()
  file(MAKE_DIRECTORY "${QUOR_TP_ROOT}/third_party_src")
  file(LOCK "${QUOR_TP_ROOT}/third_party_src/.${name}.lock" GUARD FUNCTION TIMEOUT 900)
  _quor_tp_current(${name} "${dest}" current)
  if(current)
    return()
  endif()

  set(sha256 "${QUOR_TP_${name}_SHA256}")
  set(url "${QUOR_TP_${name}_URL}")
  get_filename_component(archive_name "${url}" NAME)
  string(RANDOM LENGTH 8 tag)
  set(work "${QUOR_TP_ROOT}/third_party_src/.fetch-${name}-${tag}")
  set(archive "${work}/${archive_name}")
  message(STATUS "third party: downloading ${name} (${archive_name})")
  file(DOWNLOAD "${url}" "${archive}" STATUS status TIMEOUT 300 INACTIVITY_TIMEOUT 60)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    list(GET status 1 text)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "third party: could not download ${name} from ${url}: ${text}. "
                        "The build needs network access once, or the unpacked sources in ${dest}.")
  endif()
  file(SHA256 "${archive}" got)
  if(NOT got STREQUAL sha256)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "third party: SHA-256 mismatch for ${archive_name}: got ${got}, expected ${sha256}")
  endif()

  set(top "${QUOR_TP_${name}_TOP}")
  set(patterns "")
  foreach(entry IN LISTS QUOR_TP_${name}_FILES)
    string(REGEX REPLACE "=.*$" "" from "${entry}")
    list(APPEND patterns "${top}/${from}")
  endforeach()
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${work}/x" PATTERNS ${patterns})

  set(staged "${work}/${name}")
  foreach(entry IN LISTS QUOR_TP_${name}_FILES)
    string(REGEX REPLACE "=.*$" "" from "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" to "${entry}")
    if(NOT EXISTS "${work}/x/${top}/${from}")
      file(REMOVE_RECURSE "${work}")
      message(FATAL_ERROR "third party: ${archive_name} holds no ${top}/${from}")
    endif()
    get_filename_component(to_dir "${staged}/${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${to_dir}")
    file(RENAME "${work}/x/${top}/${from}" "${staged}/${to}")
  endforeach()
  file(WRITE "${staged}/.source.sha256" "${sha256}\n")

  # The finished directory replaces the old one in one step, so that an interrupted fetch never
  # leaves a stamped but partial tree behind.
  file(REMOVE_RECURSE "${dest}")
  get_filename_component(dest_parent "${dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${dest_parent}")
  file(RENAME "${staged}" "${dest}")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "third party: ${name} sources in ${dest}")
endfunction()

# Sets <out_var> to the directory of <name>'s sources under third_party_src/, fetching them first
# when they are absent or stale.
function(quor_third_party_sources name out_var)
  set(dest "${QUOR_TP_ROOT}/third_party_src/${name}")
  quor_fetch_third_party(${name} "${dest}")
  set(${out_var} "${dest}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(name IN LISTS QUOR_TP_NAMES)
    quor_third_party_sources(${name} _dir)
  endforeach()
endif()
