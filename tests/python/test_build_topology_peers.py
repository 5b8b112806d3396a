"""The polymer builder's three AMBER topology routes against ParmEd: every prmtop the builder
writes is read by ParmEd, and the parameters agree with their sources. The training prmtop is
written by ParmEd itself and the ForceField XML by ParmEd's OpenMMParameterSet, both from the
synthetic topology of the RDKit polyethylene trimer. Runs the test-only tool `vorn_build_tool`."""

import json
import math
import subprocess
from pathlib import Path

import pytest

from structtool import build_dir

parmed = pytest.importorskip("parmed")

TOOL = build_dir() / "bin" / "vorn_build_tool"
DATA = Path(__file__).resolve().parents[2] / "components" / "vorn-build" / "tests" / "data"
TRAINING = DATA / "polyethylene_trimer.pdb"

# Every built centre with three or more neighbours carries impropers, which the XML ParmEd writes
# does not cover: a zero-barrier wildcard entry stands in for them.
WILDCARD_IMPROPER = (
    '<PeriodicTorsionForce><Improper type1="" type2="" type3="" type4="" '
    'periodicity1="2" phase1="3.141592653589793" k1="0.0"/></PeriodicTorsionForce>'
)


def tool(*args):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    proc = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    return proc.returncode, json.loads(proc.stdout)


def build(route, n, prefix, source=None):
    code, out = tool("polymer-topology", route, TRAINING, n, prefix, *([source] if source else []))
    assert code == 0, out
    return out, parmed.load_file(f"{prefix}.prmtop", f"{prefix}.pdb")


@pytest.fixture(scope="module")
def training(tmp_path_factory):
    """A ParmEd-written training prmtop and ForceField XML of the trimer's synthetic topology."""
    from parmed.modeller import ResidueTemplateContainer
    from parmed.openmm import OpenMMParameterSet

    d = tmp_path_factory.mktemp("training")
    _, trimer = build("synthetic", 3, d / "pe3")
    trimer.save(str(d / "train.prmtop"), overwrite=True)
    params = OpenMMParameterSet.from_structure(trimer)
    params.residues.update(ResidueTemplateContainer.from_structure(trimer).to_library())
    params.write(str(d / "train.xml"))
    text = (d / "train.xml").read_text().replace("</ForceField>", WILDCARD_IMPROPER + "</ForceField>")
    (d / "train.xml").write_text(text)
    return d, trimer


def test_synthetic_route_has_the_published_uff_parameters(tmp_path):
    out, p = build("synthetic", 10, tmp_path / "pe10")
    assert len(p.atoms) == out["atoms"] and len(p.bonds) == out["bonds"]
    assert [r.name for r in p.residues] == ["HEA"] + ["REP"] * 8 + ["TAI"]
    assert {a.type for a in p.atoms} == {"C_3", "H_"}
    assert sum(a.charge for a in p.atoms) == 0.0
    # Inter-residue C-C bonds have no observed length within 0.35 Å of the UFF one in the same
    # residue pair key, so some bonds keep the UFF values: C_3-C_3 1.514 Å / 699.6, C_3-H_ 1.1094.
    cc = [b.type for b in p.bonds if b.atom1.type == b.atom2.type == "C_3"]
    assert all(1.45 < t.req < 1.6 for t in cc)
    ch = [b.type for b in p.bonds if {b.atom1.type, b.atom2.type} == {"C_3", "H_"}]
    assert all(abs(t.k - 662.1) < 40 for t in ch)
    ccc = [a.type for a in p.angles if a.atom1.type == a.atom2.type == a.atom3.type == "C_3"]
    assert ccc and all(150 < t.k < 260 for t in ccc)


def test_source_route_copies_training_residues(training, tmp_path):
    d, trimer = training
    out, p = build("source", 12, tmp_path / "pe12", d / "train.prmtop")
    assert len(p.atoms) == out["atoms"]
    by_res = {}
    for a in trimer.atoms:
        by_res[(a.residue.name, a.name)] = (a.type, a.charge, a.rmin, a.epsilon)
    for a in p.atoms:
        assert by_res[(a.residue.name, a.name)] == pytest.approx((a.type, a.charge, a.rmin, a.epsilon))
    assert len(p.bonds) == out["bonds"]
    assert len(p.angles) > 0 and len(p.dihedrals) > 0
    # Every built term carries a parameter of the training topology.
    train_bond_types = {(round(t.k, 3), round(t.req, 4)) for t in trimer.bond_types}
    assert all((round(b.type.k, 3), round(b.type.req, 4)) in train_bond_types for b in p.bonds)


def test_ffxml_route_matches_the_xml(training, tmp_path):
    d, trimer = training
    out, p = build("ffxml", 10, tmp_path / "ff10", d / "train.xml")
    assert len(p.atoms) == out["atoms"]
    assert math.isclose(sum(a.charge for a in p.atoms), out["net_charge"], abs_tol=1e-6)
    xml = parmed.openmm.OpenMMParameterSet.from_structure(trimer)
    for b in p.bonds:
        ref = xml.bond_types[(b.atom1.type, b.atom2.type)]
        assert b.type.k == pytest.approx(ref.k, rel=1e-4) and b.type.req == pytest.approx(ref.req, rel=1e-5)
    for a in p.angles:
        ref = xml.angle_types[(a.atom1.type, a.atom2.type, a.atom3.type)]
        assert a.type.k == pytest.approx(ref.k, rel=1e-4)
        assert a.type.theteq == pytest.approx(ref.theteq, rel=1e-4)


def test_cmap_force_field_is_refused(tmp_path):
    ff = tmp_path / "cmap.xml"
    ff.write_text("<ForceField><CMAPTorsionForce/></ForceField>")
    code, out = tool("polymer-topology", "ffxml", TRAINING, 4, tmp_path / "x", ff)
    assert code == 1
    assert out["error"] == "invalid config: unsupported ffxml section 'CMAPTorsionForce'"
    assert not (tmp_path / "x.prmtop").exists()


def test_training_prmtop_with_bad_residue_pointers_is_refused(training, tmp_path):
    d, _ = training
    text = (d / "train.prmtop").read_text().splitlines()
    i = text.index("%FLAG RESIDUE_POINTER")
    text[i + 2] = "%8d%8d%8d" % (1, 9, 5)  # decreasing
    bad = tmp_path / "bad.prmtop"
    bad.write_text("\n".join(text) + "\n")
    code, out = tool("polymer-topology", "source", TRAINING, 5, tmp_path / "b", bad)
    assert code == 1
    assert "residue pointers" in out["error"]
    assert not (tmp_path / "b.prmtop").exists()


def test_ffxml_route_energies_equal_openmm_createsystem(training, tmp_path):
    """Our prmtop from the XML and OpenMM's own System from the same XML, on the same coordinates
    without cutoff, agree force by force. The XML keeps only its zero wildcard improper: which
    neighbour order an improper is matched in is the one place where the two assignments may part
    (OpenMM's choice among equally specific matches), so propers are compared on their own."""
    app = pytest.importorskip("openmm.app")
    import openmm as mm
    from openmm import unit

    d, _ = training
    lines = (d / "train.xml").read_text().splitlines()
    xml = tmp_path / "proper_only.xml"
    xml.write_text("\n".join(l for l in lines if "<Improper class" not in l))
    build("ffxml", 10, tmp_path / "ff10", xml)
    pdb = app.PDBFile(str(tmp_path / "ff10.pdb"))
    ours = app.AmberPrmtopFile(str(tmp_path / "ff10.prmtop")).createSystem(nonbondedMethod=app.NoCutoff,
                                                                           constraints=None)
    theirs = app.ForceField(str(xml)).createSystem(pdb.topology, nonbondedMethod=app.NoCutoff, constraints=None)

    def energies(system):
        for i, force in enumerate(system.getForces()):
            force.setForceGroup(i)
        context = mm.Context(system, mm.VerletIntegrator(0.001), mm.Platform.getPlatformByName("CPU"))
        context.setPositions(pdb.positions)
        out = {}
        for i, force in enumerate(system.getForces()):
            e = context.getState(getEnergy=True, groups={i}).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
            out[type(force).__name__] = out.get(type(force).__name__, 0.0) + e
        return out

    a, b = energies(ours), energies(theirs)
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce"):
        assert a[name] == pytest.approx(b[name], rel=1e-4, abs=1e-3), (name, a[name], b[name])
