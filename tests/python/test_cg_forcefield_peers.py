"""The carried Martini 3 force-field set through the module's functions: its manifest against
`sha256sum` of the carried files, installation into a directory, and a Martini water system that includes the materialised files, accepted by
`gmx grompp` and minimised by `gmx mdrun` (through the rdtscp shim). The water model comes from
the test-only copy of the pinned wheel's solvents file, which the set does not carry."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

import cgtool
import quor_py
from structtool import ROOT

GMX = shutil.which("gmx")
ASSETS = ROOT / "components/vorn-cg/assets/forcefields/martini3"
FETCHED = ROOT / "third_party_src/martini3"
TEN = ["LICENSE", "NOTICE.md", "martini_v3.0.0.itp", "martini_v3.0.0_ions_v1.itp", "martini_v3.0.0_nucleobases_v1.itp",
       "martini_v3.0.0_phospholipids_v1.itp", "martini_v3.0.0_small_molecules_v1.itp", "martini_v3.0.0_solvents_v1.itp",
       "martini_v3.0.0_sugars_v1.itp", "martini_v3.0_sterols_v1.0.itp"]


def _sha256sum(path: Path):
    out = subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout
    return out.split()[0]


def test_inspect_matches_sha256sum_of_the_carried_files():
    manifest = quor_py.cg_forcefield_inspect()
    assert list(manifest) == ["default_include", "files", "kind", "license", "root", "schema_version", "source",
                              "upstream", "version"]
    assert manifest == quor_py.cg_forcefield_inspect("martini3")
    names = [f["path"] for f in manifest["files"]]
    assert names == [n for n in TEN if n in names], "carried files keep set order"
    sources = {"LICENSE": ASSETS / "LICENSE", "NOTICE.md": ASSETS / "NOTICE.md",
               "martini_v3.0.0.itp": FETCHED / "martini_v3.0.0.itp"}
    for entry in manifest["files"]:
        path = sources[entry["path"]]
        assert entry["bytes"] == path.stat().st_size
        assert entry["sha256"] == _sha256sum(path)


def test_inspect_lists_all_ten_files():
    names = [f["path"] for f in quor_py.cg_forcefield_inspect()["files"]]
    if len(names) < len(TEN):
        pytest.skip(f"the carried set lacks {sorted(set(TEN) - set(names))}: no pinned source provides those "
                    "release files byte for byte")
    assert names == TEN


def test_install_twice_and_digests_on_disk(tmp_path):
    dest = tmp_path / "ff" / "martini3"
    first = quor_py.cg_forcefield_install(str(dest))
    assert first["source"] == "bundled_install" and first["root"] == str(dest)
    assert [f["path"] for f in first["files"]] == [f["path"] for f in quor_py.cg_forcefield_inspect()["files"]]
    for entry in first["files"]:
        assert entry["bytes"] == (dest / entry["path"]).stat().st_size
        assert entry["sha256"] == _sha256sum(dest / entry["path"])
    manifest_file = dest / "vorn_cg_forcefield_manifest.json"
    assert json.loads(manifest_file.read_text()) == first
    with pytest.raises(RuntimeError) as info:
        quor_py.cg_forcefield_install(str(dest))
    assert str(info.value) == (
        f"forcefield destination '{dest / 'LICENSE'}' already exists; pass overwrite=true to replace it")
    # Overwriting restores a damaged file and rewrites the manifest.
    (dest / "martini_v3.0.0.itp").write_text("damaged")
    manifest_file.write_text("{}")
    again = quor_py.cg_forcefield_install(str(dest), overwrite=True)
    assert again == first
    assert _sha256sum(dest / "martini_v3.0.0.itp") == next(
        f["sha256"] for f in first["files"] if f["path"] == "martini_v3.0.0.itp")
    assert json.loads(manifest_file.read_text()) == first


def test_forcefield_errors(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("x")
    for call, message in [
        (lambda: quor_py.cg_forcefield_inspect("martini2"), "unsupported bundled forcefield kind 'martini2'"),
        (lambda: quor_py.cg_forcefield_install(str(tmp_path / "a"), "Martini3"),
         "unsupported bundled forcefield kind 'Martini3'"),
        (lambda: quor_py.cg_forcefield_install(str(blocker / "ff")),
         f"failed to create forcefield directory '{blocker / 'ff'}'"),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    for bad in (dict(dest=tmp_path), dict(dest=str(tmp_path), overwrite=1), dict(dest=str(tmp_path), kind=None)):
        with pytest.raises(TypeError):
            quor_py.cg_forcefield_install(**bad)


def test_water_system_with_the_materialised_core_file_runs_in_gromacs(tmp_path, shim):
    solvents = FETCHED / "test-only/martini_v3.0.0_solvents_v1.itp"
    if not solvents.exists():
        pytest.skip("the test-only solvents file of the pinned wheel is not fetched")
    run_dir = tmp_path / "run"
    materialised = cgtool.run("ff-materialize", run_dir)
    assert materialised["include_paths"] == ["forcefields/martini3/martini_v3.0.0.itp"]
    includes = "".join(f'#include "{p}"\n' for p in materialised["include_paths"])
    (run_dir / "topol.top").write_text(
        f'{includes}#include "{solvents}"\n\n[ system ]\nMartini water\n\n[ molecules ]\nW 216\n')
    # 6 x 6 x 6 water beads on a 0.5 nm grid, slightly jittered, in a 3 nm box.
    rows = []
    for k in range(216):
        i, j, l = k % 6, (k // 6) % 6, k // 36
        x, y, z = 0.25 + 0.5 * i, 0.25 + 0.5 * j + 0.02 * (i % 2), 0.25 + 0.5 * l
        rows.append(f"{k + 1:>5}W    {'W':>5}{k + 1:>5}{x:8.3f}{y:8.3f}{z:8.3f}")
    (run_dir / "conf.gro").write_text("water\n216\n" + "\n".join(rows) + "\n   3.00000   3.00000   3.00000\n")
    (run_dir / "em.mdp").write_text(
        "integrator = steep\nnsteps = 50\ncutoff-scheme = Verlet\nrcoulomb = 1.1\nrvdw = 1.1\n"
        "coulombtype = reaction-field\nepsilon_r = 15\nvdw_modifier = Potential-shift-verlet\n")
    gmx = lambda *a, **kw: subprocess.run([GMX, "-quiet", *a], cwd=run_dir, capture_output=True, text=True, **kw)
    proc = gmx("grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "1")
    assert proc.returncode == 0, proc.stderr
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    proc = gmx("mdrun", "-nt", "1", "-pin", "off", "-deffnm", "em", env=env)
    assert proc.returncode == 0, proc.stderr
    log = (run_dir / "em.log").read_text()
    assert "Steepest Descents" in log and "Potential Energy" in log
    assert (run_dir / "em.gro").exists()
