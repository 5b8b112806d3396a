"""What the benches that time several builds of the module share: the `--build label=dir` builds,
the cpptraj they run beside them, one timed call of a bench's own worker in a fresh process, and
the printed and written report."""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path


def cpptraj_exe() -> str:
    """The cpptraj of this environment, else the one on PATH."""
    here = Path(sys.executable).parent / "cpptraj"
    return str(here) if here.exists() else (shutil.which("cpptraj") or "cpptraj")


def named_builds(build_args: list[str]) -> dict[str, str]:
    """`--build label=dir` values as label -> resolved module folder; without one, "ours": the folder
    of the quor_py this environment imports (PYTHONPATH)."""
    builds = dict(b.split("=", 1) for b in build_args)
    if not builds:
        spec = importlib.util.find_spec("quor_py")
        if spec is None or spec.origin is None:
            raise SystemExit("no quor_py on the import path: set PYTHONPATH to a build's python/ folder, "
                             "or name builds with --build label=dir")
        builds = {"ours": str(Path(spec.origin).parent)}
    return {k: str(Path(v).resolve()) for k, v in builds.items()}


def pinned(cmd: list[str], pin: str | None) -> list[str]:
    """`cmd` under `taskset -c pin` when a core is named."""
    return (["taskset", "-c", pin] + cmd) if pin else cmd


def worker_seconds(python_dir: str, script: str, worker_args: list[str], pin: str | None = None) -> float:
    """Runs `script --worker worker_args...` with the module of `python_dir`, one thread, and returns
    the seconds it prints last; a failed worker raises, naming its arguments and its errors."""
    env = dict(os.environ, PYTHONPATH=python_dir, OMP_NUM_THREADS="1")
    cmd = pinned([sys.executable, script, "--worker", *map(str, worker_args)], pin)
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, worker_args))}: worker failed:\n{done.stderr[-2000:]}")
    return float(done.stdout.split()[-1])


def report(results: dict, json_path: str | None) -> None:
    """Prints `results` as indented JSON, and writes the same text to `json_path` when one is given."""
    text = json.dumps(results, indent=2)
    print(text)
    if json_path:
        Path(json_path).write_text(text + "\n")
