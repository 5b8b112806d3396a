"""Validation that reads a file applies the run's checks to it, so that what it accepts the run can
read; validation kept off the disk stays off it. Refusals of unreadable files name the file."""
import json
import re
import pathlib

import quor_py

from test_bad_input import Backmap, digest_tree, pdb_at_infinity, qm_request, qm_validate, raised


def test_qm_deep_validation_reads_the_molecule_as_the_run_does(tmp_path, capfd):
    validate = qm_validate(tmp_path, capfd)
    empty = tmp_path / "empty.xyz"
    empty.write_text("")
    far = pdb_at_infinity(tmp_path / "far.pdb")
    nan = tmp_path / "nan.xyz"
    nan.write_text("3\nwater\nO 0 0 nan\nH 0.96 0 0\nH -0.24 0.93 0\n")
    wavefunction = tmp_path / "w.molden"  # not a structure format: left to the engine that reads it
    wavefunction.write_text("[Molden Format]\n")
    cases = [
        (empty, ("molecule.source.path", f"{empty} is empty")),
        (far, ("molecule.source.path", f"parse error: {far} line 5: x '1e309' is not a finite number")),
        (nan, ("molecule.source.path", f"parse error: {nan} line 3: z 'nan' is not a finite number")),
        (wavefunction, None),
        (tmp_path / "water.xyz", None),
    ]
    request = qm_request(tmp_path)
    for path, message in cases:
        request["molecule"]["source"]["path"] = str(path)
        request["validation"] = {"depth": "deep"}
        assert validate(json.dumps(request)) == message, path
        request["validation"] = {"depth": "shallow"}
        assert validate(json.dumps(request)) is None, path


def test_backmap_validation_opens_the_trajectory_as_the_run_does(tmp_path):
    base = Backmap.make(tmp_path)
    del base["frames"]
    before = digest_tree(tmp_path)
    for name, text in [("empty.xtc", "no atom count"), ("empty.pdb", "no atoms found")]:
        trajectory = tmp_path / name
        trajectory.write_text("")
        request = json.dumps({**base, "trajectory_path": str(trajectory)})
        code, report = quor_py.cg_backmap_validate(request)
        assert code == 2 and str(trajectory) in report["error"]["message"], report
        assert report["error"]["message"] == quor_py.cg_backmap_run(request)[1]["error"]["message"]
        trajectory.unlink()
    assert digest_tree(tmp_path) == before and not (tmp_path / "out").exists()


def test_cg_validation_refuses_a_manifest_that_names_no_coordinates(tmp_path):
    """A manifest nested a hundred thousand levels deep reads as JSON but names nothing the run can map."""
    deep = tmp_path / "deep.json"
    deep.write_text('{"a":' * 100_000 + "1" + "}" * 100_000)
    request = json.dumps({"name": "p", "source": {"kind": "polymer_build_manifest", "path": str(deep)},
                          "output": {"out_dir": str(tmp_path / "out")}})
    message = (f"source coordinates are required for source-driven CG execution (source.path: {deep} names no "
               "coordinates under artifacts, artifact_paths, md_ready_handoff or outputs)")
    code, report = quor_py.cg_agent_validate(request)
    assert code != 0 and [(e["code"], e["message"]) for e in report["errors"]] == [("vorn_cg.source_coordinates_missing", message)]
    code, result = quor_py.cg_agent_run(request)
    assert code != 0 and result["error"]["message"] == message
    assert not (tmp_path / "out").exists()


def test_unreadable_structures_are_refused_naming_the_file(tmp_path):
    empty = tmp_path / "empty.pdb"
    empty.write_text("")
    binary = tmp_path / "binary.pdb"
    binary.write_bytes(b"ATOM      1  N   MET A   1      \xff\xfe  0.000   0.000  1.00  0.00           N\n")
    reasons = {empty: "no atoms found in PDB", binary: "stream did not contain valid UTF-8"}
    for path, reason in reasons.items():
        code, result = quor_py.cg_agent_run(json.dumps({"name": "p", "source": {"kind": "structure", "coordinates": str(path)},
                                                        "output": {"out_dir": str(tmp_path / "out")}}))
        message = result["error"]["message"]
        assert code != 0 and message.startswith(f"failed to read source coordinates: {path}: ") and reason in message, message
        inp = tmp_path / "pack.inp"
        inp.write_text(f"tolerance 2.0\noutput {tmp_path / 'packed.pdb'}\nstructure {path}\n  number 2\n"
                       "  inside box 0. 0. 0. 20. 20. 20.\nend structure\n")
        config = {"box": {"size": [20.0] * 3}, "structures": [{"path": str(path), "count": 2}]}
        for error in (raised(quor_py.pack_from_inp, str(inp)), raised(quor_py.pack_from_json, json.dumps(config))):
            # A line that is not UTF-8 text is named with its line.
            assert error is not None and re.search(re.escape(str(path)) + r"( line 1)?: " + re.escape(reason), error), error
    assert not (tmp_path / "out").exists() and not (tmp_path / "packed.pdb").exists()


def test_a_tolerance_no_box_can_hold_is_named(tmp_path):
    water = pathlib.Path(__file__).resolve().parents[1] / "data" / "pack" / "water.pdb"
    config = {"box": {"size": [20.0, 20.0, 20.0]}, "min_distance": 1e30, "structures": [{"path": str(water), "count": 10}]}
    for pbc in (False, True):
        error = raised(quor_py.pack_from_json, json.dumps({**config, "pbc": pbc}))
        assert error == ("invalid config: tolerance 1e+30 A is longer than any two molecules can be apart in the box of "
                         "20 x 20 x 20 A (34.64 A, its diagonal)"), error
    # One molecule has no other to keep away from.
    config["structures"][0]["count"] = 1
    assert len(quor_py.pack_from_json(json.dumps(config))["coords"]) == 3


def test_qm_output_that_is_a_link_is_written_through(tmp_path, capfd):
    manifest = tmp_path / "charges.json"
    manifest.write_text(json.dumps({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 0.0}))
    target = tmp_path / "data" / "converted.json"
    target.parent.mkdir()
    target.write_text("old\n")
    link = tmp_path / "converted.json"
    link.symlink_to("data/converted.json")
    # The manifest lacks what a conversion needs: the answer written is the refusal, through the link.
    assert quor_py.qm_cli(["vorn-qm", "convert-manifest", str(manifest), "--out", str(link)]) == 2
    capfd.readouterr()
    assert link.is_symlink() and json.loads(target.read_text())["errors"][0]["code"] == "E_CHARGE_MANIFEST_PARSE"
    assert sorted(p.name for p in target.parent.iterdir()) == ["converted.json"]
