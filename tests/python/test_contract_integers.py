"""One integer rule for every agent contract: JSON has one number type, so a whole number written
with a fraction (64.0) is the integer its published schema's "integer" accepts, and a number that is
not whole (64.5) is refused with the contract's usual message. Whether a number is whole is decided
on its text as written, not on its nearest double: 64.000000000000001 is refused and
9007199254740993.0 is that integer exactly. A table of one integer field per contract, each checked
against `jsonschema` on that contract's published request schema, which judges the parsed double and
so is less strict than the contracts on 64.000000000000001."""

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


def analysis_validate(text):
    report = q.vorn_md_agent_validate_request(text)
    return report["valid"], json.dumps(report["errors"]), report.get("normalized_request")


def checkpoint_event():
    return {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf", "frames_processed": 5}


def event_validate(text):
    report = q.vorn_md_agent_validate_event(text)
    return report["valid"], json.dumps(report["errors"]), report.get("normalized_event")


def agent_validate(fn):
    def validate(text):
        code, report = fn(text)
        # A request that cannot be read is one error of its own (the CG agent's "error").
        errors = report["errors"] if "errors" in report else [report.get("error")]
        return report["valid"], json.dumps(errors), report.get("normalized_request")
    return validate


def backmap_request():
    return {"schema_version": "vorn-cg.backmap.v1", "plan_path": "plan.json", "frames": [[[0.0, 0.0, 0.0]]],
            "output": {"out_dir": "out"}}


def first_mode(capability):
    return lambda: q.build_agent_example(q.build_agent_capabilities()[capability][0])


# (contract, example request, schema, validate (of the request's text), pointer, whole value, its
# integer, the message for a number that is not whole, "{}" standing for its shortest form)
ROWS = [
    ("analysis chunk_frames", analysis_request, lambda: q.vorn_md_agent_schema("request"),
     analysis_validate, "/chunk_frames", 64.0, 64, "invalid type: floating point `{}`, expected a nonzero u64"),
    ("analysis checkpoint", analysis_request, lambda: q.vorn_md_agent_schema("request"),
     analysis_validate, "/checkpoint/interval_frames", 5.0, 5, "invalid type: floating point `{}`, expected a nonzero u64"),
    ("analysis field", analysis_request, None, analysis_validate, "/analyses/0/bins", 64.0, 64,
     "Expected integer, got float"),
    ("analysis event", checkpoint_event, lambda: q.vorn_md_agent_schema("event"), event_validate,
     "/frames_processed", 64.0, 64, "invalid type: floating point `{}`, expected u64"),
    ("build", first_mode("supported_realization_modes"), lambda: q.build_agent_schema("request"),
     agent_validate(q.build_agent_validate), "/realization/relax/steps", 64.0, 64,
     "invalid type: floating point `{}`, expected usize"),
    ("pack", lambda: q.pack_agent_example("components_amorphous_bulk"), lambda: q.pack_agent_schema("request"),
     agent_validate(q.pack_agent_validate), "/components/0/count", 64.0, 64,
     "invalid type: floating point `{}`, expected usize"),
    ("cg", q.cg_agent_example, lambda: q.cg_agent_schema("request"), agent_validate(q.cg_agent_validate),
     "/optimization/max_evaluations", 64.0, 64, "invalid type: floating point `{}`, expected usize"),
    ("membrane", q.cg_build_example, lambda: q.cg_build_schema("request"), agent_validate(q.cg_build_validate),
     "/membranes/0/leaflets/0/composition/0/count", 64.0, 64, "invalid type: floating point `{}`, expected"),
    ("backmap", backmap_request, lambda: q.cg_backmap_schema("request"), agent_validate(q.cg_backmap_validate),
     "/chunk_frames", 64.0, 64, "invalid type: floating point `{}`, expected usize"),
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
    valid, errors, normalized = validate(json.dumps(as_integer))
    whole_valid, whole_errors, whole_normalized = validate(json.dumps(as_whole))
    assert (whole_valid, whole_errors) == (valid, errors)
    if normalized is not None:
        value = pointer_get(whole_normalized, pointer)
        assert value == integer and isinstance(value, int)
    fraction_valid, fraction_errors, _ = validate(json.dumps(as_fraction))
    assert not fraction_valid and refusal.format("64.5") in fraction_errors, fraction_errors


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
    zero = validate(json.dumps(as_zero))
    dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda value, *a, **k: dumps(value, *a, **k).replace('"MINUS-ZERO"', "-0"))
    assert validate(json.dumps(as_minus_zero))[:2] == zero[:2]


# Spellings of one number as JSON text (a Python float would lose the text): what each must read as.
# ("as", reference): validates as the reference integer text does, and goes on as that integer;
# ("refused", None): not whole as written, refused with the contract's message for a fraction.
SPELLINGS = [
    ("64.0", "as", "64"),
    ("6.4e1", "as", "64"),
    ("64.000000000000001", "refused", None),  # its double is 64.0
    ("9007199254740993.0", "as", "9007199254740993"),  # its double is 9007199254740992.0
    ("1e-400", "refused", None),  # its double is 0.0
    ("1.00000000000000001", "refused", None),  # its double is 1.0
    ("-0", "as", "0"),
    ("-0.0", "as", "0"),
]

# Whole as jsonschema judges them, on the parsed double: where the contracts' rule is stricter
# (64.000000000000001), the published schema still passes the value.
SCHEMA_PASSES = ["64.0", "6.4e1", "64.000000000000001"]


class QmValidate:
    """`vorn-qm validate` of a request file, with the given flags (a depth flag rewrites the text)."""

    def __init__(self, *flags):
        self.flags = flags

    def bind(self, capfd, tmp_path):
        def validate(text):
            path = tmp_path / "request.json"
            path.write_text(text)
            report = json.loads(qm(capfd, "validate", *self.flags, path).out)
            return report["valid"], json.dumps(report.get("errors", [])), report.get("normalized_request")
        return validate


def qm_settings_request():
    return minimal_request(engine={"name": "multiwfn", "settings": {"charge_projection": {
        "deployable_sets": [{"name": "core", "atom_indices": [64]}]}}})


# The QM command line reads a request file: its validator is made per test.
QM_ROWS = [
    ("qm charge", minimal_request, None, QmValidate(), "/molecule/charge", None, None,
     "invalid type: floating point `{}`, expected i32"),
    ("qm charge --shallow", minimal_request, None, QmValidate("--shallow"), "/molecule/charge", None, None,
     "invalid type: floating point `{}`, expected i32"),
    ("qm multiplicity", minimal_request, None, QmValidate("--deep"), "/molecule/multiplicity", None, None,
     "invalid type: floating point `{}`, expected u32"),
    ("qm settings", qm_settings_request, None, QmValidate(),
     "/engine/settings/charge_projection/deployable_sets/0/atom_indices/0", None, None,
     "deployable sets require name and non-empty zero-based atom_indices"),
]

TEXT_ROWS = ROWS + QM_ROWS
# The QM request hands its engine settings on as written (validation judges their integers).
SETTINGS_AS_WRITTEN = {"qm settings"}
POSITION = re.compile(r" at line \d+ column \d+")


def written(base, pointer, text):
    document = copy.deepcopy(base)
    pointer_set(document, pointer, "NUMBER-TEXT")
    return json.dumps(document).replace('"NUMBER-TEXT"', text)


@pytest.mark.parametrize("contract, example, schema, validate, pointer, whole, integer, refusal", TEXT_ROWS,
                         ids=[row[0] for row in TEXT_ROWS])
def test_whole_is_decided_on_the_text_as_written(capfd, tmp_path, contract, example, schema, validate, pointer, whole,
                                                 integer, refusal):
    if isinstance(validate, QmValidate):
        validate = validate.bind(capfd, tmp_path)
    base = example()

    def outcome(text):
        valid, errors, normalized = validate(written(base, pointer, text))
        return valid, POSITION.sub("", errors), normalized

    for text, expected, reference in SPELLINGS:
        valid, errors, normalized = outcome(text)
        if expected == "refused":
            shortest = repr(float(text))
            assert not valid and refusal.format(shortest) in errors, (text, errors)
            continue
        reference_valid, reference_errors, reference_normalized = outcome(reference)
        assert (valid, errors) == (reference_valid, reference_errors), text
        if normalized is not None and contract not in SETTINGS_AS_WRITTEN:
            value = pointer_get(normalized, pointer)
            assert value == int(reference) and isinstance(value, int), (text, value)
    if schema is not None:
        published = schema()
        for text in SCHEMA_PASSES:
            assert not errors_at(published, json.loads(written(base, pointer, text)), pointer), text
