"""The coarse-grained membrane builder end to end through its Python functions: the request
contract (reader and validation messages, exit codes, progress events), the schemas checked by
jsonschema, and built systems read back by MDAnalysis, gemmi and GROMACS (grompp)."""

import hashlib
import json
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import quor_py

jsonschema = pytest.importorskip("jsonschema")
mda = pytest.importorskip("MDAnalysis")
gemmi = pytest.importorskip("gemmi")


def bilayer(box=(60.0, 60.0, 80.0), upper=None, lower=None, **extra):
    leaflet = lambda side, comp: {"name": side, "side": side, "apl_angstrom2": 64.0,
                                  "composition": comp or [{"lipid": "POPC", "fraction": 1.0}]}
    req = {"system": {"box_size_angstrom": list(box)},
           "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper", upper), leaflet("lower", lower)]}]}
    req.update(extra)
    return req


ALL_OUTPUTS = {"coordinates": "out/system.gro", "pdb": "out/system.pdb", "cif": "out/system.cif",
               "topology": "out/topol.top", "log": "out/build.log", "snapshot": "out/snapshot.json",
               "manifest": "out/manifest.json"}


RESULT_SCHEMA = jsonschema.Draft7Validator(quor_py.cg_build_schema("result"))


def run(req, **kw):
    """Runs the builder; every successful result must satisfy the result schema."""
    code, doc = quor_py.cg_build_run(json.dumps(req) if not isinstance(req, str) else req, **kw)
    if code == 0:
        RESULT_SCHEMA.validate(doc)
    return code, doc


def error_message(code, doc):
    assert code == 2
    assert doc["status"] == "error" and doc["schema_version"] == "vorn-cg.build.v1"
    issue = doc["error"]
    assert (issue["code"], issue["severity"]) == ("E_BUILD_REQUEST", "error")
    # The field the failure is about, where there is one ("" for a reader's syntax error).
    assert issue["path"] == "" or re.fullmatch(r"[a-z_][a-z0-9_]*(\[\d+\])*(\.[a-z_][a-z0-9_]*(\[\d+\])*)*", issue["path"]), issue
    return issue["message"]


KEYS = ("`schema_version`, `run_id`, `mode`, `system`, `membranes`, `stacked_membranes`, `proteins`, `solutes`, "
        "`environment`, `outputs`")


@pytest.mark.parametrize("text, message", [
    ("{}", "missing field `system` at line 1 column 2"),
    ('{"system": {"box_size_angstrom": [10, 10, 10]}}', "missing field `membranes` at line 1 column 47"),
    ('{"sytem": 1}', f"unknown field `sytem`, expected one of {KEYS} at line 1 column 8"),
    ("[]", "invalid length 3, expected struct BuildRequest with 10 elements at line 1 column 2"),
    ('{"system": {"box_size_angstrom": [10, 10, 10]}, "system": {}}', "duplicate field `system` at line 1 column 56"),
])
def test_reading_failures(text, message):
    for call in (lambda: quor_py.cg_build_run(text), lambda: quor_py.cg_build_validate(text)):
        code, doc = call()
        got = error_message(code, doc) if "error" in doc else doc["errors"][0]["message"]
        assert got == message


def region_request(geometry):
    req = bilayer()
    req["membranes"][0]["leaflets"][0]["regions"] = [{"role": "hole", "geometry": geometry}]
    return req


@pytest.mark.parametrize("geometry, start, path", [
    # The reader's message as it stands; a value the reader refused is named by the issue's path.
    ("circle", "invalid type: string \"circle\", expected internally tagged enum RegionGeometry",
     "membranes[0].leaflets[0].regions[0].geometry"),
    ({"shape": "square", "center_angstrom": [0, 0]},
     "unknown variant `square`, expected one of `circle`, `ellipse`, `rectangle`, `polygon`", ""),
    ({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 3, "rotate_degrees": 0},
     "unknown field `rotate_degrees`, expected `center_angstrom` or `radius_angstrom`", ""),
])
def test_region_geometry_reading_failures(geometry, start, path):
    code, doc = run(region_request(geometry))
    message = error_message(code, doc)
    assert message.startswith(start) and " at line " in message
    assert doc["error"]["path"] == path


@pytest.mark.parametrize("change, message", [
    (lambda r: r.update(schema_version="vorn-cg.build.v0"), "schema_version must be vorn-cg.build.v1, got vorn-cg.build.v0"),
    (lambda r: r["membranes"][0]["leaflets"][1].update(side="Upper"), "membranes[0].leaflets[1].side must be upper or lower"),
    (lambda r: r.update(stacked_membranes=[{"layers": []}]), "stacked_membranes[0].layers cannot be empty"),
    # Proteins are checked before membranes whatever their order in the text.
    (lambda r: (r["membranes"][0].update(leaflets=[]), r.update(proteins=[{"name": "P", "count": 0}])),
     "proteins[0].count must be > 0"),
    # A protein of beads is named in the coordinates' five residue columns.
    (lambda r: r.update(proteins=[{"name": "PROTEIN", "beads": [{"name": "BB"}]}]),
     "proteins[0].name is 7 bytes long, wider than the 5 columns the file gives it; it is written into the columns of a "
     "structure file and into a topology"),
])
def test_validation_failures_exit_2_with_the_rule_message(change, message, capfd):
    req = bilayer()
    change(req)
    assert error_message(*run(req, stream_ndjson=True)) == message
    code, report = quor_py.cg_build_validate(json.dumps(req))
    assert (code, report["valid"], report["status"], report["warnings"]) == (2, False, "error", [])
    assert report["errors"][0]["message"] == message and "normalized_request" not in report
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("field, value, message", [
    ("center_z_angstrom", "1e309", "membranes[0].center_z_angstrom must be finite and between -100000 and 100000"),
    ("apl_angstrom2", "1e309", "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"),
    ("apl_angstrom2", "0", "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"),
    ("apl_angstrom2", "1e30", "membranes[0].leaflets[0].apl_angstrom2 must be finite and between 10 and 1000"),
])
def test_numbers_past_single_precision_are_refused(tmp_path, monkeypatch, field, value, message):
    """A number read as infinity never reaches the coordinates: refused before any file exists."""
    monkeypatch.chdir(tmp_path)
    req = bilayer(outputs={"coordinates": "o/s.gro", "manifest": "o/s.json"})
    target = req["membranes"][0] if field == "center_z_angstrom" else req["membranes"][0]["leaflets"][0]
    target[field] = "@"
    text = json.dumps(req).replace('"@"', value)
    assert error_message(*quor_py.cg_build_run(text)) == message
    assert quor_py.cg_build_validate(text)[1]["errors"][0]["message"] == message
    assert not (tmp_path / "o").exists()


def test_unplaceable_components_are_refused_before_any_file(tmp_path, monkeypatch):
    """A solute without beads and an ion outside the library would get a topology line with no
    block and no coordinates; both are refused up front, naming the component."""
    monkeypatch.chdir(tmp_path)
    outputs = {"coordinates": "o/s.gro", "topology": "o/s.top", "manifest": "o/s.json"}
    solute = bilayer(solutes=[{"name": "MYSTERY", "count": 2}], outputs=outputs)
    assert error_message(*run(solute)).startswith("solutes[0] MYSTERY has no beads to place")
    ion = bilayer(environment={"solvent": {"enabled": True}, "ions": {"cation": "K2+", "cation_charge_e": 2}},
                  outputs=outputs)
    assert error_message(*run(ion)) == "environment.ions.cation K2+ is not in the ion library"
    assert not (tmp_path / "o").exists()


def test_unknown_lipid_builds_as_a_fallback_with_a_warning(tmp_path, monkeypatch):
    """A lipid name the library does not hold is still built (one bead), and both validation and
    the result say so, naming the lipid and its composition entry."""
    monkeypatch.chdir(tmp_path)
    req = bilayer(upper=[{"lipid": "POPC", "fraction": 0.5}, {"lipid": "POPCX", "fraction": 0.5}],
                  lower=[{"lipid": "nan"}], outputs={"coordinates": "s.gro", "log": "s.log", "manifest": "s.json"})
    expected = [("membranes[0].leaflets[0].composition[1].lipid", "lipid POPCX is not in the martini3 lipid library"),
                ("membranes[0].leaflets[1].composition[0].lipid", "lipid nan is not in the martini3 lipid library")]
    code, report = quor_py.cg_build_validate(json.dumps(req))
    code_run, result = run(req)
    assert code == code_run == 0
    for warnings in (report["warnings"], result["warnings"]):
        assert [(w["code"], w["severity"]) for w in warnings] == [("W_LIPID_FALLBACK", "warning")] * 2
        assert [(w["path"], w["message"][:len(m)]) for w, (_, m) in zip(warnings, expected)] == expected
    assert "count: 2" in (tmp_path / "s.log").read_text().split("[ warnings ]")[1]
    assert set(mda.Universe("s.gro").select_atoms("resname POPCX").names) == {"POPCX"}
    # Known lipids raise nothing.
    assert quor_py.cg_build_validate(json.dumps(bilayer()))[1]["warnings"] == []


@pytest.mark.parametrize("apl, clashes", [(64.0, False), (40.0, True)])
def test_beads_left_closer_than_their_clash_distance_are_warned(tmp_path, monkeypatch, apl, clashes):
    """A leaflet packed past what its lipids can take builds, and the result's warnings give the
    clashing pairs that MDAnalysis counts in the written file; a usual area per lipid raises none."""
    monkeypatch.chdir(tmp_path)
    req = bilayer(outputs={"coordinates": "s.gro", "manifest": "s.json"})
    for leaflet in req["membranes"][0]["leaflets"]:
        leaflet["apl_angstrom2"] = apl
    code, result = run(req)
    assert code == 0 and result["status"] == "ok"
    diagnostics = result["placement"]["diagnostics"]
    warned = [w for w in result["warnings"] if w["code"] == "W_LIPID_CLASH"]
    assert bool(warned) == clashes == (diagnostics["exclusion_violation_count"] > 0)
    if clashes:
        assert warned[0]["message"].startswith(f"{diagnostics['exclusion_violation_count']} bead pair(s) of different lipids ")
    # The written file holds such pairs exactly when the result warns: beads of different lipids
    # closer than twice the lipid bead radius (2.64 A), under the periodic box.
    from MDAnalysis.lib.distances import self_capped_distance
    u = mda.Universe("s.gro")
    pairs = self_capped_distance(u.atoms.positions, 2 * 2.64 - 0.01, box=u.dimensions, return_distances=False)
    assert bool((u.atoms.resids[pairs[:, 0]] != u.atoms.resids[pairs[:, 1]]).any()) == clashes


def test_neutralising_a_neutral_system_adds_no_counter_ions(tmp_path, monkeypatch):
    """Neutralisation adds counter-ions only for a net charge; the salt comes from
    salt_molarity_mol_l (0.15 M unless set), so a neutral bilayer asked for 0 M gets no ions."""
    monkeypatch.chdir(tmp_path)
    for salt, ions in ((0.0, False), (None, True)):
        env = {"solvent": {"enabled": True}, "ions": {"neutralize": True}}
        if salt is not None:
            env["ions"]["salt_molarity_mol_l"] = salt
        code, result = run(bilayer(environment=env, outputs={"coordinates": f"s{salt}.gro", "manifest": f"s{salt}.json"}))
        assert code == 0, result
        n = result["charge"]["neutralization"]
        assert (n["counterion_count"], n["cation_delta"], n["anion_delta"]) == (0, 0, 0)
        names = set(mda.Universe(f"s{salt}.gro").residues.resnames)
        assert ("NA" in names and "CL" in names) == ions, names


def test_unreadable_protein_file_reported_where_the_build_reads_it(tmp_path, monkeypatch):
    """A protein file that exists but does not parse is reported by the step that needs its atoms:
    the footprint radius step names the protein, and a leaflet failure that comes earlier in the
    build keeps its turn."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "junk.pdb").write_text(
        "ATOM      1  CA  ALA A   1      xx.xxx  11.104   6.134  1.00  0.00           C\n")
    footprint = bilayer(proteins=[{"name": "P", "coordinates": "junk.pdb", "footprint": {"center_angstrom": [0, 0]}}])
    assert error_message(*run(footprint)) == "proteins[0] footprint radius could not be resolved"
    plain = bilayer(proteins=[{"name": "P", "coordinates": "junk.pdb"}])
    assert error_message(*run(plain)) == "parse error: junk.pdb line 1: invalid x 'xx.xxx'"
    mismatch = bilayer(upper=[{"lipid": "LIP", "count": 40, "charge_e": 0.0, "beads": [{"name": "A", "charge_e": 1.0}]}],
                       proteins=[{"name": "P", "coordinates": "junk.pdb"}])
    assert error_message(*run(mismatch)).startswith("lipid LIP charge_e (0")


def test_inserted_beads_past_the_box_density_are_refused_before_the_layout(tmp_path, monkeypatch):
    """A protein file holding more atoms than the box holds at one per 5 Å³ (with its copies) is
    refused naming its coordinates as soon as the file is read, before any lipid is laid out; a
    file that fits builds, and the diagnostics measure its pairs."""
    from MDAnalysisTests.datafiles import PDB_small  # adenylate kinase, 3341 atoms, written by CHARMM
    monkeypatch.chdir(tmp_path)
    shutil.copy(PDB_small, "protein.pdb")
    outputs = {"coordinates": "o/s.gro", "manifest": "o/s.json"}
    small = bilayer(box=(60.0, 60.0, 80.0), proteins=[{"name": "P", "coordinates": "protein.pdb", "count": 60}],
                    outputs=outputs)
    code, doc = run(small)
    assert code == 2 and doc["error"]["path"] == "proteins[0].coordinates"
    assert doc["error"]["message"] == (
        "proteins[0].coordinates: protein.pdb holds 3341 atoms; with 60 copies the inserted proteins and solutes would "
        "place 200460 beads in the 288000 A^3 box, more than the 57600 it holds at one bead per 5 A^3")
    assert not (tmp_path / "o").exists()
    one = bilayer(box=(100.0, 100.0, 100.0), proteins=[{"name": "P", "coordinates": "protein.pdb"}], outputs=outputs)
    code, doc = run(one)
    assert code == 0, doc
    diagnostics = doc["placement"]["diagnostics"]
    assert diagnostics["bead_count"] == 3341 + sum(m["lipid_count"] * 12 for m in doc["placement"]["leaflet_metrics"])
    assert diagnostics["exclusion_violation_count"] > 0  # an all-atom protein's residues lie within 10.56 Å


def test_validate_expands_stacks_into_the_normalised_request():
    layer = {"membrane": bilayer()["membranes"][0], "solvent": {}}
    req = bilayer(stacked_membranes=[{"name": "stack", "layers": [layer, layer]}])
    code, report = quor_py.cg_build_validate(json.dumps(req))
    assert (code, report["valid"], report["errors"]) == (0, True, [])
    normalized = report["normalized_request"]
    assert [m["name"] for m in normalized["membranes"]] == ["bilayer", "stack:bilayer", "stack:bilayer"]
    assert len(normalized["stacked_membranes"]) == 1
    assert normalized["environment"]["solvent"]["enabled"] is True
    assert list(normalized) == sorted(normalized)


@pytest.fixture(scope="module")
def schemas():
    return {k: jsonschema.Draft7Validator(quor_py.cg_build_schema(k)) for k in ("request", "result", "event")}


def test_schemas_accept_the_documents(schemas):
    for kind in ("request", "result", "event"):
        jsonschema.Draft7Validator.check_schema(quor_py.cg_build_schema(kind))
    definitions = quor_py.cg_build_schema("request")["definitions"]
    assert len(definitions) == 22
    # Counts are machine-size unsigned integers; the seed alone is a 64-bit one.
    for record, key in (("PlacementOptions", "max_steps"), ("LipidComponent", "count"), ("InsertedComponent", "count")):
        assert definitions[record]["properties"][key]["format"] == "uint", (record, key)
    assert definitions["PlacementOptions"]["properties"]["random_seed"]["format"] == "uint64"
    example = quor_py.cg_build_example()
    schemas["request"].validate(example)
    code, report = quor_py.cg_build_validate(json.dumps(example))
    assert code == 0
    schemas["request"].validate(report["normalized_request"])
    assert not schemas["request"].is_valid(dict(example, extra=1))
    with pytest.raises(RuntimeError, match="^unknown vorn-cg build schema kind: Request$"):
        quor_py.cg_build_schema("Request")


def test_capabilities_lists():
    caps = quor_py.cg_build_capabilities()
    assert len(caps["membrane"]["implemented_now"]) == 93
    assert caps["solvation"]["known_cations"][:4] == ["SOD", "NA", "Na", "NA+"]
    assert len(caps["known_solutes"]) == 66


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A small neutralised bilayer with water, a protein from a real PDB file with a footprint,
    and solutes by name, by molecule definition and by inline beads; every output written."""
    root = tmp_path_factory.mktemp("built")
    from MDAnalysisTests.datafiles import PDB_helix  # A6PA6_alpha.pdb, 137 atoms
    (root / "mol.json").write_text(json.dumps({
        "name": "DIM", "beads": [{"name": "A", "offset_angstrom": [-2, 0, 0], "charge_e": -1},
                                 {"name": "B", "offset_angstrom": [2, 0, 0]}],
        "bonds": [{"bead_indices": [0, 1], "length_nm": 0.4}]}))
    req = bilayer(box=(70.0, 70.0, 90.0),
                  upper=[{"lipid": "POPC", "fraction": 0.7}, {"lipid": "POPS", "fraction": 0.2},
                         {"lipid": "CHOL", "fraction": 0.1}],
                  run_id="contract-test",
                  proteins=[{"name": "helix", "coordinates": PDB_helix, "net_charge_e": 0,
                             "placement": {"center_angstrom": [0, 0, 0]}, "footprint": {"buffer_angstrom": 2}}],
                  solutes=[{"name": "LYS", "count": 3},
                           {"name": "dimer", "definition": str(root / "mol.json"), "count": 2},
                           {"name": "BEAD", "beads": [{"name": "Q", "charge_e": 1}], "count": 2}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True}},
                  outputs=ALL_OUTPUTS)
    req["system"]["placement"] = {"mode": "seeded", "random_seed": 7}
    runs = []
    for name in ("a", "b"):
        d = root / name
        d.mkdir()
        with pytest.MonkeyPatch.context() as mp:
            mp.chdir(d)
            code, result = run(req)
        assert code == 0, result
        runs.append((d / "out", result))
    return req, runs


def test_result_document(built, schemas):
    req, [(out, result), _] = built
    schemas["result"].validate(result)
    s = result["summary"]
    assert s["protein_count"] == 1 and s["solute_count"] == 7
    assert s["inserted_counts"] == {"BEAD": 2, "LYS": 3, "dimer": 2, "helix": 1}
    assert result["status"] == "ok" and result["warnings"] == [] and result["run_id"] == "contract-test"
    assert result["charge"]["charge_sources"] == sorted(set(result["charge"]["charge_sources"]))
    names = [c["name"] for c in result["charge"]["component_charges"]]
    assert names[0].startswith("membrane:bilayer:upper:") and names[-4:] == ["helix", "LYS", "dimer", "BEAD"]
    # The manifest is the same document with its fields in declared order.
    manifest = json.loads((out / "manifest.json").read_text())
    assert list(manifest)[:4] == ["schema_version", "status", "run_id", "mode"]
    assert manifest["summary"] == result["summary"]
    snapshot = json.loads((out / "snapshot.json").read_text())
    assert list(snapshot) == ["request", "request_schema_version", "result", "schema_version"]
    schemas["request"].validate(snapshot["request"])
    assert "run_id: contract-test\n" in (out / "build.log").read_text()


def test_same_request_and_seed_give_identical_files(built):
    _, [(a, _), (b, _)] = built
    for name in ("system.gro", "system.pdb", "system.cif", "topol.top"):
        assert sha(a / name) == sha(b / name), name


def test_coordinates_read_by_mdanalysis_and_gemmi(built):
    _, [(out, result), _] = built
    n = result["summary"]["bead_count"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gro = mda.Universe(str(out / "system.gro"))
        pdb = mda.Universe(str(out / "system.pdb"))
    assert len(gro.atoms) == len(pdb.atoms) == n
    assert list(gro.atoms.names) == list(pdb.atoms.names)
    assert (gro.atoms.resids == pdb.atoms.resids).all()
    # Residue numbers: lipids leaflet by leaflet, then the protein, solutes, solvent and ions, from 1.
    resnames = list(gro.residues.resnames)
    lipids = sum(result["summary"]["lipid_counts"].values())
    assert list(gro.residues.resids[:3]) == [1, 2, 3]
    assert resnames[lipids] == "ALA"  # first residue of the helix file
    assert resnames[-1] in ("NA", "CL") and "W" in resnames
    cif = gemmi.read_structure(str(out / "system.cif"))
    assert cif[0].count_atom_sites() == n
    assert cif.cell.a == pytest.approx(70.0) and cif.cell.c == pytest.approx(90.0)
    assert gemmi.read_structure(str(out / "system.pdb"))[0].count_atom_sites() == n


def topology_universe(out, top="topol.top", gro="system.gro"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(out / top), str(out / gro), topology_format="ITP")


def test_topology_counts_and_net_charge(built):
    _, [(out, result), _] = built
    u = topology_universe(out)
    gro = mda.Universe(str(out / "system.gro"))
    assert len(u.atoms) == len(gro.atoms)
    # Molecule lines follow the coordinates, so the topology's atoms pair one to one with the
    # file's: the same bead names in the same order. A definition's own name labels the placed
    # residues while its block carries the component's name; ion blocks name the atom as the ion
    # library names the molecule type ("NA"), the placed ion as its requested species ("Na+").
    ions = {"NA": "NA", "CL": "CL", "Na+": "NA", "Cl-": "CL"}
    top = [ions.get(r, "DIM" if r == "dimer" else r) for r in u.atoms.resnames]
    placed = [ions.get(r, r) for r in gro.atoms.resnames]
    assert top == placed
    assert list(u.atoms.names) == [ions.get(n, n) for n in gro.atoms.names]
    # Several lines per lipid name: the leaflets interleave their lipids.
    molecules = (out / "topol.top").read_text().split("[ molecules ]\n")[1].split()
    assert molecules.count("POPC") > 1
    assert abs(float(u.atoms.charges.sum())) < 1e-4  # neutralised
    text = (out / "topol.top").read_text()
    assert "#include" not in text and "[ defaults ]" not in text and "[ atomtypes ]" not in text
    dimer = text[text.index("dimer "):]
    assert "[ bonds ]" in dimer and "0.40000" in dimer.split("[ moleculetype ]")[0]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS not installed")
def test_grompp_accepts_the_topology_with_a_header(built, tmp_path):
    _, [(out, _), _] = built
    u = topology_universe(out)
    types = sorted(set(u.atoms.types))
    header = "[ defaults ]\n1 1\n\n[ atomtypes ]\n" + "".join(f"{t} 72.0 0.000 A 0.0 0.0\n" for t in types) + "\n"
    (tmp_path / "full.top").write_text(header + (out / "topol.top").read_text())
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
    proc = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", str(out / "system.gro"), "-p", "full.top",
                           "-o", "em.tpr", "-maxwarn", "10"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "non-zero total charge" not in proc.stderr


def test_overwrite_and_backup_rules(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = bilayer(outputs={"coordinates": "out/m.gro", "manifest": "out/m.json", "topology": "topol",
                           "backup_existing": True})
    for _ in range(3):
        assert run(req)[0] == 0
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "m.gro", "m.gro.bak1", "m.gro.bak2", "m.json", "m.json.bak1", "m.json.bak2"]
    assert (tmp_path / "topol.bak1").exists() and (tmp_path / "topol.bak2").exists()
    req["outputs"].update(overwrite=False, backup_existing=False)
    assert error_message(*run(req)) == "output path out/m.gro already exists and outputs.overwrite is false"
    # Refused before the first write: nothing new, nothing changed.
    (tmp_path / "out" / "m.gro").unlink()
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert error_message(*run(req)) == "output path topol already exists and outputs.overwrite is false"
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_outputs_are_staged_and_every_conflict_is_found_before_any_output_is_in_place(tmp_path, monkeypatch):
    """The PDB falls back to mmCIF; that file existing under `overwrite: false` is refused with the
    GRO not written. Scratch files take fresh names: a user's file of any name beside the outputs
    is never replaced, and none is left behind. A write failing after the checks leaves none of
    the build's outputs."""
    monkeypatch.chdir(tmp_path)
    req = {"system": {"box_size_angstrom": [110, 110, 110]}, "membranes": [],
           "environment": {"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0}},
           "outputs": {"coordinates": "o/s.gro", "pdb": "o/s.pdb", "manifest": "o/s.json", "overwrite": False}}
    out = tmp_path / "o"
    out.mkdir()
    (out / "s.cif").write_text("mine")
    (out / ".s.pdb.partial.pdb").write_text("mine too")
    assert error_message(*run(req)) == "output path o/s.cif already exists and outputs.overwrite is false"
    assert sorted(p.name for p in out.iterdir()) == [".s.pdb.partial.pdb", "s.cif"]
    (out / "s.cif").unlink()
    code, result = run(req)
    assert code == 0, result
    assert result["artifacts"]["pdb"] == "o/s.cif"
    assert sorted(p.name for p in out.iterdir()) == [".s.pdb.partial.pdb", "s.cif", "s.gro", "s.json"]
    assert (out / ".s.pdb.partial.pdb").read_text() == "mine too"
    # sysfs refuses new files even to root: the log fails after the GRO and the PDB were written, a
    # failure of the run's writing (the output error, exit 4), under the log's field.
    req["outputs"] = {"coordinates": "p/s.gro", "pdb": "p/s.pdb", "log": "/sys/kernel/vorn_membrane_probe.log", "manifest": "p/s.json"}
    code, doc = run(req)
    assert (code, doc["error"]["code"], doc["error"]["path"]) == (4, "E_OUTPUT_WRITE", "outputs.log"), doc
    assert "/sys/kernel/vorn_membrane_probe.log" in doc["error"]["message"], doc
    assert not (tmp_path / "p").exists() or not any((tmp_path / "p").iterdir())


def test_pdb_past_9999_residues_falls_back_to_mmcif_under_the_output_rule(tmp_path, monkeypatch):
    """11,000 water beads do not fit PDB's residue columns: the PDB output is written as mmCIF
    beside it, under the same overwrite and backup rule as every output, and the result names the
    file actually written; asking for both PDB and mmCIF writes the one file once."""
    monkeypatch.chdir(tmp_path)
    req = {"system": {"box_size_angstrom": [110, 110, 110]}, "membranes": [],
           "environment": {"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0}},
           "outputs": {"pdb": "o/s.pdb", "manifest": "o/s.json", "log": "o/s.log", "overwrite": False}}
    (tmp_path / "o").mkdir()
    (tmp_path / "o" / "s.cif").write_text("mine")
    assert error_message(*run(req)) == "output path o/s.cif already exists and outputs.overwrite is false"
    assert (tmp_path / "o" / "s.cif").read_text() == "mine"
    req["outputs"].update(overwrite=True, backup_existing=True)
    code, result = run(req)
    assert code == 0, result
    assert result["artifacts"]["pdb"] == "o/s.cif"
    assert json.loads((tmp_path / "o" / "s.json").read_text())["artifacts"]["pdb"] == "o/s.cif"
    assert 'pdb: Some("o/s.cif")' in (tmp_path / "o" / "s.log").read_text()
    assert (tmp_path / "o" / "s.cif.bak1").read_text() == "mine"
    assert not (tmp_path / "o" / "s.pdb").exists()
    assert sorted(p.name for p in (tmp_path / "o").iterdir()) == ["s.cif", "s.cif.bak1", "s.json", "s.log"]
    waters = result["summary"]["solvent_counts"]["W"]
    assert waters > 9999
    doc = gemmi.cif.read(str(tmp_path / "o" / "s.cif"))
    assert len(doc.sole_block().find_values("_atom_site.id")) == waters

    fresh = dict(req, outputs={"pdb": "p/s.pdb", "cif": "p/s.cif", "manifest": "p/s.json", "overwrite": False})
    code, result = run(fresh)
    assert code == 0, result
    assert result["artifacts"]["pdb"] == result["artifacts"]["cif"] == "p/s.cif"
    assert sorted(p.name for p in (tmp_path / "p").iterdir()) == ["s.cif", "s.json"]


def test_progress_events(tmp_path, monkeypatch, capfd, schemas):
    monkeypatch.chdir(tmp_path)
    req = bilayer()
    assert run(req, stream_ndjson=True)[0] == 0
    lines = capfd.readouterr().err.splitlines()
    events = [json.loads(line) for line in lines]
    assert [e["event"] for e in events] == ["BuildStarted", "ChargeResolved", "BuildComplete"]
    assert lines[0] == '{"event":"BuildStarted","schema_version":"vorn-cg.build.v1","run_id":null}'
    assert events[1]["net_charge_e"] == 0.0 and events[2]["status"] == "ok"
    for e in events:
        schemas["event"].validate(e)
    assert run(req)[0] == 0
    assert capfd.readouterr().err == ""


def test_popc_bilayer_measured_by_mdanalysis_and_lipyphilic(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = bilayer(box=(120.0, 120.0, 140.0), outputs={"coordinates": "m.gro", "manifest": "m.json"})
    code, result = run(req)
    assert code == 0, result
    assert result["summary"]["lipid_counts"] == {"POPC": 450}
    assert [m["lipid_count"] for m in result["placement"]["leaflet_metrics"]] == [225, 225]
    from MDAnalysis.analysis.leaflet import LeafletFinder
    from MDAnalysis.lib.distances import capped_distance
    u = mda.Universe("m.gro")
    heads = u.select_atoms("name PO4")
    finder = LeafletFinder(u, "name PO4", cutoff=15.0, pbc=True)
    sizes = sorted(len(g) for g in finder.groups())
    assert sizes == [225, 225]
    z = heads.positions[:, 2]
    assert z[z > 0].mean() == pytest.approx(17.0, abs=0.5) and z[z < 0].mean() == pytest.approx(-17.0, abs=0.5)
    # Residue numbers 1..225 are the upper leaflet, 226..450 the lower one.
    assert (heads.resids[z > 0] <= 225).all() and (heads.resids[z < 0] > 225).all()
    # No bead pair of different residues closer than the placement diagnostics report.
    diag = result["placement"]["diagnostics"]
    assert diag["exclusion_violation_count"] == 0
    cutoff = diag["min_inter_residue_distance_angstrom"] + 0.5
    pairs, dist = capped_distance(u.atoms.positions, u.atoms.positions, cutoff, box=u.dimensions)
    other = u.atoms.resids[pairs[:, 0]] != u.atoms.resids[pairs[:, 1]]
    assert dist[other].min() == pytest.approx(diag["min_inter_residue_distance_angstrom"], abs=1e-3)
    lipyphilic = pytest.importorskip("lipyphilic")
    from lipyphilic.leaflets.assign_leaflets import AssignLeaflets
    leaflets = AssignLeaflets(universe=u, lipid_sel="name PO4 GL1 GL2 C1A C1B C2B C3A C3B C4A C4B D2A NC3")
    leaflets.run()
    assigned = leaflets.leaflets[:, 0]
    assert (assigned == 1).sum() == 225 and (assigned == -1).sum() == 225


@pytest.mark.parametrize("neutralize", [True, False])
def test_net_charge_with_and_without_neutralisation(tmp_path, monkeypatch, neutralize):
    monkeypatch.chdir(tmp_path)
    req = bilayer(upper=[{"lipid": "POPS", "count": 20}], lower=[{"lipid": "POPC", "count": 20}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": neutralize}},
                  outputs={"coordinates": "m.gro", "topology": "t.top", "manifest": "m.json"})
    code, result = run(req)
    assert code == 0, result
    assert result["charge"]["net_charge_before_neutralization_e"] == -20.0
    u = topology_universe(tmp_path, "t.top", "m.gro")
    total = float(u.atoms.charges.sum())
    assert total == pytest.approx(0.0 if neutralize else -20.0, abs=1e-4)


def test_solvent_only_cube(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = {"system": {"box_size_angstrom": [100, 100, 100]}, "membranes": [],
           "environment": {"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0}},
           "outputs": {"coordinates": "w.gro", "manifest": "w.json"}}
    code, result = run(req)
    assert code == 0, result
    assert result["summary"]["solvent_counts"]["W"] == 8365
    assert result["summary"]["membrane_count"] == 0 and result["placement"]["solvent"] is not None


def test_structure_file_copies_number_each_residue(tmp_path, monkeypatch):
    """Two atoms with one residue number and two residue names are two residues of every copy."""
    from MDAnalysisTests.datafiles import PDB_sameresid_diffresname
    monkeypatch.chdir(tmp_path)
    req = {"system": {"box_size_angstrom": [200, 200, 200]}, "membranes": [],
           "solutes": [{"name": "pair", "coordinates": PDB_sameresid_diffresname, "count": 3}],
           "outputs": {"coordinates": "s.gro", "topology": "t.top", "manifest": "s.json"}}
    code, result = run(req)
    assert code == 0, result
    u = mda.Universe("s.gro")
    names = list(u.residues.resnames)
    assert len(names) == 6 and names[0] == "GLN" and names[1].startswith("POP") and names == names[:2] * 3
    assert list(u.residues.resids) == [1, 2, 3, 4, 5, 6]
    assert result["summary"]["inserted_counts"] == {"pair": 3}
    top = topology_universe(tmp_path, "t.top", "s.gro")
    assert len(top.atoms) == 6 and list(top.atoms.names) == list(u.atoms.names)


def test_stack_of_two_bilayers(tmp_path, monkeypatch):
    """Two identical layers with default distances: 50 Å of solvent between the facing leaflet
    extents, through the periodic boundary too; the box grows to the stack height."""
    monkeypatch.chdir(tmp_path)
    layer = {"membrane": bilayer()["membranes"][0]}
    req = {"system": {"box_size_angstrom": [60.0, 60.0, 50.0]}, "membranes": [],
           "stacked_membranes": [{"name": "ml", "layers": [layer, layer]}],
           "outputs": {"coordinates": "s.gro", "manifest": "s.json"}}
    code, result = run(req)
    assert code == 0, result
    height = result["box_meta"]["box_size_angstrom"][2]
    u = mda.Universe("s.gro")
    z = u.atoms.positions[:, 2]  # the writer keeps the build frame (centred on 0)
    lower, upper = z[z < 0], z[z > 0]
    centres = [lower.mean(), upper.mean()]
    assert centres[1] - centres[0] == pytest.approx(height / 2, abs=0.5)
    extent = height / 4 - 25.0  # height = 100 + 4 E
    # The extent is the outermost bead's reach: 50 Å between the head groups of facing leaflets.
    assert upper.max() - centres[1] == pytest.approx(extent, abs=0.5)
    assert result["summary"]["membrane_count"] == 2
    assert [m["membrane"] for m in result["placement"]["leaflet_metrics"]] == ["ml:bilayer"] * 4


def test_mixed_bilayer_with_protein_footprint_and_salt(tmp_path, monkeypatch):
    """POPC/CHOL with a protein footprint disc, water and 0.15 M NaCl, neutralised: lipids stay out
    of the disc, counts follow the area rule, and grompp takes the topology with a test header."""
    monkeypatch.chdir(tmp_path)
    comp = [{"lipid": "POPC", "fraction": 0.8}, {"lipid": "CHOL", "fraction": 0.2}]
    req = bilayer(box=(80.0, 80.0, 90.0), upper=comp, lower=comp,
                  proteins=[{"name": "P", "beads": [{"name": "BB", "offset_angstrom": [0, 0, z], "charge_e": 1}
                                                    for z in (-10.0, 0.0, 10.0)],
                             "footprint": {"center_angstrom": [0, 0], "radius_angstrom": 10.0, "buffer_angstrom": 2.0}}],
                  environment={"solvent": {"enabled": True}, "ions": {"neutralize": True, "salt_molarity_mol_l": 0.15}},
                  outputs={"coordinates": "s.gro", "topology": "topol.top", "manifest": "s.json"})
    code, result = run(req)
    assert code == 0, result
    u = mda.Universe("s.gro")
    lipid_beads = u.select_atoms("resname POPC CHOL")
    r = np.hypot(lipid_beads.positions[:, 0], lipid_beads.positions[:, 1])
    assert r.min() >= 12.0 - 3.0  # bead offsets may reach past the lipid centre by their own extent
    heads = u.select_atoms("(resname POPC and name PO4) or (resname CHOL and name ROH)")
    assert np.hypot(heads.positions[:, 0], heads.positions[:, 1]).min() >= 12.0 - 2.0
    # Counts come from the area the lipids can use: the leaflet less the footprint disc of
    # radius 12 (6400 - 452.4 = 5947.6 A^2, 93 lipids at 64 A^2), split 80/20.
    for metrics in result["placement"]["leaflet_metrics"]:
        assert metrics["lipid_count"] == 93
        assert metrics["area"]["available_area_angstrom2"] == pytest.approx(6400.0 - np.pi * 144.0)
    assert sum(result["summary"]["lipid_counts"].values()) == 186
    assert result["summary"]["lipid_counts"]["CHOL"] == pytest.approx(0.2 * 186, abs=2)
    counts = result["summary"]["solvent_counts"]
    assert result["charge"]["net_charge_before_neutralization_e"] == 3.0
    assert counts["CL"] - counts["NA"] == 3
    top = topology_universe(tmp_path, "topol.top", "s.gro")
    assert abs(float(top.atoms.charges.sum())) < 1e-4
    if shutil.which("gmx"):
        types = sorted(set(top.atoms.types))
        header = "[ defaults ]\n1 1\n\n[ atomtypes ]\n" + "".join(f"{t} 72.0 0.000 A 0.0 0.0\n" for t in types) + "\n"
        (tmp_path / "full.top").write_text(header + (tmp_path / "topol.top").read_text())
        (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n")
        proc = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "s.gro", "-p", "full.top", "-o", "em.tpr",
                               "-maxwarn", "10"], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-2000:]


def test_gemmi_reads_the_pdb_out_of_file_order_and_the_mmcif_in_it(built):
    """What the guide says of gemmi and the four-letter lipid names: from the PDB it takes the
    names' fourth letter as the chain (POPC as POP of chain C), merges each chain's parts, and so
    returns the atoms out of file order under three-letter names; the mmCIF reads in file order,
    atom for atom as the topology has them."""
    _, [(out, result), _] = built
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gro = mda.Universe(str(out / "system.gro"))
    names = list(gro.atoms.names)
    pdb = gemmi.read_structure(str(out / "system.pdb"))
    read = [(ch.name, r.name, a.name) for ch in pdb[0] for r in ch for a in r]
    chains = {(c, r) for c, r, _ in read}
    assert {("C", "POP"), ("S", "POP"), ("L", "CHO")} <= chains and not any(r in ("POPC", "POPS", "CHOL") for _, r in chains)
    assert len(read) == len(names) == 3786 and sum(a != b for (_, _, a), b in zip(read, names)) == 604
    cif = gemmi.read_structure(str(out / "system.cif"))
    in_cif = [(r.name, a.name) for ch in cif[0] for r in ch for a in r]
    assert [a for _, a in in_cif] == names
    assert [r for r, _ in in_cif] == list(gro.atoms.resnames)
