"""Bonded-parameter fitting against peers: SciPy's Wasserstein distance and normal distribution,
scikit-learn's Gaussian process with a fixed Matern 5/2 kernel, and scikit-optimize's gp_minimize
and pyswarms as black-box optimisers on the same objective."""

import math

import numpy as np
import pytest

from fittool import call

scipy_stats = pytest.importorskip("scipy.stats")


def _histograms(rng, bins):
    p = rng.random(bins)
    q = rng.random(bins)
    p[rng.random(bins) < 0.3] = 0.0
    return p / p.sum(), q / q.sum()


@pytest.mark.parametrize("bins,width", [(5, 1.0), (30, 0.01), (360, 1.0)])
def test_emd_equals_scipy_wasserstein_on_bin_centres(bins, width):
    rng = np.random.default_rng(bins)
    p, q = _histograms(rng, bins)
    edges = np.arange(bins + 1) * width
    centres = (edges[:-1] + edges[1:]) / 2
    ours = call("emd", reference=p.tolist(), candidate=q.tolist(), edges=edges.tolist())["distance"]
    assert ours == pytest.approx(scipy_stats.wasserstein_distance(centres, centres, p, q), rel=1e-9, abs=1e-12)



@pytest.mark.parametrize("bins,width", [(5, 1.0), (30, 0.01), (72, 5.0)])
def test_periodic_emd_equals_the_transport_plan_on_a_circle(bins, width):
    """Dihedral histograms are compared as angles: the cheapest transport on the circle (SciPy's
    linear programme with the shorter arc between bin centres as the cost), not the best match
    after turning one of them, which would not see where a distribution stands."""
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(bins + 1)
    p, q = _histograms(rng, bins)
    edges = np.arange(bins + 1) * width
    ours = call("emd", reference=p.tolist(), candidate=q.tolist(), edges=edges.tolist(), periodic=True)["distance"]
    i, j = np.meshgrid(np.arange(bins), np.arange(bins), indexing="ij")
    cost = np.minimum(np.abs(i - j), bins - np.abs(i - j)) * width
    rows = np.kron(np.eye(bins), np.ones(bins))
    cols = np.kron(np.ones(bins), np.eye(bins))
    plan = optimize.linprog(cost.ravel(), A_eq=np.vstack([rows, cols]), b_eq=np.concatenate([p, q]), bounds=(0, None),
                            method="highs")
    assert plan.success
    assert ours == pytest.approx(plan.fun, rel=1e-7, abs=1e-10)
    # A distribution turned half a turn is far from itself, not at distance 0.
    turned = call("emd", reference=p.tolist(), candidate=np.roll(p, bins // 2).tolist(), edges=edges.tolist(),
                  periodic=True)["distance"]
    assert turned > 0.0


def test_surrogate_matches_sklearn_gaussian_process():
    gp_module = pytest.importorskip("sklearn.gaussian_process")
    kernels = pytest.importorskip("sklearn.gaussian_process.kernels")
    rng = np.random.default_rng(7)
    x = rng.random((40, 3))
    y = np.sin(4 * x[:, 0]) + x[:, 1] ** 2 - 0.5 * x[:, 2]
    points = rng.random((25, 3))
    noise = 1e-6
    ours = call("gp", x=x.tolist(), y=y.tolist(), noise=noise, points=points.tolist())

    scales = np.minimum(1.0, np.maximum(0.05, x.std(axis=0)))
    assert np.allclose(ours["length_scales"], scales, rtol=1e-12)
    # Targets standardised by the sample spread (divisor m - 1), as ours are; the noise is added
    # to the kernel diagonal in standardised units in both.
    s_ours = y.std(ddof=1)
    kernel = kernels.Matern(length_scale=scales, length_scale_bounds="fixed", nu=2.5)
    model = gp_module.GaussianProcessRegressor(kernel=kernel, alpha=noise, optimizer=None, normalize_y=False)
    model.fit(x, (y - y.mean()) / s_ours)
    mean, std = model.predict(points, return_std=True)
    assert np.allclose(ours["mean"], y.mean() + mean * s_ours, rtol=1e-8, atol=0)
    assert np.allclose(ours["sigma"], std * s_ours, rtol=1e-8, atol=0)


def test_expected_improvement_matches_closed_form_within_polynomial_error():
    norm = scipy_stats.norm
    cases = [[1.0, 0.4, 0.3], [0.2, 0.5, 0.1], [2.0, 2.0, 1.0], [0.0, -3.0, 0.5], [1.0, 1.8, 0.2]]
    ei = call("acquisition", kind="ei", cases=cases)["scores"]
    log_ei = call("acquisition", kind="log_ei", cases=cases)["scores"]
    for (best, mean, sigma), ours, ours_log in zip(cases, ei, log_ei):
        z = (best - mean) / sigma
        exact = (best - mean) * norm.cdf(z) + sigma * norm.pdf(z)
        # Abramowitz-Stegun 26.2.17 is accurate to 7.5e-8 in the CDF.
        assert ours == pytest.approx(exact, abs=abs(best - mean) * 7.5e-8 + 1e-15)
        assert ours_log == pytest.approx(math.log(exact), abs=abs(best - mean) * 7.5e-8 / exact + 1e-12)
    z = np.linspace(-7.9, 7.9, 101)
    assert np.allclose(call("cdf", z=z.tolist())["cdf"], norm.cdf(z), atol=7.5e-8, rtol=0)


def _bond_objective(points):
    return call("bond_objective", points=[list(map(float, p)) for p in points])


def test_fits_match_or_beat_scikit_optimize_and_pyswarms_on_the_same_budget(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # pyswarms writes report.log into the working directory
    skopt = pytest.importorskip("skopt")
    pyswarms = pytest.importorskip("pyswarms")
    budget = 64
    ours = {m: call("fit", method=m, budget=budget, seed=42) for m in ("pso", "bo")}
    bounds = _bond_objective([[0.47, 2500.0]])["bounds"]
    box = [(b["min"], b["max"]) for b in bounds]
    for report in ours.values():
        assert len(report["evaluations"]) == budget
        assert report["best_parameters"][0][1] == pytest.approx(0.47, abs=0.005)

    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(1):  # BLAS threads only slow small GP fits down
        sk = skopt.gp_minimize(lambda p: _bond_objective([p])["values"][0], box, n_calls=budget, random_state=42,
                               acq_optimizer="sampling")

    lo = np.array([b[0] for b in box])
    hi = np.array([b[1] for b in box])
    np.random.seed(42)
    swarm = pyswarms.single.GlobalBestPSO(n_particles=8, dimensions=2, options={"c1": 1.4, "c2": 1.4, "w": 0.65},
                                          bounds=(lo, hi))
    ps_cost, _ = swarm.optimize(lambda ps: np.array(_bond_objective(ps)["values"]), iters=budget // 8, verbose=False)

    best_bo = ours["bo"]["objective_value"]
    best_pso = ours["pso"]["objective_value"]
    with capsys.disabled():
        print(f"\nbudget {budget}: ours BO {best_bo:.5g}, ours PSO {best_pso:.5g}, "
              f"gp_minimize {sk.fun:.5g}, pyswarms {ps_cost:.5g}")
    # Allow a tenth of a bin of slack: both peers and ours sit at the histogram's resolution.
    assert min(best_bo, best_pso) <= min(sk.fun, ps_cost) + 0.1
