#!/usr/bin/env python3
"""Bonded-parameter fitting hot paths, with an evaluator that returns at once: one Bayesian
proposal with 128 training points and 10 parameters at the default candidate count (goal under
20 ms), particle-swarm bookkeeping per evaluation (goal under 50 us), writing a checkpoint of
1,000 records (goal under 10 ms), scoring 200 targets of 300 bins (goal under 0.5 ms) and one
in-process evaluation of 100 angle and 20 dihedral classes of 10,000 samples (candidates
synthesised at the normal quantiles and scored, dihedrals on the circle; 55-60 ms); then
scikit-optimize's gp_minimize overhead per proposal on the same problem (10 parameters, 128
points) and the ratio (goal at least 10x).

Run from the repository root after building with the C++ tests:

    .venv/bin/python bench/cg_fit_bench.py [--skopt-proposals N]

The tool is found at $QUOR_BUILD_DIR/bin/vorn_cg_fit_tool (default build/dev).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def objective(x):
    import math
    return sum(math.sin(3.0 * v) + v * v for v in x)


def skopt_overhead_ms(proposals: int) -> float:
    """Mean time of gp_minimize's ask/tell per proposal once 128 points are known."""
    import numpy as np
    from skopt import Optimizer

    rng = np.random.default_rng(1)
    opt = Optimizer([(-1.0, 1.0)] * 10, base_estimator="GP", acq_func="EI", n_initial_points=1, random_state=1)
    xs = rng.uniform(-1, 1, (128, 10)).tolist()
    opt.tell(xs, [objective(x) for x in xs])
    t0 = time.perf_counter()
    for _ in range(proposals):
        x = opt.ask()
        opt.tell(x, objective(x))
    return (time.perf_counter() - t0) / proposals * 1e3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skopt-proposals", type=int, default=3)
    args = parser.parse_args()
    build = Path(os.environ.get("QUOR_BUILD_DIR", "build/dev"))
    tool = (build if build.is_absolute() else ROOT / build) / "bin" / "vorn_cg_fit_tool"
    out = json.loads(subprocess.run([str(tool)], input='{"command": "bench"}', capture_output=True, text=True,
                                    check=True).stdout)
    for key in ("bo_proposal_128_points_10_params_ms", "pso_per_evaluation_us", "checkpoint_1000_records_ms",
                "score_200_targets_300_bins_ms", "evaluate_120_classes_10000_samples_ms"):
        print(f"{key}: {out[key]:.4g}")
    try:
        from threadpoolctl import threadpool_limits

        with threadpool_limits(1):  # BLAS threads only slow small GP fits down
            skopt_ms = skopt_overhead_ms(args.skopt_proposals)
    except ImportError:
        print("scikit-optimize not installed: no comparison")
        return
    print(f"skopt_gp_minimize_per_proposal_ms: {skopt_ms:.4g}")
    print(f"ratio: {skopt_ms / out['bo_proposal_128_points_10_params_ms']:.1f}x")


if __name__ == "__main__":
    main()
