"""Bonded-term sets read from a topology that `gmx pdb2gmx` wrote, checked against the terms
MDAnalysis reads from the run input `gmx grompp` made of it; bead mappings read from an index file
that `gmx make_ndx` wrote, checked against MDAnalysis selections of the same atoms; every molecule of
the published Martini 3 solvents and ions files (test-only copies) read into term sets."""

import shutil
import subprocess
import warnings
from pathlib import Path

import pytest

import cgtool
from structtool import mda_file

mda = pytest.importorskip("MDAnalysis")

GMX = shutil.which("gmx")


def gmx(cwd, *args, stdin=None):
    proc = subprocess.run([GMX, "-quiet", *map(str, args)], cwd=cwd, input=stdin, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def peptide(tmp_path_factory):
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    d = tmp_path_factory.mktemp("cg_peptide")
    shutil.copy(mda_file("A6PA6_alpha.pdb"), d / "peptide.pdb")
    gmx(d, "pdb2gmx", "-f", "peptide.pdb", "-o", "p.gro", "-p", "topol.top", "-ff", "amber99sb-ildn",
        "-water", "none", "-ignh")
    gmx(d, "editconf", "-f", "p.gro", "-o", "box.gro", "-c", "-d", "1.0", "-bt", "cubic")
    (d / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    gmx(d, "grompp", "-f", "em.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "p.tpr", "-maxwarn", "2")
    gmx(d, "make_ndx", "-f", "p.gro", "-o", "index.ndx", stdin="q\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(d / "p.tpr"), str(d / "p.gro"))
    return d, u


def _molecule_type(top_text):
    lines = top_text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith("[ moleculetype ]"):
            for data in lines[i + 1:]:
                data = data.split(";")[0].strip()
                if data:
                    return data.split()[0]
    raise AssertionError("no molecule type")


def _section_lines(top_text, section):
    current = None
    for line in top_text.splitlines():
        data = line.split(";")[0].strip()
        if data.startswith("["):
            current = data.strip("[] ")
        elif data and not data.startswith("#") and current == section:
            yield data


def _members(groups):
    return [tuple(m) for g in groups for m in g["members"]]


def test_pdb2gmx_topology_terms_match_the_run_input(peptide):
    d, u = peptide
    top = d / "topol.top"
    name = _molecule_type(top.read_text())
    terms = cgtool.run("topology", top, name)

    bonds = _members(terms["bonds"])
    assert sorted(tuple(sorted(b)) for b in bonds) == sorted(tuple(sorted(b)) for b in u.bonds.indices.tolist())
    angles = _members(terms["angles"])
    assert sorted(min(a, a[::-1]) for a in angles) == sorted(min(tuple(a), tuple(a[::-1])) for a in u.angles.indices.tolist())
    dihedrals = _members(terms["dihedrals"])
    peers = [tuple(x) for x in u.dihedrals.indices.tolist()] + [tuple(x) for x in u.impropers.indices.tolist()]
    # grompp drops dihedrals whose force constants are all zero, so the run input holds a subset
    # (MDAnalysis may list improper atoms in another order: compare atom sets);
    # every line of the topology's dihedral sections is a member, 0-based, in file order.
    assert {frozenset(p) for p in peers} <= {frozenset(d) for d in dihedrals}
    written = [tuple(int(t) - 1 for t in line.split()[:4]) for line in _section_lines(top.read_text(), "dihedrals")]
    assert dihedrals == written
    assert terms["constraints"] == [] and terms["virtual_sites"] == []

    # pdb2gmx puts a column-heading comment right before each run of terms: it labels the group.
    assert [g["label"].split()[:3] for g in terms["bonds"]] == [["ai", "aj", "funct"]]
    assert [g["label"].split()[:4] for g in terms["angles"]] == [["ai", "aj", "ak", "funct"]]
    assert len(terms["dihedrals"]) == 2  # proper and improper dihedral sections
    assert all(g["label"].split()[:5] == ["ai", "aj", "ak", "al", "funct"] for g in terms["dihedrals"])


MARTINI = Path(__file__).resolve().parents[2] / "third_party_src/martini3/test-only"

# Labels of the published files' term runs: the comment line nearest before a run, also when it
# is a commented-out term line (OCO), else the section's numbered default.
MARTINI_LABELS = [
    ("martini_v3.0.0_solvents_v1.itp", "HEX", "bonds", ["i j \tfunct \tlength \tforce.c."]),
    ("martini_v3.0.0_solvents_v1.itp", "DOE", "angles", ["i j k \tfunct \tangle \tforce.c."]),
    ("martini_v3.0.0_solvents_v1.itp", "OCO", "bonds", ["2 3 \t1 \t0.355\t5000"]),
    ("martini_v3.0.0_solvents_v1.itp", "OCO", "angles", ["angle_group_1"]),
]


def _molecule_sections(text):
    """Term lines per (moleculetype, section) of a molecule file, in file order."""
    out, molecule, section = {}, None, None
    for line in text.splitlines():
        data = line.split(";")[0].strip()
        if not data or data.startswith("#"):
            continue
        if data.startswith("["):
            section = data.strip("[] ").lower()
        elif section == "moleculetype":
            molecule = data.split()[0]
        elif section in ("bonds", "constraints", "angles", "dihedrals"):
            out.setdefault((molecule, section), []).append(data.split())
    return out


@pytest.mark.parametrize("name", ["martini_v3.0.0_solvents_v1.itp", "martini_v3.0.0_ions_v1.itp"])
def test_published_martini_molecule_files_read_into_term_sets(name):
    path = MARTINI / name
    if not path.exists():
        pytest.skip("the test-only Martini molecule files of the pinned wheel are not fetched")
    sections = _molecule_sections(path.read_text())
    molecules = [line.split(";")[0].split()[0] for line in _section_lines(path.read_text(), "moleculetype")]
    assert len(molecules) > 5
    width = {"bonds": 2, "constraints": 2, "angles": 3, "dihedrals": 4}
    for molecule in molecules:
        terms = cgtool.run("topology", path, molecule)
        for section, k in width.items():
            want = [tuple(int(t) - 1 for t in tokens[:k]) for tokens in sections.get((molecule, section), [])]
            assert _members(terms[section]) == want, (molecule, section)
    for file, molecule, section, labels in MARTINI_LABELS:
        if file == name:
            assert [g["label"] for g in cgtool.run("topology", path, molecule)[section]] == labels, molecule


def test_make_ndx_groups_read_as_beads(peptide):
    d, u = peptide
    mapping = cgtool.run("ndx", d / "index.ndx")
    groups = dict(zip(mapping["bead_names"], mapping["atom_groups"]))
    assert mapping["bead_names"][:2] == ["System", "Protein"]
    assert groups["System"] == list(range(u.atoms.n_atoms))
    assert groups["C-alpha"] == u.select_atoms("name CA").indices.tolist()
    assert groups["Backbone"] == u.select_atoms("name N CA C").indices.tolist()
    assert groups["Protein-H"] == u.select_atoms("not name H*").indices.tolist()


def test_ndx_read_errors_name_the_file(tmp_path):
    bad = tmp_path / "bad.ndx"
    bad.write_text("[ A ]\n1 0\n")
    assert cgtool.error("ndx", bad) == (
        f"failed to parse Gromacs NDX mapping '{bad}': invalid NDX atom id 0 at line 2; Gromacs NDX ids are 1-based")
