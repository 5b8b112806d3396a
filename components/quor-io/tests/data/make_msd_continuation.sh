#!/usr/bin/env bash
# Regenerates msd_continuation.* with GROMACS (2022): 2 ions and 218 SPC/E waters (656 atoms) in a
# 2 nm cubic box at constant volume, a run continuing at step 500000 (1000 ps) with dt 0.002 ps, positions
# every 100 steps (0.2 ps) for 2000 steps: 21 frames whose times the XTC stores in single
# precision (1000.2 reads 1000.2000122, 1000.4 reads 1000.4000244, ...).
#   msd_continuation.xtc         mdrun -x, molecules as mdrun writes them (jumps across the box)
#   msd_continuation_nojump.xtc  the same frames through trjconv -pbc nojump (continuous)
#   msd_continuation.gro         the starting structure (after 500 steps of steepest descent)
# mdrun needs the LD_PRELOAD shim of these machines (see the shared gmx-mdrun notes); pass its
# path as SHIM, or the shim's source as SHIM_SRC to have it built into BUILD_DIR.
# Usage: make_msd_continuation.sh OUT_DIR
set -euo pipefail
mkdir -p "${1:?output directory}"
out=$(realpath "$1")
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
    1NA      NA    1   0.500   0.500   0.500
    2CL      CL    2   1.500   1.500   1.500
   2.00000   2.00000   2.00000
GRO
gmx -quiet solvate -cp ions.gro -cs spc216.gro -o solv.gro
n_sol=$(grep -c 'OW' solv.gro)

cat > topol.top <<TOP
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spce.itp"
#include "oplsaa.ff/ions.itp"

[ system ]
NaCl in water, continuation run

[ molecules ]
NA 1
CL 1
SOL $n_sol
TOP

cat > run.mdp <<'MDP'
integrator              = md
dt                      = 0.002
tinit                   = 0.0
init-step               = 500000
nsteps                  = 2000
nstxout-compressed      = 100
compressed-x-precision  = 1000
nstxout                 = 0
nstvout                 = 0
nstfout                 = 0
nstlog                  = 1000
nstenergy               = 1000
nstcalcenergy           = 100
cutoff-scheme           = Verlet
pbc                     = xyz
coulombtype             = PME
rcoulomb                = 0.8
rvdw                    = 0.8
fourierspacing          = 0.12
tcoupl                  = v-rescale
tc-grps                 = System
tau-t                   = 0.1
ref-t                   = 300
pcoupl                  = no
gen-vel                 = yes
gen-temp                = 300
gen-seed                = 4321
constraints             = h-bonds
MDP

cat > em.mdp <<'MDP'
integrator              = steep
nsteps                  = 500
cutoff-scheme           = Verlet
coulombtype             = PME
rcoulomb                = 0.8
rvdw                    = 0.8
MDP
gmx -quiet grompp -f em.mdp -c solv.gro -p topol.top -o em.tpr
LD_PRELOAD=$shim gmx -quiet mdrun -nt 1 -pin off -reprod -s em.tpr -deffnm em
gmx -quiet grompp -f run.mdp -c em.gro -p topol.top -o run.tpr
LD_PRELOAD=$shim gmx -quiet mdrun -nt 1 -pin off -reprod -s run.tpr -deffnm run -x msd_continuation.xtc
echo 0 | gmx -quiet trjconv -s run.tpr -f msd_continuation.xtc -o msd_continuation_nojump.xtc -pbc nojump
cp msd_continuation.xtc msd_continuation_nojump.xtc "$out/"
cp em.gro "$out/msd_continuation.gro"
