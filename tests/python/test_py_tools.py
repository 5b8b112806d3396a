"""The tool functions: argument rules, the calling forms and the document conversion, and the
peptide builder's functions.

The calling forms are also shown on the test module's probe rows (stand-in operations registered
through the same templates), where every edge of a form is easy to reach."""

from __future__ import annotations

import ast
import inspect
import json
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quor_py

hooks = pytest.importorskip("quor_py_test_hooks")

TOOL_ROWS = {
    "pack_from_json": "(json)",
    "pack_from_inp": "(path)",
    "pack_config_from_inp": "(path)",
    "pack_config_normalize_json": "(json)",
    "build_agent_schema": "(kind=\"request\")",
    "build_agent_example": "(mode=\"random_walk\", bundle_path=\"source.bundle.json\")",
    "build_agent_example_bundle": "()",
    "build_agent_write_example_bundle": "(path)",
    "build_agent_capabilities": "()",
    "build_agent_inspect_source": "(path)",
    "build_agent_validate": "(json)",
    "build_agent_run": "(json, stream_ndjson=False, *, verbose=False)",
    "pack_agent_schema": '(kind="request")',
    "pack_agent_example": '(mode="solute_solvate")',
    "pack_agent_capabilities": "()",
    "pack_resolve_chemistry": "(json)",
    "pack_agent_validate": "(json)",
    "pack_agent_run": "(json, stream_ndjson=False, *, verbose=False)",
    "cg_agent_schema": '(kind="request")',
    "cg_agent_example": "()",
    "cg_agent_capabilities": "()",
    "cg_agent_validate": "(json)",
    "cg_agent_run": "(json, stream_ndjson=False, *, verbose=False)",
    "cg_backmap_schema": '(kind="request")',
    "cg_backmap_capabilities": "()",
    "cg_backmap_validate": "(json)",
    "cg_backmap_run": "(json)",
    "cg_forcefield_inspect": '(kind="martini3")',
    "cg_forcefield_install": '(dest, kind="martini3", overwrite=False)',
    "cg_build_schema": '(kind="request")',
    "cg_build_example": "()",
    "cg_build_capabilities": "()",
    "cg_build_validate": "(json)",
    "cg_build_run": "(json, stream_ndjson=False, *, verbose=False)",
    "cg_simulate_schema": '(kind="request")',
    "cg_simulate_example": '(engine="gromacs")',
    "cg_simulate_capabilities": "()",
    "cg_simulate_validate": "(json)",
    "cg_simulate_plan": "(json, engine=None)",
    "cg_simulate_status": "(run_dir)",
    "pack_write_output": "(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, "
                         "hexadecimal_indices)",
    "pep_build": "(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, "
                 "preset=None, phi=None, psi=None, omega=None, detect_ss=False)",
    "pep_mutate": "(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, format=None, "
                  "oxt=False, preset=None, detect_ss=False)",
}


def test_tool_rows_in_order_with_their_signatures_and_stubs():
    names = quor_py.__all__
    start = names.index("PyPersistenceLengthPlan")
    # TOOL_ROWS lists the rows in the module's order; the numeric functions sit before the packer's writer.
    rows = list(TOOL_ROWS)
    at = rows.index("pack_write_output")
    expected = ["PyPersistenceLengthPlan", *rows[:at], "crank_delta", "rotdif_fit", "gist_apply_pme_scaling", *rows[at:]]
    assert names[start:start + len(expected)] == expected
    stub = pathlib.Path(quor_py.__file__).with_name("quor_py.pyi")
    stub_text = stub.read_text() if stub.exists() else None
    for name, params in TOOL_ROWS.items():
        fn = getattr(quor_py, name)
        assert fn.__doc__ == name + params
        assert str(inspect.signature(fn)) == params.replace('"', "'")
        if stub_text is not None:
            # Parameter names and defaults of the stub's definition, types dropped.
            node = next(n for n in ast.parse(stub_text).body if isinstance(n, ast.FunctionDef) and n.name == name)
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
            shown = [a.arg + ("" if d is None else " = " + ast.unparse(d)) for a, d in zip(args, defaults)]
            if node.args.kwonlyargs:
                shown += ["*"] + [a.arg + ("" if d is None else " = " + ast.unparse(d))
                                  for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
            expected = [p.replace("=", " = ").replace('"', "'") for p in params[1:-1].split(", ") if p]
            assert shown == expected, name


# One row per (function, parameter, value): each must raise TypeError naming the parameter.
TEXT = "x"
BAD_ARGUMENTS = [
    *[(fn, {param: bad}, param)
      for fn, param in [("pack_from_json", "json"), ("pack_from_inp", "path"), ("pack_config_from_inp", "path"),
                        ("pack_config_normalize_json", "json"), ("pack_resolve_chemistry", "json"),
                        ("pack_agent_validate", "json"), ("pack_agent_run", "json"),
                        ("cg_agent_validate", "json"), ("cg_agent_run", "json")]
      for bad in (b"x", pathlib.Path("x"), 1, None)],
    *[("pep_build", {param: bad}, param)
      for param in ("sequence", "three_letter", "json_path", "output", "format", "preset")
      for bad in (b"A", pathlib.Path("A"), 1)],
    *[("pep_build", {"sequence": "AA", param: bad}, param)
      for param in ("oxt", "detect_ss") for bad in (1, None, "yes")],
    *[("pep_build", {"sequence": "AA", param: bad}, param)
      for param in ("phi", "psi", "omega") for bad in ("-60", b"x", 5, ["a"])],
    *[("pep_mutate", {"mutations": bad}, "mutations") for bad in ("A1G", ["A1G", 3], 7)],
    *[("pep_mutate", {"input_path": bad, "mutations": ["A1G"]}, "input_path") for bad in (b"x", pathlib.Path("x"))],
    ("probe_run", {"json": "{}", "stream_ndjson": 1}, "stream_ndjson"),
    ("probe_run", {"json": "{}", "stream_ndjson": None}, "stream_ndjson"),
    ("probe_run", {"json": None}, "json"),
    ("probe_schema", {"kind": None}, "kind"),
    ("probe_inspect", {"kind": b"martini3"}, "kind"),
    ("probe_example", {"bundle_path": pathlib.Path("b.json")}, "bundle_path"),
    ("probe_plan", {"json": "{}", "engine": 1}, "engine"),
]


def function(name):
    return getattr(hooks if name.startswith("probe_") else quor_py, name)


@pytest.mark.parametrize("name, kwargs, param", BAD_ARGUMENTS)
def test_wrong_argument_types_raise_type_error_naming_the_parameter(name, kwargs, param):
    with pytest.raises(TypeError, match=rf"^{name}\(\) argument '{param}' "):
        function(name)(**kwargs)


def test_pack_write_output_argument_types(tmp_path):
    good = dict(result={}, format="pdb", path=str(tmp_path / "x.pdb"), scale=1.0, add_box_sides=False,
                box_sides_fix=0.0, write_conect=False, hexadecimal_indices=False)
    for param, bad in [("result", None), ("format", b"pdb"), ("path", tmp_path / "x.pdb"), ("scale", "1"),
                       ("box_sides_fix", None), ("add_box_sides", 0), ("write_conect", None),
                       ("hexadecimal_indices", "no")]:
        with pytest.raises(TypeError, match=rf"^pack_write_output\(\) argument '{param}' "):
            quor_py.pack_write_output(**{**good, param: bad})
    # Numbers of either kind are reals; the record is then read (and found empty).
    with pytest.raises(RuntimeError, match="^pack result missing 'coords'$"):
        quor_py.pack_write_output(**{**good, "scale": np.float32(1), "box_sides_fix": 0, "add_box_sides": np.bool_(1)})


def test_binding_of_arguments():
    run = hooks.probe_run
    assert run("{}") == run(json="{}") == run("{}", False) == run("{}", stream_ndjson=np.bool_(False))
    for call, message in [
        (lambda: run(), r"^probe_run\(\) missing required argument 'json'$"),
        (lambda: run("{}", json="{}"), r"^probe_run\(\) got multiple values for argument 'json'$"),
        (lambda: run("{}", strem_ndjson=True), r"^probe_run\(\) got an unexpected keyword argument 'strem_ndjson'$"),
        (lambda: run("{}", False, 1), r"^probe_run\(\) takes at most 2 arguments \(3 given\)$"),
        (lambda: hooks.probe_document(1), r"^probe_document\(\) takes no arguments \(1 given\)$"),
        (lambda: quor_py.pep_mutate(mutations=["A1G"], bogus=1), r"unexpected keyword argument 'bogus'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    # A str that cannot be encoded as UTF-8 fails with the host's own error.
    with pytest.raises(UnicodeEncodeError):
        run("\ud800")
    with pytest.raises(UnicodeEncodeError):
        quor_py.pep_build("\udc80A")
    # engine=None is taken only where None is the default.
    assert hooks.probe_plan("{}", None) == hooks.probe_plan("{}") == (0, {"engine": None, "request": "{}"})
    assert hooks.probe_plan("{}", "openmm")[1]["engine"] == "openmm"


def test_calling_forms():
    # Exit-code form: a bad request is reported, never raised.
    code, doc = hooks.probe_run("x")
    assert (code, doc["error"]["code"]) == (2, "probe.invalid_request")
    assert hooks.probe_run('{"a": [1, 2.0]}') == (0, {"request": {"a": [1, 2.0]}, "status": "ok"})
    # Document form with the defaults of the parameter list.
    assert hooks.probe_example()["mode"] == "random_walk"
    assert hooks.probe_example(bundle_path="b.json")["bundle_path"] == "b.json"
    # Fallible form: the error's text, nothing added.
    assert hooks.probe_inspect() == {"kind": "martini3"}
    with pytest.raises(RuntimeError) as err:
        hooks.probe_inspect("MARTINI3")
    assert str(err.value) == "unsupported bundled forcefield kind 'MARTINI3'"
    # Schema form: keys in the order of the text, not sorted.
    assert list(hooks.probe_schema()) == ["title", "$schema", "type"]
    assert list(hooks.probe_schema("request")) == list(hooks.probe_schema())
    with pytest.raises(RuntimeError, match=r"^unknown probe schema kind: event$"):
        hooks.probe_schema("event")


def test_documents_convert_exactly_and_freshly():
    doc = hooks.probe_example()
    assert list(doc)[:3] == ["Upper", "_private", "bundle_path"]  # ascending byte order
    assert list(doc) == sorted(doc, key=lambda k: k.encode())
    assert type(doc["int"]) is int and doc["int"] == 2
    assert type(doc["float"]) is float and doc["float"] == 2.0
    assert doc["seed"] == 18446744073709551557 and doc["negative"] == -2 ** 63
    assert doc["text"] == 'ångström α-helix "quoted"\n\U0001F9EA'
    assert doc["nested"] == {"list": [1, 2.5, None, True, False]}
    doc["nested"]["list"].append(9)
    again = hooks.probe_example()
    assert again["nested"]["list"] == [1, 2.5, None, True, False] and again is not doc


STREAM_SCRIPT = """
import sys, quor_py_test_hooks as h
import numpy as np
flag = {"True": True, "False": False, "np": np.bool_(True)}[sys.argv[1]]
print(repr(h.probe_run('{"x": 1}', stream_ndjson=flag)))
"""


@pytest.mark.parametrize("flag, events", [("True", 2), ("np", 2), ("False", 0)])
def test_stream_flag_writes_event_lines_to_stderr(flag, events):
    proc = subprocess.run([sys.executable, "-c", STREAM_SCRIPT, flag], capture_output=True, text=True,
                          env={"PYTHONPATH": str(pathlib.Path(hooks.__file__).parent)}, check=True)
    assert proc.stdout.strip() == repr((0, {"request": {"x": 1}, "status": "ok"}))
    lines = proc.stderr.splitlines()
    assert len(lines) == events and all(isinstance(json.loads(line), dict) for line in lines)


# ---- peptide builder ----

mda = pytest.importorskip("MDAnalysis")


def residues(path):
    return list(mda.Universe(str(path)).residues.resnames)


def positions(path):
    return mda.Universe(str(path)).atoms.positions


@pytest.fixture
def spec(tmp_path):
    path = tmp_path / "spec.json"
    path.write_text(json.dumps({"residues": ["ALA", "GLY", "SER"], "preset": "helix"}))
    return path


def test_pep_build_precedence(tmp_path, spec):
    out = lambda name: str(tmp_path / name)  # noqa: E731
    # A JSON build file wins over a sequence; preset, oxt and detect_ss are then not used.
    assert quor_py.pep_build("WWW", json_path=str(spec), output=out("spec.pdb"), preset="bogus", oxt=True,
                             detect_ss=True) is None
    assert residues(out("spec.pdb")) == ["ALA", "GLY", "SER"]
    assert "OXT" not in mda.Universe(out("spec.pdb")).atoms.names
    # Three-letter over one-letter; lower case is upper-cased first.
    quor_py.pep_build("WWW", three_letter="ala-gly", output=out("three.pdb"))
    assert residues(out("three.pdb")) == ["ALA", "GLY"]
    # A preset wins over dihedrals (these would not even fit the sequence).
    quor_py.pep_build("ACDE", preset="alpha", output=out("alpha.pdb"))
    quor_py.pep_build("ACDE", preset="alpha", phi=[0.0], psi=[0.0], output=out("alpha_phi.pdb"))
    np.testing.assert_array_equal(positions(out("alpha.pdb")), positions(out("alpha_phi.pdb")))
    # omega alone is used on the extended chain: each peptide bond takes it (measured by MDAnalysis).
    quor_py.pep_build("ACDE", output=out("ext.pdb"))
    quor_py.pep_build("ACDE", omega=[170.0, 170.0, 170.0], output=out("ext_omega.pdb"))
    ext_omega = mda.Universe(out("ext_omega.pdb"))
    for r in range(3):
        a, b = ext_omega.residues[r], ext_omega.residues[r + 1]
        quad = a.atoms.select_atoms("name CA") + a.atoms.select_atoms("name C") + b.atoms.select_atoms("name N") + \
            b.atoms.select_atoms("name CA")
        assert abs(quad.dihedral.value() - 170.0) < 0.5
    # Both dihedral lists: built from them, omega used when given.
    quor_py.pep_build("ACDE", phi=[-57.0] * 3, psi=[-47.0] * 3, output=out("dih.pdb"))
    quor_py.pep_build("ACDE", phi=np.full(3, -57.0), psi=(-47.0, -47.0, -47.0), omega=[170.0] * 3,
                      output=out("dih_omega.pdb"))
    assert not np.allclose(positions(out("dih.pdb")), positions(out("ext.pdb")))
    assert not np.allclose(positions(out("dih.pdb")), positions(out("dih_omega.pdb")))


@pytest.mark.parametrize("kwargs, message", [
    ({}, "provide sequence, three_letter, or json_path"),
    ({"sequence": "AAA", "preset": "coil"}, "unknown preset 'coil'"),
    ({"three_letter": "ALA-GLY", "preset": "Coil"}, "unknown preset 'Coil'"),
    ({"sequence": "AAA", "phi": [-60.0, -60.0]}, "must provide both phi and psi or neither"),
    ({"sequence": "AAA", "psi": [-60.0, -60.0]}, "must provide both phi and psi or neither"),
    ({"sequence": "AAA", "phi": [-60.0], "psi": [-45.0]}, "phi/psi arrays must have length sequence_len - 1"),
    ({"sequence": "AAA", "phi": [-60.0, float("nan")], "psi": [-45.0, -45.0]},
     "phi[1] must be a finite angle, got nan"),
    ({"sequence": "AAA", "phi": [-60.0, -60.0], "psi": [-45.0, -45.0], "omega": [180.0, float("-inf")]},
     "omega[1] must be a finite angle, got -inf"),
    ({"three_letter": "ALA-PCA"}, "PCA (pyroglutamate) can only be the first residue of a chain, found at position 2"),
    ({"three_letter": "ALA-XYZ"}, "unknown residue name 'XYZ'"),
    ({"sequence": "AAA", "format": "nope"}, None),
])
def test_pep_build_errors_write_nothing(tmp_path, kwargs, message):
    out = tmp_path / "out.pdb"
    with pytest.raises(RuntimeError) as err:
        quor_py.pep_build(output=str(out), **kwargs)
    if message is not None:
        assert str(err.value) == message
    else:
        assert "unsupported output format: nope" in str(err.value)
    assert not out.exists()


def test_pep_output_to_stdout_and_by_extension(tmp_path):
    script = "import quor_py; quor_py.pep_build('GA')"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                          env={"PYTHONPATH": str(pathlib.Path(quor_py.__file__).parent)})
    (tmp_path / "stdout.pdb").write_text(proc.stdout)
    assert proc.stdout.startswith("ATOM ") and residues(tmp_path / "stdout.pdb") == ["GLY", "ALA"]
    quor_py.pep_build("GA", output=str(tmp_path / "p.gro"))
    assert residues(tmp_path / "p.gro") == ["GLY", "ALA"]
    assert (tmp_path / "p.gro").read_text().splitlines()[1].strip() == str(len(positions(tmp_path / "p.gro")))
    # The format argument wins over the extension.
    quor_py.pep_build("GA", output=str(tmp_path / "p.txt"), format="gro")
    assert (tmp_path / "p.txt").read_text() == (tmp_path / "p.gro").read_text()


def test_spec_output_and_format_win(tmp_path):
    own = tmp_path / "own.gro"
    path = tmp_path / "spec.json"
    path.write_text(json.dumps({"residues": ["ALA", "CYS"], "output": str(own), "format": "gro", "oxt": True}))
    quor_py.pep_build(json_path=str(path), output=str(tmp_path / "arg.pdb"), format="pdb")
    assert not (tmp_path / "arg.pdb").exists()
    u = mda.Universe(str(own))
    assert list(u.residues.resnames) == ["ALA", "CYS"] and list(u.atoms.names).count("OXT") == 1


def test_pep_mutate(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    src = tmp_path / "src.pdb"
    quor_py.pep_build("ACDEF", preset="alpha", output=str(src))
    out = tmp_path / "mut.pdb"
    assert quor_py.pep_mutate(input_path=str(src), mutations=("C2W", "E4K"), output=str(out), oxt=True,
                              preset="beta") is None
    st = gemmi.read_structure(str(out))
    assert [r.name for r in st[0][0]] == ["ALA", "TRP", "ASP", "LYS", "PHE"]
    # The terminal oxygen comes after the mutations, on the last residue.
    assert [a.name for a in st[0][0][4]].count("OXT") == 1
    assert residues(out) == ["ALA", "TRP", "ASP", "LYS", "PHE"]
    # Built from a sequence (three-letter first), extended or by preset.
    quor_py.pep_mutate(sequence="GGG", three_letter="ala-ala-ala", mutations=["A2G"], output=str(tmp_path / "t.pdb"))
    assert residues(tmp_path / "t.pdb") == ["ALA", "GLY", "ALA"]
    quor_py.pep_mutate(sequence="AAA", mutations=["A3C"], preset="helix", output=str(tmp_path / "s.gro"))
    assert residues(tmp_path / "s.gro") == ["ALA", "ALA", "CYS"]


def test_pep_clashes_warn_with_the_closest_contact(tmp_path):
    """The structure is written as built; a contact below 2.5 Å between residues is a warning
    naming the two atoms."""
    out = tmp_path / "helix.pdb"
    with pytest.warns(UserWarning, match=r"^built peptide: closest contact O ALA 1 \(chain A\) to CD PRO 5 "
                                         r"\(chain A\) at 1\.9\d A \(below 2\.5 A\)$"):
        quor_py.pep_build("AAAAPA", preset="alpha", output=str(out))
    assert residues(out) == ["ALA"] * 4 + ["PRO", "ALA"]
    turn = tmp_path / "turn.pdb"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quor_py.pep_build("ApA", output=str(tmp_path / "apa.pdb"))
        quor_py.pep_build("AA", phi=[60.0], psi=[140.0], output=str(turn))
    with pytest.warns(UserWarning, match=r"^mutation A2P: closest contact CD PRO 2 \(chain A\) to C ALA 1 "
                                         r"\(chain A\) at 1\.\d\d A"):
        quor_py.pep_mutate(input_path=str(turn), mutations=["A2P"], output=str(tmp_path / "pro.pdb"))
    assert residues(tmp_path / "pro.pdb") == ["ALA", "PRO"]


def test_pep_clash_report_measures_the_written_structure(tmp_path):
    """The terminal oxygen moves O before the contact is measured: the distance warned of is the
    one in the file (this mixed chain folds back onto itself under ppii)."""
    out = tmp_path / "fold.pdb"
    with pytest.warns(UserWarning, match=r"closest contact N MET 1 \(chain A\) to O ARG 30 \(chain A\)") as caught:
        quor_py.pep_build("MKWLYhrdefQPNTScivgaHYKWLmpecr", preset="ppii", oxt=True, output=str(out))
    warned = float(str(caught[0].message).split(" at ")[1].split()[0])
    atoms = {(line[12:16].strip(), int(line[22:26])): np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])
             for line in out.read_text().splitlines() if line.startswith("ATOM")}
    assert warned == pytest.approx(np.linalg.norm(atoms[("N", 1)] - atoms[("O", 30)]), abs=0.006)


def test_pep_long_chain_refused_for_pdb(tmp_path):
    """600 extended residues reach past PDB's -999.999 Å: refused before any file is written,
    also on standard output; mmCIF takes them."""
    out = tmp_path / "long.pdb"
    with pytest.raises(RuntimeError, match=r"^failed to write '.*long\.pdb': atom .* outside the PDB format's "
                                           r"coordinate range -999\.999 to 9999\.999 A; write mmCIF"):
        quor_py.pep_build("A" * 600, output=str(out))
    with pytest.raises(RuntimeError, match=r"^write failed: atom "):
        quor_py.pep_build("A" * 600)
    assert list(tmp_path.iterdir()) == []
    quor_py.pep_build("A" * 600, output=str(tmp_path / "long.cif"))
    assert list(tmp_path.iterdir()) == [tmp_path / "long.cif"]


@pytest.mark.parametrize("kwargs, message", [
    ({"mutations": []}, "must provide at least one mutation spec"),
    ({"mutations": None, "sequence": "AAA"}, "must provide at least one mutation spec"),
    ({"mutations": ["A1G"]}, "provide input_path, sequence, or three_letter"),
    ({"mutations": ["A1G"], "input_path": "in.pdb", "preset": "coil"}, "unknown preset 'coil'"),
    ({"mutations": ["A1G", "A9G"], "sequence": "AAA"}, "position 9 out of range (1..=3): a mutation's number counts the residues from 1 in file order (caps left out), not residue numbers"),
    ({"mutations": ["A1G", "bad"], "sequence": "AAA"}, None),
])
def test_pep_mutate_errors_write_nothing(tmp_path, kwargs, message):
    out = tmp_path / "out.pdb"
    with pytest.raises(RuntimeError) as err:
        quor_py.pep_mutate(output=str(out), **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert not out.exists()
