// The builder's charge manifest: the two accepted identifiers and the errors of loading, and the
// per-(residue, atom) template charge map laid onto a training structure.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quor_test_support.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/validate.hpp"
#include "vorn_pack/error.hpp"

namespace contract_charge_manifest_reading_test {

namespace {

namespace c = vorn_build::contract;
using vorn_pack::PackError;
using Kind = PackError::Kind;

std::string pdb_atom(int serial, const char* name, const char* resname, int resid, float x) {
    char line[82];
    std::snprintf(line, sizeof line, "ATOM  %5d %-4s %3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C  \n", serial, name, resname,
                  resid, x, 0.0f, 0.0f);
    return line;
}

// Three residues named RPT; each holds " C1 " (the PDB padding) and C2.
std::string three_rpt() {
    std::string text;
    int serial = 0;
    for (int r = 1; r <= 3; ++r) {
        text += pdb_atom(++serial, " C1", "RPT", r, 3.0f * static_cast<float>(r));
        text += pdb_atom(++serial, " C2", "RPT", r, 3.0f * static_cast<float>(r) + 1.5f);
    }
    return text + "END\n";
}

TEST(ChargeManifestReading, IdentifiersAndErrors) {
    quor_test::TempDir dir("vorn_charge");
    auto load = [&](const std::string& text) { return c::load_charge_manifest(dir.file("m.json", text).string()); };
    EXPECT_EQ(load(R"({"version": "vorn-pack.charge-manifest.v1"})").schema_version, "vorn-pack.charge-manifest.v1");
    const auto bare = load(R"({"net_charge_e": null, "other": [1, 2]})");
    EXPECT_EQ(bare.schema_version, "vorn-build.charge-manifest.v1");
    EXPECT_FALSE(bare.net_charge_e.has_value());
    EXPECT_FALSE(bare.atom_charges.has_value());

    struct Case {
        std::string text;
        Kind kind;
        std::string message_start;
    };
    const Case cases[] = {
        {R"({"version": "vorn-build.charge-manifest.v1", "schema_version": "vorn-build.charge-manifest.v1"})", Kind::Parse,
         "duplicate field `schema_version`"},
        {R"({"schema_version": null})", Kind::Parse, "invalid type: null"},
        {R"({"schema_version": "vorn-build.charge-manifest.v2"})", Kind::InvalidConfig,
         "unsupported charge manifest version 'vorn-build.charge-manifest.v2'"},
        {R"({"schema_version": "vorn-pack.charge-manifest.v1 "})", Kind::InvalidConfig,
         "unsupported charge manifest version 'vorn-pack.charge-manifest.v1 '"},
        {R"({"atom_charges": [{"index": 0}]})", Kind::Parse, "missing field `charge_e`"},
        {R"({"atom_charges": [[0]]})", Kind::Parse, "invalid length 1, expected struct ChargeAtom with 2 elements"},
        {R"({} x)", Kind::Parse, ""},
        {"{\"solute_path\": \"\xff\"}", Kind::Io, "stream did not contain valid UTF-8"},
    };
    for (const Case& tc : cases) {
        const auto e = quor_test::caught<PackError>([&] { load(tc.text); });
        ASSERT_TRUE(e) << tc.text;
        EXPECT_EQ(e->kind(), tc.kind) << tc.text << ": " << e->what();
        EXPECT_EQ(e->message().rfind(tc.message_start, 0), 0u) << tc.text << ": " << e->message();
    }
    quor_test::expect_error_kind<PackError>([&] { c::load_charge_manifest((dir / "absent.json").string()); }, Kind::Io);
}

TEST(ChargeManifestReading, TemplateChargeMapMeansPerResidueAndAtomName) {
    namespace p = vorn_build::polymer;
    quor_test::TempDir dir("vorn_charge_map");
    const std::string pdb = dir.file("three.pdb", three_rpt()).string();
    auto map_of = [&](const std::string& manifest) {
        return p::build_template_charge_map_from_manifest(pdb, dir.file("m.json", manifest).string());
    };
    // Each charge goes to the atom its index names, counted from 1 in file order, whatever the
    // list order.
    const auto map = map_of(R"({"atom_charges": [{"index": 6, "charge_e": 0.1}, {"index": 5, "charge_e": -1},
        {"index": 4, "charge_e": 0.2}, {"index": 3, "charge_e": -2}, [2, 0.3], [1, -3]]})");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_FLOAT_EQ(map.at({"RPT", "C1"}), -2.0f);
    EXPECT_FLOAT_EQ(map.at({"RPT", "C2"}), (0.3f + 0.2f + 0.1f) / 3.0f);
    // A file whose residues are interleaved (every C1, then every C2): still the named atom's.
    std::string interleaved;
    for (int k = 0; k < 6; ++k)
        interleaved += pdb_atom(k + 1, k < 3 ? " C1" : " C2", "RPT", k % 3 + 1, 3.0f * static_cast<float>(k % 3) + (k < 3 ? 0.0f : 1.5f));
    const std::string mixed = dir.file("mixed.pdb", interleaved + "END\n").string();
    EXPECT_EQ(p::build_template_charge_map_from_manifest(
                  mixed, dir.file("m.json", R"({"atom_charges": [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6]]})").string()),
              (p::TemplateAtomChargeMap{{{"RPT", "C1"}, 2.0f}, {{"RPT", "C2"}, 5.0f}}));
    // Fewer charges than atoms: the rest are passed over.
    EXPECT_EQ(map_of(R"({"atom_charges": [[1, 0.5]]})"), (p::TemplateAtomChargeMap{{{"RPT", "C1"}, 0.5f}}));
    // An index outside the atoms, or one given twice, is refused.
    for (const char* bad : {R"({"atom_charges": [[0, 1]]})", R"({"atom_charges": [[7, 9]]})", R"({"atom_charges": [[1, 1], [1, 2]]})"})
        quor_test::expect_error_kind<PackError>([&] { map_of(bad); }, Kind::InvalidConfig);

    // No charges: an empty map without reading the structure (which here does not exist).
    const std::string manifest = dir.file("partial.json", R"({"partial_charges": {"a": [1, 2]}, "head_charge_e": 0.5})").string();
    EXPECT_TRUE(p::build_template_charge_map_from_manifest((dir / "absent.pdb").string(), manifest).empty());
    // With charges, the structure's faults are the builder's: too few residues, unreadable file.
    const std::string one = dir.file("one.pdb", pdb_atom(1, " C1", "RPT", 1, 0.0f) + "END\n").string();
    const std::string charged = dir.file("charged.json", R"({"atom_charges": [[0, 0.5]]})").string();
    quor_test::expect_error<PackError>([&] { p::build_template_charge_map_from_manifest(one, charged); }, Kind::InvalidConfig,
                                       "training oligomer must contain at least 3 residues");
    quor_test::expect_error_kind<PackError>(
        [&] { p::build_template_charge_map_from_manifest((dir / "absent.pdb").string(), charged); }, Kind::Io);
}

TEST(ChargeManifestReading, TrainingTrimerFromRdkit) {
    namespace p = vorn_build::polymer;
    quor_test::TempDir dir("vorn_charge_trimer");
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    const std::string pdb = std::string(root ? root : ".") + "/components/vorn-build/tests/data/polyethylene_trimer.pdb";
    std::string entries = "[1, 0]";
    for (int i = 1; i < 20; ++i)
        entries.append(", [").append(std::to_string(i + 1)).append(", ").append(std::to_string(i)).append("]");
    const auto map = p::build_template_charge_map_from_manifest(pdb, dir.file("m.json", "{\"atom_charges\": [" + entries + "]}").string());
    // HEA holds atoms 0-6, REP 7-12, TAI 13-19; one key per residue and atom name.
    EXPECT_EQ(map.size(), 20u);
    EXPECT_EQ(map.at({"HEA", "C1"}), 0.0f);
    EXPECT_EQ(map.at({"REP", "C1"}), 7.0f);
    EXPECT_EQ(map.at({"TAI", "C1"}), 13.0f);
}

}  // namespace

}  // namespace contract_charge_manifest_reading_test
