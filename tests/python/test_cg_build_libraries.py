"""The membrane builder's compiled-in solvent and ion libraries against the published Martini 3
files carried for tests: every molecule type that both define is built into a topology, and
MDAnalysis reads both files; bead names in order and net charges must agree, each difference
listed here. The published lipid files are not carried, so the lipid check is skipped."""

import json
import warnings

import pytest

import quor_py
from structtool import ROOT

mda = pytest.importorskip("MDAnalysis")

CARRIED = ROOT / "third_party_src/martini3"


def published(name):
    path = CARRIED / "test-only" / name
    if not path.exists():
        pytest.skip(f"{path} is not carried")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), topology_format="ITP", infer_system=True)


def built(tmp_path, environment):
    req = {"system": {"box_size_angstrom": [60, 60, 60]}, "membranes": [], "environment": environment,
           "outputs": {"coordinates": "lib.gro", "topology": "lib.top", "manifest": "lib.json"}}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return result, mda.Universe(str(tmp_path / "lib.top"), str(tmp_path / "lib.gro"), topology_format="ITP")


def molecule(u, name):
    """Bead names in order and net charge of the first molecule of type `name`."""
    res = u.atoms[u.atoms.moltypes == name].residues[0]
    return list(res.atoms.names), round(float(res.atoms.charges.sum()), 4)


def differences(ref, u, names):
    return {n: (molecule(ref, n), molecule(u, n)) for n in names if molecule(ref, n) != molecule(u, n)}


def test_solvents_agree_with_the_published_solvent_file(tmp_path):
    ref = published("martini_v3.0.0_solvents_v1.itp")
    names = list(dict.fromkeys(ref.atoms.moltypes))
    assert len(names) == 60
    # Every published solvent is a library name: one species each, the same number of molecules.
    species = [{"name": n, "mapping_ratio": 1.0} for n in names]
    result, u = built(tmp_path, {"solvent": {"enabled": True, "species": species}, "ions": {"salt_molarity_mol_l": 0}})
    assert {result["summary"]["solvent_counts"][n] for n in names} == {120}
    # The library's triglyme numbers its third bead R3; the published file repeats R2.
    assert differences(ref, u, names) == {"TXE": ((["R1", "R2", "R2"], 0.0), (["R1", "R2", "R3"], 0.0))}


def test_ions_agree_with_the_published_ion_file(tmp_path):
    ref = published("martini_v3.0.0_ions_v1.itp")
    caps = quor_py.cg_build_capabilities()["solvation"]
    names = list(dict.fromkeys(ref.atoms.moltypes))
    cations = [n for n in names if n in caps["known_cations"]]
    anions = [n for n in names if n in caps["known_anions"]]
    assert cations == ["NA", "TMA", "CA"]
    assert anions == ["CL", "BR", "IOD", "ACE", "BF4", "PF6", "SCN", "CLO4", "NO3"]
    ions = {"salt_molarity_mol_l": 2.0, "cations": [{"name": n} for n in cations],
            "anions": [{"name": n} for n in anions]}
    result, u = built(tmp_path, {"solvent": {"enabled": True}, "ions": ions})
    assert all(result["summary"]["solvent_counts"][n] > 0 for n in cations + anions)
    assert differences(ref, u, cations + anions) == {}
    assert molecule(u, "CA") == (["CA"], 2.0) and molecule(u, "IOD") == (["ID"], -1.0)


def test_lipids_against_the_published_phospholipid_file(tmp_path):
    path = CARRIED / "martini_v3.0.0_phospholipids_v1.itp"
    if not path.exists():
        pytest.skip("the published Martini 3 phospholipid file is not carried (only the core file is); "
                    "the lipid templates are checked against their own tables instead")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = mda.Universe(str(path), topology_format="ITP", infer_system=True)
    known = set(quor_py.cg_build_capabilities()["lipid_templates"]["known_lipids"])
    names = [n for n in dict.fromkeys(ref.atoms.moltypes) if n in known]
    req = {"system": {"box_size_angstrom": [200, 200, 100]},
           "membranes": [{"name": "m", "leaflets": [{"name": "u", "side": "upper",
                                                    "composition": [{"lipid": n, "count": 1} for n in names]}]}],
           "outputs": {"coordinates": "l.gro", "topology": "l.top", "manifest": "l.json"}}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "l.top"), str(tmp_path / "l.gro"), topology_format="ITP")
    assert differences(ref, u, names) == {}
