"""Every schema function of the tool surface, every kind it serves: a JSON Schema that `jsonschema`
accepts as a document of the draft it names, the contract's own example requests valid under its
"request" schema, and another kind refused with the contract's text."""

from __future__ import annotations

import re

import pytest

import quor_py

jsonschema = pytest.importorskip("jsonschema")

# (schema function, kinds it serves, message for an unknown kind, examples of the request kind), in the
# order of the module's rows
SCHEMA_ROWS = [
    ("build_agent_schema",
     ("source_bundle", "source", "request", "result", "event", "build_manifest", "charge_manifest", "topology_graph"),
     "invalid config: schema target must be source_bundle, request, result, event, build_manifest, "
     "charge_manifest, or topology_graph",
     lambda: [quor_py.build_agent_example(mode) for key in ("supported_realization_modes", "supported_target_modes")
              for mode in quor_py.build_agent_capabilities()[key]]),
    ("pack_agent_schema",
     ("request", "result", "event"),
     "invalid config: schema target must be request, result, or event",
     lambda: [quor_py.pack_agent_example(mode) for mode in (
         "solute_solvate", "polymer_build_handoff", "components_amorphous_bulk",
         "components_backbone_aligned_bulk")]),
    ("cg_agent_schema",
     ("request", "result", "event"),
     "unknown vorn-cg schema kind: no-such-kind",
     lambda: [quor_py.cg_agent_example()]),
    ("cg_backmap_schema",
     ("request", "result"),
     "unknown backmap schema kind: no-such-kind",
     lambda: []),
    ("cg_build_schema",
     ("request", "result", "event"),
     "unknown vorn-cg build schema kind: no-such-kind",
     lambda: [quor_py.cg_build_example()]),
    ("cg_simulate_schema",
     ("request", "plan", "result", "manifest", "status"),
     "unknown vorn-cg simulate schema kind: no-such-kind",
     lambda: [quor_py.cg_simulate_example(engine) for engine in ("gromacs", "openmm")]),
]


@pytest.mark.parametrize("name, kinds, refusal, examples", SCHEMA_ROWS, ids=[row[0] for row in SCHEMA_ROWS])
def test_schema_rows_serve_valid_schemas(name, kinds, refusal, examples):
    fn = getattr(quor_py, name)
    for kind in kinds:
        schema = fn(kind)
        assert isinstance(schema, dict) and schema, kind
        jsonschema.validators.validator_for(schema).check_schema(schema)
    request = fn()
    validator = jsonschema.validators.validator_for(request)(request)
    for example in examples():
        validator.validate(example)
    with pytest.raises(RuntimeError, match="^" + re.escape(refusal) + "$"):
        fn("no-such-kind")
