"""Helpers for the vorn-qm command-line tests: run `qm_cli` in process and read what it wrote on
the process's own file descriptors."""

import json

import quor_py


class Outcome:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def json(self):
        return json.loads(self.out)

    def lines(self):
        return [json.loads(line) for line in self.out.splitlines()]


def qm(capfd, *args, program="vorn-qm"):
    """Runs the command line with `program` as the first element; returns status and both streams."""
    capfd.readouterr()
    argv = [program, *args] if program is not None else list(args)
    status = quor_py.qm_cli([str(a) for a in argv])
    out, err = capfd.readouterr()
    return Outcome(status, out, err)


def write_json(path, value):
    path.write_text(json.dumps(value) if not isinstance(value, str) else value)
    return path


def minimal_request(**overrides):
    request = {
        "engine": {"name": "xtb"},
        "molecule": {"source": {"path": "molecule.xyz"}, "charge": 0, "multiplicity": 1},
        "task": {"kind": "single_point", "method": "gfn2"},
    }
    request.update(overrides)
    return request
