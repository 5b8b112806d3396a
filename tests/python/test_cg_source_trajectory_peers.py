"""Source runs that read the source's own trajectory, on a run GROMACS made: A6PA6 from
MDAnalysisTests solvated by `gmx solvate`, minimised and run by `gmx mdrun` (through the rdtscp
shim), its frames wrapped atom by atom into the box by `gmx trjconv`. The beads of a selection are
checked against MDAnalysis centres of the same atoms in every frame, and the bond targets of a
wrapped trajectory against those of the whole one, with sources that carry no usable box."""

import json
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py
from structtool import mda_file

mda = pytest.importorskip("MDAnalysis")

GMX = shutil.which("gmx")
CUTOFFS = "cutoff-scheme=Verlet\nrvdw=0.9\nrcoulomb=0.9\ncoulombtype=reaction-field\n"


def gmx(cwd, *args, stdin=None, env=None):
    proc = subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, input=stdin, capture_output=True, text=True,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    return proc


@pytest.fixture(scope="module")
def solvated_run(tmp_path_factory, shim):
    """A6PA6 in 2,600 atoms of TIP3P water: the minimised structure, the run's topology, its frames
    wrapped atom by atom into the 3 nm box (shifted by half a box, so the peptide crosses faces) and
    the same frames with molecules whole."""
    d = tmp_path_factory.mktemp("a6pa6_run")
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin"}
    gmx(d, "pdb2gmx", "-f", mda_file("A6PA6_alpha.pdb"), "-o", "pep.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    gmx(d, "editconf", "-f", "pep.gro", "-o", "box.gro", "-bt", "cubic", "-box", "3.0", "-c")
    gmx(d, "solvate", "-cp", "box.gro", "-cs", "spc216.gro", "-p", "topol.top", "-o", "solv.gro")
    (d / "em.mdp").write_text("integrator=steep\nnsteps=300\n" + CUTOFFS)
    (d / "md.mdp").write_text("integrator=md\nnsteps=300\ndt=0.002\nnstxout-compressed=30\nconstraints=h-bonds\n"
                              "tcoupl=v-rescale\ntc-grps=System\ntau-t=0.1\nref-t=300\ngen-vel=yes\ngen-seed=7\n"
                              + CUTOFFS)
    gmx(d, "grompp", "-f", "em.mdp", "-c", "solv.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "2")
    gmx(d, "mdrun", "-nt", "1", "-pin", "off", "-s", "em.tpr", "-deffnm", "em", env=env)
    gmx(d, "grompp", "-f", "md.mdp", "-c", "em.gro", "-p", "topol.top", "-o", "md.tpr", "-maxwarn", "2")
    gmx(d, "mdrun", "-nt", "1", "-pin", "off", "-s", "md.tpr", "-deffnm", "md", env=env)
    gmx(d, "trjconv", "-s", "md.tpr", "-f", "md.xtc", "-o", "wrapped.xtc", "-pbc", "atom", "-trans", "1.5", "1.5",
        "1.5", stdin="0\n")
    gmx(d, "trjconv", "-s", "md.tpr", "-f", "md.xtc", "-o", "whole.xtc", "-pbc", "mol", stdin="0\n")
    return d


def run_ok(request):
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    assert code == 0, doc
    return doc


def mapped_frames(path):
    """The bead positions of every frame of a TRR the run wrote (Å)."""
    from MDAnalysis.coordinates.TRR import TRRReader

    return [ts.positions.copy() for ts in TRRReader(str(path))]


def bead_atoms(out, name):
    return [b["atom_indices"] for b in json.loads((out / f"{name}_martini_mapping.json").read_text())["beads"]]


def source_request(name, out, coordinates, trajectory, **source):
    return {"name": name, "source": {"kind": "structure", "coordinates": str(coordinates), "trajectory": str(trajectory),
                                      **source},
            "output": {"out_dir": str(out), "mapped_trajectory": f"{name}_cg.trr"}}


def test_selection_maps_the_selected_atoms_of_a_whole_or_cut_trajectory(tmp_path, solvated_run):
    """With `selection` (or `target_selection`), a trajectory of the whole solvated system has the
    selection taken from each frame, and one cut to the selection (written by MDAnalysis) is read as
    it comes: either way every bead sits at the centre of its atoms, made whole, in every frame."""
    d = solvated_run
    u = mda.Universe(str(d / "md.tpr"), str(d / "wrapped.xtc"))
    selected = u.select_atoms("resid 3-6")
    assert 0 < len(selected) < 100 and len(u.atoms) > 2000
    cut = tmp_path / "cut.xtc"
    with mda.Writer(str(cut), n_atoms=len(selected)) as writer:
        for _ in u.trajectory:
            writer.write(selected)
    from MDAnalysis import transformations

    u.trajectory.add_transformations(transformations.unwrap(selected))
    reference = [selected.positions.copy() for _ in u.trajectory]
    box = u.dimensions[:3]

    runs = {"whole": ("selection", d / "wrapped.xtc"), "target": ("target_selection", d / "wrapped.xtc"),
            "cut": ("selection", cut)}
    for name, (field, trajectory) in runs.items():
        out = tmp_path / name
        doc = run_ok(source_request(name, out, d / "em.gro", trajectory, **{field: "resid 3-6"}))
        assert doc["summary"]["aa_atom_count"] == len(selected)
        groups = bead_atoms(out, name)
        frames = mapped_frames(out / f"{name}_cg.trr")
        assert len(frames) == len(reference) == 11
        for beads, atoms in zip(frames, reference):
            centres = np.array([atoms[g].mean(axis=0) for g in groups])
            # MDAnalysis may keep the molecule in another image: one lattice vector for all beads.
            offset = beads - centres
            np.testing.assert_allclose(offset - offset[0], 0.0, atol=0.01, err_msg=name)
            np.testing.assert_allclose(offset[0] - box * np.round(offset[0] / box), 0.0, atol=0.01, err_msg=name)


def test_trajectory_of_another_system_is_refused_in_validation_and_run(tmp_path, solvated_run):
    """A trajectory holding neither the source's atoms nor the selection's (here the peptide alone
    against a selection of four residues) is refused by both, with the three counts."""
    d = solvated_run
    u = mda.Universe(str(d / "md.tpr"), str(d / "wrapped.xtc"))
    protein = u.select_atoms("protein")
    other = tmp_path / "protein.xtc"
    with mda.Writer(str(other), n_atoms=len(protein)) as writer:
        for _ in u.trajectory[:2]:
            writer.write(protein)
    request = source_request("other", tmp_path / "out", d / "em.gro", other, selection="resid 3-6")
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    assert code != 0
    (error,) = [e for e in report["errors"] if e["code"] == "vorn_cg.source_trajectory_atom_mismatch"]
    n_selected = len(u.select_atoms("resid 3-6"))
    expected = (f"source.trajectory has {len(protein)} atoms: neither the source's {len(u.atoms)} nor the "
                f"{n_selected} atoms of the source selection")
    assert error["message"] == expected
    code, doc = quor_py.cg_agent_run(json.dumps(request))
    assert code != 0 and expected in json.dumps(doc)
    # The whole system's trajectory passes the same check.
    request = source_request("whole", tmp_path / "out", d / "em.gro", d / "wrapped.xtc", selection="resid 3-6")
    code, report = quor_py.cg_agent_validate(json.dumps(request))
    (check,) = [c for c in report["checks"] if c["name"] == "source_trajectory_atom_count"]
    assert check["status"] == "ok" and check["trajectory_atoms"] == len(u.atoms)


def boxless_sources(d, out):
    """The minimised structure as PDB files with no usable cell: without CRYST1 (its line dropped
    from the file `gmx editconf` writes) and with the 1 Å placeholder cell MDAnalysis writes."""
    gmx(d, "editconf", "-f", "em.gro", "-o", str(out / "em_gmx.pdb"))
    plain = out / "no_cryst1.pdb"
    plain.write_text("".join(l for l in (out / "em_gmx.pdb").read_text().splitlines(True)
                             if not l.startswith("CRYST1")))
    u = mda.Universe(str(d / "em.gro"))
    u.dimensions = None
    placeholder = out / "placeholder.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(placeholder))
    assert "CRYST1    1.000    1.000    1.000" in placeholder.read_text()
    return {"no_cryst1": plain, "placeholder": placeholder}


def bond_means(out, name):
    stats = json.loads((out / f"{name}_bond_stats.json").read_text())
    return {(s["bead_i"], s["bead_j"]): s["mean"] for s in stats}


def test_wrapped_frames_of_a_boxless_source_give_the_whole_trajectorys_bond_targets(tmp_path, solvated_run):
    """Whether frames are made whole is decided from each frame's box, not from the source's cell:
    the wrapped trajectory gives the bond targets of the whole one with either box-less source."""
    d = solvated_run
    whole = run_ok(source_request("whole", tmp_path / "whole", d / "em.gro", d / "whole.xtc", selection="protein"))
    expected = bond_means(tmp_path / "whole", "whole")
    assert whole["summary"]["cg_bead_count"] > 10 and len(expected) > 10
    assert max(expected.values()) < 6.0
    for label, source in boxless_sources(d, tmp_path).items():
        out = tmp_path / label
        run_ok(source_request(label, out, source, d / "wrapped.xtc", selection="protein"))
        got = bond_means(out, label)
        assert got.keys() == expected.keys()
        for key, mean in expected.items():
            assert got[key] == pytest.approx(mean, abs=2e-3), (label, key)


def test_backmapped_frames_go_to_grompp_in_their_box(tmp_path, solvated_run):
    """The run's backmap plan rebuilds the peptide from its bead trajectory: the GRO and PDB written
    from that trajectory carry the frame's box, so `gmx grompp` takes the GRO with the peptide's own
    `pdb2gmx` topology as it is, and the PDB's CRYST1 holds the same cell."""
    d = solvated_run
    out = tmp_path / "map"
    run_ok(source_request("pep", out, d / "em.gro", d / "wrapped.xtc", selection="protein"))
    plan = out / "pep_backmap_plan.json"
    assert plan.exists()
    backmap = {"schema_version": "vorn-cg.backmap.v1", "plan_path": str(plan),
               "trajectory_path": str(out / "pep_cg.trr"), "quality": {"on_violation": "warn"},
               "output": {"out_dir": str(tmp_path / "back"), "formats": ["gro", "pdb"]}}
    code, result = quor_py.cg_backmap_run(json.dumps(backmap))
    assert code == 0, result
    box = mda.Universe(str(d / "md.tpr"), str(d / "wrapped.xtc")).dimensions
    gro = mda.Universe(str(tmp_path / "back" / "backmapped.gro"))
    pdb = mda.Universe(str(tmp_path / "back" / "backmapped.pdb"))
    for written in (gro, pdb):
        np.testing.assert_allclose(written.dimensions, box, atol=2e-3)
    work = tmp_path / "grompp"
    work.mkdir()
    gmx(work, "pdb2gmx", "-f", mda_file("A6PA6_alpha.pdb"), "-o", "pep.gro", "-p", "pep.top", "-ff", "amber99sb-ildn",
        "-water", "tip3p", "-ignh")
    (work / "em.mdp").write_text("integrator=steep\nnsteps=10\n" + CUTOFFS)
    proc = gmx(work, "grompp", "-f", "em.mdp", "-c", tmp_path / "back" / "backmapped.gro", "-p", "pep.top",
               "-o", "em.tpr", "-maxwarn", "0")
    assert "non-matching atom names" not in proc.stderr
