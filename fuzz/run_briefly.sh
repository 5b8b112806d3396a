#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz/fuzz/ for a short while, one after the other, under the
# memory and time limits of fuzz/README.md: an input that makes a target allocate beyond
# -malloc_limit_mb in one go, or hold more than -rss_limit_mb, is a finding, as is one that takes
# longer than -timeout. Seeds come from the seed writers (into $WORK/seeds); corpora, logs and
# findings stay under $WORK.
#
#     fuzz/run_briefly.sh [seconds per target, default 30] [work folder, default /tmp/quor_fuzz_brief]
#
# Exits non-zero when a target reported a finding; its log is $WORK/logs/<target>.log.
set -u
seconds=${1:-30}
work=${2:-/tmp/quor_fuzz_brief}
here=$(cd "$(dirname "$0")" && pwd)
bin=${QUOR_FUZZ_BIN:-$here/../build/fuzz/fuzz}
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10)

mkdir -p "$work/seeds" "$work/corpus" "$work/logs" "$work/artifacts"
"$bin/quor_fuzz_make_seeds" "$work/seeds" > /dev/null
"$bin/quor_fuzz_make_contract_seeds" "$work/seeds" > /dev/null

# The options a target needs besides the limits (README.md, "Run").
extra() {
    case "$1" in
        fuzz_selection) echo "-dict=$here/selection.dict" ;;
        fuzz_pdb | fuzz_pdb_traj) echo "-dict=$here/pdb.dict" ;;
        fuzz_gromos96_traj) echo "-dict=$here/gromos96.dict" ;;
        fuzz_structure) echo "-dict=$here/structure.dict" ;;
        fuzz_prmtop) echo "-dict=$here/prmtop.dict" ;;
        fuzz_gromacs_topology) echo "-dict=$here/topology.dict" ;;
        fuzz_charge_manifest) echo "-dict=$here/manifest.dict" ;;
        fuzz_netcdf | fuzz_h5md) echo "-detect_leaks=0" ;;
        fuzz_pack_config | fuzz_topology_graph) echo "-fork=1 -ignore_crashes=1" ;;
        fuzz_build_* | fuzz_pack_agent_request | fuzz_cg_agent_request | fuzz_backmap | fuzz_membrane_request | \
            fuzz_simulate_request | fuzz_source_manifest | fuzz_qm_request | fuzz_analysis_contract)
            echo "-dict=$here/contract.dict" ;;
    esac
}

found=0
for target in "$bin"/fuzz_*; do
    name=$(basename "$target")
    short=${name#fuzz_}
    corpus="$work/corpus/$short"
    mkdir -p "$corpus" "$work/artifacts/$short"
    seeds=()
    [ -d "$work/seeds/$short" ] && seeds=("$work/seeds/$short")
    # shellcheck disable=SC2046
    "$target" "$corpus" "${seeds[@]}" -max_total_time="$seconds" "${limits[@]}" $(extra "$name") \
        -artifact_prefix="$work/artifacts/$short/" > "$work/logs/$name.log" 2>&1
    status=$?
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/logs/$name.log" | tail -1 | grep -o '[0-9]*$')
    if grep -q "^Done [0-9]* runs" "$work/logs/$name.log"; then
        runs=$(grep "^Done [0-9]* runs" "$work/logs/$name.log" | tail -1 | awk '{print $2}')
    fi
    if [ "$status" -ne 0 ]; then
        found=1
        echo "$name: FINDING (exit $status), see $work/logs/$name.log"
    else
        echo "$name: ${runs:-?} inputs in ${seconds} s, no finding"
    fi
done
exit "$found"
