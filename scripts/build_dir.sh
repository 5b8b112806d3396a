# Sourced by build.sh and test.sh, so that the two name one folder: the build folder of the
# merged-unit mode that QUOR_UNITY names (off unless set), relative to the source tree, in
# $build_dir. Each mode has a folder of its own, so that switching between them never
# reconfigures one build with the other setting: build/dev holds single units (a developer's
# build), build/unity merged ones (as CI builds them). QUOR_BUILD_DIR names another folder.
case "${QUOR_UNITY:-OFF}" in
  [Oo][Nn] | [Yy][Ee][Ss] | [Yy] | [Tt][Rr][Uu][Ee] | 1) build_dir=build/unity ;;
  *) build_dir=build/dev ;;
esac
build_dir="${QUOR_BUILD_DIR:-$build_dir}"
