"""Stand-in executables for the QM programs that cannot run here (ORCA, orca_2mkl, Multiwfn) and a
Psi4 that prints to standard output. Each logs its call as one JSON line to $STANDIN_LOG and
behaves as the STANDIN_* variables of the test say."""

import json
import os
import stat
import sys

PRELUDE = f"""#!{sys.executable}
import json, os, signal, sys
def log(**entry):
    entry.update(argv=sys.argv, cwd=os.getcwd())
    with open(os.environ["STANDIN_LOG"], "a") as handle:
        handle.write(json.dumps(entry) + "\\n")
def cwd_matches(variable):
    marker = os.environ.get(variable)
    return marker is not None and os.path.basename(os.getcwd()) == marker
"""

ORCA = PRELUDE + r"""
log(program="orca")
assert len(sys.argv) == 2, sys.argv
stem = sys.argv[1].rsplit(".", 1)[0]
geometry = open(sys.argv[1]).read()
energies = json.loads(os.environ.get("STANDIN_ENERGIES", "{}"))
energy = energies.get(os.path.basename(os.getcwd()), -76.0)
converged = not cwd_matches("STANDIN_ORCA_NOCONV_IN") and os.environ.get("STANDIN_ORCA_NOCONV") is None
print("                                 * O   R   C   A *")
if converged:
    print("SCF CONVERGED AFTER  12 CYCLES")
print(f"FINAL SINGLE POINT ENERGY       {energy:.10f}")
print("")
print("MULLIKEN ATOMIC CHARGES")
print("-----------------------")
print("   0 O :   -0.800000")
print("   1 H :    0.400000")
print("   2 H :    0.400000")
print("Sum of atomic charges:    0.0000000")
print("")
if converged:
    print("                             ****ORCA TERMINATED NORMALLY****")
sys.stderr.write(os.environ.get("STANDIN_ORCA_STDERR", ""))
if "STANDIN_NO_GBW" not in os.environ:
    open(stem + ".gbw", "wb").write(b"\0gbw")
open(stem + ".property.json", "w").write("{}")
open(stem + ".xyz", "w").write("3\nfinal\nO 0 0 0.1\nH 0 0.75 -0.46\nH 0 -0.75 -0.46\n")
sys.stdout.flush()
if "STANDIN_ORCA_SIGNAL" in os.environ:
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(os.environ.get("STANDIN_ORCA_EXIT", "0")))
"""

ORCA_2MKL = PRELUDE + r"""
log(program="orca_2mkl")
assert len(sys.argv) == 3 and sys.argv[2] == "-molden", sys.argv
open(sys.argv[1] + ".molden.input", "w").write("[Molden Format]\n")
"""

# Writes the charge table of its input for a RESP or population script, the cube of a cube script,
# and whatever $STANDIN_MWFN_WRITE names; prints $STANDIN_MWFN_FLOOD bytes before reading its input.
MULTIWFN = PRELUDE + r"""
flood = int(os.environ.get("STANDIN_MWFN_FLOOD", "0"))
if flood:
    sys.stdout.write("x" * flood)
    sys.stdout.flush()
script = sys.stdin.read()
env = {k: os.environ.get(k) for k in ("LD_LIBRARY_PATH", "Multiwfnpath", "OMP_STACKSIZE")}
log(program="Multiwfn", script_length=len(script), script=script if len(script) < 4096 else None, env=env)
assert len(sys.argv) == 2 and os.path.exists(sys.argv[1]), sys.argv
name = os.path.basename(sys.argv[1])
for suffix in (".molden.input", ".molden"):
    if name.endswith(suffix):
        name = name[: -len(suffix)]
        break
else:
    name = name.rsplit(".", 1)[0] if "." in name[1:] else name
charges = json.loads(os.environ.get("STANDIN_CHARGES", "{}")).get(os.path.basename(os.getcwd()), [-0.8, 0.4, 0.4])
if script.startswith("7\n") and os.environ.get("STANDIN_MWFN_NO_CHG") is None:
    rows = [("O", 0.0, 0.0, 0.1), ("H", 0.0, 0.75, -0.46), ("H", 0.0, -0.75, -0.46), ("C", 1.0, 1.0, 1.0)]
    with open(name + ".chg", "w") as handle:
        for (element, x, y, z), q in zip(rows, charges):
            handle.write(f"{element:<2} {x:12.6f} {y:12.6f} {z:12.6f} {q:16.10f}\n")
if script.startswith("5\n"):
    output = {"12": "totesp.cub", "1": "density.cub", "3": "laplacian.cub", "9": "ELF.cub", "10": "LOL.cub"}.get(
        script.split("\n")[1], "MOvalue.cub")
    with open(output, "w") as handle:
        handle.write("cube\ncomment\n 3 0.0 0.0 0.0\n -4 0.1 0.0 0.0\n 5 0.0 0.1 0.0\n 6 0.0 0.0 0.1\n")
for extra in filter(None, os.environ.get("STANDIN_MWFN_WRITE", "").split(",")):
    open(extra, "w").write("made\n")
sys.stderr.write(os.environ.get("STANDIN_MWFN_STDERR", ""))
print("Multiwfn done")
sys.exit(1 if cwd_matches("STANDIN_MWFN_FAIL_IN") else int(os.environ.get("STANDIN_MWFN_EXIT", "0")))
"""

PSI4 = PRELUDE + r"""
log(program="psi4")
print("    Psi4: An Open-Source Ab Initio Electronic Structure Package")
print("    @DF-RHF Final Energy:   -74.9629282361")
print("    Total Energy =                        -74.9629282361")
print("*** Psi4 exiting successfully. Buy a developer a beer!")
for extra in filter(None, os.environ.get("STANDIN_PSI4_WRITE", "").split(",")):
    open(extra, "w").write("made\n")
"""


def install(directory, name, text):
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def read_log(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


ENGINE_VARIABLES = ("VORN_QM_ORCA", "ORCA_BINARY", "VORN_QM_ORCA_2MKL", "VORN_QM_PSI4", "PSI4_BINARY", "VORN_QM_MULTIWFN",
                    "MULTIWFN_PATH", "VORN_QM_MULTIWFN_LIB_DIR", "LD_LIBRARY_PATH", "OMP_STACKSIZE")
