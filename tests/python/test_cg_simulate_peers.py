"""The simulate contract through the module's functions, as a script or an agent calls them:
every JSON Schema kind is a valid draft-07 document (checked by `jsonschema`) that accepts the
example requests, their plans and a status report; the commands of a GROMACS plan, executed in
plan order on a small system with its own force-field header (`gmx mdrun` through the rdtscp
shim), produce the files the plan promises, after which the run-directory status reports the
finished stages and the last checkpoint."""

import json
import os
import shutil
import subprocess
import time

import numpy as np
import pytest

import quor_py

jsonschema = pytest.importorskip("jsonschema")

GMX = shutil.which("gmx")


def test_schemas_are_draft7_and_accept_examples_plans_and_status(tmp_path):
    for kind in ("request", "plan", "result", "manifest", "status"):
        jsonschema.Draft7Validator.check_schema(quor_py.cg_simulate_schema(kind))
    assert quor_py.cg_simulate_schema() == quor_py.cg_simulate_schema("request")
    # One document describes plans, results and manifests.
    assert quor_py.cg_simulate_schema("plan") == quor_py.cg_simulate_schema("result") == \
        quor_py.cg_simulate_schema("manifest")
    for engine in ("gromacs", "openmm"):
        example = quor_py.cg_simulate_example(engine)
        jsonschema.validate(example, quor_py.cg_simulate_schema("request"))
        code, report = quor_py.cg_simulate_validate(json.dumps(example))
        assert code == 0
        jsonschema.validate(report["normalized_request"], quor_py.cg_simulate_schema("request"))
        code, plan = quor_py.cg_simulate_plan(json.dumps(example))
        assert code == 0
        for kind in ("plan", "result", "manifest"):
            jsonschema.validate(plan, quor_py.cg_simulate_schema(kind))
    # The engine argument replaces the request's own before it is planned.
    code, plan = quor_py.cg_simulate_plan(json.dumps(quor_py.cg_simulate_example("gromacs")), "openmm")
    assert code == 2 and "openmm" in plan["error"]["message"]
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "md.log").write_text("Finished mdrun")
    code, status = quor_py.cg_simulate_status(str(tmp_path / "run"))
    assert code == 0
    jsonschema.validate(status, quor_py.cg_simulate_schema("status"))
    # The request schema refuses what the reader refuses.
    bad = dict(example, Engine="x")
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(bad, quor_py.cg_simulate_schema("request"))
    code, report = quor_py.cg_simulate_validate(json.dumps(bad))
    assert code == 2


@pytest.mark.parametrize("call, message", [
    (lambda: quor_py.cg_simulate_schema("event"), "unknown vorn-cg simulate schema kind: event"),
    (lambda: quor_py.cg_simulate_example("GROMACS"), "unsupported simulate example engine: GROMACS"),
    (lambda: quor_py.cg_simulate_example(""), "unsupported simulate example engine: "),
])
def test_unknown_kinds_and_engines_raise(call, message):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == message


def test_bad_requests_are_reported_not_raised():
    for text in ("not json", "[]", json.dumps({"engine": "lammps"})):
        for fn in (quor_py.cg_simulate_validate, quor_py.cg_simulate_plan):
            code, document = fn(text)
            assert code == 2 and isinstance(document, dict), (fn, text)
    code, document = quor_py.cg_simulate_plan(json.dumps(quor_py.cg_simulate_example()), "lammps")
    assert code == 2


def test_status_of_missing_and_non_directory_paths(tmp_path):
    missing = tmp_path / "nowhere"
    code, document = quor_py.cg_simulate_status(str(missing))
    assert code == 2
    assert document == {"error": {"code": "E_SIMULATE_STATUS", "message": f"run_dir does not exist: {missing}",
                                  "path": "", "severity": "error"},
                        "schema_version": "vorn-cg.simulate.v1", "status": "error"}
    (tmp_path / "file").write_text("x")
    code, document = quor_py.cg_simulate_status(str(tmp_path / "file"))
    assert code == 2 and document["error"]["message"] == f"run_dir is not a directory: {tmp_path / 'file'}"
    with pytest.raises(TypeError):
        quor_py.cg_simulate_status(tmp_path)


TOPOLOGY = """[ defaults ]
; nbfunc comb-rule
1 1

[ atomtypes ]
; name mass charge ptype c6 c12
P4 72.0 0.000 A 0.21558 0.0023238

[ moleculetype ]
W 1

[ atoms ]
1 P4 1 W W 1 0

[ system ]
beads

[ molecules ]
W 216
"""

MDP = ("integrator = md\ndt = 0.01\nnsteps = 20\nnstxout-compressed = 5\ncutoff-scheme = Verlet\n"
       "rvdw = 1.1\nrcoulomb = 1.1\nvdw_modifier = Potential-shift-verlet\n")


def test_gromacs_plan_runs_and_status_reports_it(tmp_path, shim):
    run = tmp_path / "run"
    (run / "protocol").mkdir(parents=True)
    (run / "topol.top").write_text(TOPOLOGY)
    rows = []
    for k in range(216):
        i, j, l = k % 6, (k // 6) % 6, k // 36
        rows.append(f"{k + 1:>5}W    {'W':>5}{k + 1:>5}{0.25 + 0.5 * i:8.3f}{0.25 + 0.5 * j:8.3f}{0.25 + 0.5 * l:8.3f}")
    (run / "conf.gro").write_text("beads\n216\n" + "\n".join(rows) + "\n   3.00000   3.00000   3.00000\n")
    (run / "protocol" / "md.mdp").write_text(MDP)
    request = {
        "engine": "gromacs",
        "run_id": "small",
        "system": {"coordinates": "conf.gro", "topology": "topol.top"},
        "protocol": {"stages": [
            {"name": "eq", "type": "md", "files": {"mdp": "protocol/md.mdp"}, "parameters": {"nsteps": 20}},
            {"name": "prod", "type": "md", "files": {"mdp": "protocol/md.mdp"}, "parameters": {"nsteps": 20}},
        ]},
        "execution": {"mode": "local", "work_dir": str(run)},
    }
    code, plan = quor_py.cg_simulate_plan(json.dumps(request))
    assert code == 0, plan
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    for command in plan["commands"]:
        assert command["program"] == "gmx"
        args = list(command["args"])
        if args[0] == "mdrun":
            args += ["-nt", "1", "-pin", "off"]  # the runner's own choice of threads
        else:
            args += ["-maxwarn", "1"]
        proc = subprocess.run([GMX, "-quiet", *args], cwd=run, capture_output=True, text=True, env=env)
        assert proc.returncode == 0, (command, proc.stderr[-2000:])
        for produced in command["produces"]:
            assert (run / produced).exists(), (command["label"], produced)
    for artifact in plan["expected_outputs"] + plan["checkpoints"]:
        assert (run / artifact["path"]).exists(), artifact

    code, status = quor_py.cg_simulate_status(str(run))
    assert code == 0, status
    assert status["completed_stages"] == ["eq", "prod"]
    assert status["failed_stages"] == []
    assert status["last_checkpoint"] == "prod.cpt"
    assert status["restart_capable"] is True
    roles = {f["path"]: f["role"] for f in status["detected_files"]}
    assert roles["eq.tpr"] == "run_input" and roles["prod.xtc"] == "trajectory" and roles["topol.top"] == "topology_or_parameter"



@pytest.mark.parametrize("restraint", [None, "ref.gro"], ids=["from the start structure", "from the stage's file"])
def test_a_position_restrained_stage_is_planned_with_its_reference(tmp_path, restraint):
    """A stage whose run parameters define POSRES (the usual equilibration) gets grompp's -r: the
    structure it starts from, or the stage's `restraint` file; grompp accepts the planned command."""
    if GMX is None:
        pytest.skip("GROMACS not available")
    run = tmp_path / "run"
    run.mkdir()
    (run / "topol.top").write_text(TOPOLOGY.replace("1 P4 1 W W 1 0\n", "1 P4 1 W W 1 0\n\n#ifdef POSRES\n[ position_restraints ]\n"
                                                    "1 1 1000 1000 1000\n#endif\n"))
    rows = [f"{k + 1:>5}W    {'W':>5}{k + 1:>5}{0.25 + 0.5 * (k % 6):8.3f}{0.25 + 0.5 * ((k // 6) % 6):8.3f}"
            f"{0.25 + 0.5 * (k // 36):8.3f}" for k in range(216)]
    for name in ("conf.gro", "ref.gro"):
        (run / name).write_text("beads\n216\n" + "\n".join(rows) + "\n   3.00000   3.00000   3.00000\n")
    (run / "eq.mdp").write_text("define = -DPOSRES ; restrained\n" + MDP)
    (run / "md.mdp").write_text(MDP)
    files = {"mdp": "eq.mdp", **({"restraint": restraint} if restraint else {})}
    request = {"engine": "gromacs", "system": {"coordinates": "conf.gro", "topology": "topol.top"},
               "protocol": {"stages": [{"name": "eq", "type": "md", "files": files, "parameters": {"nsteps": 20}},
                                       {"name": "prod", "type": "md", "files": {"mdp": "md.mdp"}, "parameters": {"nsteps": 20}}]},
               "execution": {"mode": "local", "work_dir": str(run)}}
    code, plan = quor_py.cg_simulate_plan(json.dumps(request))
    assert code == 0, plan
    grompp = [c["args"] for c in plan["commands"] if c["label"] == "prepare_tpr"]
    assert grompp[0][-2:] == ["-r", restraint or "conf.gro"]
    assert "-r" not in grompp[1]
    proc = subprocess.run([GMX, "-quiet", *grompp[0], "-maxwarn", "1"], cwd=run, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Without it grompp refuses the stage, as the plan used to leave it.
    proc = subprocess.run([GMX, "-quiet", *grompp[0][:-2], "-maxwarn", "1"], cwd=run, capture_output=True, text=True)
    assert proc.returncode != 0 and "-r" in proc.stderr, proc.stderr[-2000:]


def test_status_reads_logs_of_any_size_and_restarts_from_the_newest_checkpoint(tmp_path):
    """A 300 MB log (sparse) whose last line is a fatal error fails its stage; a log named with
    bytes that are not UTF-8 is listed under a cleaned name; the checkpoint to restart from is the
    newest one, not the last by name (GROMACS keeps the one before it as `_prev.cpt`)."""
    run = tmp_path / "run"
    run.mkdir()
    with open(run / "md.log", "wb") as log:
        log.write(b"GROMACS log\n")
        log.seek(300 * 2**20)
        log.write(b"\nFatal error:\nThe run stopped\n")
    with open(os.fsencode(str(run)) + b"/eq\xff.log", "wb") as log:
        log.write(b"Finished mdrun on rank 0\n")
    for name, age in (("npt.cpt", 100), ("nvt.cpt", 200), ("state.cpt", 10), ("state_prev.cpt", 20)):
        (run / name).write_bytes(b"")
        os.utime(run / name, (time.time() - age, time.time() - age))
    code, status = quor_py.cg_simulate_status(str(run))
    assert code == 2 and status["failed_stages"] == ["md"], status
    assert status["completed_stages"] == ["eq\ufffd"]
    assert status["last_checkpoint"] == "state.cpt"


LONG_MDP = MDP.replace("nsteps = 20", "nsteps = -1").replace("nstxout-compressed = 5", "nstxout-compressed = 5000")


def wait_for(predicate, what, limit=120.0):
    """Polls until `predicate()` holds; a run that never gets there fails the fixture."""
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def age(path, seconds):
    os.utime(path, (time.time() - seconds, time.time() - seconds))


@pytest.fixture(scope="module")
def mdrun_stages(tmp_path_factory, shim):
    """One run folder holding a stage of each kind, all written by `gmx mdrun` on the 216-bead
    system: em (20 steps, finished), eq (a rerun on frames of another size: fatal error), nvt
    (no step limit, cut off by -maxh), md (cut off by -maxh, then continued from its checkpoint
    to its last step, appending to its log), part (the same, continued with -noappend into part
    files), gone (killed with SIGKILL just before the tests read it), npt (killed with SIGKILL once its steps began; the log last
    written an hour ago), prod (still running while the tests read it) and big (the finished log
    with 300 MB of zeros in its middle, stored sparse). Beside them a link `latest -> nvt` and a
    link cycle `nvt/again -> .`."""
    runs = tmp_path_factory.mktemp("mdrun_stages")
    (runs / "topol.top").write_text(TOPOLOGY)
    rows = [f"{k + 1:>5}W    {'W':>5}{k + 1:>5}{0.25 + 0.5 * (k % 6):8.3f}{0.25 + 0.5 * ((k // 6) % 6):8.3f}"
            f"{0.25 + 0.5 * (k // 36):8.3f}" for k in range(216)]
    (runs / "conf.gro").write_text("beads\n216\n" + "\n".join(rows) + "\n   3.00000   3.00000   3.00000\n")
    (runs / "small.gro").write_text("beads\n100\n" + "\n".join(rows[:100]) + "\n   3.00000   3.00000   3.00000\n")
    (runs / "short.mdp").write_text(MDP)
    (runs / "long.mdp").write_text(LONG_MDP)
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    for name in ("short", "long"):
        subprocess.run([GMX, "-quiet", "grompp", "-f", f"{name}.mdp", "-c", "conf.gro", "-p", "topol.top",
                        "-o", f"{name}.tpr", "-maxwarn", "1"], cwd=runs, capture_output=True, check=True)

    def mdrun(stage, deffnm, *args, wait=True):
        (runs / stage).mkdir(exist_ok=True)
        command = [GMX, "-quiet", "mdrun", "-deffnm", deffnm, "-nt", "1", "-pin", "off", *args]
        if not wait:
            return subprocess.Popen(command, cwd=runs / stage, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        return subprocess.run(command, cwd=runs / stage, env=env, capture_output=True, text=True)

    def begun(stage, deffnm):
        log = runs / stage / f"{deffnm}.log"
        return lambda: log.exists() and b"Started mdrun" in log.read_bytes()

    assert mdrun("em", "fin", "-s", "../short.tpr").returncode == 0
    assert mdrun("eq", "fail", "-s", "../short.tpr", "-rerun", "../small.gro").returncode != 0
    assert mdrun("nvt", "stop", "-s", "../long.tpr", "-maxh", "0.0002").returncode == 0
    # Cut off by the time limit, then continued from its checkpoint to the end of its steps.
    # (GROMACS then writes the backup cont_prev.cpt after the final cont.cpt.)
    subprocess.run([GMX, "-quiet", "convert-tpr", "-s", "long.tpr", "-nsteps", "40000", "-o", "steps.tpr"],
                   cwd=runs, capture_output=True, check=True)
    assert mdrun("md", "cont", "-s", "../steps.tpr", "-maxh", "0.0002").returncode == 0
    assert b"Run time exceeded" in (runs / "md" / "cont.log").read_bytes()
    assert mdrun("md", "cont", "-s", "../steps.tpr", "-cpi", "cont.cpt").returncode == 0
    # The same, continued with -noappend: the rest of the run goes to part files of its own.
    assert mdrun("part", "run", "-s", "../steps.tpr", "-maxh", "0.0002").returncode == 0
    assert mdrun("part", "run", "-s", "../steps.tpr", "-cpi", "run.cpt", "-noappend").returncode == 0
    assert b"Finished mdrun" in (runs / "part" / "run.part0002.log").read_bytes()
    # Killed just now: its log names a process of this machine that is gone.
    gone = mdrun("gone", "gone", "-s", "../long.tpr", "-maxh", "0.05", wait=False)
    wait_for(begun("gone", "gone"), "the run to be killed never began its steps")
    gone.kill()
    gone.wait()
    killed = mdrun("npt", "kill", "-s", "../long.tpr", "-maxh", "0.05", wait=False)
    wait_for(begun("npt", "kill"), "the run to be killed never began its steps")
    killed.kill()
    killed.wait()
    age(runs / "npt" / "kill.log", 3600)
    running = mdrun("prod", "live", "-s", "../long.tpr", "-maxh", "0.2", wait=False)  # killed at teardown
    try:
        wait_for(begun("prod", "live"), "the running stage never began its steps")
        head, _, tail = (runs / "em" / "fin.log").read_bytes().partition(b"Started mdrun")
        (runs / "big").mkdir()
        with open(runs / "big" / "big.log", "wb") as log:
            log.write(head + b"Started mdrun")
            log.seek(300 * 2**20, os.SEEK_CUR)
            log.write(tail)
        (runs / "latest").symlink_to("nvt")
        (runs / "nvt" / "again").symlink_to(".")
        yield runs
    finally:
        running.kill()
        running.wait()


@pytest.mark.parametrize("folders, status, lists, checkpoint", [
    (["em"], "ok", {"completed_stages": ["fin"]}, "em/fin.cpt"),
    (["big"], "ok", {"completed_stages": ["big"]}, None),
    (["md"], "ok", {"completed_stages": ["cont"]}, "md/cont.cpt"),
    (["em", "nvt"], "stopped", {"completed_stages": ["fin"], "stopped_stages": ["stop"]}, "nvt/stop.cpt"),
    (["em", "prod"], "running", {"completed_stages": ["fin"], "running_stages": ["live"]}, "em/fin.cpt"),
    (["npt"], "error", {"interrupted_stages": ["kill"]}, None),
    (["part"], "ok", {"completed_stages": ["run"]}, "part/run.cpt"),
    (["gone"], "error", {"interrupted_stages": ["gone"]}, None),
    (["em", "eq"], "error", {"completed_stages": ["fin"], "failed_stages": ["fail"]}, "em/fin.cpt"),
    (None, "error", {"completed_stages": ["big", "fin", "cont", "run"], "failed_stages": ["fail"],
                     "stopped_stages": ["stop"], "running_stages": ["live"], "interrupted_stages": ["gone", "kill"]},
     "part/run.cpt"),
], ids=["finished", "large", "continued", "stopped", "running", "killed", "failed", "continued in parts",
        "killed just now", "all"])
def test_status_table_over_gromacs_runs(tmp_path, mdrun_stages, folders, status, lists, checkpoint):
    """Each row reads a run folder whose stage folders are links to the real runs (None: the runs'
    own folder, with its `latest` link and link cycle); the status and each stage list follow from
    what the logs show, and nothing is listed twice or under a link when its own path is there."""
    if folders is None:
        run = mdrun_stages
    else:
        run = tmp_path / "run"
        run.mkdir()
        for folder in folders:
            (run / folder).symlink_to(mdrun_stages / folder)
    code, document = quor_py.cg_simulate_status(str(run))
    jsonschema.validate(document, quor_py.cg_simulate_schema("status"))
    assert (code, document["status"]) == (0 if status == "ok" else 2, status)
    for name in ("completed_stages", "failed_stages", "stopped_stages", "running_stages", "interrupted_stages"):
        assert document[name] == lists.get(name, []), name
    assert document["last_checkpoint"] == checkpoint
    assert document["restart_capable"] is (checkpoint is not None)
    paths = [f["path"] for f in document["detected_files"]]
    assert paths == sorted(paths, key=lambda p: p.split("/")) and len(paths) == len(set(paths))
    assert not [p for p in paths if p.startswith("latest/") or "/again/" in p]
    if folders:
        assert {p.split("/")[0] for p in paths} == set(folders)


# Minimisations, which mdrun starts with the integrator's own name ("Started Steepest Descents",
# ...) where dynamics write "Started mdrun", and whose logs all end "Finished mdrun": 8,000 beads on a jittered lattice, minimised without a
# step limit or a force tolerance, take some seconds to reach machine precision (conjugate
# gradients with a steepest-descent step every fifth, without which they stop within a second).
MINIMISERS = {"steep": "", "cg": "nstcgsteep = 5\n", "l-bfgs": ""}


def jittered_lattice(n_side=20, spacing=0.5, seed=3):
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(n_side ** 3):
        x, y, z = (0.25 + spacing * np.array([k % n_side, (k // n_side) % n_side, k // n_side ** 2])
                   + rng.uniform(-0.1, 0.1, 3))
        rows.append(f"{k + 1:>5}W    {'W':>5}{(k + 1) % 100000:>5}{x:8.3f}{y:8.3f}{z:8.3f}")
    edge = n_side * spacing
    return f"beads\n{len(rows)}\n" + "\n".join(rows) + f"\n{edge:10.5f}{edge:10.5f}{edge:10.5f}\n"


@pytest.mark.parametrize("integrator", list(MINIMISERS))
def test_a_minimisation_reads_running_while_mdrun_runs_and_interrupted_after_kill_9(tmp_path, shim, integrator):
    (tmp_path / "topol.top").write_text(TOPOLOGY.replace("W 216", "W 8000"))
    (tmp_path / "conf.gro").write_text(jittered_lattice())
    (tmp_path / "em.mdp").write_text(f"integrator = {integrator}\n{MINIMISERS[integrator]}nsteps = -1\nemtol = 0.0\n"
                                     "cutoff-scheme = Verlet\nrvdw = 1.1\nrcoulomb = 1.1\n"
                                     "vdw_modifier = Potential-shift-verlet\n")
    subprocess.run([GMX, "-quiet", "grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "em.tpr",
                    "-maxwarn", "1"], cwd=tmp_path, capture_output=True, check=True)
    run = tmp_path / "run"
    (run / "min").mkdir(parents=True)
    env = {"LD_PRELOAD": str(shim), "PATH": "/usr/bin:/bin", "OMP_NUM_THREADS": "1"}
    mdrun = subprocess.Popen([GMX, "-quiet", "mdrun", "-deffnm", "em", "-s", "../../em.tpr", "-nt", "1", "-pin", "off"],
                             cwd=run / "min", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = run / "min" / "em.log"
    try:
        # Conjugate gradients and L-BFGS keep their log lines, the start too, in a buffer while
        # they run: the log on disk holds mdrun's header alone.
        wait_for(lambda: log.exists() and b"Process ID:" in log.read_bytes(), "mdrun never wrote its log")
        time.sleep(1.0)
        code, running = quor_py.cg_simulate_status(str(run))
        assert mdrun.poll() is None, "the minimisation ended before its status was read"
    finally:
        mdrun.kill()  # SIGKILL
        mdrun.wait()
    assert b"Finished mdrun" not in log.read_bytes()
    assert (code, running["status"], running["running_stages"]) == (2, "running", ["em"]), running
    code, killed = quor_py.cg_simulate_status(str(run))
    jsonschema.validate(killed, quor_py.cg_simulate_schema("status"))
    assert (code, killed["status"], killed["interrupted_stages"]) == (2, "error", ["em"]), killed
    assert killed["completed_stages"] == killed["running_stages"] == []
