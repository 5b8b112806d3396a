"""What the coarse-grained agent's tuning writes, run in GROMACS (`gmx grompp`, `gmx mdrun` through the
rdtscp shim, read back by MDAnalysis): an all-trans reference gives a trans CG run, and a tuned
hexadecane model is at least as close to its reference as the statistics alone. The reference's own
mapped trajectory, handed back by an outside evaluator, scores 0; mass-weighted bead centres are the
same in every output of a run."""

import json
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import quor_py
from test_cg_agent_run import ok, write_benzene_files, write_molecule_files

mda = pytest.importorskip("MDAnalysis")
Chem = pytest.importorskip("rdkit.Chem")
from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals  # noqa: E402
from rdkit.Chem import AllChem, rdMolTransforms  # noqa: E402

GMX = shutil.which("gmx")


def gmx(cwd, *args, env=None):
    done = subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr[-3000:]


def write_reference(folder, smiles, frames):
    """`ref.pdb` and `ref.xtc` of a molecule with its hydrogens: one conformer per frame, as
    `frames(molecule)` gives them (arrays of positions in Å)."""
    molecule = Chem.AddHs(Chem.MolFromSmiles(smiles))
    write_molecule_files(folder, "ref", molecule, frames(molecule), "MOL")


def agent(folder, name, smiles, fitting_mode=None, mapping=None, evaluations=32):
    request = {"name": name, "smiles": smiles,
               "trajectory_source": {"kind": "external", "path": str(folder / "ref.xtc"),
                                     "topology": str(folder / "ref.pdb")},
               "output": {"out_dir": str(folder / name), "dihedrals": {"enabled": True},
                          "mapped_trajectory": "ref_cg.xtc"},
               "optimization": {"enabled": True, "method": "bo", "max_evaluations": evaluations}}
    if fitting_mode:
        request["optimization"]["fitting_mode"] = fitting_mode
    if mapping:
        request["mapping"] = mapping
    return ok(request)


def simulate(folder, name, shim, copies=100, steps=20000):
    """The written molecule topology, `copies` molecules without non-bonded forces (zero
    Lennard-Jones, no charges) in a 20 nm box, 200 ps of stochastic dynamics at 300 K. Returns the
    bead positions of every molecule in every saved frame after the first five, and the box."""
    itp = (folder / f"{name}_martini.itp").read_text()
    molecule = re.search(r"\[ moleculetype \]\n;.*\n(\S+)", itp).group(1)
    atoms = itp.split("[ atoms ]")[1].split("\n[")[0]
    types = sorted({line.split()[1] for line in atoms.splitlines()[2:] if line.strip()})
    beads = sum(1 for line in atoms.splitlines()[2:] if line.strip())
    (folder / "ideal.top").write_text(
        "[ defaults ]\n1 2 no\n\n[ atomtypes ]\n" + "".join(f"{t} 72.0 0.000 A 0.0 0.0\n" for t in types)
        + f'#include "{name}_martini.itp"\n\n[ system ]\nideal\n\n[ molecules ]\n{molecule} {copies}\n')
    (folder / "md.mdp").write_text(
        f"integrator = sd\ndt = 0.01\nnsteps = {steps}\nref-t = 300\ntc-grps = System\ntau-t = 1.0\n"
        "cutoff-scheme = Verlet\nrvdw = 1.0\nrcoulomb = 1.0\nnstxout-compressed = 100\ngen-vel = yes\n"
        "gen-temp = 300\ngen-seed = 5\nld-seed = 5\n")
    gmx(folder, "editconf", "-f", f"{name}_cg.pdb", "-o", "one.gro", "-box", "3", "3", "3")
    gmx(folder, "insert-molecules", "-ci", "one.gro", "-nmol", copies, "-box", "20", "20", "20", "-o", "box.gro",
        "-seed", "3")
    gmx(folder, "grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "ideal.top", "-o", "md.tpr", "-maxwarn", "1")
    gmx(folder, "mdrun", "-nt", "1", "-pin", "off", "-deffnm", "md",
        env={"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"})
    u = mda.Universe(str(folder / "md.tpr"), str(folder / "md.xtc"))
    frames = [u.atoms.positions.reshape(copies, beads, 3).copy() for _ in u.trajectory[5:]]
    return np.concatenate(frames), u.dimensions


def chain_terms(p, box=None):
    """Bond lengths (nm), angles and the first dihedral (degrees) along a chain of beads."""
    n = p.shape[1]
    bonds = [calc_bonds(p[:, i], p[:, i + 1], box=box) / 10.0 for i in range(n - 1)]
    angles = [np.degrees(calc_angles(p[:, i], p[:, i + 1], p[:, i + 2], box=box)) for i in range(n - 2)]
    dihedral = np.degrees(calc_dihedrals(p[:, 0], p[:, 1], p[:, 2], p[:, 3], box=box))
    return bonds, angles, dihedral


def test_trans_reference_gives_a_trans_run(tmp_path, shim):
    """Hexane held all-trans (its carbons jittered by 0.1 Å): the run writes funct-1 dihedrals whose
    minimum is the reference's, and GROMACS keeps the chain trans."""
    def trans(molecule):
        AllChem.EmbedMolecule(molecule, randomSeed=11)
        conformer = molecule.GetConformer()
        for i in range(3):
            rdMolTransforms.SetDihedralDeg(conformer, i, i + 1, i + 2, i + 3, 180.0)
        xyz = conformer.GetPositions()
        rng = np.random.default_rng(1)
        return [xyz + rng.normal(0.0, 0.1, xyz.shape) for _ in range(200)]

    write_reference(tmp_path, "CCCCCC", trans)
    doc = agent(tmp_path, "hexane", "CCCCCC", mapping={"mode": "auto", "target_bead_size": 1})
    assert doc["bead_count"] == 4
    out = tmp_path / "hexane"
    reference = mda.Universe(str(out / "ref_cg.xtc"))
    ref_phi = np.degrees(calc_dihedrals(*[np.array([reference.atoms.positions[k] for _ in reference.trajectory])
                                          for k in range(4)]))
    assert np.mean(np.abs(ref_phi) > 150) > 0.95
    positions, box = simulate(out, "hexane", shim)
    phi = chain_terms(positions, box)[2]
    trans_fraction = np.mean(np.abs(phi) > 120)
    print(f"trans fraction: reference {np.mean(np.abs(ref_phi) > 120):.3f}, GROMACS {trans_fraction:.3f}")
    assert trans_fraction > 0.9
    row = next(line for line in (out / "hexane_martini.itp").read_text().split("[ dihedrals ]")[1].splitlines()
               if line.strip() and not line.startswith(";"))
    phase = float(row.split()[5])
    assert abs(phase) < 30.0  # the minimum of k(1 + cos(φ − phase)) is phase + 180°


def test_tuned_model_is_as_close_to_the_reference_as_the_statistics(tmp_path, shim):
    """Hexadecane over 150 RDKit conformers (four beads, angles near 145° spread by 19°): the tuned
    model, run in GROMACS, is at least as close to the reference distributions (SciPy's Wasserstein
    distance, bonds weighted 500 per nm as the tuning weighs them) as the model of the statistics."""
    stats = pytest.importorskip("scipy.stats")

    def conformers(molecule):
        ids = AllChem.EmbedMultipleConfs(molecule, numConfs=150, randomSeed=11)
        AllChem.MMFFOptimizeMoleculeConfs(molecule, maxIters=50)
        return [molecule.GetConformer(k).GetPositions() for k in ids]

    write_reference(tmp_path, "C" * 16, conformers)
    distances = {}
    for name, mode in (("direct", "direct_statistics"), ("tuned", None)):
        doc = agent(tmp_path, name, "C" * 16, fitting_mode=mode)
        report = doc["optimization"]["report"]
        if name == "tuned":
            assert report["status"] == "ok" and len(report["evaluations"]) == 32
            assert report["evaluations"][0]["parameters"] == pytest.approx([v for _, v in distances["direct_parameters"]])
            assert report["objective_value"] <= report["evaluations"][0]["objective"]
        else:
            distances["direct_parameters"] = report["best_parameters"]
        out = tmp_path / name
        reference = mda.Universe(str(out / "ref_cg.xtc"))
        ref = np.array([reference.atoms.positions.copy() for _ in reference.trajectory])
        positions, box = simulate(out, name, shim)
        (rb, ra, _), (sb, sa, _) = chain_terms(ref), chain_terms(positions, box)
        bonds = [500.0 * stats.wasserstein_distance(x, y) for x, y in zip(rb, sb)]
        angles = [stats.wasserstein_distance(x, y) for x, y in zip(ra, sa)]
        distances[name] = float(np.sqrt(np.sum(np.square(bonds))) + np.sqrt(np.sum(np.square(angles))))
        print(name, "angles (mean, std): reference", [(round(a.mean(), 1), round(a.std(), 1)) for a in ra],
              "GROMACS", [(round(a.mean(), 1), round(a.std(), 1)) for a in sa], "distance %.2f" % distances[name])
    assert distances["tuned"] <= distances["direct"] * 1.05


def test_the_reference_trajectory_scores_zero(tmp_path):
    """Simulation-backed scoring of the reference's own mapped trajectory: bonded distributions,
    Rg and SASA all agree, since the candidate's beads are measured with the reference's radii."""
    write_benzene_files(tmp_path)
    mapped = tmp_path / "out" / "benzene_cg.trr"
    script = tmp_path / "evaluator.py"
    script.write_text(textwrap.dedent(f"""
        import json, os
        json.dump({{"schema_version": "vorn-cg.objective-result.v1", "status": "completed",
                   "candidate_trajectory": {{"path": "{mapped}"}}}}, open(os.environ["VORN_CG_RESULT_JSON"], "w"))
    """))
    extraction = {"mapping": {"bead_names": ["C", "C", "C"], "atom_indices": [[0], [1], [2]]},
                  "connections": [[0, 1], [0, 2], [1, 2]], "format": "trr"}
    request = {"name": "benzene", "smiles": "c1ccccc1",
               "trajectory_source": {"kind": "external", "path": str(tmp_path / "benzene.xtc"),
                                     "topology": str(tmp_path / "benzene.pdb")},
               "output": {"out_dir": str(tmp_path / "out"), "mapped_trajectory": "benzene_cg.trr"},
               "optimization": {"enabled": True, "fitting_mode": "simulation_fit", "max_evaluations": 2,
                                "metric_scoring": {"require_rg": True, "require_sasa": True},
                                "evaluator": {"kind": "json_file", "json_file": {
                                    "work_dir": "evals", "command": {"program": sys.executable, "args": [str(script)]},
                                    "candidate_extraction": extraction}}}}
    doc = ok(request)
    for record in doc["optimization"]["report"]["evaluations"]:
        m = record["metrics"]
        assert m["sasa_reference_mean_nm2"] == m["sasa_candidate_mean_nm2"] and m["sasa_objective"] == 0.0
        assert m["bonds_emd"] == 0.0 and m["angles_emd"] == 0.0
        assert record["objective"] < 1e-9


def test_mass_weighted_centres_are_one_rule_for_every_output(tmp_path):
    """`trajectory_source.mass_weighted`: the mapping document's centres, the CG PDB and the bond
    statistics of a source run are all centres of mass (MDAnalysis's, on the same files), and the
    CG PDB of a SMILES run likewise."""
    smiles = "OCCOCCN"

    def conformers(molecule):
        return [molecule.GetConformer(k).GetPositions()
                for k in AllChem.EmbedMultipleConfs(molecule, numConfs=10, randomSeed=3)]

    write_reference(tmp_path, smiles, conformers)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "ref.pdb"), str(tmp_path / "ref.xtc"))
    trajectory = {"kind": "external", "path": str(tmp_path / "ref.xtc"), "topology": str(tmp_path / "ref.pdb"),
                  "mass_weighted": True}
    source = {"kind": "coordinates_topology", "coordinates": str(tmp_path / "ref.pdb"),
              "topology": str(tmp_path / "ref.pdb"), "trajectory": str(tmp_path / "ref.xtc")}
    for route, extra in (("smiles", {"smiles": smiles}), ("source", {"source": source, "bonding": {"infer_bonds": True}})):
        doc = ok({"name": route, "output": {"out_dir": str(tmp_path / route)}, "trajectory_source": trajectory, **extra})
        out = tmp_path / route
        beads = [b["atom_indices"] for b in doc["beads"]]
        u.trajectory[0]
        com = np.array([u.atoms[b].center_of_mass() for b in beads])
        assert np.abs(com - [u.atoms[b].center_of_geometry() for b in beads]).max() > 0.02  # they differ here
        cg = mda.Universe(str(out / f"{route}_cg.pdb")).atoms.positions
        assert np.abs(cg - com).max() < 0.002, (route, cg, com)
        if route == "source":
            pdb = mda.Universe(str(tmp_path / "ref.pdb"))
            mapping = json.loads((out / "source_martini_mapping.json").read_text())
            coords = np.array([b["coord"] for b in mapping["beads"]])
            assert np.abs(coords - [pdb.atoms[b].center_of_mass() for b in beads]).max() < 1e-3
            (stat,) = json.loads((out / "source_bond_stats.json").read_text())
            lengths = [np.linalg.norm(u.atoms[beads[0]].center_of_mass() - u.atoms[beads[1]].center_of_mass())
                       for _ in u.trajectory]
            assert stat["mean"] == pytest.approx(np.mean(lengths), abs=1e-3)
