// Writing the builder's contract records: the compact and pretty forms (declared key order,
// 32-bit floats in their own digits) and the value tree (byte order, floats widened), byte for
// byte; every document read and written back is unchanged.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorn_build/contract.hpp"
#include "vorn_build/contract_json.hpp"

namespace contract_write_test {

namespace {

namespace c = vorn_build::contract;

// Escapes, a map given out of order, a 64-bit seed, and 32-bit floats in both number forms.
const std::string kRequest = R"~({"request_id": "tab\there \"q\" back\\slash \u001f /é", "source_ref": {"bundle_id": "b", "bundle_path": "bundle.json"},
 "target": {"mode": "random_copolymer", "composition": {"b": 1, "B": 2, "_x": 3}, "blocks": [], "termini": {}},
 "realization": {"conformation_mode": "extended", "seed": 18446744073709551615, "relax": {"step_scale": 0.1, "clash_scale": 1e13}},
 "conformer_policy": {"default_torsion_deg": 1.5e-7, "torsion_window_deg": [-0.0, 1000000000000], "edge_overrides": [{"edge_id": "e", "torsion_deg": 0.000001}]},
 "artifacts": {"coordinates": "c.pdb", "build_manifest": "m.json", "charge_manifest": "q.json"}}
)~";

// The request leaves out most members, so this text also fixes the defaults: termini {} comes back
// as head and tail "default", relax gains the mode "graph_spring", and absent optional values are
// written as null rather than dropped. Record members keep their declared order, but the
// composition map given as b, B, _x is written B, _x, b, following the byte values 0x42, 0x5F,
// 0x62. The control character stays an escape, while é and the slash are written as they are.
const std::string kCompact = R"~({"schema_version":"vorn-build.agent.v1","request_id":"tab\there \"q\" back\\slash \u001f /é","source_ref":{"bundle_id":"b","bundle_path":"bundle.json","bundle_digest":null},"target":{"mode":"random_copolymer","repeat_unit":null,"n_repeat":null,"sequence":null,"repeat_count":null,"blocks":[],"composition":{"B":2,"_x":3,"b":1},"total_units":null,"arm_count":null,"arm_length":null,"core_token":null,"core_junctions":null,"arm_sequence":null,"arm_repeat_count":null,"branch_tree":null,"graph_root":null,"graph_nodes":null,"graph_edges":null,"termini":{"head":"default","tail":"default"},"stereochemistry":{"mode":""}},"realization":{"conformation_mode":"extended","seed":18446744073709551615,"alignment_axis":null,"ensemble_size":null,"relax":{"mode":"graph_spring","steps":null,"step_scale":0.1,"clash_scale":1e+13},"qc_policy":"strict"},"conformer_policy":{"layout_mode":"auto","default_torsion":"trans","default_torsion_deg":1.5e-7,"torsion_window_deg":[-0.0,1000000000000.0],"branch_spread":"even","ring_mode":"auto","edge_overrides":[{"edge_id":"e","torsion_mode":"trans","torsion_deg":0.000001,"torsion_window_deg":null,"ring_mode":null}]},"port_cap_overrides":[],"validation":{"depth":"deep","cache_mode":"off","cache_dir":null},"artifacts":{"coordinates":"c.pdb","raw_coordinates":null,"build_manifest":"m.json","charge_manifest":"q.json","inpcrd":null,"topology":null,"topology_graph":null,"ensemble_manifest":null,"forcefield_ref":null}})~";

// Same keys, order and number texts as the compact form; only the layout differs. Each level
// indents by two spaces, each element of a non-empty array gets its own line, even in the
// two-number torsion window, and there is no newline after the last brace.
const std::string kPretty = R"~({
  "schema_version": "vorn-build.agent.v1",
  "request_id": "tab\there \"q\" back\\slash \u001f /é",
  "source_ref": {
    "bundle_id": "b",
    "bundle_path": "bundle.json",
    "bundle_digest": null
  },
  "target": {
    "mode": "random_copolymer",
    "repeat_unit": null,
    "n_repeat": null,
    "sequence": null,
    "repeat_count": null,
    "blocks": [],
    "composition": {
      "B": 2,
      "_x": 3,
      "b": 1
    },
    "total_units": null,
    "arm_count": null,
    "arm_length": null,
    "core_token": null,
    "core_junctions": null,
    "arm_sequence": null,
    "arm_repeat_count": null,
    "branch_tree": null,
    "graph_root": null,
    "graph_nodes": null,
    "graph_edges": null,
    "termini": {
      "head": "default",
      "tail": "default"
    },
    "stereochemistry": {
      "mode": ""
    }
  },
  "realization": {
    "conformation_mode": "extended",
    "seed": 18446744073709551615,
    "alignment_axis": null,
    "ensemble_size": null,
    "relax": {
      "mode": "graph_spring",
      "steps": null,
      "step_scale": 0.1,
      "clash_scale": 1e+13
    },
    "qc_policy": "strict"
  },
  "conformer_policy": {
    "layout_mode": "auto",
    "default_torsion": "trans",
    "default_torsion_deg": 1.5e-7,
    "torsion_window_deg": [
      -0.0,
      1000000000000.0
    ],
    "branch_spread": "even",
    "ring_mode": "auto",
    "edge_overrides": [
      {
        "edge_id": "e",
        "torsion_mode": "trans",
        "torsion_deg": 0.000001,
        "torsion_window_deg": null,
        "ring_mode": null
      }
    ]
  },
  "port_cap_overrides": [],
  "validation": {
    "depth": "deep",
    "cache_mode": "off",
    "cache_dir": null
  },
  "artifacts": {
    "coordinates": "c.pdb",
    "raw_coordinates": null,
    "build_manifest": "m.json",
    "charge_manifest": "q.json",
    "inpcrd": null,
    "topology": null,
    "topology_graph": null,
    "ensemble_manifest": null,
    "forcefield_ref": null
  }
})~";

// Keys are sorted at each level here, record members included, because nlohmann::json keeps its
// objects in a sorted map. A float is widened to double before it is printed, so 0.1 shows as
// 0.10000000149011612 and 1e12 as 999999995904.0. The seed, 2^64 - 1, has to stay an unsigned
// integer all the way: a double cannot hold it exactly and a signed 64-bit value cannot hold it at
// all.
const std::string kTree = R"~({"artifacts":{"build_manifest":"m.json","charge_manifest":"q.json","coordinates":"c.pdb","ensemble_manifest":null,"forcefield_ref":null,"inpcrd":null,"raw_coordinates":null,"topology":null,"topology_graph":null},"conformer_policy":{"branch_spread":"even","default_torsion":"trans","default_torsion_deg":1.500000053056283e-7,"edge_overrides":[{"edge_id":"e","ring_mode":null,"torsion_deg":9.999999974752427e-7,"torsion_mode":"trans","torsion_window_deg":null}],"layout_mode":"auto","ring_mode":"auto","torsion_window_deg":[-0.0,999999995904.0]},"port_cap_overrides":[],"realization":{"alignment_axis":null,"conformation_mode":"extended","ensemble_size":null,"qc_policy":"strict","relax":{"clash_scale":9999999827968.0,"mode":"graph_spring","step_scale":0.10000000149011612,"steps":null},"seed":18446744073709551615},"request_id":"tab\there \"q\" back\\slash \u001f /é","schema_version":"vorn-build.agent.v1","source_ref":{"bundle_digest":null,"bundle_id":"b","bundle_path":"bundle.json"},"target":{"arm_count":null,"arm_length":null,"arm_repeat_count":null,"arm_sequence":null,"blocks":[],"branch_tree":null,"composition":{"B":2,"_x":3,"b":1},"core_junctions":null,"core_token":null,"graph_edges":null,"graph_nodes":null,"graph_root":null,"mode":"random_copolymer","n_repeat":null,"repeat_count":null,"repeat_unit":null,"sequence":null,"stereochemistry":{"mode":""},"termini":{"head":"default","tail":"default"},"total_units":null},"validation":{"cache_dir":null,"cache_mode":"off","depth":"deep"}})~";

TEST(BuildContractWrite, ThreeFormsByteForByte) {
    // All the forms below are written from this one record, so a mistake in reading would show up
    // in each of them. The window's upper bound is given as the integer 1000000000000 and is still
    // taken as a float, which is why it is written with a trailing .0.
    const c::BuildRequest r = c::read_build_request(kRequest);
    EXPECT_EQ(c::write_compact(r), kCompact);
    EXPECT_EQ(c::write_pretty(r), kPretty);
    // The tree form takes two steps: write_tree builds the JSON value, then tree_compact_text
    // prints it with the number format for doubles. Number texts therefore differ from
    // write_compact even though the record is the same.
    EXPECT_EQ(c::tree_compact_text(c::write_tree(r)), kTree);
    // Read back from any form, the record and its texts are unchanged.
    EXPECT_EQ(c::read_build_request(kCompact), r);
    EXPECT_EQ(c::read_build_request(kPretty), r);
    // Comparing the text adds something to comparing the records: -0.0 and 0.0 are equal as
    // floats, so a sign lost in reading could go unnoticed there, but it would change the written
    // window from -0.0 to 0.0.
    EXPECT_EQ(c::write_compact(c::read_build_request(kPretty)), kCompact);
}

// JSON has no spelling for NaN or infinity, so the writers put null in their place and keep the
// key or array slot.
TEST(BuildContractWrite, NonFiniteFloatsAreNullInEveryForm) {
    c::ConformerPolicy policy;
    policy.default_torsion_deg = std::numeric_limits<float>::quiet_NaN();
    policy.torsion_window_deg = c::FloatPair{-std::numeric_limits<float>::infinity(), 64.0f};
    const std::string compact = c::write_compact(policy);
    // Searching for both keys in one piece also checks that they are neighbours in declared order.
    // Only the infinite element turns into null; the array keeps its two slots, so 64.0 is still
    // the upper bound.
    EXPECT_NE(compact.find("\"default_torsion_deg\":null,\"torsion_window_deg\":[null,64.0]"), std::string::npos) << compact;
    const nlohmann::json tree = c::write_tree(policy);
    // The null has to be in the tree itself. nlohmann::json can hold a NaN as a number and prints
    // it as null only when dumped, so a check of the text alone would not tell the two apart.
    EXPECT_TRUE(tree["default_torsion_deg"].is_null());
    EXPECT_TRUE(tree["torsion_window_deg"][0].is_null());
    EXPECT_EQ(c::tree_compact_text(tree["torsion_window_deg"]), "[null,64.0]");
}

// Each value is printed twice, once with the shortest digits that identify the 32-bit float and
// once as the double it widens to. The switch to exponent form also comes at different sizes:
// 1e13f is 1e+13 in the first form but 9999999827968.0 in the second, and 1e-6f is 0.000001 in the
// first but 9.999999974752427e-7 in the second.
TEST(BuildContractWrite, NumberFormsAtTheEdgesOfThePlainRanges) {
    struct Case {
        float value;
        const char* f32_text;
        const char* tree_text;
    };
    // Values that binary holds exactly, such as 64, read the same in both columns; 0.1 and 0.9 do
    // not, since their nearest floats are slightly off. Whole numbers keep a .0 so that they still
    // read as floating point, and negative zero keeps its sign.
    const Case cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {0.9f, "0.9", "0.8999999761581421"},
        {64.0f, "64.0", "64.0"},
        {1e12f, "1000000000000.0", "999999995904.0"},
        {1e13f, "1e+13", "9999999827968.0"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {1.5e-7f, "1.5e-7", "1.500000053056283e-7"},
        {-0.0f, "-0.0", "-0.0"},
        {0.0f, "0.0", "0.0"},
    };
    for (const Case& tc : cases) {
        c::RelaxSpec relax;
        relax.step_scale = tc.value;
        // The whole record is compared, so this also checks that the scale left unset is written
        // as null and that the mode has its default.
        EXPECT_EQ(c::write_compact(relax), std::string("{\"mode\":\"graph_spring\",\"steps\":null,\"step_scale\":") + tc.f32_text +
                                               ",\"clash_scale\":null}");
        EXPECT_EQ(c::tree_compact_text(c::write_tree(relax)["step_scale"]), tc.tree_text);
    }
    // The 64-bit form of value trees: plain from 1e-5 to below 1e16.
    EXPECT_EQ(c::tree_compact_text(nlohmann::json(1e15)), "1000000000000000.0");
    // The upper bound is exclusive: 1e15 is still plain and 1e16 is the first of these to take an
    // exponent, written with an explicit plus sign.
    EXPECT_EQ(c::tree_compact_text(nlohmann::json(1e16)), "1e+16");
    // The lower bound is inclusive, so 1e-5 is plain and 1e-6 is not. These values start as
    // doubles, so no widening digits appear, unlike 1e-6f in the table above.
    EXPECT_EQ(c::tree_compact_text(nlohmann::json(1e-5)), "0.00001");
    EXPECT_EQ(c::tree_compact_text(nlohmann::json(1e-6)), "1e-6");
}

// An empty array or object is written as [] or {} with no line break inside, in both pretty
// writers. The two expected texts differ only in key order: declared order for the record, sorted
// order for the tree, which moves edges and exposed_ports ahead of nodes.
TEST(BuildContractWrite, EmptyContainersStayOnTheLineOfTheirKey) {
    c::MotifEntry motif;
    EXPECT_EQ(c::write_pretty(motif),
              "{\n  \"display_name\": null,\n  \"root_node_id\": null,\n  \"nodes\": [],\n  \"edges\": [],\n  \"exposed_ports\": {}\n}");
    EXPECT_EQ(c::tree_pretty_text(c::write_tree(motif)),
              "{\n  \"display_name\": null,\n  \"edges\": [],\n  \"exposed_ports\": {},\n  \"nodes\": [],\n  \"root_node_id\": null\n}");
}

}  // namespace

namespace {

// Unset optional members follow two rules in these reports. Some are written as null, like
// raw_coordinates, and others are left out together with their key, like fallback_mode and
// final_max_force. Readers of the output can see the difference, so moving a member from one rule
// to the other changes the format.
TEST(BuildReportWrite, OmittedKeysAndNullKeys) {
    c::RelaxReport relax;
    relax.mode = "graph_spring";
    // A NaN in a member that is always written gives null; it does not make the key disappear.
    relax.rms_displacement = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(c::write_compact(relax),
              "{\"mode\":\"graph_spring\",\"steps_requested\":0,\"steps_executed\":0,\"initial_max_clash\":0.0,"
              "\"final_max_clash\":0.0,\"rms_displacement\":null,\"initial_overlap_pairs\":0,\"final_overlap_pairs\":0,"
              "\"max_atom_displacement_angstrom\":0.0,\"raw_coordinates\":null}");
    // Ten is the number of keys in the compact text above, so the tree leaves out the same unset
    // members instead of holding them as null.
    EXPECT_EQ(c::write_tree(relax).size(), 10u);
    relax.fallback_mode = "targeted_steric";
    relax.final_max_force = 0.1f;
    const std::string text = c::write_compact(relax);
    // Once set, the two members appear at their declared place after
    // max_atom_displacement_angstrom, not at the end of the object; the closing comma in the
    // searched text requires another key to follow.
    EXPECT_NE(text.find("\"max_atom_displacement_angstrom\":0.0,\"fallback_mode\":\"targeted_steric\",\"final_max_force\":0.1,"),
              std::string::npos)
        << text;

    c::OverlapStatusSummary overlap;
    EXPECT_EQ(c::write_compact(overlap),
              "{\"status\":\"not_evaluated\",\"may_report_no_overlaps\":false,\"metric\":\"vdw_overlap_pairs_excluding_1_2_and_1_3\"}");
    // The values fill the members in declared order, so "relax" is the report source, 2 the pair
    // count and 0.5 the largest overlap. Those three keys were missing from the default record
    // above and appear now that they have values. 0.5 is exact in binary, so widening does not
    // change its digits.
    overlap = {"remaining", false, c::kOverlapMetric, "relax", 2, 0.5f};
    EXPECT_EQ(c::tree_compact_text(c::write_tree(overlap)),
              "{\"max_overlap_angstrom\":0.5,\"may_report_no_overlaps\":false,\"metric\":\"vdw_overlap_pairs_excluding_1_2_and_1_3\","
              "\"overlap_pairs\":2,\"report_source\":\"relax\",\"status\":\"remaining\"}");

    c::AppliedJunctions junctions;
    EXPECT_EQ(vorn_common::write_json_text(junctions, false, vorn_common::FloatText::PlainF32), "{}");
    // "b" is inserted before "A" but written after it, since the map is written in byte order and
    // not in order of insertion.
    junctions["b"] = {"C1", {}, std::nullopt, {"H1"}};
    // A default entry still writes its four keys, with null for the missing atoms and [] for the
    // empty lists; nothing is left out here as it is in the reports above.
    junctions["A"] = {};
    EXPECT_EQ(vorn_common::write_json_text(junctions, false, vorn_common::FloatText::PlainF32),
              "{\"A\":{\"head_attach_atom\":null,\"head_leaving_atoms\":[],\"tail_attach_atom\":null,\"tail_leaving_atoms\":[]},"
              "\"b\":{\"head_attach_atom\":\"C1\",\"head_leaving_atoms\":[],\"tail_attach_atom\":null,\"tail_leaving_atoms\":[\"H1\"]}}");
    // Seven different numbers are used so that two swapped members would change the text.
    EXPECT_EQ(c::write_compact(c::BuildPhaseTimingsMs{1, 2, 3, 4, 5, 6, 7}),
              "{\"compile_plan\":1,\"resolve_junctions\":2,\"prepare_graph_specs\":3,\"build_graph\":4,\"solver_cleanup\":5,"
              "\"user_relax\":6,\"artifact_write\":7}");
}

}  // namespace

namespace {

// A hand-made source bundle: maps given out of byte order, absent optional texts, a free-form
// provenance value (kept as read) and the three forms byte for byte.
const std::string kBundle = R"~({"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "b\t\"1\"",
 "training_context": {"mode": "oligomer_training", "training_oligomer_n": 3},
 "unit_library": {"b": {"junctions": {"tail": "jt", "head": "jh"}, "template_resname": "RPT", "display_name": "é"}, "A": {"junctions": {}}},
 "motif_library": {"M": {"nodes": [{"id": "m1", "token": "A"}], "edges": [], "exposed_ports": {"head": {"node_id": "m1", "junction": "head", "default_cap": {"token": "b"}}}}},
 "junction_library": {"jh": {"attach_atom": {"scope": "unit", "selector": "name C1"}, "leaving_atoms": [], "bond_order": 2}},
 "capabilities": {"supported_target_modes": ["linear_homopolymer"], "sequence_token_support": {"tokens": ["A"], "allowed_adjacencies": [["A", "b"]]}},
 "artifacts": {"source_coordinates": "training.pdb"},
 "provenance": {"z": [1.5, 0.1, -0.0], "a": {"k": null}}})~";

// Provenance is free-form, so it is carried as a JSON value and not as typed members. Its own keys
// come out sorted, a before z, even in the declared-order forms, while the provenance key itself
// moves from last in the input to its declared place after training_context.
TEST(BuildContractWrite, SourceBundleThreeFormsByteForByte) {
    const c::SourceBundle b = c::read_source_bundle(kBundle);
    const std::string compact = c::write_compact(b), pretty = c::write_pretty(b), tree = c::tree_compact_text(c::write_tree(b));
    EXPECT_EQ(compact, R"~({"schema_version":"polymer-param-source.bundle.v1","bundle_id":"b\t\"1\"","training_context":{"mode":"oligomer_training","training_oligomer_n":3,"notes":null},"provenance":{"a":{"k":null},"z":[1.5,0.1,-0.0]},"unit_library":{"A":{"display_name":null,"junctions":{},"template_resname":null},"b":{"display_name":"é","junctions":{"head":"jh","tail":"jt"},"template_resname":"RPT"}},"motif_library":{"M":{"display_name":null,"root_node_id":null,"nodes":[{"id":"m1","token":"A","applied_resname":null}],"edges":[],"exposed_ports":{"head":{"node_id":"m1","junction":"head","port_class":null,"default_cap":{"junction":null,"port":null,"token":"b"},"allowed_caps":[]}}}},"junction_library":{"jh":{"attach_atom":{"scope":"unit","selector":"name C1"},"leaving_atoms":[],"bond_order":2,"anchor_atoms":[],"notes":null}},"capabilities":{"supported_target_modes":["linear_homopolymer"],"supported_conformation_modes":[],"supported_tacticity_modes":[],"supported_termini_policies":[],"sequence_token_support":{"tokens":["A"],"allowed_adjacencies":[["A","b"]]},"charge_transfer_supported":false},"artifacts":{"source_coordinates":"training.pdb","source_topology_ref":null,"forcefield_ref":null,"source_charge_manifest":null},"charge_model":null})~");
    EXPECT_EQ(pretty, R"~({
  "schema_version": "polymer-param-source.bundle.v1",
  "bundle_id": "b\t\"1\"",
  "training_context": {
    "mode": "oligomer_training",
    "training_oligomer_n": 3,
    "notes": null
  },
  "provenance": {
    "a": {
      "k": null
    },
    "z": [
      1.5,
      0.1,
      -0.0
    ]
  },
  "unit_library": {
    "A": {
      "display_name": null,
      "junctions": {},
      "template_resname": null
    },
    "b": {
      "display_name": "é",
      "junctions": {
        "head": "jh",
        "tail": "jt"
      },
      "template_resname": "RPT"
    }
  },
  "motif_library": {
    "M": {
      "display_name": null,
      "root_node_id": null,
      "nodes": [
        {
          "id": "m1",
          "token": "A",
          "applied_resname": null
        }
      ],
      "edges": [],
      "exposed_ports": {
        "head": {
          "node_id": "m1",
          "junction": "head",
          "port_class": null,
          "default_cap": {
            "junction": null,
            "port": null,
            "token": "b"
          },
          "allowed_caps": []
        }
      }
    }
  },
  "junction_library": {
    "jh": {
      "attach_atom": {
        "scope": "unit",
        "selector": "name C1"
      },
      "leaving_atoms": [],
      "bond_order": 2,
      "anchor_atoms": [],
      "notes": null
    }
  },
  "capabilities": {
    "supported_target_modes": [
      "linear_homopolymer"
    ],
    "supported_conformation_modes": [],
    "supported_tacticity_modes": [],
    "supported_termini_policies": [],
    "sequence_token_support": {
      "tokens": [
        "A"
      ],
      "allowed_adjacencies": [
        [
          "A",
          "b"
        ]
      ]
    },
    "charge_transfer_supported": false
  },
  "artifacts": {
    "source_coordinates": "training.pdb",
    "source_topology_ref": null,
    "forcefield_ref": null,
    "source_charge_manifest": null
  },
  "charge_model": null
})~");
    // The 0.1 inside provenance stays 0.1 in the tree form too: it was never narrowed to a 32-bit
    // float, so there are no widening digits such as those of the request's step_scale.
    EXPECT_EQ(tree, R"~({"artifacts":{"forcefield_ref":null,"source_charge_manifest":null,"source_coordinates":"training.pdb","source_topology_ref":null},"bundle_id":"b\t\"1\"","capabilities":{"charge_transfer_supported":false,"sequence_token_support":{"allowed_adjacencies":[["A","b"]],"tokens":["A"]},"supported_conformation_modes":[],"supported_tacticity_modes":[],"supported_target_modes":["linear_homopolymer"],"supported_termini_policies":[]},"charge_model":null,"junction_library":{"jh":{"anchor_atoms":[],"attach_atom":{"scope":"unit","selector":"name C1"},"bond_order":2,"leaving_atoms":[],"notes":null}},"motif_library":{"M":{"display_name":null,"edges":[],"exposed_ports":{"head":{"allowed_caps":[],"default_cap":{"junction":null,"port":null,"token":"b"},"junction":"head","node_id":"m1","port_class":null}},"nodes":[{"applied_resname":null,"id":"m1","token":"A"}],"root_node_id":null}},"provenance":{"a":{"k":null},"z":[1.5,0.1,-0.0]},"schema_version":"polymer-param-source.bundle.v1","training_context":{"mode":"oligomer_training","notes":null,"training_oligomer_n":3},"unit_library":{"A":{"display_name":null,"junctions":{},"template_resname":null},"b":{"display_name":"é","junctions":{"head":"jh","tail":"jt"},"template_resname":"RPT"}}})~");
    EXPECT_EQ(c::read_source_bundle(compact), b);
    EXPECT_EQ(c::read_source_bundle(pretty), b);
    // The tree text has its keys in sorted order, so this shows that the reader does not depend on
    // key order and that the declared order is restored on writing.
    EXPECT_EQ(c::write_compact(c::read_source_bundle(tree)), compact);
}

}  // namespace

}  // namespace contract_write_test
