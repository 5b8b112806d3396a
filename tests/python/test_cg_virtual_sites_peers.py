"""Virtual sites read from a GROMACS topology and constructed over bead coordinates in ångström
equal the positions GROMACS itself constructs: `gmx mdrun` writes its final configuration with every
virtual site built, for each construction GROMACS offers. (mdrun writes no final configuration for
zero steps, so it runs one step of force-free beads at rest, which do not move.)"""

import json
import shutil
import subprocess

import numpy as np
import pytest

import cgtool

GMX = shutil.which("gmx")

# Four physical beads with distinct masses, then one site per construction.
MASSES = [72.0, 36.0, 54.0, 45.0]
CONSTRUCTIONS = """
[ virtual_sites2 ]
5 1 2 1 0.3
6 1 2 2 0.15
[ virtual_sites3 ]
7 1 2 3 1 0.3 0.2
8 1 2 3 2 0.4 0.12
9 1 2 3 3 60 0.15
10 1 2 3 4 0.3 0.2 1.5
[ virtual_sites4 ]
11 1 2 3 4 2 0.3 0.4 0.12
[ virtual_sitesn ]
12 1 1 2 3 4
13 2 1 2 3 4
14 3 1 0.3 2 0.5 3 0.2
"""
SITES = 10


def _topology():
    atoms = "\n".join(f"{i + 1} A 1 MOL B{i + 1} {i + 1} 0 {m}" for i, m in enumerate(MASSES))
    sites = "\n".join(f"{i} V 1 MOL V{i} {i} 0 0" for i in range(5, 5 + SITES))
    return f"""[ defaults ]
1 1 no 1.0 1.0
[ atomtypes ]
A 72.0 0.0 A 0.0 0.0
V 0.0 0.0 V 0.0 0.0
[ moleculetype ]
MOL 1
[ atoms ]
{atoms}
{sites}
{CONSTRUCTIONS}
[ system ]
virtual sites
[ molecules ]
MOL 1
"""


@pytest.fixture(scope="module")
def gromacs_sites(tmp_path_factory, shim):
    d = tmp_path_factory.mktemp("cg_vsites")
    (d / "topol.top").write_text(_topology())
    beads_nm = np.array([[2.0, 2.0, 2.0], [2.31, 2.05, 1.97], [2.12, 2.36, 2.08], [1.93, 2.11, 2.33]])
    lines = [f"{'1MOL':>8}{'B' + str(i + 1):>7}{i + 1:>5}{x:8.3f}{y:8.3f}{z:8.3f}" for i, (x, y, z) in enumerate(beads_nm)]
    lines += [f"{'1MOL':>8}{'V' + str(i):>7}{i:>5}{2.0:8.3f}{2.0:8.3f}{2.0:8.3f}" for i in range(5, 5 + SITES)]
    (d / "conf.gro").write_text("vsites\n" + f"{len(lines)}\n" + "\n".join(lines) + "\n   4.00000   4.00000   4.00000\n")
    (d / "run.mdp").write_text("integrator = md\nnsteps = 1\ncutoff-scheme = Verlet\nnstcalcenergy = 1\n")
    run = lambda *a, **kw: subprocess.run([GMX, "-quiet", *a], cwd=d, capture_output=True, text=True, **kw)
    proc = run("grompp", "-f", "run.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "run.tpr", "-maxwarn", "5")
    assert proc.returncode == 0, proc.stderr
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    proc = run("mdrun", "-nt", "1", "-pin", "off", "-s", "run.tpr", "-c", "out.g96", "-e", "run.edr", "-g", "run.log",
               env=env)
    assert proc.returncode == 0, proc.stderr
    rows = []
    in_pos = False
    for line in (d / "out.g96").read_text().splitlines():
        if line.startswith("POSITION"):
            in_pos = True
        elif line.startswith("END"):
            in_pos = False
        elif in_pos:
            rows.append([float(v) for v in line[24:].split()])
    positions = np.array(rows) * 10.0  # ångström
    np.testing.assert_allclose(positions[:4], beads_nm * 10.0, atol=1e-3)
    return d, positions


def test_every_construction_matches_gromacs(gromacs_sites):
    d, gromacs = gromacs_sites
    (d / "beads.json").write_text(json.dumps(gromacs[:4].tolist()))
    ours = np.array(cgtool.run("vsites", d / "topol.top", "MOL", d / "beads.json", ",".join(map(str, MASSES))))
    assert ours.shape == gromacs.shape
    names = ["2", "2fd", "3", "3fd", "3fad", "3out", "4fdn", "n cog", "n com", "n cow"]
    for k, name in enumerate(names):
        np.testing.assert_allclose(ours[4 + k], gromacs[4 + k], atol=2e-4, err_msg=name)
