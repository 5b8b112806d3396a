"""The packer's module functions: packing from packmol-style and JSON inputs, the configuration as
JSON, and writing the packed system in files that MDAnalysis and gemmi read back."""

import json
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest

import quor_py

DATA = Path(__file__).resolve().parents[2] / "tests" / "data" / "pack"
KEYS = ["coords", "box", "name", "element", "resname", "resid", "chain", "segid", "charge", "mol_id", "bonds",
        "record_kind", "ter_after"]


@pytest.fixture()
def inp(tmp_path):
    for name in ("water.pdb", "urea.pdb"):
        shutil.copy(DATA / name, tmp_path / name)
    text = (
        "tolerance 2.0\nseed 4\noutput out.pdb\nfiletype pdb\n"
        f"structure {tmp_path / 'urea.pdb'}\n  number 3\n  inside box 0. 0. 0. 14. 14. 14.\n  chain U\nend structure\n"
        f"structure {tmp_path / 'water.pdb'}\n  number 20\n  inside box 0. 0. 0. 14. 14. 14.\n  segid WAT\nend structure\n"
    )
    path = tmp_path / "mix.inp"
    path.write_text(text)
    return path


def test_pack_from_inp_returns_the_packed_system(inp):
    d = quor_py.pack_from_inp(str(inp))
    assert list(d) == KEYS
    assert d["coords"].dtype == np.float32 and d["coords"].shape == (84, 3)
    assert d["box"] == [14.0, 14.0, 14.0]
    assert d["chain"][:24] == ["U"] * 24 and d["segid"][-1] == "WAT"
    assert d["mol_id"][0] == 1 and d["mol_id"][-1] == 23
    assert all(isinstance(b, tuple) and len(b) == 2 for b in d["bonds"]) and len(d["bonds"]) == 21
    assert set(d["record_kind"]) == {"HETATM"}
    assert all(isinstance(v, int) for v in d["resid"])
    # The same configuration through JSON packs the same system.
    cfg = quor_py.pack_config_from_inp(str(inp))
    assert list(cfg)[:2] == ["box", "structures"] and len(cfg) == 47
    assert cfg["min_distance"] == 2.0 and cfg["seed"] == 4 and cfg["nloop"] is None
    again = quor_py.pack_from_json(json.dumps(cfg))
    np.testing.assert_array_equal(again["coords"], d["coords"])


def test_pack_config_normalize_json_fills_defaults(inp):
    cfg = quor_py.pack_config_from_inp(str(inp))
    n = quor_py.pack_config_normalize_json(json.dumps(cfg))
    assert n["nloop"] == 400 and n["nloop0"] == 40 and n["precision"] == pytest.approx(0.01)
    # No pbc line: a closed box, sized by the inside regions.
    assert n["pbc"] is False and n["pbc_min"] is None and n["box"] == {"size": [14.0, 14.0, 14.0], "shape": "orthorhombic"}
    assert n["output"] == {"path": "out.pdb", "format": "pdb", "scale": None}


@pytest.mark.parametrize("call, arg, message", [
    ("pack_from_json", "{", "pack config parse error: EOF while parsing"),
    ("pack_from_json", '{"box":{"size":[1,1,1]}}', "pack config parse error: missing field `structures`"),
    ("pack_config_normalize_json", '{"box":{"size":[1,1,1]},"structures":[]}', "invalid config: structures list is empty"),
    ("pack_from_json", '{"box":{"size":[10,10,10]},"structures":[{"path":"/nonexistent/x.pdb"}]}',
     "io error: /nonexistent/x.pdb: No such file or directory"),
    ("pack_from_inp", "/nonexistent/in.inp", "pack inp read error: /nonexistent/in.inp: No such file or directory"),
])
def test_errors_raise_runtime_error_with_engine_text(call, arg, message):
    with pytest.raises(RuntimeError) as err:
        getattr(quor_py, call)(arg)
    assert str(err.value).startswith(message)
    with pytest.raises(TypeError):
        getattr(quor_py, call)(b"bytes")


def test_inp_parse_errors_and_radius_too_large(tmp_path):
    bad = tmp_path / "bad.inp"
    bad.write_text("output x.pdb\n")
    with pytest.raises(RuntimeError, match="^parse error: tolerance not set in input$"):
        quor_py.pack_config_from_inp(str(bad))
    shutil.copy(DATA / "urea.pdb", tmp_path / "urea.pdb")
    small = tmp_path / "small.inp"
    small.write_text(f"tolerance 2.0\noutput x.pdb\nstructure {tmp_path / 'urea.pdb'}\n  inside box 0 0 0 3 3 3\n")
    with pytest.raises(RuntimeError, match="^invalid config: structure radius exceeds box size$"):
        quor_py.pack_from_inp(str(small))


@pytest.mark.parametrize("fmt, suffix, scale", [("pdb", "pdb", 1.0), ("", "gro", 0.1), ("cif", "cif", 1.0)])
def test_written_files_read_back_with_peers(inp, tmp_path, fmt, suffix, scale):
    import MDAnalysis as mda
    import gemmi

    d = quor_py.pack_from_inp(str(inp))
    path = tmp_path / f"packed.{suffix}"
    res = quor_py.pack_write_output(d, fmt, str(path), scale, True, 0.0, True, False)
    assert res == {"path": str(path), "format": suffix, "fallback_applied": False}
    if suffix != "gro":  # gemmi reads PDB and mmCIF, MDAnalysis PDB and GRO
        st = gemmi.read_structure(str(path))
        assert sum(len(r) for ch in st[0] for r in ch) == 84
        assert st.cell.a == pytest.approx(14.0, abs=1e-3)
        assert {ch.name for ch in st[0]} >= {"U"}
        assert len({(ch.name, r.seqid.num) for ch in st[0] for r in ch}) == 23
    if suffix != "cif":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(str(path))
        assert len(u.atoms) == 84 and len(u.residues) == 23
        np.testing.assert_allclose(u.atoms.positions, d["coords"], atol=0.01 if suffix == "gro" else 0.001)
        np.testing.assert_allclose(u.dimensions[:3], [14.0] * 3, atol=0.01)
        assert list(u.atoms.names[:3]) == d["name"][:3]


def test_packed_pdb_keeps_its_box_bonds_and_name_columns(tmp_path):
    import MDAnalysis as mda

    # Two waters in a 20 Å box, written without asking for box sides or CONECT records: the cell
    # and the bonds are the system's, and " OW " keeps its columns.
    water = np.array([[0, 0, 0], [0.9572, 0, 0], [-0.24, 0.927, 0]], np.float32)
    rec = {"coords": np.concatenate([water + 1, water + 11]), "name": ["OW", "HW1", "HW2"] * 2,
           "element": ["O", "H", "H"] * 2, "resname": ["SOL"] * 6, "resid": [1, 1, 1, 2, 2, 2], "chain": ["W"] * 6,
           "bonds": [(0, 1), (0, 2), (3, 4), (3, 5)], "box": [20.0, 20.0, 20.0]}
    out = tmp_path / "water.pdb"
    quor_py.pack_write_output(rec, "pdb", str(out), 1.0, False, 0.0, False, False)
    lines = [line for line in out.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert [line[12:16] for line in lines] == [" OW ", " HW1", " HW2"] * 2
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(out))
    np.testing.assert_allclose(u.dimensions, [20, 20, 20, 90, 90, 90], atol=1e-3)
    assert sorted(tuple(sorted(b)) for b in u.bonds.indices.tolist()) == [(0, 1), (0, 2), (3, 4), (3, 5)]


def test_write_output_record_checks(inp, tmp_path):
    d = quor_py.pack_from_inp(str(inp))
    out = str(tmp_path / "w.pdb")

    def write(rec, fmt="pdb", scale=1.0):
        return quor_py.pack_write_output(rec, fmt, out, scale, False, 0.0, False, False)

    cases = [
        ({**d, "coords": np.zeros((84, 4), np.float32)}, "coords must be (N, 3) array"),
        ({**d, "coords": np.zeros((84, 4))}, "coords rows must have 3 values"),
        ({**d, "coords": "abc"}, "coords must be a numpy array or list of 3-float rows"),
        ({**d, "name": d["name"][:-1]}, "pack result arrays must have matching length"),
        ({**d, "segid": ["A"]}, "segid length mismatch"),
        ({**d, "charge": []}, "charge length mismatch"),
        ({**d, "mol_id": [1]}, "mol_id length mismatch"),
        ({**d, "record_kind": ["ATOM"]}, "record_kind length mismatch"),
        ({**d, "bonds": [[0, 1, 2]]}, "bond entries must have 2 indices"),
        ({**d, "box": np.eye(3)}, "box must be a 3-length sequence"),
        ({**d, "box": "abc"}, "box must be a 3-length sequence"),
        ({k: v for k, v in d.items() if k != "resid"}, "pack result missing 'resid'"),
    ]
    for rec, message in cases:
        with pytest.raises(RuntimeError) as err:
            write(rec)
        assert str(err.value) == message
    with pytest.raises(RuntimeError, match="^invalid structure data: output scale must be positive$"):
        write(d, scale=0.0)
    # Accepted forms: float64 rows, empty segid list, lower-case record kinds, bad bonds dropped, no box.
    rec = {**d, "coords": d["coords"].astype(np.float64), "segid": [], "bonds": [(0, -1)],
           "record_kind": ["het", "atom", "hetatm"] + ["ATOM"] * 81, "box": None}
    write(rec)
    lines = [line for line in Path(out).read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert [line[:6].strip() for line in lines[:3]] == ["HETATM", "ATOM", "HETATM"]
    assert "CONECT" not in Path(out).read_text()

    class Rec:
        pass

    obj = Rec()
    for k, v in d.items():
        setattr(obj, k, v)
    assert write(obj)["format"] == "pdb"


def test_unsolved_packing_raises_with_how_far_it_got(tmp_path):
    # 36 waters do not find room 2 Å apart in a 6 Å cube within four loops: the run ends with its
    # loops spent and overlaps left.
    shutil.copy(DATA / "water.pdb", tmp_path / "water.pdb")
    body = (f"tolerance 2.0\nseed 2\nnloop 4\nnloop0 2\noutput x.pdb\nstructure {tmp_path / 'water.pdb'}\n"
            "  number 36\n  inside box 0. 0. 0. 6. 6. 6.\nend structure\n")
    path = tmp_path / "tight.inp"
    path.write_text(body)
    pattern = (r"^placement failed: packing not solved: minimum distance between molecules [0-9.e-]+ A "
               r"\(tolerance 2 A\), largest constraint violation [0-9.e+-]+ \(precision 0.01\)$")
    with pytest.raises(RuntimeError, match=pattern):
        quor_py.pack_from_inp(str(path))
    with pytest.raises(RuntimeError, match=pattern):
        quor_py.pack_from_json(json.dumps(quor_py.pack_config_from_inp(str(path))))


def test_cube_line_starts_at_its_lowest_corner_and_json_cube_at_its_centre(tmp_path):
    shutil.copy(DATA / "water.pdb", tmp_path / "water.pdb")
    path = tmp_path / "cube.inp"
    path.write_text(f"tolerance 2.0\noutput x.pdb\nstructure {tmp_path / 'water.pdb'}\n"
                    "  number 30\n  inside cube 5. 5. 5. 12.\nend structure\n")
    cfg = quor_py.pack_config_from_inp(str(path))
    assert cfg["structures"][0]["constraints"][0]["center"] == [11.0, 11.0, 11.0]
    for packed in (quor_py.pack_from_inp(str(path)), quor_py.pack_from_json(json.dumps(cfg))):
        xyz = packed["coords"]
        assert xyz.min() >= 5.0 - 0.1 and xyz.max() <= 17.0 + 0.1
        assert np.ptp(xyz, axis=0).min() > 8.0


@pytest.mark.parametrize("body, message", [
    ("structure {w}\n  inside box 0 0 0 2 2 2e22\n", "invalid config: box.size[2] 2e+22 A lies beyond 10000 A from the origin"),
    ("pbc 0 0 0 1e30 1e30 1e30\nstructure {w}\n", "invalid config: pbc_max[0] 1e+30 A lies beyond 10000 A from the origin"),
    ("structure {w}\n  inside box 1e7 1e7 1e7 1.00001e7 1.00001e7 1.00001e7\n",
     "invalid config: the inside region of structures[0].constraints[0] reaching 1.00001e+07 A lies beyond 10000 A"),
    ("pbc -3e38 0 0 3e38 10 10\nstructure {w}\n", "invalid config: pbc_min and pbc_max must be finite"),
    ("structure {w}\n  inside box 0 0 0 2 2 1e39\n", "parse error: value must be finite: 1e39"),
    ("structure {w}\n  inside box 0 0 0 2 2 inf\n", "parse error: value must be finite: inf"),
    ("structure {w}\n  atoms 1 400000000\n", "parse error: atoms blocks select more than 4000000 atom indices"),
    ("structure {w}\n  number 1\n  fixed 1e7 0 0 0 0 0\n",
     "invalid config: structures[0].positions[0][0] 1e+07 A lies beyond 10000 A from the origin"),
])
def test_out_of_range_inputs_are_refused_before_packing(tmp_path, body, message):
    shutil.copy(DATA / "water.pdb", tmp_path / "water.pdb")
    path = tmp_path / "huge.inp"
    path.write_text("tolerance 2.0\noutput x.pdb\n" + body.format(w=tmp_path / "water.pdb"))
    with pytest.raises(RuntimeError) as err:
        quor_py.pack_from_inp(str(path))
    assert str(err.value).startswith(message)


def test_json_box_that_is_not_finite_is_refused():
    cfg = {"box": {"size": [2, 2, 1e38]}, "structures": [{"path": "/nonexistent/w.pdb"}], "pbc_min": [0, 0, -3e38],
           "pbc_max": [10, 10, 3e38]}
    with pytest.raises(RuntimeError, match="^invalid config: pbc_min and pbc_max must be finite$"):
        quor_py.pack_config_normalize_json(json.dumps(cfg))
    cfg = {"box": {"size": [2, 2, 2e22]}, "pbc": True, "structures": [{"path": str(DATA / "water.pdb")}]}
    with pytest.raises(RuntimeError, match=r"^invalid config: box.size\[2\] 2e\+22 A lies beyond 10000 A from the origin"):
        quor_py.pack_from_json(json.dumps(cfg))


def oh_lengths(coords, names):
    """The O-H distances of every water, in double precision."""
    xyz = coords.astype(np.float64).reshape(-1, 3, 3)
    assert [n[0] for n in names[:3]] == ["O", "H", "H"]
    return np.linalg.norm(xyz[:, 1:] - xyz[:, :1], axis=2).ravel()


@pytest.mark.parametrize("edge, periodic", [(10.0, True), (2000.0, True), (10000.0, True), (10000.0, False)])
def test_every_accepted_box_keeps_its_molecules_intact(edge, periodic):
    # Coordinates are single precision: up to the largest accepted box every bond keeps its length
    # to 0.01 A (PDB writes 0.001 A); one step beyond, each place a molecule may go is refused.
    template = oh_lengths(quor_py.pack_from_json(json.dumps(
        {"box": {"size": [20.0] * 3}, "structures": [{"path": str(DATA / "water.pdb"), "count": 1}]}))["coords"], ["O", "H", "H"])
    count = 20 if edge > 10 else 3
    cfg = {"box": {"size": [edge] * 3}, "pbc": periodic, "structures": [{"path": str(DATA / "water.pdb"), "count": count}]}
    if not periodic:
        cfg["structures"][0]["constraints"] = [{"mode": "inside", "shape": "box", "min": [edge - 20.0] * 3, "max": [edge] * 3}]
    packed = quor_py.pack_from_json(json.dumps(cfg))
    lengths = oh_lengths(packed["coords"], packed["name"])
    assert np.abs(lengths - np.resize(template, lengths.shape)).max() < 0.01
    assert packed["coords"].max() > 0.9 * edge - 20.0


@pytest.mark.parametrize("change, field", [
    ({"box": {"size": [10000.5, 10.0, 10.0]}}, "box.size[0] 10000.5 A"),
    ({"pbc_min": [-10001.0, 0.0, 0.0], "pbc_max": [10.0, 10.0, 10.0]}, "pbc_min[0] -10001 A"),
    ({"pbc_min": [0.0, 0.0, 9990.0], "pbc_max": [10.0, 10.0, 10010.0]}, "pbc_max[2] 10010 A"),
    ({"constraints": [{"mode": "inside", "shape": "sphere", "center": [0.0, -10005.0, 0.0], "radius": 4.0}]},
     "the inside region of structures[0].constraints[0] reaching -10009 A"),
    # A fixed molecule is kept where it is put: its place, and every atom it puts there.
    ({"fixed": {"fixed": True, "count": 1, "positions": [[1e7, 0.0, 0.0]]}}, "structures[1].positions[0][0] 1e+07 A"),
    ({"fixed": {"fixed": True, "count": 1, "positions": [[9999.9, 0.0, 0.0]]}},
     "structures[1].positions[0] puts atom 2 at x = 10000.6 A"),
])
def test_places_beyond_the_reach_of_single_precision_are_refused(change, field):
    water = {"path": str(DATA / "water.pdb"), "count": 2, "constraints": change.pop("constraints", [])}
    fixed = change.pop("fixed", None)
    structures = [water] + ([{"path": str(DATA / "water.pdb"), **fixed}] if fixed else [])
    cfg = {"box": {"size": [10.0] * 3}, "structures": structures, **change}
    with pytest.raises(RuntimeError) as err:
        quor_py.pack_from_json(json.dumps(cfg))
    assert str(err.value).startswith(f"invalid config: {field} lies beyond 10000 A from the origin"), str(err.value)


@pytest.mark.parametrize("change, message", [
    ({"count": 10**12}, "invalid config: structures[0].number: the request implies 1000000000000 molecules, more than the budget of 20000000"),
    ({"count": 2**64 - 1}, "invalid config: structures[0].number: the request implies 18446744073709551615 molecules"),
    ({"count": 2**63, "second": 2**63}, "invalid config: structures[1].number: the request implies 18446744073709551616 molecules"),
    ({"count": 10_000_000, "atoms": True}, "invalid config: structures[0].number: the request implies 30000000 atoms, more than the budget of 20000000"),
    ({"relax_steps": 10**12}, "invalid config: relax_steps 1000000000000 exceeds the limit of 1000000"),
])
def test_configurations_beyond_the_limits_are_refused(change, message):
    water = {"path": str(DATA / "water.pdb"), "count": change.get("count", 1)}
    cfg = {"box": {"size": [40.0] * 3}, "structures": [water]}
    if "second" in change:
        cfg["structures"].append({**water, "count": change["second"]})
    if "relax_steps" in change:
        cfg["relax_steps"] = change["relax_steps"]
    call = quor_py.pack_from_json if "atoms" in change else quor_py.pack_config_normalize_json
    with pytest.raises(RuntimeError) as err:
        call(json.dumps(cfg))
    assert str(err.value).startswith(message)


def test_inp_that_is_not_utf8_is_refused_before_any_json_is_written(tmp_path):
    path = tmp_path / "bytes.inp"
    path.write_bytes(b"tolerance 2.0\noutput out\xcf.pdb\nstructure w.pdb\n  number 2\nend structure\n")
    for call in (quor_py.pack_config_from_inp, quor_py.pack_from_inp):
        with pytest.raises(RuntimeError, match="^parse error: input is not valid UTF-8$"):
            call(str(path))
