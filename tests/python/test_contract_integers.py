"""One integer rule for every agent contract: JSON has one number type, so a whole number written
with a fraction (64.0) is the integer its published schema's "integer" accepts, and a number that is
not whole (64.5) is refused with the contract's usual message. A table of one integer field per
contract, each checked against `jsonschema` on that contract's published request schema."""

import copy
import json
import re

import pytest

import quor_py as q
from qmtool import minimal_request, qm, write_json

jsonschema = pytest.importorskip("jsonschema")


def pointer_set(document, pointer, value):
    *parents, last = pointer.strip("/").split("/")
    node = document
    for key in parents:
        node = node[int(key)] if isinstance(node, list) else node.setdefault(key, {})
    if isinstance(node, list):
        node[int(last)] = value
    else:
        node[last] = value


def pointer_get(document, pointer):
    node = document
    for key in pointer.strip("/").split("/"):
        node = node[int(key)] if isinstance(node, list) else node[key]
    return node


def analysis_request():
    template = q.vorn_md_agent_generate_template("rdf", True)
    template["system"], template["trajectory"] = {"path": "system.gro"}, {"path": "frames.xtc"}
    template["analyses"][0].update(sel_a="name OW", sel_b="name OW", r_max=1.0)
    template["checkpoint"] = {"interval_frames": 10}
    return template


def analysis_validate(request):
    report = q.vorn_md_agent_validate_request(json.dumps(request))
    return report["valid"], json.dumps(report["errors"]), report.get("normalized_request")


def agent_validate(fn):
    def validate(request):
        code, report = fn(json.dumps(request))
        # A request that cannot be read is one error of its own (the CG agent's "error").
        errors = report["errors"] if "errors" in report else [report.get("error")]
        return report["valid"], json.dumps(errors), report.get("normalized_request")
    return validate


def first_mode(capability):
    return lambda: q.build_agent_example(q.build_agent_capabilities()[capability][0])


# (contract, example request, schema, validate, pointer, whole value, its integer, the message for 64.5)
ROWS = [
    ("analysis chunk_frames", analysis_request, lambda: q.vorn_md_agent_schema("request"),
     analysis_validate, "/chunk_frames", 64.0, 64, "invalid type: floating point `64.5`, expected a nonzero u64"),
    ("analysis checkpoint", analysis_request, lambda: q.vorn_md_agent_schema("request"),
     analysis_validate, "/checkpoint/interval_frames", 5.0, 5, "invalid type: floating point `64.5`, expected a nonzero u64"),
    ("analysis field", analysis_request, None, analysis_validate, "/analyses/0/bins", 64.0, 64,
     "Expected integer, got float"),
    ("build", first_mode("supported_realization_modes"), lambda: q.build_agent_schema("request"),
     agent_validate(q.build_agent_validate), "/realization/relax/steps", 64.0, 64,
     "invalid type: floating point `64.5`, expected usize"),
    ("pack", lambda: q.pack_agent_example("components_amorphous_bulk"), lambda: q.pack_agent_schema("request"),
     agent_validate(q.pack_agent_validate), "/components/0/count", 64.0, 64,
     "invalid type: floating point `64.5`, expected usize"),
    ("cg", q.cg_agent_example, lambda: q.cg_agent_schema("request"), agent_validate(q.cg_agent_validate),
     "/optimization/max_evaluations", 64.0, 64, "invalid type: floating point `64.5`, expected usize"),
    ("membrane", q.cg_build_example, lambda: q.cg_build_schema("request"), agent_validate(q.cg_build_validate),
     "/membranes/0/leaflets/0/composition/0/count", 64.0, 64, "invalid type: floating point `64.5`, expected"),
    # The simulate schema leaves stage parameters and resources open (any JSON value): the
    # planner's own checks take the rule.
    ("simulate nsteps", lambda: q.cg_simulate_example("gromacs"), None,
     agent_validate(q.cg_simulate_validate), "/protocol/stages/1/parameters/nsteps", 50000.0, 50000,
     "must be a whole number of steps, zero or more"),
    ("simulate ranks", lambda: q.cg_simulate_example("gromacs"), None,
     agent_validate(q.cg_simulate_validate), "/execution/resources/mpi_ranks", 2.0, 2,
     "must be a whole number from 1 to 65536"),
]


def errors_at(schema, document, pointer):
    """The schema's errors about the value at `pointer`, also those inside an anyOf or allOf."""
    validator = jsonschema.validators.validator_for(schema)(schema)
    at = pointer.strip("/").split("/")
    found, pending = [], list(validator.iter_errors(document))
    while pending:
        error = pending.pop()
        if [str(p) for p in error.absolute_path] == at:
            found.append(error)
        pending.extend(error.context or [])
    return found


@pytest.mark.parametrize("contract, example, schema, validate, pointer, whole, integer, refusal", ROWS,
                         ids=[row[0] for row in ROWS])
def test_whole_numbers_are_integers_in_every_contract(contract, example, schema, validate, pointer, whole, integer,
                                                     refusal):
    base = example()
    as_integer, as_whole, as_fraction = (copy.deepcopy(base) for _ in range(3))
    pointer_set(as_integer, pointer, integer)
    pointer_set(as_whole, pointer, whole)
    pointer_set(as_fraction, pointer, 64.5)
    if schema is not None:
        published = schema()
        assert not errors_at(published, as_whole, pointer)
        assert errors_at(published, as_fraction, pointer)
    # The integer and the whole number written with a fraction validate alike (an example naming
    # files not here may fail on them: the same way both times).
    valid, errors, normalized = validate(as_integer)
    whole_valid, whole_errors, whole_normalized = validate(as_whole)
    assert (whole_valid, whole_errors) == (valid, errors)
    if normalized is not None:
        value = pointer_get(whole_normalized, pointer)
        assert value == integer and isinstance(value, int)
    fraction_valid, fraction_errors, _ = validate(as_fraction)
    assert not fraction_valid and refusal in fraction_errors, fraction_errors


@pytest.mark.parametrize("field, whole, fraction, expected", [
    ("charge", 0.0, 1.5, "i32"), ("multiplicity", 1.0, 1.5, "u32")])
def test_qm_request_takes_whole_numbers_as_integers(capfd, tmp_path, field, whole, fraction, expected):
    def outcome(value):
        request = minimal_request()
        request["molecule"][field] = value
        return qm(capfd, "validate", write_json(tmp_path / "request.json", request))
    integer = outcome(int(whole))
    written = outcome(whole)
    assert (written.status, written.out) == (integer.status, integer.out)
    refused = outcome(fraction)
    assert re.search(rf"invalid type: floating point `{fraction}`, expected {expected}", refused.out + refused.err)


@pytest.mark.parametrize("contract, example, schema, validate, pointer, whole, integer, refusal",
                         [row for row in ROWS if not row[0].startswith(("analysis", "simulate"))],
                         ids=[row[0] for row in ROWS if not row[0].startswith(("analysis", "simulate"))])
def test_minus_zero_written_as_an_integer_is_zero(monkeypatch, contract, example, schema, validate, pointer, whole,
                                                   integer, refusal):
    # "-0" has no fraction, yet no integer sign: every record reader takes it as 0, as it takes -0.0.
    base = example()
    as_zero, as_minus_zero = copy.deepcopy(base), copy.deepcopy(base)
    pointer_set(as_zero, pointer, 0)
    pointer_set(as_minus_zero, pointer, "MINUS-ZERO")
    zero = validate(as_zero)
    dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda value, *a, **k: dumps(value, *a, **k).replace('"MINUS-ZERO"', "-0"))
    assert validate(as_minus_zero)[:2] == zero[:2]
