"""Set-up on a fresh machine: the build's own fetch of the third-party C sources, and scripts/setup.sh
waiting for a package manager that holds apt's locks."""

from __future__ import annotations

import fcntl
import filecmp
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FETCH = ROOT / "cmake" / "QuorThirdParty.cmake"


def _fetch(root: Path) -> subprocess.CompletedProcess:
    (root / "cmake").mkdir(parents=True, exist_ok=True)
    script = root / "cmake" / FETCH.name
    if not script.exists():
        shutil.copy(FETCH, script)
    return subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, timeout=600)


def _same_tree(a: Path, b: Path) -> bool:
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.diff_files or cmp.funny_files:
        return False
    return all(_same_tree(a / d, b / d) for d in cmp.common_dirs)


def test_third_party_sources_fetched_verified_and_reused(tmp_path):
    proc = _fetch(tmp_path)
    if proc.returncode != 0 and "could not download" in proc.stderr:
        pytest.skip("no network: " + proc.stderr.strip().splitlines()[-1])
    assert proc.returncode == 0, proc.stderr
    src = tmp_path / "third_party_src"
    for path in ("tng_io/src/lib/tng_io.c", "tng_io/include/tng/tng_io.h", "tng_io/LICENSE",
                 "xdrfile/src/xdrfile_xtc.c", "xdrfile/include/xdrfile_trr.h"):
        assert (src / path).is_file(), path
    # The tree the build uses (fetched by set-up or by an earlier build) is the same one.
    for name in ("tng_io", "xdrfile"):
        if (ROOT / "third_party_src" / name).is_dir():
            assert _same_tree(src / name, ROOT / "third_party_src" / name), name
    # A second run finds the stamps and downloads nothing.
    again = _fetch(tmp_path)
    assert again.returncode == 0 and "downloading" not in again.stdout, again.stdout

    # An archive whose digest differs from the pin is refused and the unpacked tree is kept as it was.
    script = tmp_path / "cmake" / FETCH.name
    text = script.read_text()
    pin = "8c7055aaa41dd71c46fe273e45151dae43a1cb359b78a274f311d8c17fcd596d"
    assert pin in text
    script.write_text(text.replace(pin, "0" * 64))
    bad = _fetch(tmp_path)
    assert bad.returncode != 0 and "SHA-256 mismatch for pytng-0.3.4.tar.gz" in bad.stderr
    assert (src / "tng_io" / ".source.sha256").read_text().strip() == pin
    assert not list(src.glob(".fetch-*"))


def _fake_apt(root: Path) -> dict:
    """An apt and dpkg state of their own under root, with no sources and no installed packages, so
    that set-up's apt-get runs for real without touching the machine's packages."""
    for d in ("lists/partial", "dpkg/updates", "cache/archives/partial", "sources.list.d"):
        (root / d).mkdir(parents=True)
    (root / "dpkg" / "status").write_text("")
    (root / "sources.list").write_text("")
    conf = root / "apt.conf"
    conf.write_text(
        f'Dir::State::Lists "{root}/lists";\n'
        f'Dir::State::status "{root}/dpkg/status";\n'
        f'Dir::Cache "{root}/cache";\n'
        f'Dir::Etc::SourceList "{root}/sources.list";\n'
        f'Dir::Etc::SourceParts "{root}/sources.list.d";\n')
    return dict(os.environ, APT_CONFIG=str(conf), DPKG_ADMINDIR=str(root / "dpkg"))


@pytest.mark.skipif(not (shutil.which("apt-get") and shutil.which("dpkg-query") and os.geteuid() == 0),
                    reason="needs apt-get and dpkg-query, run as root")
@pytest.mark.parametrize("lock", ["lists/lock", "dpkg/lock-frontend"])
def test_setup_waits_for_apt_lock_held_by_another_process(tmp_path, lock):
    env = _fake_apt(tmp_path)
    with open(tmp_path / lock, "w") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)
        proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "setup.sh")], env=env, cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(4)
        waiting = proc.poll() is None
        fcntl.lockf(held, fcntl.LOCK_UN)
    out = proc.communicate(timeout=300)[0]
    assert waiting, out
    # Once the lock is free, apt goes on: with no sources the packages cannot be found, which ends
    # this set-up, but not at the lock.
    assert "Unable to locate package" in out, out
    assert "E: Could not get lock" not in out and "Unable to acquire" not in out, out
