"""Names a request gives that reach a structure file, and values that reach an ORCA input, through
the whole run and read back by the files' consumers: a backmap plan's atom, residue, chain and
element names (inline and in the plan file), a custom lipid's bead names, a lipid's and a
solute's residue names and a build node's residue name. A name with a line break (U+2028 and NEL
too), white space of any kind, a mark or letter the columns and the topology would not both hold,
or more bytes than its columns is refused at validation and by the run, naming the field, and
nothing is written; the same request with sound names writes a GRO that `gmx editconf` reads, a
topology `gmx grompp` reads, a prmtop ParmEd reads and a GRO and PDB that MDAnalysis reads with
every name in place. Names outside ASCII from an mmCIF file keep the columns in bytes. An ORCA block value that would close its block and open another, and a method,
basis or keyword of 10 MB or a work folder whose name is longer than a file name may be, are
refused by deep validation naming the field."""

import json
import shutil
import subprocess

import numpy as np
import pytest

import quor_py

mda = pytest.importorskip("MDAnalysis")

GMX = shutil.which("gmx")


def editconf(gro, folder):
    """`gmx editconf` reads the GRO and writes it again; its exit status and the atoms it wrote."""
    out = folder / "editconf.gro"
    done = subprocess.run([GMX, "-quiet", "editconf", "-f", str(gro), "-o", str(out)], capture_output=True, text=True)
    return done.returncode, (out.read_text().splitlines()[1].strip() if done.returncode == 0 else done.stderr)


def backmap_request(atom_names=("C1", "C2", "C3"), residue_names=("MOL",) * 3):
    template = {"name": "MOL", "atom_names": list(atom_names), "elements": ["C"] * 3, "residue_names": list(residue_names),
                "residue_ids": [1] * 3, "chains": ["A"] * 3, "source_atom_indices": [0, 1, 2],
                "reference_coords": [[0, 0, 0], [1.5, 0, 0], [3, 0, 0]],
                "bead_sites": [{"target_bead_index": 0, "atom_indices": [0, 1, 2]}], "bonds": [], "chirality": []}
    plan = {"schema_version": "vorn-cg.backmap-plan.v1", "plan": {"templates": [template], "links": [], "fudge_factor": 1.0}}
    return {"schema_version": "vorn-cg.backmap.v1", "plan": plan, "frames": [[[10.0, 10.0, 10.0]]],
            "box_vectors": [[30, 0, 0], [0, 30, 0], [0, 0, 30]], "output": {"out_dir": "out", "formats": ["gro", "pdb"]}}


BAD_NAMES = [
    ("atom_names", 1, "C2\nATOM 99999 EVIL"),
    ("residue_names", 0, "MO\nL"),
    ("atom_names", 0, "C 1"),
    ("residue_names", 2, "MOLECULE"),
    # Five letters of two bytes each: ten bytes in five columns.
    ("atom_names", 2, "\u00c5" * 5),
    ("atom_names", 2, "C\u00c5"),
    ("atom_names", 1, "C\u20282"),
    ("residue_names", 1, "M\u00a0L"),
    # A PDB chain is one column and an element two.
    ("chains", 0, "AB"),
    ("chains", 1, "CHAIN1"),
    ("elements", 0, "XYZ"),
    ("elements", 1, "C;"),
]


@pytest.mark.parametrize("given", ["inline", "plan_path"])
@pytest.mark.parametrize("field, index, name", BAD_NAMES)
def test_a_backmap_name_that_leaves_its_columns_is_refused_before_anything_is_written(tmp_path, monkeypatch, given, field, index, name):
    monkeypatch.chdir(tmp_path)
    request = backmap_request()
    request["plan"]["plan"]["templates"][0][field][index] = name
    if given == "plan_path":
        (tmp_path / "plan.json").write_text(json.dumps(request.pop("plan")))
        request["plan_path"] = "plan.json"
    where = f"plan.plan.templates[0].{field}[{index}]"
    for entry in (quor_py.cg_backmap_validate, quor_py.cg_backmap_run):
        code, doc = entry(json.dumps(request))
        assert code != 0
        message = doc["error"]["message"]
        assert where in message, message
        if given == "plan_path":
            assert message.startswith("plan_path: plan.json: "), message
    assert not (tmp_path / "out").exists()


@pytest.mark.skipif(GMX is None, reason="needs gmx")
def test_sound_backmap_names_are_read_back_by_gmx_and_mdanalysis(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code, result = quor_py.cg_backmap_run(json.dumps(backmap_request(atom_names=("C1", "C2", "CAAAA"))))
    assert code == 0 and result["status"] == "completed", result
    assert editconf(tmp_path / "out" / "backmapped.gro", tmp_path) == (0, "3")
    for name in ("backmapped.gro", "backmapped.pdb"):
        u = mda.Universe(str(tmp_path / "out" / name))
        # The PDB's atom name column holds four characters.
        assert list(u.atoms.names) == ["C1", "C2", "CAAAA" if name.endswith(".gro") else "CAAA"], name
        assert list(u.atoms.resnames) == ["MOL"] * 3


def membrane_request(bead_name):
    lipid = {"lipid": "LIP", "count": 2, "beads": [{"name": "B1"}, {"name": bead_name}]}
    leaflet = lambda side: {"name": side, "side": side, "apl_angstrom2": 64.0, "composition": [dict(lipid)]}
    return {"system": {"box_size_angstrom": [20.0, 20.0, 60.0], "placement": {"mode": "seeded", "random_seed": 3}},
            "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
            "outputs": {"coordinates": "o/s.gro", "pdb": "o/s.pdb", "topology": "o/topol.top", "manifest": "o/m.json"}}


@pytest.mark.parametrize("name", ["B2\n   99EVIL", "B 2", "BEAD22", "\u00c5" * 5, "B\u00852", "B\u30002"])
def test_a_custom_bead_name_that_leaves_its_columns_is_refused_before_anything_is_written(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    where = "membranes[0].leaflets[0].composition[0].beads[1].name"
    code, doc = quor_py.cg_build_validate(json.dumps(membrane_request(name)))
    assert code != 0 and doc["errors"][0]["path"] == where, doc
    code, doc = quor_py.cg_build_run(json.dumps(membrane_request(name)))
    assert code != 0 and doc["error"]["path"] == where, doc
    assert not (tmp_path / "o").exists()


@pytest.mark.skipif(GMX is None, reason="needs gmx")
def test_sound_bead_names_agree_in_the_coordinates_and_the_topology(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code, result = quor_py.cg_build_run(json.dumps(membrane_request("BEAD2")))
    assert code == 0, result
    assert editconf(tmp_path / "o" / "s.gro", tmp_path) == (0, "8")
    for name in ("s.gro", "s.pdb"):
        u = mda.Universe(str(tmp_path / "o" / name))
        assert list(u.atoms.names) == ["B1", "BEAD2" if name.endswith(".gro") else "BEAD"] * 4, name
    atoms = (tmp_path / "o" / "topol.top").read_text().split("[ atoms ]")[1].split("[")[0]
    assert [line.split()[4] for line in atoms.splitlines() if line.strip() and not line.startswith(";")] == ["B1", "BEAD2"]


def qm_validate(tmp_path, capfd, blocks, **sections):
    (tmp_path / "w.xyz").write_text("3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n")
    request = {"engine": {"name": "orca", "settings": {"blocks": blocks}},
               "molecule": {"source": {"kind": "file", "path": str(tmp_path / "w.xyz"), "format": "xyz"}, "charge": 0,
                            "multiplicity": 1},
               "task": {"kind": "single_point", "method": "B3LYP", "basis": "def2-SVP"}}
    for section, members in sections.items():
        request.setdefault(section, {}).update(members)
    (tmp_path / "r.json").write_text(json.dumps(request))
    capfd.readouterr()
    status = quor_py.qm_cli(["vorn-qm", "validate", "--deep", str(tmp_path / "r.json")])
    return status, json.loads(capfd.readouterr().out)


@pytest.mark.parametrize("blocks, field", [
    ({"scf": {"maxiter": "200\nend\n%pal nprocs 64"}}, "engine.settings.blocks.scf.maxiter"),
    ({"scf": {"maxiter": "200 end"}}, "engine.settings.blocks.scf.maxiter"),
    ({"scf": {"max\niter": "200"}}, "engine.settings.blocks.scf"),
    ({"scf\nend\n%pal": {"maxiter": "200"}}, "engine.settings.blocks"),
    ({"scf": "maxiter 200\nend\n%pal nprocs 64"}, "engine.settings.blocks.scf"),
])
def test_an_orca_block_value_that_would_open_another_block_is_refused_by_deep_validation(tmp_path, capfd, blocks, field):
    status, report = qm_validate(tmp_path, capfd, blocks)
    assert status != 0 and report["errors"][0]["path"] == field, report


def test_sound_orca_blocks_pass_deep_validation(tmp_path, capfd):
    # A body of lines may close a block nested in it; an entry's value may be quoted.
    blocks = {"geom": "Constraints\n{B 0 1 C}\nend", "cpcm": {"smd": "true", "smdsolvent": '"water"'}}
    status, report = qm_validate(tmp_path, capfd, blocks)
    assert status == 0, report


TEN_MB = "x" * (10 << 20)


@pytest.mark.parametrize("section, members, field", [
    ("task", {"method": TEN_MB}, "task.method"),
    ("task", {"basis": TEN_MB}, "task.basis"),
    ("engine", {"settings": {"keywords": [TEN_MB]}}, "engine.settings.keywords[0]"),
    ("runtime", {"work_dir": "w" * 300}, "runtime.work_dir"),
])
def test_an_orca_value_or_a_work_folder_too_long_is_refused_by_deep_validation(tmp_path, capfd, section, members, field):
    status, report = qm_validate(tmp_path, capfd, {}, **{section: members})
    assert status != 0 and report["errors"][0]["path"] == field, str(report)[:300]
    assert len(report["errors"][0]["message"]) < 1000


# ---- names of residues and molecule types: a membrane's lipid and a solute ----

def named_membrane_request(lipid="LIPX", solute="SOL2"):
    request = membrane_request("B2")
    for leaflet in request["membranes"][0]["leaflets"]:
        leaflet["composition"][0]["lipid"] = lipid
    request["solutes"] = [{"name": solute, "count": 1, "beads": [{"name": "S1"}, {"name": "S2"}]}]
    return request


@pytest.mark.parametrize("field, name", [
    ("lipid", "LI P"), ("lipid", "LIPIDX"), ("lipid", "L\u00c5P"), ("lipid", "LI\u00a0P"), ("lipid", "LI\u2028P"),
    ("lipid", "LI;P"), ("solute", "SO L"), ("solute", "SOLUTE"), ("solute", "SO$L"),
])
def test_a_residue_name_the_coordinates_and_topology_cannot_both_hold_is_refused(tmp_path, monkeypatch, field, name):
    # Refused, not cut or stripped: the GRO would hold one name and the topology another.
    monkeypatch.chdir(tmp_path)
    request = named_membrane_request(**{field: name})
    where = "membranes[0].leaflets[0].composition[0].lipid" if field == "lipid" else "solutes[0].name"
    code, doc = quor_py.cg_build_validate(json.dumps(request))
    assert code != 0 and doc["errors"][0]["path"] == where, doc
    code, doc = quor_py.cg_build_run(json.dumps(request))
    assert code != 0 and doc["error"]["path"] == where, doc
    assert not (tmp_path / "o").exists()


@pytest.mark.skipif(GMX is None, reason="needs gmx")
def test_sound_residue_names_are_the_molecule_types_grompp_reads(tmp_path, monkeypatch):
    from test_cg_build_topology_grompp import grompp, sections

    monkeypatch.chdir(tmp_path)
    request = named_membrane_request("LIP+X", "SOL_2")
    request["system"]["box_size_angstrom"] = [40.0, 40.0, 60.0]  # wider than twice grompp's cut-off
    code, result = quor_py.cg_build_run(json.dumps(request))
    assert code == 0, result
    u = mda.Universe(str(tmp_path / "o" / "s.gro"))
    assert sorted(set(u.residues.resnames)) == ["LIP+X", "SOL_2"]
    top = (tmp_path / "o" / "topol.top").read_text()
    assert [row[0] for row in sections(top, "molecules")] == ["LIP+X", "SOL_2"]
    grompp(tmp_path / "o", gro="s.gro")


# ---- names outside ASCII from a file, through the structure writers ----

@pytest.mark.skipif(GMX is None, reason="needs gmx")
def test_names_outside_ascii_from_an_mmcif_template_keep_the_columns_in_bytes(tmp_path):
    # gemmi writes the template; the writers measure each column in bytes, as GROMACS and this
    # module's readers read it (MDAnalysis counts characters, so it cannot read such a file).
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(30, 30, 30, 90, 90, 90)
    model, chain = gemmi.Model("1"), gemmi.Chain("A")
    for number, (resname, names) in enumerate([("S\u00d6L", ["H\u00c51", "O", "H2"]), ("MOL", ["C1", "C2", "C3"])], 1):
        residue = gemmi.Residue()
        residue.name, residue.seqid = resname, gemmi.SeqId(number, " ")
        for k, name in enumerate(names):
            atom = gemmi.Atom()
            atom.name, atom.element, atom.pos = name, gemmi.Element(name[0]), gemmi.Position(1 + k, number, 1)
            residue.add_atom(atom)
        chain.add_residue(residue)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    template = tmp_path / "t.cif"
    st.make_mmcif_document().write_file(str(template))
    positions = np.array([[1, 1, 1], [2, 1, 1], [3, 1, 1], [1, 2, 1], [2, 2, 1], [3, 2, 1]], dtype=np.float32)
    writer = quor_py.PyStructureWriter.open(str(template), 6)
    for name, width in (("o.gro", 44), ("o.pdb", 80)):
        writer.write_structure(str(tmp_path / name), positions)
        lines = (tmp_path / name).read_bytes().splitlines()
        atoms = lines[2:8] if name.endswith(".gro") else [line for line in lines if line.startswith((b"ATOM", b"HETATM"))]
        assert [len(line) for line in atoms] == [width] * 6, name
        assert quor_py.PySystem.from_file(str(tmp_path / name)).n_atoms() == 6
        out = tmp_path / ("e_" + name.replace(".pdb", "_pdb") + ".gro")
        done = subprocess.run([GMX, "-quiet", "editconf", "-f", str(tmp_path / name), "-o", str(out)], capture_output=True)
        assert done.returncode == 0, done.stderr[-500:]
        lines = out.read_bytes().splitlines()[2:8]
        assert [(line[5:10].decode().strip(), line[10:15].decode().strip()) for line in lines] == [
            ("S\u00d6L", "H\u00c51"), ("S\u00d6L", "O"), ("S\u00d6L", "H2"), ("MOL", "C1"), ("MOL", "C2"), ("MOL", "C3")]
        # GROMACS reads every position where the file means it (nm).
        assert [line[20:44].split() for line in lines] == [
            [f"{x:.3f}".encode(), f"{y:.3f}".encode(), b"0.100"] for x, y in ((0.1, 0.1), (0.2, 0.1), (0.3, 0.1), (0.1, 0.2), (0.2, 0.2), (0.3, 0.2))]


# ---- a build node's residue name, read back from the prmtop by ParmEd ----

@pytest.mark.parametrize("name", ["ABCDE", "A B", "\u00c5B", "AB;", "A\u2028B", "X1+", "A-B"])
def test_an_applied_residue_name_the_build_cannot_keep_is_refused(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle(str(tmp_path / "b.json"))
    request = quor_py.build_agent_example("graph", str(tmp_path / "b.json"))
    request["target"]["graph_nodes"][0]["applied_resname"] = name
    for call in (quor_py.build_agent_validate, quor_py.build_agent_run):
        code, doc = call(json.dumps(request))
        assert code != 0 and doc["errors"][0]["path"] == "/target/graph_nodes/0/applied_resname", doc
    assert not (tmp_path / request["artifacts"]["topology"]).exists()


def test_an_applied_residue_name_reaches_the_prmtop_whole(tmp_path, monkeypatch):
    parmed = pytest.importorskip("parmed")
    monkeypatch.chdir(tmp_path)
    quor_py.build_agent_write_example_bundle(str(tmp_path / "b.json"))
    request = quor_py.build_agent_example("graph", str(tmp_path / "b.json"))
    request["target"]["graph_nodes"][1]["applied_resname"] = "X1Z"
    code, doc = quor_py.build_agent_run(json.dumps(request))
    assert code == 0, doc
    assert [r.name for r in parmed.load_file(request["artifacts"]["topology"]).residues][1] == "X1Z"
