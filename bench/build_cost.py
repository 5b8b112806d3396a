#!/usr/bin/env python3
"""The build's cost: a fresh configure and build of the tree, with the compiler cache disabled,
into a temporary folder, once with merged units on (QUOR_UNITY=ON, as CI builds) and once with
them off (a developer's default), reporting wall seconds and CPU seconds (user + sys of every
process the build ran). It configures as scripts/build.sh does (Release, the C++ tests and the
Python module); the part of each build that `pip install .` also builds (the libraries and the
module, without the C++ tests and their tools) is summed from the build's own log of its steps.

    .venv/bin/python bench/build_cost.py [--jobs N] [--unity on,off] [--source DIR]

--source builds another checkout (another revision, say); third_party_src/ must be there.

Measured on 2026-12-30, --jobs 4, GCC 12, on the development machine (15 cores, shared: other
builds kept its load at 12 to 30, so wall times carry noise; CPU seconds carry less):

    units  steps  wall s  CPU s (user+sys)  step s  pip part, step s
    on       419     556              1796    2221              1594
    off      841     807              2614    3228              2032

Merged units cost 31 % less CPU and 31 % less wall time for the whole build, and 22 % fewer step
seconds for the part `pip install .` builds (about 1290 CPU s merged against 1650 single, taking
each build's CPU in the proportion of its step seconds): pyproject.toml builds merged.
"""
import argparse
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The steps of targets that `pip install .` does not build (C++ tests, test tools, their
# precompiled headers, the host backend and the test-only module), by their output's path.
TEST_ONLY = re.compile(r"quor_pch_tests|quor_pch_tools|host_backend|test_hooks|_tests(\.dir|$)|_tool(\.dir|$)")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(cmd, env):
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)


def step_seconds(build):
    """Seconds of all steps and of the steps `pip install .` also runs, from .ninja_log."""
    total = wheel = 0.0
    steps = 0
    for line in (build / ".ninja_log").read_text().splitlines()[1:]:
        start, end, _, output, _ = line.split("\t")
        seconds = (int(end) - int(start)) / 1000
        steps += 1
        total += seconds
        if not TEST_ONLY.search(output):
            wheel += seconds
    return steps, total, wheel


def measure(source, unity, jobs):
    env = dict(os.environ, CCACHE_DISABLE="1")
    python = ROOT / ".venv" / "bin" / "python"
    with tempfile.TemporaryDirectory(prefix="quor-build-cost-") as tmp:
        build = pathlib.Path(tmp) / "build"
        cpu0, wall0 = children_cpu(), time.monotonic()
        run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DQUOR_BUILD_TESTS=ON", f"-DQUOR_UNITY={unity.upper()}", f"-DPython_EXECUTABLE={python}"], env)
        run(["cmake", "--build", str(build), "-j", str(jobs)], env)
        wall, cpu = time.monotonic() - wall0, children_cpu() - cpu0
        steps, total, wheel = step_seconds(build)
    return wall, cpu, steps, total, wheel


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--unity", default="on,off")
    parser.add_argument("--source", default=str(ROOT))
    args = parser.parse_args()
    print(f"{'units':6s} {'steps':>6s} {'wall s':>8s} {'CPU s':>8s} {'step s':>8s} {'pip part s':>10s}  (--jobs {args.jobs})")
    for unity in args.unity.split(","):
        wall, cpu, steps, total, wheel = measure(pathlib.Path(args.source).resolve(), unity, args.jobs)
        print(f"{unity:6s} {steps:6d} {wall:8.0f} {cpu:8.0f} {total:8.0f} {wheel:10.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
