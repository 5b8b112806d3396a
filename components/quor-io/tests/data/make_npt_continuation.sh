#!/usr/bin/env bash
# Regenerates the npt_continuation.* trajectories with GROMACS (2022): 2 ions and 114 SPC/E
# waters (344 atoms) in a triclinic box (1.6 nm, gamma 60 degrees), 100 steps of 2 fs under
# C-rescale pressure coupling, continuing a run: init-step 2500, tinit 5.0 ps, so that the frames
# are steps 2500 to 2600 at 10.0 to 10.2 ps.
#   npt_continuation.tng  mdrun -x, nstxout-compressed 10 (11 frames)
#   npt_continuation.xtc  the same run with -x to XTC (the run is reproducible: -reprod, -nt 1)
#   npt_continuation.trr  the same run, nstxout 20, nstvout 40, nstfout 0: frames with and
#                         without velocities, none with forces
#   npt_continuation.gro  the starting structure
#   npt_step500.tng       the same system started at step 500 instead (frames 500 to 600): the
#                         positions of frames 510 to 590 are lost to the TNG library's writer
# mdrun needs the LD_PRELOAD shim of these machines (see the shared gmx-mdrun notes); pass its
# path as SHIM, or the shim's source as SHIM_SRC to have it built into BUILD_DIR.
# Usage: make_npt_continuation.sh OUT_DIR
set -euo pipefail
out=$(realpath "${1:?output directory}")
build=${BUILD_DIR:-$PWD/build}
shim=${SHIM:-$build/rdtscp_shim.so}
if [[ ! -f $shim ]]; then
    g++ -O2 -shared -fPIC -o "$shim" "${SHIM_SRC:?SHIM or SHIM_SRC}" -ldl
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ions.gro <<'GRO'
Two ions
    2
    1NA      NA    1   0.400   0.400   0.400
    2CL      CL    2   1.000   1.000   1.000
   1.60000   1.60000   1.60000
GRO
gmx -quiet editconf -f ions.gro -o box.gro -box 1.6 1.6 1.6 -angles 90 90 60 -noc
gmx -quiet solvate -cp box.gro -cs spc216.gro -o solv.gro

cat > topol.top <<'TOP'
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spce.itp"
#include "oplsaa.ff/ions.itp"

[ system ]
NaCl in water, triclinic box

[ molecules ]
NA 1
CL 1
SOL 114
TOP

mdp() {
    cat <<MDP
integrator              = md
dt                      = 0.002
tinit                   = 5.0
init-step               = ${4:-2500}
nsteps                  = 100
nstxout-compressed      = $1
compressed-x-precision  = 1000
nstxout                 = $2
nstvout                 = $3
nstfout                 = 0
nstlog                  = 100
nstenergy               = 100
nstcalcenergy           = 10
cutoff-scheme           = Verlet
pbc                     = xyz
coulombtype             = PME
rcoulomb                = 0.6
rvdw                    = 0.6
verlet-buffer-tolerance = -1
rlist                   = 0.65
fourierspacing          = 0.12
tcoupl                  = v-rescale
tc-grps                 = System
tau-t                   = 0.1
ref-t                   = 300
pcoupl                  = C-rescale
pcoupltype              = isotropic
tau-p                   = 1.0
ref-p                   = 1.0
compressibility         = 4.5e-5
nstpcouple              = 10
gen-vel                 = yes
gen-temp                = 300
gen-seed                = 1234
ld-seed                 = 1234
constraints             = h-bonds
MDP
}

run() {  # name, nstxout-compressed, nstxout, nstvout, init-step, extra mdrun arguments
    local name=$1
    mdp "$2" "$3" "$4" "$5" > "$name.mdp"
    gmx -quiet grompp -f "$name.mdp" -c solv.gro -p topol.top -o "$name.tpr"
    shift 5
    LD_PRELOAD=$shim gmx -quiet mdrun -nt 1 -pin off -reprod -s "$name.tpr" -deffnm "$name" "$@"
}
run tng 10 0 0 2500 -x npt_continuation.tng
run xtc 10 0 0 2500 -x npt_continuation.xtc
run trr 0 20 40 2500 -o npt_continuation.trr
run step500 10 0 0 500 -x npt_step500.tng
cp npt_continuation.tng npt_continuation.xtc npt_continuation.trr npt_step500.tng "$out/"
cp solv.gro "$out/npt_continuation.gro"
