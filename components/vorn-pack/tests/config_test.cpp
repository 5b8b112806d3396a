/*
 * Tests the packing configuration in its two stages: reading and writing JSON, then normalising,
 * which fills in defaults and rejects bad values. The reader leaves unset options empty;
 * normalising returns a new configuration with values in their place. Most tests start from the
 * smallest readable configuration and change one thing. Two helpers turn the expected exceptions
 * into their messages, so that tables of edits and texts can be compared as strings. Messages and
 * defaults are pinned exactly, and so is the key order at both ends of the written text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorn_common/json_text.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"

namespace config_test {

namespace {

using vorn_pack::ConfigJsonError;
using vorn_pack::PackConfig;
using vorn_pack::PackError;
using vorn_pack::pack_config_from_json;
using vorn_pack::pack_config_to_json;

// Holds only what the reader insists on: a box with a size and a list whose structure has a path.
// The box edge of 10 matters below, where sidemax is tried at 9 and at 10.
const char* kSmallest = R"({"box":{"size":[10,10,10]},"structures":[{"path":"w.pdb"}]})";

// Catches just the reader's own error type; another exception escapes and fails the test. "no
// error" means the text was read.
std::string json_error(const std::string& text) {
    try {
        pack_config_from_json(text);
    } catch (const ConfigJsonError& e) {
        return e.what();
    }
    return "no error";
}

// The same for normalising, which also does the validating. The result is thrown away, as only the
// message counts here.
std::string normalize_error(const PackConfig& c) {
    try {
        c.normalized();
    } catch (const PackError& e) {
        return e.what();
    }
    return "no error";
}

// These are the values the reader itself supplies. Numeric options such as min_distance stay unset
// at this stage, so later code can still tell a missing value from a given one; normalising fills
// it with 2.0.
TEST(PackConfigJson, SmallestConfigurationTakesTheRecordDefaults) {
    const PackConfig c = pack_config_from_json(kSmallest);
    EXPECT_EQ(c.box.shape, "orthorhombic");
    EXPECT_TRUE(c.add_box_sides);
    EXPECT_TRUE(c.avoid_overlap);
    EXPECT_FALSE(c.pbc);
    EXPECT_FALSE(c.seed);
    ASSERT_EQ(c.structures.size(), 1u);
    EXPECT_EQ(c.structures[0].count, 1u);
    EXPECT_TRUE(c.structures[0].connect && c.structures[0].rotate && c.structures[0].center);
    EXPECT_EQ(c.structures[0].min_distance, std::nullopt);
}

TEST(PackConfigJson, WritesAllFortySevenKeysInDeclaredOrder) {
    const std::string text = pack_config_to_json(pack_config_from_json(kSmallest));
    // Whole sizes are written with a fraction, 10.0 and not 10, and the text has no blanks. The
    // key count below relies on that compact form.
    EXPECT_EQ(text.rfind("{\"box\":{\"size\":[10.0,10.0,10.0],\"shape\":\"orthorhombic\"},\"structures\":[{\"path\":"
                         "\"w.pdb\",\"count\":1,",
                         0),
              0u);
    // Unset options are written as null, not left out, which is what makes the number of keys
    // constant.
    EXPECT_NE(text.find(",\"write_crd\":null,\"output\":null}"), std::string::npos);
    // One key per field, counted at the top level of the written object.
    int depth = 0;
    // Counts the keys that belong to the outer object, leaving out those of the box and the
    // structures.
    int keys = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (ch == '\\') ++i;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') {
            in_string = true;
            // At depth 1 a string that follows a brace or a comma is a key, while a value follows
            // a colon. In {"box":{"size": the word box is counted, and size is not, as it sits at
            // depth 2. Depth 1 means that a brace came earlier, so there is a character before
            // this one to look at.
            if (depth == 1 && (text[i - 1] == '{' || text[i - 1] == ',')) ++keys;
        } else if (ch == '{' || ch == '[') {
            ++depth;
        } else if (ch == '}' || ch == ']') {
            --depth;
        }
    }
    // The same 47 appears in the reader's message for an array that is too short; a new field
    // changes both, along with the test's name.
    EXPECT_EQ(keys, 47);
    EXPECT_EQ(pack_config_from_json(text), pack_config_from_json(kSmallest));
}

// The messages are searched for as parts of the full text, since the reader adds the position
// after them.
TEST(PackConfigJson, ReaderErrorsNameTheFieldAndPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    // An alias counts as the same field, so write_crd and writecrd together are a duplicate. A
    // null is refused for a plain boolean or list, though options accept it. A record may also be
    // given as an array of its fields in order, and it then fails by length when required fields
    // are missing: a lone box is length 1, while the structures are needed too. A negative count
    // gives the same message whether it is written -5 or -5.0.
    const Case cases[] = {
        {"{}", "missing field `box`"},
        {R"({"box":{"size":[1,1,1]}})", "missing field `structures`"},
        {R"({"box":{"size":[1,1,1]},"structures":[{}]})", "missing field `path`"},
        {R"({"box":{},"structures":[]})", "missing field `size`"},
        {R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","atom_constraints":[{}]}]})",
         "missing field `indices`"},
        {R"({"box":{"size":[1,1,1]},"structures":[],"write_crd":"a","writecrd":"b"})",
         "duplicate field `write_crd`"},
        {R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","count":2.5}]})", "invalid type: floating point `2.5`"},
        {R"({"box":{"size":[1,1,1]},"structures":[],"maxit":-5})", "invalid value: integer `-5`"},
        {R"({"box":{"size":[1,1,1]},"structures":[],"maxit":-5.0})", "invalid value: integer `-5`"},
        {R"({"box":{"size":[1,1,1]},"structures":[],"pbc":null})", "invalid type: null, expected a boolean"},
        {R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","constraints":null}]})", "invalid type: null"},
        {R"({"box":{"size":[1,1,1]},"structures":[],"pbc_min":[0,0]})", "invalid length 2"},
        {R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","rot_bounds":[[0,1,2],[0,1,2],[0,1,2]]}]})",
         "invalid length 3, expected an array of length 2"},
        {R"([{"size":[1,1,1]}])", "invalid length 1, expected struct PackConfig with 47 elements"},
        {R"({"box":[],"structures":[]})", "invalid length 0, expected struct BoxSpec with 2 elements"},
        {R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","atom_constraints":[[[1]]]}]})",
         "expected struct AtomConstraintSpec with 2 elements"},
        {R"({"box":5,"structures":[]})", "expected struct BoxSpec"},
        {"{\"box\":", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        const std::string err = json_error(c.text);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " -> " << err;
        EXPECT_NE(err.find(" at line 1 column "), std::string::npos) << err;
    }
    EXPECT_NE(json_error("{\n  \"box\": {\"size\": [1,1,1]}\n}").find("missing field `structures` at line 3 column "), std::string::npos);
    // A whole count written with a fraction or an exponent is that count.
    for (const char* count : {"2.0", "2e0", "0.2e1"}) {
        // For example, 0.2e1 is read as 2, whereas 2.5 in the table above is refused because it is
        // not whole.
        const PackConfig c = pack_config_from_json(std::string(R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","count":)") +
                                                   count + "}]}");
        EXPECT_EQ(c.structures.at(0).count, 2u) << count;
    }
}

// Covers input that is looser than what the writer produces: other key names, nulls, whole numbers
// for floats, arrays in place of objects, and a key the reader does not know, which is passed
// over.
TEST(PackConfigJson, AliasesNullsArraysAndUnknownKeys) {
    const PackConfig c = pack_config_from_json(
        R"({"box":{"size":[1,1,1]},"structures":[{"path":"a","filetype":"xyz","rot_bounds":[[0,1],[0,1],[0,1]]}],
            "writecrd":"x.crd","format":"gro","tolerance":3.0,"seed":null,"min_distance":2,"whatever":{"a":[1]}})");
    EXPECT_EQ(c.structures[0].format, "xyz");
    EXPECT_EQ(c.write_crd, "x.crd");
    // Inside a structure filetype stands for format, but the reverse does not hold at the top
    // level: the format key there leaves filetype unset.
    EXPECT_EQ(c.filetype, std::nullopt);
    EXPECT_EQ(c.seed, std::nullopt);
    EXPECT_EQ(c.min_distance, 2.0f);
    // Arrays fill the fields in declared order: the box with its size, then one structure with
    // path and count, then the seed. Fields after the last element keep their defaults, so 3 of
    // the 47 are enough here.
    const PackConfig a = pack_config_from_json(R"([[[5,6,7]],[["p.pdb",3]],42])");
    EXPECT_EQ(a.box.size[2], 7.0f);
    EXPECT_EQ(a.structures[0].count, 3u);
    EXPECT_EQ(a.seed, 42u);
}

// A NaN in an optional number is written as null, so it comes back as unset. That is why the end
// of the test compares single fields and not the whole configuration.
TEST(PackConfigJson, FloatsWrittenShortestAndNonFiniteAsNull) {
    PackConfig c = pack_config_from_json(kSmallest);
    c.min_distance = std::numeric_limits<float>::quiet_NaN();
    c.discale = 1e20f;
    c.precision = 1.5e-7f;
    // Mixes characters that need an escape (quote, backslash, a control character, a line break)
    // with two that are written as they are, the slash and the accented letter.
    c.structures[0].name = "q\"\\\x01\n/é";
    const std::string text = pack_config_to_json(c);
    EXPECT_NE(text.find("\"min_distance\":null"), std::string::npos);
    EXPECT_NE(text.find("\"discale\":1e+20"), std::string::npos);
    EXPECT_NE(text.find("\"precision\":1.5e-7"), std::string::npos);
    EXPECT_NE(text.find(R"("name":"q\"\\\u0001\n/é")"), std::string::npos);
    const PackConfig back = pack_config_from_json(text);
    EXPECT_EQ(back.min_distance, std::nullopt);
    EXPECT_EQ(back.structures[0].name, c.structures[0].name);
}

// Numbers beyond the 32-bit range and text that is not UTF-8 are refused by the reader; a
// configuration holding a NaN or infinite required number, or such text, is not written.
TEST(PackConfigJson, NonFiniteNumbersAndNonUtf8TextAreRefused) {
    // 1e39 fits a double but not a float, whose largest value is about 3.4e38. The three texts put
    // it in a required size, in an optional vector and in an optional number.
    for (const char* text : {R"({"box":{"size":[2,2,1e39]},"structures":[{"path":"a"}]})",
                             R"({"box":{"size":[1,1,1]},"structures":[{"path":"a"}],"pbc_max":[1,-1e39,1]})",
                             R"({"box":{"size":[1,1,1]},"structures":[{"path":"a"}],"discale":1e39})"}) {
        EXPECT_NE(json_error(text).find("invalid value: floating point `"), std::string::npos) << json_error(text);
    }
    // 1e400 is too large even for a double, so it fails while the number itself is being parsed,
    // with a different message.
    EXPECT_NE(json_error(R"({"box":{"size":[1,1,1e400]},"structures":[]})").find("number out of range"), std::string::npos);
    // The byte CF opens a two-byte UTF-8 character, but a quote follows it, so the sequence is
    // broken.
    EXPECT_NE(json_error("{\"box\":{\"size\":[1,1,1]},\"structures\":[{\"path\":\"a\xCF\"}]}").find("invalid unicode code point"),
              std::string::npos);
    EXPECT_NE(json_error("{\"box\":{\"size\":[1,1,1]},\"structures\":[],\"output\":{\"path\":\"\xCF\"}}")
                  .find("invalid unicode code point"),
              std::string::npos);

    PackConfig c = pack_config_from_json(kSmallest);
    // The size is required, so there is no null to fall back on as there is for an optional
    // number, and writing has to fail.
    c.box.size[2] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(pack_config_to_json(c), vorn_common::JsonWriteError);
    // Puts the size right again, so that the next failure can come only from the path.
    c.box.size[2] = 1.0f;
    c.output = vorn_structure::OutputSpec{"out\xCF.pdb", "", std::nullopt};
    EXPECT_THROW(pack_config_to_json(c), vorn_common::JsonWriteError);
    // C3 A9 is a complete two-byte character. The same field now passes, and the round trip gives
    // an equal configuration.
    c.output->path = "out\xC3\xA9.pdb";
    EXPECT_EQ(pack_config_from_json(pack_config_to_json(c)), c);
}

// Each kind of error puts its own prefix before the message. The tables below depend on the one
// for an invalid configuration.
TEST(PackError, DisplayTexts) {
    EXPECT_STREQ(PackError::placement("check failed: overlaps detected").what(),
                 "placement failed: check failed: overlaps detected");
    EXPECT_STREQ(PackError::io("x").what(), "io error: x");
    EXPECT_STREQ(PackError::parse("x").what(), "parse error: x");
    EXPECT_STREQ(PackError::invalid("x").what(), "invalid config: x");
}

// Returns a new configuration on each call, so edits in one case do not reach another.
PackConfig base() { return pack_config_from_json(kSmallest); }

// Normalising returns a copy, so the test can go on changing c and normalise it again. A second
// pass over a normalised result must change nothing.
TEST(PackConfigNormalize, DefaultsFilled) {
    PackConfig c = base();
    c.structures.push_back(c.structures[0]);
    c.structures.push_back(c.structures[0]);
    c.box.shape = "CuBiC";
    const PackConfig n = c.normalized();
    EXPECT_EQ(n.box.shape, "orthorhombic");
    EXPECT_EQ(n.seed, 1234567u);
    EXPECT_EQ(n.max_attempts, 100000u);
    EXPECT_EQ(n.min_distance, 2.0f);
    // The list holds three structures at this point: 600 is 3 times 200, and 60 is 3 times 20.
    EXPECT_EQ(n.nloop, 600u);
    EXPECT_EQ(n.nloop0, 60u);
    EXPECT_EQ(n.precision, 0.01f);
    EXPECT_EQ(n.movefrac, 0.05f);
    EXPECT_EQ(n.discale, 1.1f);
    // This is the square root of 3 as a float.
    EXPECT_EQ(n.fbins, 1.7320508f);
    EXPECT_EQ(n.relax_steps, 0u);
    EXPECT_EQ(n.relax_step, 0.5f);
    // With maxit unset this takes 20 and maxit itself stays unset; once maxit is 50, further down,
    // this follows it and becomes 50.
    EXPECT_EQ(n.gencan_maxit, 20u);
    EXPECT_EQ(n.maxit, std::nullopt);
    EXPECT_EQ(n.normalized(), n);
    c.maxit = 50;
    EXPECT_EQ(c.normalized().gencan_maxit, 50u);
    c.pbc_min = vorn_pack::Xyz{0, 0, 0};
    c.pbc_max = vorn_pack::Xyz{30, 40, 50};
    c.output = vorn_structure::OutputSpec{"out.PDB", "", std::nullopt};
    const PackConfig p = c.normalized();
    EXPECT_TRUE(p.pbc);
    // The box takes its size from the periodic bounds, 30 - 0, 40 - 0 and 50 - 0, in place of the
    // 10 by 10 by 10 it was read with. Giving both bounds also turns pbc on.
    EXPECT_EQ(p.box.size, (vorn_pack::Xyz{30, 40, 50}));
    // The format was left empty and is taken from the extension, in lower case.
    EXPECT_EQ(p.output->format, "pdb");
}

// The rule compares two given values. On the first pass min_distance is unset, so 3.0 is accepted
// and the default of 2.0 is filled in. The second pass sees both, and 3.0 is greater than 2.0.
TEST(PackConfigNormalize, ShortTolDistanceAgainstTheDefaultTolerance) {
    PackConfig c = base();
    c.short_tol_dist = 3.0f;
    const PackConfig n = c.normalized();
    EXPECT_EQ(normalize_error(n), "invalid config: short_tol_dist must be <= tolerance");
}

// Where an edit breaks two rules, the message shows which one is checked first: an empty list
// before a bad box, and min_distance before short_tol_dist.
TEST(PackConfigValidate, RulesInOrderWithTheirMessages) {
    using Edit = void (*)(PackConfig&);
    // The edits are plain function pointers, so the lambdas in the table cannot capture anything.
    struct Case {
        Edit edit;
        const char* message;
    };
    const Case cases[] = {
        {[](PackConfig& c) { c.structures.clear(); c.box.size = {0, 0, 0}; }, "structures list is empty"},
        {[](PackConfig& c) { c.pbc_min = vorn_pack::Xyz{0, 0, 0}; }, "pbc_min and pbc_max must be provided together"},
        {[](PackConfig& c) { c.pbc_min = vorn_pack::Xyz{0, 0, 0}; c.pbc_max = vorn_pack::Xyz{30, 30, 0}; },
         "pbc_max must be greater than pbc_min"},
        {[](PackConfig& c) {
             // The bounds would give a valid box of 1 by 1 by 1, yet the zero size is refused all
             // the same: giving bounds does not excuse a bad size.
             c.box.size = {0, 0, 0};
             c.pbc_min = vorn_pack::Xyz{0, 0, 0};
             c.pbc_max = vorn_pack::Xyz{1, 1, 1};
         },
         "box size must be positive"},
        {[](PackConfig& c) { c.box.shape = "triclinic"; },
         "only orthorhombic boxes are supported (cubic is accepted as an alias)"},
        {[](PackConfig& c) { c.box.shape = ""; }, "only orthorhombic boxes are supported (cubic is accepted as an alias)"},
        {[](PackConfig& c) { c.sidemax = 0.0f; }, "sidemax must be > 0"},
        {[](PackConfig& c) { c.sidemax = 9.0f; }, "box size exceeds sidemax"},
        {[](PackConfig& c) { c.maxit = 0; }, "maxit must be > 0"},
        {[](PackConfig& c) { c.nloop = 0; }, "nloop must be > 0"},
        {[](PackConfig& c) { c.nloop0 = 0; }, "nloop0 must be > 0"},
        {[](PackConfig& c) { c.discale = 0.0f; }, "discale must be a positive scale"},
        {[](PackConfig& c) { c.precision = -1.0f; }, "precision must be a positive tolerance"},
        {[](PackConfig& c) { c.gencan_step = 0.0f; }, "gencan_step must be a positive value"},
        {[](PackConfig& c) { c.gencan_maxit = 0; }, "gencan_maxit must be > 0"},
        {[](PackConfig& c) { c.min_distance = 0.0f; c.short_tol_dist = 0.0f; }, "min_distance must be positive"},
        {[](PackConfig& c) { c.short_tol_dist = 0.0f; }, "short_tol_dist must be positive"},
        {[](PackConfig& c) { c.min_distance = 1.0f; c.short_tol_dist = 1.5f; }, "short_tol_dist must be <= tolerance"},
        {[](PackConfig& c) { c.short_tol_scale = 0.0f; }, "short_tol_scale must be positive"},
        {[](PackConfig& c) { c.movefrac = 0.0f; }, "movefrac must be in (0, 1]"},
        {[](PackConfig& c) { c.maxmove = 0; }, "maxmove must be > 0"},
        {[](PackConfig& c) { c.fbins = 0.99f; }, "fbins must be >= 1.0"},
        {[](PackConfig& c) { c.writeout = 0.0f; }, "writeout must be a positive number of seconds"},
        {[](PackConfig& c) { c.relax_step = 0.0f; }, "relax_step must be a positive value"},
        {[](PackConfig& c) { c.output = vorn_structure::OutputSpec{" ", "", std::nullopt}; },
         "output path cannot be empty"},
        {[](PackConfig& c) { c.output = vorn_structure::OutputSpec{"a.png", "", std::nullopt}; },
         "unsupported output format: png"},
        {[](PackConfig& c) { c.structures[0].count = 0; }, "structure count must be > 0"},
        {[](PackConfig& c) {
             // Two positions against one set of angles; the lists must pair up one to one.
             c.structures[0].positions = std::vector<vorn_pack::Xyz>(2);
             c.structures[0].fixed_eulers = std::vector<vorn_pack::Xyz>(1);
         },
         "fixed_eulers length must match positions length"},
        {[](PackConfig& c) { c.structures[0].rot_bounds = vorn_pack::RotBounds{{{0, 1}, {2, 1}, {0, 1}}}; },
         "rotation bounds must satisfy min <= max"},
        {[](PackConfig& c) { c.structures[0].resnumbers = -1; }, "resnumbers must be 0, 1, 2, or 3"},
        {[](PackConfig& c) { c.structures[0].resnumbers = 4; }, "resnumbers must be 0, 1, 2, or 3"},
        {[](PackConfig& c) { c.structures[0].maxmove = 0; }, "structure maxmove must be > 0"},
        {[](PackConfig& c) { c.structures[0].nloop = 0; }, "structure nloop must be > 0"},
        {[](PackConfig& c) { c.structures[0].nloop0 = 0; }, "structure nloop0 must be > 0"},
        {[](PackConfig& c) { c.structures[0].chain = ""; }, "chain cannot be empty"},
        {[](PackConfig& c) { c.structures[0].chain = "B"; c.structures[0].changechains = true; },
         "changechains and chain are not compatible"},
        {[](PackConfig& c) { c.structures[0].segid = ""; }, "segid cannot be empty"},
        {[](PackConfig& c) { c.structures[0].fixed = true; c.structures[0].count = 3; },
         "fixed structures with count>1 require positions or restart_from"},
        {[](PackConfig& c) {
             // A fixed structure with several copies needs a place for each: 2 positions do not
             // cover a count of 3. With no positions at all, the case above gets a different
             // message.
             c.structures[0].fixed = true;
             c.structures[0].count = 3;
             c.structures[0].positions = std::vector<vorn_pack::Xyz>(2);
         },
         "fixed positions length must match count"},
        {[](PackConfig& c) {
             // One position matches the count of 1, so the only fault left is having two sources
             // for the placement.
             c.structures[0].positions = std::vector<vorn_pack::Xyz>(1);
             c.structures[0].restart_from = "r.txt";
         },
         "structure cannot use positions and restart_from together"},
        {[](PackConfig& c) {
             // A radius of exactly 0 is refused, not just a negative one.
             c.structures[0].constraints.push_back({quor_core::ConstraintMode::Inside, quor_core::shape::Sphere{{0, 0, 0}, 0}});
         },
         "sphere constraint radius must be > 0"},
        {[](PackConfig& c) { c.structures[0].atom_constraints.push_back({{}, {}}); },
         "atom constraint indices must be non-empty"},
        {[](PackConfig& c) {
             // The 0 sits between two valid indices, so a check of the first or last one alone
             // would miss it. The box constraint itself is well formed.
             c.structures[0].atom_constraints.push_back(
                 {{1, 0, 3}, {quor_core::ConstraintMode::Inside, quor_core::shape::Box{{0, 0, 0}, {1, 1, 1}}}});
         },
         "atom constraint indices must be 1-based"},
    };
    for (const Case& c : cases) {
        PackConfig cfg = base();
        c.edit(cfg);
        // A structure's rule names the structure after the message.
        const std::string expected = std::string("invalid config: ") + c.message;
        // Compares the start of the message first, because a rule about a structure goes on with
        // the structure's place and path.
        const std::string got = normalize_error(cfg);
        EXPECT_EQ(got.substr(0, expected.size()), expected) << c.message;
        const bool structure_rule = got.size() > expected.size();
        if (structure_rule) {
            // For the base configuration the extra text is " (structures[0]: w.pdb)". A rule about
            // the whole configuration ends with its message and skips this check.
            EXPECT_EQ(got.substr(expected.size()), " (structures[0]: " + base().structures[0].path + ")");
        }
    }
    {
        PackConfig cfg = base();
        // With a valid structure in front, the name in the message must be that of the one at
        // fault: index 1 and its own path, not the first entry.
        cfg.structures.push_back(cfg.structures[0]);
        cfg.structures[1].path = "second.pdb";
        cfg.structures[1].chain = "";
        EXPECT_EQ(normalize_error(cfg), "invalid config: chain cannot be empty (structures[1]: second.pdb)");
    }
    // Boundaries that pass.
    const Edit passing[] = {
        [](PackConfig& c) { c.sidemax = 10.0f; },
        [](PackConfig& c) { c.movefrac = 1.0f; },
        [](PackConfig& c) { c.fbins = 1.0f; },
        [](PackConfig& c) { c.min_distance = 1.0f; c.short_tol_dist = 1.0f; },
        [](PackConfig& c) { c.short_tol_dist = 0.5f; },
        [](PackConfig& c) { c.structures[0].fixed = true; },
        [](PackConfig& c) { c.structures[0].fixed = true; c.structures[0].count = 3; c.restart_from = "r"; },
        [](PackConfig& c) { c.structures[0].resnumbers = 3; },
        [](PackConfig& c) { c.box.shape = "ORTHORHOMBIC"; },
    };
    // Limits that belong to the allowed range: sidemax equal to the box edge of 10, movefrac and
    // fbins at 1, and short_tol_dist equal to min_distance. A fixed structure with a count of 3
    // and no positions passes here because the configuration itself names a restart file.
    for (Edit e : passing) {
        PackConfig cfg = base();
        e(cfg);
        EXPECT_EQ(normalize_error(cfg), "no error");
    }
}

}  // namespace

}  // namespace config_test
