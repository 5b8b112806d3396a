/*
 * Follows an output specification from text to a checked format, and also pins the text forms of
 * StructureError and the copying of a molecule into a pack result. The format is resolved from the
 * explicit name or else the path, validation judges the resolved name, and the JSON tests cover
 * both reading and writing the record. Refusals go through expect_error, so kind and message can
 * be compared. The cases share no state and write no files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "structure_test_files.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/records.hpp"

namespace records_test {

using namespace vorn_structure;
using structure_test::expect_error;

TEST(OutputSpec, ResolvesFormatFromNameOrPath) {
    struct Case {
        std::string path, format, expected;
    };
    // A format that is blank after trimming falls back to the path's extension, but any other is
    // lower-cased with its spaces kept, so " PDB" becomes " pdb". Only a dot inside the last path
    // component counts: "a.b/model" and ".hidden" have no extension and give pdb, while "model."
    // has an empty one and gives "".
    const Case cases[] = {
        {"out/model.PDB", "", "pdb"},   {"out/model.PDB", "  ", "pdb"},   {"x.gro", " PDB", " pdb"},
        {"model", "", "pdb"},           {"model.", "", ""},               {"a.b/model", "", "pdb"},
        {"box.G96", "", "g96"},         {"x.pdb", "Mol2", "mol2"},        {".hidden", "", "pdb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((OutputSpec{c.path, c.format, std::nullopt}.resolved_format()), c.expected) << c.path << c.format;
    }
}

TEST(OutputSpec, ValidationChecksInOrder) {
    auto message = [](OutputSpec spec) {
        const StructureError e = expect_error([&] { spec.validate(); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Invalid);
        return e.message();
    };
    // The leading space survives resolution, so the name matches no supported format and the
    // message shows two spaces.
    EXPECT_EQ(message({"x.pdb", " PDB", std::nullopt}), "unsupported output format:  pdb");
    EXPECT_EQ(message({"model.", "", std::nullopt}), "unsupported output format: ");
    EXPECT_EQ(message({"x.pdb", "pdbqt", std::nullopt}), "unsupported output format: pdbqt");
    EXPECT_EQ(message({"x.pdb", "", 0.0f}), "output scale must be positive");
    EXPECT_EQ(message({"x.pdb", "", -1.0f}), "output scale must be positive");
    // All three fields are bad here, which proves that the path is checked first.
    EXPECT_EQ(message({"   ", "nonsense", -1.0f}), "output path cannot be empty");
    EXPECT_NO_THROW((OutputSpec{"x.pdb", "", std::nullopt}.validate()));
    // NaN is accepted although 0 and -1 are refused, so rewriting the check as !(scale > 0) would
    // break this line.
    EXPECT_NO_THROW((OutputSpec{"x.pdb", "", std::numeric_limits<float>::quiet_NaN()}.validate()));
    for (const char* f : {"pdb", "brk", "ent", "pdb-strict", "pqr", "xyz", "cif", "pdbx", "mmcif", "gro", "g96",
                          "gromos96", "lmp", "lammps", "lammps-data", "crd", "rst", "rst7", "inpcrd", "mol2"}) {
        EXPECT_NO_THROW((OutputSpec{"out", f, 2.0f}.validate())) << f;
    }
}

TEST(OutputSpec, JsonForms) {
    const OutputSpec spec = output_spec_from_json_text(R"({"path": "a.gro", "extra": 1})");
    EXPECT_EQ(spec, (OutputSpec{"a.gro", "", std::nullopt}));
    // Key order is part of the expectation: path before format is not alphabetical, so a JSON type
    // that sorts its keys would fail.
    EXPECT_EQ(output_spec_to_json(spec).dump(), R"({"path":"a.gro","format":"","scale":null})");

    EXPECT_EQ(output_spec_from_json_text(R"(["b.pdb", "pdb", 0.5])"), (OutputSpec{"b.pdb", "pdb", 0.5f}));
    EXPECT_EQ(output_spec_from_json_text(R"(["b.pdb"])"), (OutputSpec{"b.pdb", "", std::nullopt}));
    EXPECT_EQ(output_spec_from_json_text(R"({"path": "c", "scale": null})").scale, std::nullopt);
    // JSON has no infinity, so it is written as null, which reads back as no scale.
    EXPECT_EQ(output_spec_to_json({"p", "gro", std::numeric_limits<float>::infinity()}).dump(),
              R"({"path":"p","format":"gro","scale":null})");
    EXPECT_EQ(output_spec_to_json({"p", "gro", 2.0f}).dump(), R"({"path":"p","format":"gro","scale":2.0})");
    EXPECT_EQ(optional_output_spec_to_json(std::nullopt).dump(), "null");
    EXPECT_EQ(optional_output_spec_from_json(nlohmann::json(nullptr)), std::nullopt);

    auto parse_error = [](const char* text) {
        const StructureError e = expect_error([&] { output_spec_from_json_text(text); });
        EXPECT_EQ(e.kind(), StructureError::Kind::Parse);
        return e.message();
    };
    EXPECT_EQ(parse_error(R"({"format": "pdb"})"), "missing field `path`");
    // A plain nlohmann parse would keep one value silently, so the repeat must be noticed while
    // parsing.
    EXPECT_EQ(parse_error(R"({"path": "a", "path": "b"})"), "duplicate field `path`");
    EXPECT_NE(parse_error("[]").find("struct OutputSpec"), std::string::npos);
    EXPECT_NE(parse_error("7").find("struct OutputSpec"), std::string::npos);
    // For these three only the Parse kind is checked, inside the lambda; their wording is left
    // free.
    parse_error(R"({"path": 3})");
    parse_error(R"({"path": "a", "scale": "big"})");
    parse_error("{");
}

TEST(StructureError, TextForms) {
    EXPECT_STREQ(StructureError::invalid("cannot project empty molecule into system").what(),
                 "invalid structure data: cannot project empty molecule into system");
    EXPECT_STREQ(StructureError::parse("bad gro x").what(), "parse error: bad gro x");
    const StructureError io = StructureError::io_errno(ENOENT);
    EXPECT_EQ(io.kind(), StructureError::Kind::Io);
    EXPECT_EQ(io.cause(), std::error_code(ENOENT, std::generic_category()));
    // rfind with position 0 tests for a prefix; the system's own error text after it varies by
    // platform.
    EXPECT_EQ(std::string(io.what()).rfind("io error: ", 0), 0u);
    EXPECT_FALSE(StructureError::parse("x").cause());
}

TEST(Records, PackOutputFromMolecule) {
    MoleculeData m;
    m.atoms.resize(2);
    m.bonds = {{0, 1}};
    m.ter_after = {1};
    m.box = Mat3{{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};
    const PackOutput p = PackOutput::from_molecule(m, {4, 5, 6});
    EXPECT_EQ(p.atoms, m.atoms);
    EXPECT_EQ(p.bonds, m.bonds);
    EXPECT_EQ(p.ter_after, m.ter_after);
    EXPECT_EQ(p.box, m.box);
    // The lengths come from the second argument, not from the box diagonal, which is 1, 2, 3 here.
    EXPECT_EQ(p.box_lengths, (Vec3{4, 5, 6}));
    EXPECT_EQ(utf8_char(U'é'), "\xC3\xA9");
    EXPECT_EQ(record_kind_name(RecordKind::Hetatm), "HETATM");
}

}  // namespace records_test
