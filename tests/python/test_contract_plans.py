"""Requests made from the catalog's own templates against the plan classes that compute them: what
normalisation fills in (the lag modes of msd, the option texts of lineardensity) is what the plan
takes, the three lag spellings agree with MDAnalysis's EinsteinMSD on the lags they share, and the
rows an MSD leaves empty (NaN) never reach a plot."""

import csv
import json
import math

import numpy as np
import pytest

import quor_py as q

mda = pytest.importorskip("MDAnalysis")
pytest.importorskip("MDAnalysisTests")

from MDAnalysisTests.datafiles import GRO, XTC  # noqa: E402

from test_contract_plots import catalog_artifact, envelope, render, svg_root  # noqa: E402

IONS = "resname NA+"


def normalised(analysis, **fields):
    """The catalog template of `analysis` with its defaults, the given fields set, normalised; the
    request must validate."""
    template = q.vorn_md_agent_generate_template(analysis, True)
    template["analyses"][0].update(fields)
    template["system"], template["trajectory"] = {"path": GRO}, {"path": XTC}
    request = q.vorn_md_agent_normalize_request(json.dumps(template))
    report = q.vorn_md_agent_validate_request(json.dumps(request))
    assert report["valid"], report
    return request["analyses"][0]


@pytest.fixture(scope="module")
def gro():
    return q.PySystem.from_file(GRO)


def run_msd(gro, **options):
    xtc = q.open_trajectory_auto(XTC, gro)
    return q.PyMsdPlan(gro.select(IONS), **options).run(xtc, gro, device="cpu")


@pytest.fixture(scope="module")
def einstein():
    from MDAnalysis.analysis.msd import EinsteinMSD
    u = mda.Universe(GRO, XTC)
    peer = EinsteinMSD(u, select=IONS, msd_type="xyz", fft=False).run()
    series = peer.results.timeseries
    return np.arange(len(series)) * u.trajectory.dt, series


def test_template_defaults_and_every_lag_choice_run_on_the_plan(gro, einstein):
    choices = q.vorn_md_agent_plan_schema("msd")["fields"]["lag_mode"]["choices"]
    assert choices == ["linear", "log", "ring"]
    assert normalised("msd", selection=IONS)["lag_mode"] == "linear"
    times, reference = einstein
    for choice in choices:
        fields = normalised("msd", selection=IONS, lag_mode=choice)
        options = {k: fields[k] for k in ("group_by", "lag_mode", "length_scale")}
        lags, data = run_msd(gro, **options)
        assert data.shape == (lags.shape[0], 8)
        rows = ~np.isnan(data[:, 6])
        assert rows.sum() >= 3, choice
        # Column 6 is the total; the lags of each engine are lags of the peer too.
        for lag, total in zip(lags[rows], data[rows, 6]):
            k = int(np.argmin(np.abs(times - lag)))
            assert abs(times[k] - lag) < 1e-2 and total == pytest.approx(reference[k], rel=1e-4, abs=1e-4), (choice, lag)
    # "linear" is every lag of the whole series: nothing left empty.
    lags, data = run_msd(gro, lag_mode="linear")
    assert not np.isnan(data[lags > 0]).any()


def test_lineardensity_template_options_run_on_the_plan(gro):
    fields = normalised("lineardensity", selection=IONS)
    options = {k: fields[k] for k in ("axis", "bin", "weight", "norm", "length_scale")}
    assert options == {"axis": "z", "bin": 1.0, "weight": "number", "norm": "count", "length_scale": 1.0}
    xtc = q.open_trajectory_auto(XTC, gro)
    result = q.PyLinearDensityPlan(gro.select(IONS), **options).run(xtc, gro, device="cpu")
    assert result is not None


def test_msd_rows_past_the_run_never_reach_a_plot(gro, tmp_path):
    """A ring engine keeps more lags than ten frames reach: the CSV companion holds NaN rows, and the
    SVG leaves those points out."""
    lags, data = run_msd(gro, lag_mode="ring", max_lag=20)
    assert np.isnan(data[:, 6]).any() and not np.isnan(data[:, 6]).all()
    table = tmp_path / "msd.csv"
    with open(table, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["lag_time_ps", "msd_nm2"])
        for lag, total in zip(lags, data[:, 6] / 100.0):
            out.writerow([repr(float(lag)), "NaN" if math.isnan(total) else repr(float(total))])
    manifest = render(envelope(catalog_artifact("msd", str(table), str(tmp_path / "msd.npz"))), tmp_path / "plots")
    assert manifest["plot_count"] >= 1
    drawn = int((~np.isnan(data[:, 6])).sum())
    for artifact in manifest["artifacts"]:
        text = open(artifact["path"], encoding="utf-8").read()
        assert "NaN" not in text
        root = svg_root(artifact["path"])
        polyline = root.find("{http://www.w3.org/2000/svg}polyline")
        if polyline is not None:
            assert len(polyline.get("points").split()) == drawn
