"""SVG plots drawn by vorn_md_agent_render_plots from the CSV companions of a run envelope: the
manifest (checked against the published plot-manifest schema), the skip rules, the exact geometry
of small series, and real rendering in headless Chromium, whose screenshots must show the axes,
the tick labels and the data spanning exactly the extent the CSV values give. One screenshot per
plot kind is kept under the pytest temporary directory."""

import json
import math
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

import quor_py as q

jsonschema = pytest.importorskip("jsonschema")

SVG = "{http://www.w3.org/2000/svg}"
LEFT, TOP, RIGHT, BOTTOM = 64.0, 48.0, 776.0, 424.0


def write_csv(path, header, rows):
    path.write_text(",".join(header) + "\n" + "".join(",".join(repr(float(v)) for v in row) + "\n" for row in rows))
    return str(path)


def envelope(*results):
    return json.dumps({"schema_version": "vorn-md.agent.v1", "status": "ok", "results": list(results)})


def catalog_artifact(analysis, companion_path, path):
    """An artefact as a run of the catalog analysis would describe it: the catalog's own plot
    recommendations, and its CSV companion holding the artefact's fields as columns."""
    output = q.vorn_md_agent_plan_schema(analysis)["outputs"][0]
    return {"analysis": analysis, "out": path, "status": "ok", "artifact": {
        "path": path, "format": output["format"], "kind": output["kind"], "fields": output["fields"],
        "plot_recommendations": output["plot_recommendations"],
        "companions": [{"format": "json", "path": path + ".json", "role": "npz_companion_manifest"},
                       {"format": "csv", "path": companion_path, "role": "array_table", "columns": output["fields"]}]}}


def render(text, out_dir):
    manifest = q.vorn_md_agent_render_plots(text, str(out_dir))
    jsonschema.Draft7Validator(q.vorn_md_agent_schema("plot-manifest")).validate(manifest)
    assert list(manifest) == ["artifacts", "plot_count", "skipped", "status"]
    assert manifest["status"] == "ok" and manifest["plot_count"] == len(manifest["artifacts"])
    return manifest


def svg_root(path):
    text = open(path, encoding="utf-8").read()
    assert text.endswith("</svg>\n") and text.count("\n") == 1
    root = ET.fromstring(text)  # well-formed XML
    assert root.tag == SVG + "svg" and root.get("viewBox") == "0 0 800 480"
    return root


def polylines(root):
    return [[tuple(float(v) for v in p.split(",")) for p in line.get("points").split()]
            for line in root.iter(SVG + "polyline")]


def polyline_points(root):
    (line,) = polylines(root)
    return line


def markers(root):
    return [(float(c.get("cx")), float(c.get("cy"))) for c in root.iter(SVG + "circle")]


def axis_titles(root):
    """The x and y axis titles: the texts of size 12 (tick labels are 11, the title 14 or 18)."""
    texts = [t for t in root.iter(SVG + "text") if t.get("font-size") == "12"]
    x = [t.text for t in texts if t.get("transform") is None]
    y = [t.text for t in texts if t.get("transform")]
    assert len(x) == 1 and len(y) == 1
    return x[0], y[0]


def tick_labels(root):
    labels = [t for t in root.iter(SVG + "text") if t.get("font-size") == "11"]
    return ([t.text for t in labels if t.get("text-anchor") == "middle"],
            [t.text for t in labels if t.get("text-anchor") == "end"])


# ---- manifest and skip rules -------------------------------------------------------------------


def test_catalog_recommendations_are_drawn_and_others_skipped(tmp_path):
    rdf_csv = write_csv(tmp_path / "rdf.csv", ["r_nm", "gr"], [(0.05 * i, 1 + math.sin(i)) for i in range(1, 40)])
    dssp_csv = write_csv(tmp_path / "dssp.csv", ["residue", "structure"], [(i, i % 3) for i in range(10)])
    volmap = catalog_artifact("volmap", str(tmp_path / "none.csv"), "volmap.dx")
    text = envelope(
        catalog_artifact("rdf", rdf_csv, "out/rdf.npz"),
        {"analysis": "rg", "out": "rg.npz"},                          # no artefact: skipped, saying so
        {"analysis": "rg", "artifact": []},                           # artefact not an object: the same
        {"analysis": "rmsd", "out": "rmsd.npz", "artifact": {"path": "rmsd.npz"}},
        volmap,
        {"analysis": "DSSP table", "out": "dssp.json", "artifact": {
            "plot_recommendations": [{"plot_type": "bar", "x": {"field": "residue"}, "y": {"field": "structure"}},
                                     {"title": "no y"}, {"y": {"field": "absent"}}],
            "companions": [{"format": "csv", "path": dssp_csv, "columns": ["residue", "structure"]}]}},
    )
    manifest = render(text, tmp_path / "plots")
    output = q.vorn_md_agent_plan_schema("rdf")["outputs"][0]
    assert manifest["artifacts"] == [
        {"format": "svg", "path": str(tmp_path / "plots" / "rdf_0_0.svg"), "plot_type": "line", "role": "plot",
         "source_artifact": "out/rdf.npz", "title": output["description"]},
        {"format": "svg", "path": str(tmp_path / "plots" / "dssp_table_5_0.svg"), "plot_type": "bar", "role": "plot",
         "source_artifact": "dssp.json", "title": "DSSP table"},
    ]
    assert manifest["skipped"] == [
        {"analysis": "rg", "reason": "results[1] has no artifact object"},
        {"analysis": "rg", "reason": "results[2] has no artifact object"},
        {"analysis": "rmsd", "reason": "artifact has no plot_recommendations"},
        {"analysis": "volmap", "plot_type": "volume_grid", "reason": "plot_type is not supported by the SVG renderer"},
        {"analysis": "DSSP table", "plot_type": "line", "reason": "plot recommendation has no y.field"},
        {"analysis": "DSSP table", "plot_type": "line", "reason": "no CSV companion found for y field `absent`"},
    ]
    points = polyline_points(svg_root(manifest["artifacts"][0]["path"]))
    assert len(points) == 39
    assert min(p[0] for p in points) == LEFT and max(p[0] for p in points) == RIGHT
    assert min(p[1] for p in points) == TOP and max(p[1] for p in points) == BOTTOM


def test_envelope_shapes(tmp_path, monkeypatch):
    with pytest.raises(RuntimeError, match="^result envelope must be a JSON object$"):
        q.vorn_md_agent_render_plots("[]", str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    manifest = render("{}", tmp_path / "a" / "b")
    assert (tmp_path / "a" / "b").is_dir()
    assert manifest == {"artifacts": [], "plot_count": 0, "skipped": [{"reason": "result envelope has no results array"}],
                        "status": "ok"}
    monkeypatch.chdir(tmp_path)
    q.vorn_md_agent_render_plots('{"results": {}}')
    assert (tmp_path / "plots").is_dir()
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(RuntimeError, match="^failed to create plot output directory: "):
        q.vorn_md_agent_render_plots("{}", str(blocker / "sub"))


def test_companion_search_rules(tmp_path):
    good = write_csv(tmp_path / "good.csv", ["time_ps", "rdf"], [(1.0, 2.0), (2.0, 4.0), (3.0, 3.0)])
    single = tmp_path / "single.csv"
    single.write_text("value\r\n5\r\n\r\n  7  \r\nnot-a-number\n9")

    def result(recommendation, companions):
        return {"analysis": "RDF-1 (O\u2013O)", "artifact": {"plot_recommendations": [recommendation],
                                                            "companions": companions}}

    y_rdf = {"x": {"field": "time_ps"}, "y": {"field": "rdf"}}
    text = envelope(
        result(y_rdf, [{"format": "csv", "path": str(tmp_path / "missing.csv"), "columns": ["time_ps", "rdf"]},
                       {"format": "CSV", "path": good, "columns": ["time_ps", "rdf"]},
                       {"format": "csv", "path": good, "columns": ["time_ps", "rdf"]}]),
        result(y_rdf, [{"format": "csv", "columns": ["other"]}, {"format": "csv", "path": good, "columns": ["time_ps", "rdf"]}]),
        result({"y": {"field": "value"}}, [{"format": "csv", "path": str(single), "source_key": "value"}]),
        result({"x": {"field": "value"}, "y": {"field": "rdf"}},
               [{"format": "csv", "path": good, "columns": ["time_ps", "rdf"]},
                {"format": "csv", "path": str(single), "source_key": "value"}]),
        result({"x": {"field": "time_ps", "source": "implicit_index"}, "y": {"field": "rdf"}},
               [{"format": "csv", "path": good, "columns": ["time_ps", "rdf"]}]),
        result({"x": {"field": "time_ps"}, "y": {"field": "rdf"}},
               [{"format": "csv", "path": good, "columns": ["rdf"]},
                {"format": "csv", "path": str(tmp_path / "empty.csv"), "source_key": "time_ps"}]),
    )
    (tmp_path / "empty.csv").write_text("header only\n")
    manifest = render(text, tmp_path / "out")
    files = [os.path.basename(a["path"]) for a in manifest["artifacts"]]
    assert files == ["rdf_1__o_o_0_0.svg", "rdf_1__o_o_2_0.svg", "rdf_1__o_o_3_0.svg", "rdf_1__o_o_4_0.svg"]
    assert manifest["skipped"] == [
        {"analysis": "RDF-1 (O\u2013O)", "plot_type": "line", "reason": "no CSV companion found for y field `rdf`"},
        {"analysis": "RDF-1 (O\u2013O)", "plot_type": "line", "reason": "plot series is empty"},
    ]
    # x from the first column, y from the second, the header dropped.
    assert polyline_points(svg_root(manifest["artifacts"][0]["path"])) == [(64.0, 424.0), (420.0, 48.0), (776.0, 236.0)]
    # Column 0 by source_key: 5, 7, 9 against the implicit index.
    assert polyline_points(svg_root(manifest["artifacts"][1]["path"])) == [(64.0, 424.0), (420.0, 236.0), (776.0, 48.0)]
    # x column of 3 values against y of 3 values from another companion, cut to the shorter.
    assert len(polyline_points(svg_root(manifest["artifacts"][2]["path"]))) == 3
    assert polyline_points(svg_root(manifest["artifacts"][3]["path"]))[1] == (420.0, 48.0)


def test_exact_geometry_of_small_series(tmp_path):
    data = tmp_path / "d.csv"

    def draw(values, plot_type="line", title="t"):
        data.write_text("\n".join(values) + "\n")
        text = envelope({"analysis": "a", "artifact": {
            "plot_recommendations": [{"plot_type": plot_type, "title": title, "y": {"field": "v"}}],
            "companions": [{"format": "csv", "path": str(data), "source_key": "v"}]}})
        path = render(text, tmp_path / "g")["artifacts"][0]["path"]
        return svg_root(path), open(path, encoding="utf-8").read()

    # One value: a dot at the centre, not an invisible one-point line.
    root, _ = draw(["3"])
    assert polylines(root) == [] and markers(root) == [(420.0, 236.0)]
    root, _ = draw(["2", "2", "2"])
    assert tick_labels(root)[1] == ["1.50", "1.75", "2.00", "2.25", "2.50"]
    assert {p[1] for p in polyline_points(root)} == {236.0}
    root, _ = draw(["0", "1", "2"], "bar")
    bars = [(r.get("x"), r.get("y"), r.get("width"), r.get("height")) for r in root.iter(SVG + "rect")][1:]
    assert bars == [("87.7", "424.0", "189.9", "1.0"), ("325.1", "236.0", "189.9", "188.0"), ("562.4", "48.0", "189.9", "376.0")]
    # Bars stand on zero also when every value is above it, and each bar has its label under it.
    root, _ = draw(["1", "2", "3"], "bar")
    bars = [(float(r.get("y")), float(r.get("height"))) for r in list(root.iter(SVG + "rect"))[1:]]
    assert [round(y + h, 1) for y, h in bars] == [424.0] * 3
    assert [round(h, 1) for _, h in bars] == [125.3, 250.7, 376.0]
    assert tick_labels(root)[0] == ["0", "1", "2"]
    # A value that is not finite breaks the line there: no segment bridges the gap, no NaN
    # reaches the SVG, and a point left alone between gaps is a dot.
    data.write_text("nan\nNaN\n")
    manifest = render(envelope({"analysis": "a", "artifact": {
        "plot_recommendations": [{"plot_type": "line", "title": "t", "y": {"field": "v"}}],
        "companions": [{"format": "csv", "path": str(data), "source_key": "v"}]}}), tmp_path / "g")
    assert manifest["plot_count"] == 0
    assert manifest["skipped"] == [{"analysis": "a", "plot_type": "line", "reason": "y field `v` has no finite value"}]
    for gap in ("nan", "inf", "-inf"):
        root, text = draw(["0", "1", gap, "3", "4", gap, "2"])
        runs = polylines(root)
        assert [len(r) for r in runs] == [2, 2] and "NaN" not in text
        assert runs[0][-1][0] < runs[1][0][0]
        assert markers(root) == [(776.0, 236.0)]
    root, text = draw(["0", "NaN", "2"], "bar")
    bars = [(r.get("x"), r.get("y")) for r in root.iter(SVG + "rect")][1:]
    assert bars == [("87.7", "424.0"), ("562.4", "48.0")] and "NaN" not in text
    # Finite values whose span overflows a double are still placed, and so are their ticks.
    root, text = draw(["1e308", "-1e308", "5"])
    assert polyline_points(root) == [(64.0, 48.0), (420.0, 424.0), (776.0, 236.0)]
    assert "NaN" not in text and "inf" not in text
    root, text = draw(["1", "2"], title='a<b & c>"d" \'e\'')
    assert root.find(SVG + "text").text == 'a<b & c>"d" \'e\''
    assert "a&lt;b &amp; c&gt;&quot;d&quot; 'e'" in text
    # Control characters cannot stand in XML at all: the file stays well-formed.
    root, text = draw(["1", "2"], title="esc\x1b feed\x0c nul\x00 tab\t line\nend")
    assert root.find(SVG + "text").text == "esc\ufffd feed\ufffd nul\ufffd tab  line end"
    gridlines = [(l.get("x1"), l.get("y1")) for l in root.iter(SVG + "line") if l.get("stroke") == "#dddddd"]
    assert [x for x, _ in gridlines] == ["64.0", "242.0", "420.0", "598.0", "776.0"]
    assert axis_titles(root) == ("Index", "V")


def test_ticks_titles_and_labelled_bars(tmp_path):
    def draw(rows, header, recommendation):
        csv = write_csv(tmp_path / "t.csv", header, rows) if rows and not isinstance(rows[0][0], str) else None
        if csv is None:
            (tmp_path / "t.csv").write_text(",".join(header) + "\n" + "".join(f"{a},{b}\n" for a, b in rows))
            csv = str(tmp_path / "t.csv")
        text = envelope({"analysis": "a", "artifact": {"plot_recommendations": [recommendation],
                                                       "companions": [{"format": "csv", "path": csv, "columns": header}]}})
        manifest = render(text, tmp_path / "p")
        return svg_root(manifest["artifacts"][0]["path"])

    # Readable ticks at both ends of the scale: distinct labels, the power of ten in the axis title.
    line = {"plot_type": "line", "title": "t", "x": {"field": "time_ps", "units": "ps"}, "y": {"field": "rmsd_nm", "units": "nm"}}
    for scale, exponent in ((1e-6, "\u207b\u2076"), (1e9, "\u2079")):
        root = draw([(i * scale, (1 + (i % 3)) * scale) for i in range(9)], ["time_ps", "rmsd_nm"], line)
        xs, ys = tick_labels(root)
        assert len(set(xs)) == 5 and len(set(ys)) == 5, (xs, ys)
        assert all(len(label) <= 6 for label in xs + ys)
        assert axis_titles(root) == (f"Time (\u00d710{exponent} ps)", f"Rmsd (\u00d710{exponent} nm)")
    # Units from the field name when the recommendation gives none; unit exponents as superscripts.
    root = draw([(0.1 * i, i) for i in range(1, 6)], ["q_inv_nm", "msd_nm2"],
                {"x": {"field": "q_inv_nm"}, "y": {"field": "msd_nm2"}})
    assert axis_titles(root) == ("Q (nm\u207b\u00b9)", "Msd (nm\u00b2)")
    # Bars over a column of labels: one bar per row, named by its label, standing on zero.
    root = draw([("A", 2.5), ("B", 1.0), ("C&D", -0.5)], ["chain_id", "rg_nm"],
                {"plot_type": "bar", "x": {"field": "chain_id"}, "y": {"field": "rg_nm", "units": "nm"}})
    assert tick_labels(root)[0] == ["A", "B", "C&D"]
    bars = [(float(r.get("y")), float(r.get("height"))) for r in list(root.iter(SVG + "rect"))[1:]]
    zero = bars[0][0] + bars[0][1]
    assert len(bars) == 3 and bars[2][0] == pytest.approx(zero, abs=0.1) and bars[1][0] + bars[1][1] == pytest.approx(zero, abs=0.1)
    assert axis_titles(root) == ("Chain Id", "Rg (nm)")
    # Many bars: labels thin out so that they do not overlap, each under its own bar.
    root = draw([(i, i % 7) for i in range(1, 406)], ["residue_ids", "values"],
                {"plot_type": "bar", "x": {"field": "residue_ids"}, "y": {"field": "values"}})
    labelled = [t for t in root.iter(SVG + "text") if t.get("font-size") == "11" and t.get("text-anchor") == "middle"]
    centres = [float(t.get("x")) for t in labelled]
    assert 5 <= len(labelled) <= 60 and labelled[0].text == "1"
    assert min(b - a for a, b in zip(centres, centres[1:])) > 6.6 * max(len(t.text) for t in labelled)
    # A title too long for one line is wrapped into two and shortened, never past the canvas.
    title = " ".join(["conductivity"] * 30)
    root = draw([(1, 1), (2, 2)], ["time_ps", "rmsd_nm"], dict(line, title=title))
    lines = [t.text for t in root.iter(SVG + "text") if t.get("font-size") == "14"]
    assert len(lines) == 2 and lines[1].endswith("\u2026")
    # (That the lines fit is measured in Chromium: test_chromium_measures_every_text_inside_the_canvas.)


# ---- real rendering ----------------------------------------------------------------------------


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("headless Chromium is not installed")


def screenshot(svg_path, png_path):
    subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--window-size=800,480", f"--screenshot={png_path}", "file://" + os.path.abspath(svg_path)],
                   check=True, capture_output=True, timeout=120)
    image = pytest.importorskip("PIL.Image").open(png_path).convert("RGB")
    assert image.size == (800, 480)
    return image


def pixels_where(image, predicate, box=(0, 0, 800, 480)):
    x0, y0, x1, y1 = (int(v) for v in box)
    pixels = image.load()
    return [(x, y) for y in range(y0, y1) for x in range(x0, x1) if predicate(pixels[x, y])]


def is_data(rgb):  # the data colour #2f6f9f, anti-aliased
    r, g, b = rgb
    return b > r + 60 and b > g + 20


def is_ink(rgb):
    return sum(rgb) < 600


@pytest.fixture(scope="module")
def artefact_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("plot_screenshots")


@pytest.mark.parametrize("kind", ["line", "bar"])
def test_chromium_shows_axes_labels_and_the_data_extent(kind, tmp_path, artefact_dir):
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    # Real numbers: radius of gyration over the MDAnalysisTests adenylate-kinase trajectory, and
    # residue counts per residue name of the same protein for the bar chart.
    universe = mda.Universe(datafiles.PSF, datafiles.DCD)
    if kind == "line":
        rows = [(ts.time, universe.atoms.radius_of_gyration() / 10.0) for ts in universe.trajectory[:40]]
        header = ["time_ps", "rg_nm"]
        analysis = "rg"
    else:
        names = sorted(set(universe.residues.resnames))[:12]
        rows = [(i, int(sum(universe.residues.resnames == n))) for i, n in enumerate(names)]
        header = ["residue", "count"]
        analysis = "residue_counts"
    csv_path = write_csv(tmp_path / "series.csv", header, rows)
    text = envelope({"analysis": analysis, "out": analysis + ".npz", "artifact": {
        "path": analysis + ".npz",
        "plot_recommendations": [{"plot_type": kind, "title": f"{analysis} from MDAnalysisTests",
                                  "x": {"field": header[0]}, "y": {"field": header[1]}}],
        "companions": [{"format": "csv", "path": csv_path, "columns": header}]}})
    (artifact,) = render(text, tmp_path / "plots")["artifacts"]
    svg_root(artifact["path"])
    png = artefact_dir / f"{kind}.png"
    image = screenshot(artifact["path"], png)

    # Not blank, axes drawn along the plot area's left and bottom edges, labels below and left.
    assert len(pixels_where(image, lambda p: p != (255, 255, 255))) > 5000
    assert len(pixels_where(image, lambda p: p != (255, 255, 255), (60, BOTTOM - 1, 780, BOTTOM + 2))) > 600
    assert len(pixels_where(image, lambda p: p != (255, 255, 255), (LEFT - 1, 50, LEFT + 2, 420))) > 300
    assert pixels_where(image, is_ink, (0, 430, 800, 460)), "x tick labels"
    assert pixels_where(image, is_ink, (0, 40, 58, 430)), "y tick labels"
    assert pixels_where(image, is_ink, (60, 5, 500, 35)), "title"

    # The drawn data spans what the CSV values give on the canvas.
    drawn = pixels_where(image, is_data)
    xs = [p[0] for p in drawn]
    ys = [p[1] for p in drawn]
    values = [r[1] for r in rows]
    if kind == "line":
        assert abs(min(xs) - LEFT) <= 2 and abs(max(xs) - RIGHT) <= 2
        assert abs(min(ys) - TOP) <= 2 and abs(max(ys) - BOTTOM) <= 2
    else:
        lo, hi = min(values), max(values)
        n = len(values)
        width = max(712 / n, 1) * 0.8
        baseline = BOTTOM - 376 * (min(max(0, lo), hi) - lo) / (hi - lo)
        assert abs(min(xs) - (LEFT + 0.5 * 712 / n - width / 2)) <= 2
        assert abs(max(xs) - (LEFT + (n - 0.5) * 712 / n + width / 2)) <= 2
        assert abs(min(ys) - TOP) <= 2 and abs(max(ys) - baseline) <= 2


# ---- every catalog recommendation on real numbers ---------------------------------------------

# What a plot may draw its quantities against: time, frames and lags, the bins of a profile or
# histogram, the rows of a per-residue, per-atom or per-group table.
TIME_AXES = {"time", "time_ps", "lag_time_ps", "frames"}
BIN_AXES = {"r_nm", "position", "bin_centers", "distance_nm", "angle", "cos_theta", "q_inv_nm", "axis"}
ROW_AXES = {"residue", "residue_ids", "atom", "dihedral"}
LABEL_AXES = {"chain_id", "group", "interaction_type"}


def catalog_plots():
    for entry in q.vorn_md_agent_contract_catalog()["analyses"]:
        for output in entry["outputs"]:
            for rec in output.get("plot_recommendations", []):
                if rec["plot_type"] in ("line", "bar"):
                    yield entry["name"], output, rec


def test_every_recommendation_draws_a_quantity_against_its_axis():
    axes = TIME_AXES | BIN_AXES | ROW_AXES | LABEL_AXES
    pairs = list(catalog_plots())
    assert len(pairs) > 40
    for name, output, rec in pairs:
        x, y = rec["x"], rec["y"]
        assert y["field"] not in axes, (name, rec)
        assert x["field"] in axes or x == {"field": "index", "source": "implicit_index"}, (name, rec)
        assert y["field"] in output["fields"]
        assert x.get("source") == "implicit_index" or x["field"] in output["fields"]
        if output["kind"] == "timeseries":
            assert x["field"] in TIME_AXES, (name, rec)


def test_every_catalog_plot_names_the_unit_of_its_quantities():
    """Every axis of a catalog plot but the row index and the axes of row names or labels names a
    unit ("dimensionless" for counts, fractions and labels of states), from the output's `units`
    where the field name spells none; the output's `units` name fields it has."""
    for name, output, rec in catalog_plots():
        for axis in (rec["x"], rec["y"]):
            if axis.get("source") == "implicit_index" or axis["field"] in ROW_AXES | LABEL_AXES:
                continue
            assert axis.get("units"), (name, axis)
            if axis["field"] in output.get("units", {}):
                assert axis["units"] == output["units"][axis["field"]]
        assert set(output.get("units", {})) <= set(output["fields"])
    units = {name: output.get("units", {}) for name, output, _ in catalog_plots()}
    assert units["lipid_z_positions"] == {"values": "angstrom"} and units["pca"] == {"eigenvalues": "angstrom^2"}
    assert units["bond_angle_distribution"] == {"angle": "degree", "count": "dimensionless"} and units["pairdist"]["bin_centers"] == "angstrom"


def test_every_catalog_plot_renders_on_real_numbers(tmp_path, artefact_dir):
    mda = pytest.importorskip("MDAnalysis")
    datafiles = pytest.importorskip("MDAnalysisTests.datafiles")
    universe = mda.Universe(datafiles.PSF, datafiles.DCD)
    frames = universe.trajectory[:30]
    times = [ts.time for ts in frames]
    rg = [universe.atoms.radius_of_gyration() / 10.0 for _ in universe.trajectory[:30]]
    residues = universe.residues[:30]

    def column(field, n):
        if field in TIME_AXES:
            return times[:n]
        if field in BIN_AXES:
            return [0.05 * (i + 1) for i in range(n)]
        if field in ROW_AXES:
            return list(residues.resids[:n])
        if field in LABEL_AXES:
            return [f"{r.resname}{r.resid}" for r in residues[:n]]
        values = list(rg[:n])
        values[12] = float("nan")  # one frame without a value: a gap
        return values

    results, expected = [], []
    for i, (name, output, rec) in enumerate(catalog_plots()):
        fields = output["fields"]
        cols = [column(f, 30) for f in fields]
        path = tmp_path / f"{name}_{i}.csv"
        path.write_text(",".join(fields) + "\n" + "".join(",".join(str(c[k]) for c in cols) + "\n" for k in range(30)))
        results.append({"analysis": name, "out": f"{name}.npz", "artifact": {
            "path": f"{name}.npz", "plot_recommendations": [rec],
            "companions": [dict(c, path=str(path)) for c in output.get("companions", []) if c["format"] == "csv"]
            or [{"format": "csv", "role": "array_table", "path": str(path), "columns": fields}]}})
        expected.append(rec)
    manifest = render(envelope(*results), tmp_path / "plots")
    assert manifest["skipped"] == [] and manifest["plot_count"] == len(expected)

    for artifact, rec in zip(manifest["artifacts"], expected):
        root = svg_root(artifact["path"])
        x_title, y_title = axis_titles(root)
        for axis, title in ((rec["x"], x_title), (rec["y"], y_title)):
            units = axis.get("units")
            if units and units != "dimensionless":
                pretty = units.replace("^2", "\u00b2").replace("^3", "\u00b3").replace("^-1", "\u207b\u00b9").replace("angstrom", "\u00c5")
                assert title.endswith(pretty + ")"), (title, units)
            assert title and "_" not in title
        xs, ys = tick_labels(root)
        assert len(set(ys)) == 5 and all(len(v) <= 7 for v in ys)
        if rec["plot_type"] == "line":
            assert [len(r) for r in polylines(root)] == [12, 17], artifact["path"]
        else:
            bars = [(float(r.get("y")), float(r.get("height"))) for r in list(root.iter(SVG + "rect"))[1:]]
            assert len(bars) == 29
            assert len({round(y + h, 1) for y, h in bars}) == 1  # all on the zero line (values > 0)
            assert xs and all(xs)

    # Chromium draws every one of them: data and text in each tile of one page.
    tile_w, tile_h, per_row = 400, 240, 4
    paths = [a["path"] for a in manifest["artifacts"]]
    rows = -(-len(paths) // per_row)
    page = tmp_path / "all.html"
    page.write_text("<html><body style='margin:0;background:#fff'>" + "".join(
        f"<img src='file://{p}' style='position:absolute;left:{(k % per_row) * tile_w}px;top:{(k // per_row) * tile_h}px;"
        f"width:{tile_w}px;height:{tile_h}px'>" for k, p in enumerate(paths)) + "</body></html>")
    png = artefact_dir / "catalog.png"
    subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--allow-file-access-from-files", f"--window-size={per_row * tile_w},{rows * tile_h}",
                    f"--screenshot={png}", "file://" + str(page)], check=True, capture_output=True, timeout=120)
    np = pytest.importorskip("numpy")
    image = np.asarray(pytest.importorskip("PIL.Image").open(png).convert("RGB")).astype(int)
    r, g, b = image[..., 0], image[..., 1], image[..., 2]
    data = (b > r + 60) & (b > g + 20)
    ink = image.sum(axis=2) < 600
    for k, p in enumerate(paths):
        x0, y0 = (k % per_row) * tile_w, (k // per_row) * tile_h
        assert data[y0:y0 + tile_h, x0:x0 + tile_w].sum() > 100, p
        assert ink[y0:y0 + tile_h, x0:x0 + tile_w].sum() > 200, p


@pytest.mark.parametrize("scale", [1e-6, 1e9])
def test_chromium_keeps_every_label_inside_the_picture(scale, tmp_path, artefact_dir):
    rows = [(i * scale * 1.37, (1 + (i % 3)) * -scale) for i in range(9)]
    csv_path = write_csv(tmp_path / "s.csv", ["time_ps", "energy_kJ_per_mol"], rows)
    text = envelope({"analysis": "scale", "artifact": {
        "plot_recommendations": [{"plot_type": "line", "title": "t", "x": {"field": "time_ps"},
                                  "y": {"field": "energy_kJ_per_mol"}}],
        "companions": [{"format": "csv", "path": csv_path, "columns": ["time_ps", "energy_kJ_per_mol"]}]}})
    (artifact,) = render(text, tmp_path / "plots")["artifacts"]
    image = screenshot(artifact["path"], artefact_dir / f"scale_{scale:g}.png")
    assert not pixels_where(image, is_ink, (0, 0, 2, 480)) and not pixels_where(image, is_ink, (798, 0, 800, 480))
    assert pixels_where(image, is_ink, (0, 40, 58, 430)), "y tick labels"
    assert pixels_where(image, is_ink, (300, 455, 500, 480)), "x axis title"


# ---- rows read whole, ranges of the points drawn, labels that read back -----------------------


def draw_csv(tmp_path, text, header, recommendation, name="c"):
    """Renders one recommendation over a CSV written as `text` (cells as a writer leaves them)."""
    path = tmp_path / f"{name}.csv"
    path.write_text(text)
    manifest = render(envelope({"analysis": name, "artifact": {
        "plot_recommendations": [recommendation],
        "companions": [{"format": "csv", "path": str(path), "columns": header}]}}), tmp_path / "p")
    return svg_root(manifest["artifacts"][0]["path"]), manifest["artifacts"][0]["path"]


def test_missing_cells_are_gaps_at_their_rows_and_set_no_range(tmp_path):
    pd = pytest.importorskip("pandas")
    np = pytest.importorskip("numpy")
    line = {"plot_type": "line", "title": "t", "x": {"field": "lag_time_ps"}, "y": {"field": "msd_nm2"}}
    # An MSD with the plan's default lags beyond the run: 39 rows, 9 finite, written by pandas
    # (NaN as an empty cell). The line spans the plot area: the rows without a value set no range.
    lags = np.arange(39) * 2.5
    msd = np.where(np.arange(39) < 9, 0.1 * np.arange(39) ** 1.2, np.nan)
    text = pd.DataFrame({"lag_time_ps": lags, "msd_nm2": msd}).to_csv(index=False)
    assert ",\n" in text  # pandas writes NaN as nothing
    root, _ = draw_csv(tmp_path, text, ["lag_time_ps", "msd_nm2"], line)
    points = polyline_points(root)
    assert len(points) == 9
    for (px, py), x, y in zip(points, lags[:9], msd[:9]):
        assert px == pytest.approx(LEFT + 712 * x / lags[8], abs=0.01)
        assert py == pytest.approx(BOTTOM - 376 * y / msd[8], abs=0.01)
    # Every writer's missing value is a gap at its own row, never a shift of the later values.
    cells = ["0.5", "1.5", "", "NA", "null", "-", "N/A", "2.5", "3.0", "2.0"]
    text = "lag_time_ps,msd_nm2\n" + "".join(f"{i},{c}\n" for i, c in enumerate(cells))
    root, _ = draw_csv(tmp_path, text, ["lag_time_ps", "msd_nm2"], line)
    runs = polylines(root)
    assert [[round((px - LEFT) / 712 * 9, 3) for px, _ in run] for run in runs] == [[0, 1], [7, 8, 9]]
    assert [round((BOTTOM - py) / 376 * 2.5 + 0.5, 3) for _, py in runs[1]] == [2.5, 3.0, 2.0]
    # Numeric and labelled bars: the slot of a missing value stays, empty, under its own label.
    bar = {"plot_type": "bar", "title": "b", "x": {"field": "residue"}, "y": {"field": "count"}}
    for labels in (["1", "2", "3", "4", "5"], ["ALA", "GLY", "SER", "THR", "VAL"]):
        text = "residue,count\n" + "".join(f"{a},{b}\n" for a, b in zip(labels, ["4", "2", "", "NA", "1"]))
        root, _ = draw_csv(tmp_path, text, ["residue", "count"], dict(bar, x={"field": "residue"}))
        assert tick_labels(root)[0] == labels
        bars = [(float(r.get("x")) + float(r.get("width")) / 2, float(r.get("height"))) for r in list(root.iter(SVG + "rect"))[1:]]
        slot = 712 / 5
        assert [round((cx - LEFT) / slot - 0.5, 2) for cx, _ in bars] == [0, 1, 4]
        assert [round(h / 376 * 4, 2) for _, h in bars] == [4, 2, 1]


def read_back(label, title):
    """The value a y tick label stands for, with the offset and power of ten its axis title gives."""
    value = float(label)
    inner = title[title.index("(") + 1:-1] if "(" in title else ""
    if "\u00d710" in inner:
        digits = inner.split("\u00d710")[1].split()[0]
        value *= 10.0 ** int(digits.translate(str.maketrans("\u207b\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079", "-0123456789")))
    head = title.split(" (")[0]
    for sign, word in ((1, " + "), (-1, " - ")):
        if word in head:
            value -= sign * read_number(head.split(word)[1])
    return value


def read_number(text):
    """A number as an axis title writes it: decimal, or a mantissa times a power of ten."""
    if "\u00d710" not in text:
        return float(text)
    mantissa, power = text.split("\u00d710")
    digits = power.translate(str.maketrans("\u207b\u2070\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079", "-0123456789"))
    return float(mantissa) * 10.0 ** int(digits)


@pytest.mark.parametrize("offset,spread", [(-512345.0, 3.0), (-5e6, 3.0), (1.0, 1e-5), (2.5e-9, 1e-16), (300.0, 80.0),
                                           (3.34e28, 1e20), (-7.1e17, 2e4)])
def test_tick_labels_of_series_far_from_zero_read_back(tmp_path, offset, spread):
    """Labels of a series with a large offset against its spread are short, differ, and, with the
    offset and power of ten of the axis title, read back as the values at their ticks."""
    line = {"plot_type": "line", "title": "t", "x": {"field": "time_ps"}, "y": {"field": "energy_kJ_per_mol"}}
    ys = [offset + spread * math.sin(i / 3.0) for i in range(40)]
    text = "time_ps,energy_kJ_per_mol\n" + "".join(f"{i},{y!r}\n" for i, y in enumerate(ys))
    root, _ = draw_csv(tmp_path, text, ["time_ps", "energy_kJ_per_mol"], line)
    _, labels = tick_labels(root)
    _, y_title = axis_titles(root)
    assert len(set(labels)) == 5 and all(len(label) <= 6 for label in labels), labels
    assert y_title.startswith("Energy") and y_title.endswith("kJ/mol)")
    lo, hi = min(ys), max(ys)
    for k, label in enumerate(labels):
        assert read_back(label, y_title) == pytest.approx(lo + (hi - lo) * k / 4, abs=(hi - lo) * 0.01), (label, y_title)
    # The offset is a round number: a few significant digits, never a double's full expansion.
    head = y_title.split(" (")[0]
    if " + " in head or " - " in head:
        written = head.replace(" + ", " - ").split(" - ")[1]
        assert len(written.replace(".", "").replace("-", "").strip("0")) <= 8, y_title


def test_bar_labels_write_each_value(tmp_path):
    bar = {"plot_type": "bar", "title": "b", "x": {"field": "r_nm"}, "y": {"field": "count"}}
    for xs, expected in (([0.001, 0.002, 0.003, 0.004], ["0.001", "0.002", "0.003", "0.004"]),
                         ([0.005, 0.015, 0.025], ["0.005", "0.015", "0.025"]),
                         ([0.1, 0.2, 0.3], ["0.1", "0.2", "0.3"]),
                         ([1 / 3, 2 / 3, 1.0], ["0.33", "0.67", "1.00"]),
                         ([1e-9, 2e-9], ["1e-09", "2e-09"]),
                         ([2000000, 4000000], ["2000000", "4000000"]),
                         # Values that differ in their last digits only, each written exactly.
                         ([1e9 + 0.001 * k for k in range(5)], [f"1000000000.00{k}" for k in range(5)]),
                         ([0.1, 0.2, 0.1 + 0.2], ["0.1", "0.2", "0.3"])):
        text = "r_nm,count\n" + "".join(f"{x!r},{i + 1}\n" for i, x in enumerate(xs))
        root, _ = draw_csv(tmp_path, text, ["r_nm", "count"], bar)
        assert tick_labels(root)[0] == expected


def test_relative_companions_are_found_under_the_runs_output_folder(tmp_path, monkeypatch):
    run = tmp_path / "run"
    run.mkdir()
    (run / "rg.csv").write_text("time_ps,rg_nm\n0,1.0\n1,1.1\n2,1.05\n")
    monkeypatch.chdir(tmp_path / "run")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    rec = {"plot_type": "line", "x": {"field": "time_ps"}, "y": {"field": "rg_nm"}}

    def doc(output_dir, path):
        value = {"schema_version": "vorn-md.agent.v1", "status": "ok", "results": [{"analysis": "rg", "artifact": {
            "plot_recommendations": [rec], "companions": [{"format": "csv", "path": path, "columns": ["time_ps", "rg_nm"]}]}}]}
        if output_dir is not None:
            value["output_dir"] = output_dir
        return json.dumps(value)

    manifest = render(doc(str(run), "rg.csv"), tmp_path / "plots")
    assert manifest["plot_count"] == 1 and len(polyline_points(svg_root(manifest["artifacts"][0]["path"]))) == 3
    # A path that already holds the folder, or an absolute one, is read as given.
    assert render(doc("run", str(run / "rg.csv")), tmp_path / "plots")["plot_count"] == 1
    monkeypatch.chdir(tmp_path)
    assert render(doc("run", "run/rg.csv"), tmp_path / "plots")["plot_count"] == 1
    # Not found: the reason names every path looked at.
    monkeypatch.chdir(elsewhere)
    manifest = render(doc(str(run), "missing.csv"), tmp_path / "plots")
    assert manifest["skipped"] == [{"analysis": "rg", "plot_type": "line", "reason":
                                    f"no CSV companion found for y field `rg_nm` (looked for {run}/missing.csv, missing.csv)"}]
    manifest = render(doc(None, "missing.csv"), tmp_path / "plots")
    assert manifest["skipped"][0]["reason"] == "no CSV companion found for y field `rg_nm` (looked for missing.csv)"


def chromium_text_boxes(svg_paths, tmp_path):
    """Every text element of each SVG as Chromium lays it out: (svg index, text, font size, left,
    right, top, bottom), rotation included."""
    page = tmp_path / "measure.html"
    page.write_text("<html><body style='margin:0'>" + "".join(
        f"<div style='position:absolute;left:0;top:{k * 500}px'>{open(p, encoding='utf-8').read()}</div>"
        for k, p in enumerate(svg_paths)) +
        "<pre id='out'></pre><script>const r=[];document.querySelectorAll('svg').forEach((s,k)=>{"
        "const o=s.getBoundingClientRect();s.querySelectorAll('text').forEach(t=>{const b=t.getBoundingClientRect();"
        "r.push([k,t.textContent,t.getAttribute('font-size'),b.left-o.left,b.right-o.left,b.top-o.top,b.bottom-o.top])})});"
        "document.getElementById('out').textContent=JSON.stringify(r);</script></body></html>")
    dom = subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom", "file://" + str(page)],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    import html
    return json.loads(html.unescape(dom.split("<pre id=\"out\">")[1].split("</pre>")[0]))


def test_chromium_measures_every_text_inside_the_canvas(tmp_path, artefact_dir):
    """Wide titles, offset labels and long bar labels, laid out by Chromium: every text inside the
    canvas, the y tick labels clear of the y axis title, the title lines clear of each other."""
    line = {"plot_type": "line", "x": {"field": "time_ps"}, "y": {"field": "energy_kJ_per_mol"}}
    header = ["time_ps", "energy_kJ_per_mol"]
    cases = [
        ("W" * 64, [(i, -512345.0 + 3 * math.sin(i)) for i in range(30)]),
        ("W" * 30, [(i, -5e6 + 3 * math.cos(i)) for i in range(30)]),
        (" ".join(["Wide MMM"] * 20), [(i * 1e9, 1e-7 * i) for i in range(30)]),
        (" ".join(["conductivity"] * 30), [(i, 1.0 + 1e-5 * i) for i in range(30)]),
        ("\u00c5ngstr\u00f6m \u6c34\u5206\u5b50 " * 8, [(i, -0.125 * i) for i in range(30)]),
    ]
    paths = []
    for k, (title, rows) in enumerate(cases):
        text = ",".join(header) + "\n" + "".join(f"{a!r},{b!r}\n" for a, b in rows)
        _, path = draw_csv(tmp_path, text, header, dict(line, title=title), name=f"w{k}")
        paths.append(str(tmp_path / f"w{k}.svg"))
        shutil.copy(path, paths[-1])
    bar = {"plot_type": "bar", "title": "b", "x": {"field": "r_nm"}, "y": {"field": "count"}}
    _, path = draw_csv(tmp_path, "r_nm,count\n" + "".join(f"{0.001 * (i + 1)!r},{i}\n" for i in range(40)),
                       ["r_nm", "count"], bar, name="bars")
    paths.append(str(tmp_path / "bars.svg"))
    shutil.copy(path, paths[-1])
    boxes = chromium_text_boxes(paths, tmp_path)
    assert {b[0] for b in boxes} == set(range(len(paths)))
    for k in range(len(paths)):
        texts = [b for b in boxes if b[0] == k]
        for _, text, size, left, right, top, bottom in texts:
            assert left >= 0 and right <= 800 and top >= 0 and bottom <= 480, (paths[k], text, left, right)
        (y_title,) = [b for b in texts if b[2] == "12" and b[6] - b[5] > b[4] - b[3]]
        for b in texts:
            if b[2] == "11" and b[3] < 64:  # a y tick label
                assert b[3] >= y_title[4], (paths[k], b[1], b[3], y_title[4])
        title_lines = sorted((b for b in texts if b[2] in ("14", "18")), key=lambda b: b[5])
        assert all(a[6] <= b[5] + 2 for a, b in zip(title_lines, title_lines[1:]))
    for k, path in enumerate(paths[:2]):
        screenshot(path, artefact_dir / f"wide_{k}.png")


def test_companions_as_other_writers_leave_them(tmp_path):
    """CSVs that Python's csv module, pandas and spreadsheets write read as those readers read them:
    fully quoted cells (RFC 4180, quoted commas and line breaks inside labels), and a Latin-1 file."""
    import csv
    import io
    line = {"plot_type": "line", "title": "t", "x": {"field": "time_ps"}, "y": {"field": "rg"}}
    rows = [(float(i), 10.0 + (i % 4)) for i in range(10)]
    buffer = io.StringIO()
    writer = csv.writer(buffer, quoting=csv.QUOTE_ALL)
    writer.writerow(["time_ps", "rg"])
    writer.writerows(rows)
    assert buffer.getvalue().startswith('"time_ps","rg"')
    root, _ = draw_csv(tmp_path, buffer.getvalue(), ["time_ps", "rg"], line, name="quoted")
    points = polyline_points(root)
    assert len(points) == 10
    assert [round((BOTTOM - py) / 376 * 3 + 10, 3) for _, py in points] == [y for _, y in rows]
    # Labels holding a comma, a doubled quote and a line break stay one cell each.
    bar = {"plot_type": "bar", "title": "b", "x": {"field": "group"}, "y": {"field": "count"}}
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(["group", "count"])
    writer.writerows([("A, B", 3), ('say "x"', 1), ("two\nlines", 2)])
    root, _ = draw_csv(tmp_path, buffer.getvalue(), ["group", "count"], bar, name="labels")
    assert [round(float(r.get("height")) / 376 * 3, 2) for r in list(root.iter(SVG + "rect"))[1:]] == [3, 1, 2]
    assert tick_labels(root)[0][:2] == ["A, B", 'say "x"']
    # A Latin-1 byte in a label: the file is read, the label keeps its letter.
    path = tmp_path / "latin1.csv"
    path.write_bytes("residue,count\nAl\u00e9,4\nGly,2\n".encode("latin-1"))
    manifest = render(envelope({"analysis": "latin", "artifact": {
        "plot_recommendations": [dict(bar, x={"field": "residue"})],
        "companions": [{"format": "csv", "path": str(path), "columns": ["residue", "count"]}]}}), tmp_path / "l")
    assert manifest["skipped"] == [] and manifest["plot_count"] == 1
    assert tick_labels(svg_root(manifest["artifacts"][0]["path"]))[0] == ["Al\u00e9", "Gly"]


def test_every_result_drawn_or_skipped_with_a_reason(tmp_path):
    """A series with no finite y value, and results whose shape the renderer does not know, are
    skipped with a reason, never drawn empty or passed over in silence."""
    path = tmp_path / "missing.csv"
    path.write_text("time_ps,rg\n0,\n1,NaN\n2,NA\n")
    line = {"plot_type": "line", "title": "t", "x": {"field": "time_ps"}, "y": {"field": "rg"}}
    good = {"analysis": "rg", "artifact": {"plot_recommendations": [line],
                                          "companions": [{"format": "csv", "path": str(path), "columns": ["time_ps", "rg"]}]}}
    manifest = render(envelope(good, ["not", "an", "object"], {"analysis": "pca", "status": "ok"}, {"artifact": 3}), tmp_path / "o")
    assert manifest["plot_count"] == 0
    assert manifest["skipped"] == [
        {"analysis": "rg", "plot_type": "line", "reason": "y field `rg` has no finite value"},
        {"reason": "results[1] is not a JSON object"},
        {"analysis": "pca", "reason": "results[2] has no artifact object"},
        {"reason": "results[3] has no artifact object"},
    ]


def test_a_pandas_csv_is_read_by_its_header_names_and_a_header_without_the_field_is_refused(tmp_path):
    """pandas' default to_csv() writes its index as the first column: the columns the request
    names are found by their headers, not by their place in the companion's list."""
    pd = pytest.importorskip("pandas")
    time_ps = [10.0 * k for k in range(20)]
    rg = [1.5 + 0.01 * k for k in range(20)]
    data = tmp_path / "rg.csv"

    def draw(frame):
        frame.to_csv(data)
        return render(envelope({"analysis": "rg", "artifact": {
            "plot_recommendations": [{"plot_type": "line", "title": "Rg",
                                      "x": {"field": "time_ps", "label": "Time", "unit": "ps"},
                                      "y": {"field": "rg", "label": "Rg", "unit": "nm"}}],
            "companions": [{"format": "csv", "path": str(data), "role": "array_table",
                            "columns": ["time_ps", "rg"]}]}}), tmp_path / "g")

    manifest = draw(pd.DataFrame({"time_ps": time_ps, "rg": rg}))
    root = svg_root(manifest["artifacts"][0]["path"])
    x_ticks, y_ticks = tick_labels(root)
    assert float(x_ticks[0]) == 0.0 and float(x_ticks[-1]) == 190.0  # time on x, from its own column
    assert 1.45 <= float(y_ticks[0]) <= 1.5 and 1.69 <= float(y_ticks[-1]) <= 1.75  # Rg on y
    points = polyline_points(root)
    assert points[0] == (LEFT, BOTTOM) and points[-1] == (RIGHT, TOP)
    # The columns in the other order read the same; a header naming neither is refused.
    swapped = draw(pd.DataFrame({"rg": rg, "time_ps": time_ps}))
    assert polyline_points(svg_root(swapped["artifacts"][0]["path"])) == points
    manifest = draw(pd.DataFrame({"time": time_ps, "radius": rg}))
    assert manifest["plot_count"] == 0
    assert manifest["skipped"] == [{"analysis": "rg", "plot_type": "line", "reason":
                                    f"CSV companion {data} has no column headed `rg` (its header: , time, radius)"}]


def test_chromium_keeps_long_axis_titles_inside_the_frame_with_their_units(tmp_path):
    """Axis titles from long field names, as plot titles are: wrapped onto two smaller lines, and
    cut with an ellipsis before their unit when longer still; Chromium lays every text inside."""
    y74 = "radius_of_gyration_of_the_backbone_heavy_atoms_about_the_centre_of_mass_nm"
    assert len(y74) == 74
    cases = [(y74, "time_ps"), ("lag_" * 60 + "nm", "elapsed_simulation_" * 12 + "ps")]
    paths, titles = [], []
    for k, (y_field, x_field) in enumerate(cases):
        header = [x_field, y_field]
        text = ",".join(header) + "\n" + "".join(f"{i},{1.0 + 0.1 * i}\n" for i in range(10))
        rec = {"plot_type": "line", "title": "t", "x": {"field": x_field}, "y": {"field": y_field}}
        _, path = draw_csv(tmp_path, text, header, rec, name=f"axis{k}")
        paths.append(str(tmp_path / f"axis{k}.svg"))
        shutil.copy(path, paths[-1])
        titles.append(svg_root(paths[-1]))
    boxes = chromium_text_boxes(paths, tmp_path)
    for k in range(len(paths)):
        texts = [b for b in boxes if b[0] == k]
        for _, text, size, left, right, top, bottom in texts:
            assert left >= 0 and right <= 800 and top >= 0 and bottom <= 480, (k, text, left, right, top, bottom)
        turned = [b for b in texts if b[6] - b[5] > b[4] - b[3] and b[2] in ("12", "10")]
        under = sorted((b for b in texts if b[2] in ("12", "10") and b not in turned), key=lambda b: b[5])
        assert len(turned) in (1, 2) and len(under) in (1, 2) and (k == 0 or len(turned) == 2), (turned, under)
        assert turned[-1][1].endswith("(nm)") and under[-1][1].endswith("(ps)")
        for a, b in zip(sorted(turned, key=lambda b: b[3]), sorted(turned, key=lambda b: b[3])[1:]):
            assert a[4] <= b[3] + 1  # the two lines side by side, not over each other
        for b in texts:
            if b[2] == "11" and b[3] < 64:  # a y tick label, clear of the y title
                assert b[3] >= max(t[4] for t in turned) - 1, b
    # The 74-character title is set whole, smaller: its lines read as the one-line title would.
    first = [b[1] for b in sorted((b for b in boxes if b[0] == 0 and b[6] - b[5] > b[4] - b[3] and b[2] == "10"),
                                  key=lambda b: b[3])]
    assert first
    assert " ".join(first) == "Radius Of Gyration Of The Backbone Heavy Atoms About The Centre Of Mass (nm)"
    assert [b[1][-6:] for b in boxes if b[0] == 1 and b[1].endswith("(nm)")] == ["\u2026 (nm)"]


@pytest.mark.parametrize("field, ending", [
    ("distance_(centre_of_mass_to_centre_of_mass)" + "_between_the_protein_and_the_membrane" * 8 + "_nm", "\u2026 (nm)"),
    ("distance_(nm)" + "_from_the_centre_of_mass_of_the_protein_to_the_membrane" * 6, "\u2026"),
], ids=["unit after a parenthesis", "parenthesis inside"])
def test_a_cut_axis_title_keeps_only_its_closing_unit(tmp_path, field, ending):
    """Cut, an x title keeps its unit, the last parenthesis that closes it, after the ellipsis; a
    parenthesis inside a title that does not close it is cut with the rest."""
    root, _ = draw_csv(tmp_path, f"t,{field}\n" + "".join(f"{i},{0.1 * i}\n" for i in range(10)), ["t", field],
                       {"plot_type": "line", "title": "t", "x": {"field": field}, "y": {"field": "t"}})
    under = [t.text for t in root.iter(SVG + "text")
             if t.get("text-anchor") == "middle" and t.get("font-size") in ("10", "12") and float(t.get("y")) > 450]
    assert len(under) == 2, under
    assert under[-1].endswith(ending) and under[-1].count("(") == ending.count("("), under
