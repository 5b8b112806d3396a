"""The progress display of the tools that stream progress events (verbose=True): for every such tool
of the module, the same result and the same files with the display and without it, the display
told every event the tool emitted, the line it writes without tqdm, and Ctrl-C through it."""

import hashlib
import json
import sys
import types
from pathlib import Path

import pytest

import quor_py
from fake_tqdm import Bar, BrokenBar, InterruptingBar, fake_tqdm  # noqa: F401 (the fixture)

# What two runs of one request may differ in: the wall-clock figures of results and manifests.
VOLATILE = ("elapsed", "timings_ms")


def streaming_tools():
    """The module's functions that stream progress events: those with a stream_ndjson parameter."""
    return sorted(n for n in dir(quor_py)
                  if "stream_ndjson" in (getattr(getattr(quor_py, n), "__text_signature__", None) or ""))


# Small requests, each run in a folder of its own (paths relative to it).
def pack_request():
    quor_py.pep_build(sequence="GG", output="gg.pdb")
    return {"schema_version": "vorn-pack.agent.v1",
            "components": [{"name": "gg", "count": 3, "source": {"kind": "artifact", "artifact": {"path": "gg.pdb"}}}],
            "environment": {"solvent": {"mode": "none"}, "box": {"mode": "fixed_size", "size_angstrom": 30.0},
                            "morphology": {"mode": "amorphous_bulk"}},
            "outputs": {"coordinates": "out/system.pdb", "manifest": "out/manifest.json"}}


def polymer_request():
    """Four units of polyethylene from the builder tests' trimer, grown extended."""
    from test_build_run import pe_bundle, pe_request
    return pe_request(pe_bundle(Path(".")), 4)


def cg_agent_request():
    return {"name": "ethanol", "smiles": "CCO", "forcefield": {}, "output": {"out_dir": "out", "write_topology_top": True}}


def membrane_request():
    leaflet = lambda side: {"name": side, "side": side, "apl_angstrom2": 64.0,
                            "composition": [{"lipid": "POPC", "fraction": 1.0}]}
    return {"system": {"box_size_angstrom": [50.0, 50.0, 70.0]},
            "membranes": [{"name": "bilayer", "leaflets": [leaflet("upper"), leaflet("lower")]}],
            "outputs": {"coordinates": "out/system.gro", "topology": "out/topol.top", "manifest": "out/manifest.json"}}


REQUESTS = {"pack_agent_run": pack_request, "build_agent_run": polymer_request, "cg_agent_run": cg_agent_request,
            "cg_build_run": membrane_request}


def settled(value):
    if isinstance(value, dict):
        return {k: settled(v) for k, v in value.items() if not any(w in k for w in VOLATILE)}
    if isinstance(value, list):
        return [settled(v) for v in value]
    return value


def written(folder):
    """Every file under `folder`: JSON by its settled content, the others by their bytes."""
    out = {}
    for p in sorted(folder.rglob("*")):
        if p.is_file():
            data = p.read_bytes()
            try:
                out[str(p.relative_to(folder))] = settled(json.loads(data))
            except ValueError:
                out[str(p.relative_to(folder))] = hashlib.sha256(data).hexdigest()
    return out


def run_in(folder, monkeypatch, name, **kw):
    folder.mkdir()
    monkeypatch.chdir(folder)
    return getattr(quor_py, name)(json.dumps(REQUESTS[name]()), **kw)


def test_every_streaming_tool_has_a_request_here():
    assert streaming_tools() == sorted(REQUESTS)


@pytest.mark.parametrize("name", streaming_tools())
def test_the_display_shows_every_event_and_changes_nothing(name, tmp_path, monkeypatch, fake_tqdm, capfd):
    """The tool runs three times on the same request: plain, with the display, and with the display
    and its own event stream. Results and files are the same; the display is told each event the
    stream shows, by name, and only the stream writes the events to standard error."""
    code, plain = run_in(tmp_path / "plain", monkeypatch, name)
    assert code == 0, plain
    capfd.readouterr()
    shown = run_in(tmp_path / "shown", monkeypatch, name, verbose=True)
    shown_err = capfd.readouterr().err
    streamed = run_in(tmp_path / "both", monkeypatch, name, stream_ndjson=True, verbose=True)
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    shown_bar, both_bar = Bar.made
    monkeypatch.chdir(tmp_path)
    for folder in ("shown", "both"):
        assert written(tmp_path / folder) == written(tmp_path / "plain"), folder
    for result in (shown, streamed):
        assert (result[0], settled(result[1])) == (code, settled(plain))
    assert shown_err == ""  # the stand-in bar draws nothing, and no event was echoed
    assert len(events) > 1
    names = [e["event"] + (f" {e['phase']}" if isinstance(e.get("phase"), str) else "") for e in events]
    for bar in (shown_bar, both_bar):
        assert (bar.desc, bar.unit, bar.total, bar.closed) == (name, "event", None, True)
        assert bar.updates == [1] * len(events)
        # A name is shown when it changes from the one before.
        assert bar.postfix == [n for i, n in enumerate(names) if i == 0 or n != names[i - 1]]


def test_without_tqdm_one_line_on_standard_error_and_bad_values_refused(tmp_path, monkeypatch, capfd):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    code, _ = run_in(tmp_path / "line", monkeypatch, "cg_build_run", verbose=True)
    err = capfd.readouterr().err
    assert code == 0 and err.startswith("\rcg_build_run: 0 events")
    assert err.endswith("\rcg_build_run: 3 events (BuildComplete)\n"), err
    with pytest.raises(TypeError, match="argument 'verbose': expected bool, got int"):
        quor_py.cg_build_run("{}", verbose=1)
    with pytest.raises(TypeError):
        quor_py.cg_build_run("{}", False, True)  # a keyword, not a third positional value
    assert "*, verbose=False" in quor_py.cg_build_run.__text_signature__


def test_an_interrupt_raised_inside_the_display_stops_the_tool(tmp_path, monkeypatch):
    """A KeyboardInterrupt that a signal handler raises inside the display stops the packing at its
    next check (no output written) and reaches the caller; the next run is whole. Any other error
    of the display only switches the display off."""

    code, plain = run_in(tmp_path / "plain", monkeypatch, "pack_agent_run")
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=InterruptingBar))
    with pytest.raises(KeyboardInterrupt):
        run_in(tmp_path / "stopped", monkeypatch, "pack_agent_run", verbose=True)
    assert not (tmp_path / "stopped" / "out" / "system.pdb").exists()
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=BrokenBar))
    again = run_in(tmp_path / "again", monkeypatch, "pack_agent_run", verbose=True)
    assert (again[0], settled(again[1])) == (code, settled(plain))
    assert written(tmp_path / "again") == written(tmp_path / "plain")


def test_a_tool_that_finishes_before_its_next_check_still_raises_the_interrupt(tmp_path, monkeypatch):
    """The small membrane build has no check left after its first event: it ends, and the call
    raises the interrupt then; the next call runs as a fresh one."""

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=InterruptingBar))
    with pytest.raises(KeyboardInterrupt):
        run_in(tmp_path / "stopped", monkeypatch, "cg_build_run", verbose=True)
    assert run_in(tmp_path / "plain", monkeypatch, "cg_build_run")[0] == 0
