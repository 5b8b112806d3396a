// The QM molecule read from request file sources and the ORCA input rendered from a request.
#include "quor_test_support.hpp"
#include "vorn_qm/adapters.hpp"
#include "vorn_qm/molecule.hpp"

#include <gtest/gtest.h>

namespace qm_orca_input_test {

namespace {

using namespace vorn_qm;
using quor_test::TempDir;

vorn_structure::AtomRecord atom(std::string name, std::string element, float x, float y, float z) {
    vorn_structure::AtomRecord a;
    a.name = std::move(name);
    a.element = std::move(element);
    a.position = {x, y, z};
    return a;
}

// The coordinates are sums of powers of two, so they are exact as floats and print to eight
// decimals without rounding digits.
QmMolecule water() {
    QmMolecule m;
    m.atoms = {atom("O1", "O", 0.0f, 0.0f, 0.5f), atom("H1", "H", 0.0f, 0.75f, -0.25f)};
    m.units = "angstrom";
    m.charge = 0;
    m.multiplicity = 1;
    return m;
}

// Charge -1, multiplicity 2 and bohr all differ from the values in water(), so a molecule built
// from this spec shows that they come from the spec and not from the file.
contract::QmMoleculeSpec file_spec(const std::string& path, std::optional<std::string> format = std::nullopt) {
    contract::QmMoleculeSpec spec;
    spec.source.kind = "file";
    spec.source.path = path;
    spec.source.format = std::move(format);
    spec.charge = -1;
    spec.multiplicity = 2;
    spec.units = "bohr";
    return spec;
}

TEST(QmMolecule, GeometryBlockSymbolsAndDecimals) {
    QmMolecule m = water();
    // The block ends at the closing star without a newline; whoever places it in an input has to
    // add one.
    EXPECT_EQ(m.to_orca_xyz_block(), "* xyz 0 1\nO 0.00000000 0.00000000 0.50000000\nH 0.00000000 0.75000000 -0.25000000\n*");

    // The symbol is the element when there is one, so the name CA with element C is written as
    // carbon, not calcium. A blank element falls back to the trimmed name, and when both are empty
    // the line starts with the separating space.
    m.atoms = {atom("  CA ", "C", 1.0f, -2.0f, 0.0f), atom(" NA1 ", "  ", 0.125f, 0.0f, 0.0f), atom("", "", 0.0f, 0.0f, 0.0f)};
    m.charge = -1;
    m.multiplicity = 2;
    EXPECT_EQ(m.to_orca_xyz_block(),
              "* xyz -1 2\nC 1.00000000 -2.00000000 0.00000000\nNA1 0.12500000 0.00000000 0.00000000\n 0.00000000 0.00000000 0.00000000\n*");

    m.atoms.clear();
    // Without atoms the charge line and the closing star are still written.
    EXPECT_EQ(m.to_orca_xyz_block(), "* xyz -1 2\n*");
}

TEST(QmMolecule, FromSpecReadsFileSourcesOnly) {
    TempDir dir("qm_molecule");
    const std::string pdb =
        "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00           C\n"
        "ATOM      2  N   ALA A   1       1.500   2.500   3.500  1.00  0.00           N\n"
        "END\n";
    // An upper-case format name is honoured whatever the file's extension.
    const auto path = dir.file("mol.dat", pdb).string();
    auto built = QmMolecule::from_spec(file_spec(path, "PDB"));
    // The streamed text is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a molecule that was built.
    ASSERT_TRUE(std::holds_alternative<QmMolecule>(built)) << std::get<std::string>(built);
    const auto& m = std::get<QmMolecule>(built);
    ASSERT_EQ(m.atoms.size(), 2u);
    // The numbers are those of the file although the spec says bohr: the unit is carried along as
    // a label and nothing is converted here.
    EXPECT_EQ(m.to_orca_xyz_block(), "* xyz -1 2\nC 1.00000000 2.00000000 3.00000000\nN 1.50000000 2.50000000 3.50000000\n*");
    // The provenance keeps the format name as the caller spelled it, in upper case, next to the
    // path and the unit label.
    EXPECT_EQ(m.provenance().dump(), R"({"atom_count":2,"source_format":"PDB","source_path":")" + path + R"(","units":"bohr"})");

    auto spec = file_spec(path);
    spec.source.kind = "trajectory";
    EXPECT_EQ(std::get<std::string>(QmMolecule::from_spec(spec)),
              "molecule source kind 'trajectory' is not implemented for QM adapter execution");
    // The kind is compared by exact case, so "File" is refused like any unknown kind, and the
    // message quotes it unchanged.
    spec.source.kind = "File";
    EXPECT_EQ(std::get<std::string>(QmMolecule::from_spec(spec)), "molecule source kind 'File' is not implemented for QM adapter execution");
    spec = file_spec(path);
    // With the kind valid, a missing path is reported by its own message before any file is
    // opened.
    spec.source.path.reset();
    EXPECT_EQ(std::get<std::string>(QmMolecule::from_spec(spec)), "file molecule source requires path");

    const auto missing = QmMolecule::from_spec(file_spec((dir / "missing.pdb").string()));
    // Only the prefix is compared, which tells a read failure from the other errors without fixing
    // the wording that follows it.
    EXPECT_TRUE(std::get<std::string>(missing).starts_with("io error: ")) << std::get<std::string>(missing);
    const auto unknown = QmMolecule::from_spec(file_spec(path, "nosuchformat"));
    EXPECT_TRUE(std::holds_alternative<std::string>(unknown));

    // A molecule without atoms (the structure readers refuse such files) still describes itself.
    const QmMolecule empty;
    // A default molecule writes its missing source as null, while the unit is an empty string
    // because that field is not optional.
    EXPECT_EQ(empty.provenance().dump(), R"({"atom_count":0,"source_format":null,"source_path":null,"units":""})");
}

// The JSON output setting keeps its default, which makes the renderer write the %output block;
// tests about other parts of the input switch it off to keep their expected text short.
contract::QmRequest request(const std::string& kind) {
    contract::QmRequest r;
    r.engine.name = "orca";
    r.task.kind = kind;
    r.task.method = "B3LYP";
    r.task.basis = "def2-SVP";
    return r;
}

// The geometry block of water() as it stands at the end of a rendered input, with the blank line
// before it and the newline after the closing star. It must change together with water().
const char* kGeometry = "\n* xyz 0 1\nO 0.00000000 0.00000000 0.50000000\nH 0.00000000 0.75000000 -0.25000000\n*\n";

TEST(OrcaInput, WorkedExample) {
    auto r = request("single_point");
    r.runtime.threads = 4;
    r.runtime.memory_mb = 8000;
    // ORCA's %maxcore is per process, so the 8000 MB of the request become 8000 / 4 = 2000. The
    // order of the blocks is fixed as well: output, memory, processes, geometry.
    const std::string expected = std::string("! B3LYP def2-SVP\n! NormalPrint\n%output\n    jsonpropfile true\n    jsongbwfile true\nend\n") +
                                 "%maxcore 2000\n%pal\n    nprocs 4\nend\n" + kGeometry;
    EXPECT_EQ(adapters::orca::render_input(r, water()), expected);
}

// The keyword line of each task kind and keyword setting.
TEST(OrcaInput, KeywordLine) {
    struct Case {
        std::string kind;
        // Unset means Hirshfeld for a charges task, and a given model is matched in any letter
        // case. The task kind is not: "Frequency" adds no keyword.
        std::optional<std::string> charge_model;
        // A string under opt replaces the Opt keyword, even an empty one, which leaves a trailing
        // space; a number is ignored, and so is opt on a task that does not optimise. From a
        // keywords list the strings are added in order after the task's keyword, and a bare string
        // in place of the list adds nothing.
        const char* settings;
        std::string line;
    } cases[] = {
        {"charges", std::nullopt, "{}", "! B3LYP def2-SVP Hirshfeld"},
        {"charges", "HirshFeld", "{}", "! B3LYP def2-SVP Hirshfeld"},
        // CHELPG charges by their keyword; Mulliken and Loewdin tables come with every normal print.
        {"charges", "chelpg", "{}", "! B3LYP def2-SVP CHELPG"},
        {"charges", "Mulliken", "{}", "! B3LYP def2-SVP"},
        {"charges", "lowdin", "{}", "! B3LYP def2-SVP"},
        {"optimize", std::nullopt, "{}", "! B3LYP def2-SVP Opt"},
        {"optimize", std::nullopt, R"({"opt": "TightOpt"})", "! B3LYP def2-SVP TightOpt"},
        {"optimize", std::nullopt, R"({"opt": 3})", "! B3LYP def2-SVP Opt"},
        {"optimize", std::nullopt, R"({"opt": ""})", "! B3LYP def2-SVP "},
        {"frequency", std::nullopt, "{}", "! B3LYP def2-SVP Freq"},
        {"nmr_shielding", std::nullopt, "{}", "! B3LYP def2-SVP NMR"},
        {"Frequency", std::nullopt, "{}", "! B3LYP def2-SVP"},
        {"frequency", std::nullopt, R"({"keywords": ["TightSCF", 5, "RIJCOSX"]})", "! B3LYP def2-SVP Freq TightSCF RIJCOSX"},
        {"single_point", std::nullopt, R"({"keywords": "TightSCF", "opt": "X"})", "! B3LYP def2-SVP"},
    };
    for (const auto& c : cases) {
        auto r = request(c.kind);
        r.task.charge_model = c.charge_model;
        // Without this the %output block would stand between the print line and the geometry in
        // each expected text.
        r.output.write_json = false;
        r.engine.settings = nlohmann::json::parse(c.settings).get<JsonMap>();
        EXPECT_EQ(adapters::orca::render_input(r, water()), c.line + "\n! NormalPrint\n" + kGeometry) << c.kind << " " << c.settings;
    }
    auto r = request("single_point");
    r.task.method = "";
    r.task.basis.reset();
    r.output.write_json = false;
    // The keyword line is written even with no method and no basis, as the mark followed by a
    // space.
    EXPECT_EQ(adapters::orca::render_input(r, water()), std::string("! \n! NormalPrint\n") + kGeometry);
}

TEST(OrcaInput, MemoryAndThreads) {
    struct Case {
        std::optional<std::uint64_t> memory;
        std::optional<std::uint32_t> threads;
        // Memory is divided by the thread count in whole numbers: 1000 / 8 = 125, while 3 / 8
        // would be 0 and is raised to 1. Zero threads do not divide, yet nprocs 0 is still
        // written. Without threads the memory passes unchanged, so 0 stays 0. An unset value
        // writes no line of its own.
        std::string lines;
    } cases[] = {
        {1000, 8, "%maxcore 125\n%pal\n    nprocs 8\nend\n"},
        {3, 8, "%maxcore 1\n%pal\n    nprocs 8\nend\n"},
        {1000, 0, "%maxcore 1000\n%pal\n    nprocs 0\nend\n"},
        {0, std::nullopt, "%maxcore 0\n"},
        {std::nullopt, 2, "%pal\n    nprocs 2\nend\n"},
    };
    for (const auto& c : cases) {
        auto r = request("single_point");
        r.output.write_json = false;
        r.runtime.memory_mb = c.memory;
        r.runtime.threads = c.threads;
        EXPECT_EQ(adapters::orca::render_input(r, water()), "! B3LYP def2-SVP\n! NormalPrint\n" + c.lines + kGeometry);
    }
}

TEST(OrcaInput, MoinpAndBlocksInKeyOrder) {
    auto r = request("single_point");
    r.output.write_json = false;
    // The blocks are given out of order and in five JSON shapes, to show that the order comes from
    // the sorted keys and the body from the shape of the value.
    r.engine.settings = nlohmann::json::parse(R"({
        "moinp": "gas \"a\".gbw",
        "blocks": {
            "scf": {"MaxIter": 500, "Guess": "MORead", "Damp": true, "Shift": 0.25, "List": [1, "a"], "None": null},
            "basis": "NewGTO H \"def2-TZVP\" end\r\nNewGTO O \"def2-TZVP\" end\n",
            "cpcm": ["epsilon 80", 3, "refrac 1.33"],
            "geom": null,
            "method": 7
        }})").get<JsonMap>();
    // A string body is copied with CRLF turned into LF and no second newline at its end. A list
    // gives one line for each string and drops the 3. Null and the number 7 give an empty block.
    // An object gives sorted key lines, with strings bare (Guess MORead) and other values as JSON
    // text ([1,"a"], null).
    const std::string expected = std::string("! B3LYP def2-SVP\n! NormalPrint\n") + "%moinp \"gas \"a\".gbw\"\n" +
                                 "\n%basis\nNewGTO H \"def2-TZVP\" end\nNewGTO O \"def2-TZVP\" end\nend\n" +
                                 "\n%cpcm\nepsilon 80\nrefrac 1.33\nend\n" +
                                 "\n%geom\nend\n" +
                                 "\n%method\nend\n" +
                                 "\n%scf\nDamp true\nGuess MORead\nList [1,\"a\"]\nMaxIter 500\nNone null\nShift 0.25\nend\n" + kGeometry;
    EXPECT_EQ(adapters::orca::render_input(r, water()), expected);

    // Settings of the wrong type, a number for moinp and a list for blocks, are passed over
    // without an error and leave the plain input.
    r.engine.settings = nlohmann::json::parse(R"({"moinp": 1, "blocks": ["x"]})").get<JsonMap>();
    EXPECT_EQ(adapters::orca::render_input(r, water()), std::string("! B3LYP def2-SVP\n! NormalPrint\n") + kGeometry);
}

}  // namespace

}  // namespace qm_orca_input_test
