// The engine adapters on what the command line cannot reach: rejected task kinds, the RESP2 charge
// table layout and reading, the two readings of delta, and the Multiwfn environment.
#include "quor_test_support.hpp"
#include "vorn_qm/adapters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm_adapters_test {

namespace {

using namespace vorn_qm;
using namespace vorn_qm::adapters;
using quor_test::TempDir;

JsonMap settings(const char* text) { return nlohmann::json::parse(text).get<JsonMap>(); }

TEST(QmAdapters, Psi4RejectsOtherTaskKindsBeforeTouchingAnything) {
    TempDir dir("qm_psi4_kind");
    contract::QmRequest request;
    request.engine.name = "psi4";
    // Differs from the accepted generic_run in case alone, so this also pins an exact,
    // case-sensitive match of the task kind.
    request.task.kind = "Generic_Run";
    request.runtime.work_dir = (dir.path() / "never").string();
    const auto run = psi4::run(request);
    EXPECT_EQ(run.status, "error");
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.warnings, std::vector<std::string>{"Psi4 adapter currently supports only task.kind generic_run with agent-supplied input"});
    // The work directory was named in the request but not created beforehand, so its absence shows
    // that the adapter returned before making it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

TEST(QmAdapters, ChargeTableColumnsAreNeverTruncated) {
    TempDir dir("qm_chg_write");
    const std::string path = (dir.path() / "RESP2.chg").string();
    // The writer's result tests false on success; a true value here would mean that the table was
    // not written.
    ASSERT_FALSE(multiwfn::write_chg_rows(path, {{"C", 1.5, -0.25, 0.0, -0.123456789},
                                                 {"Xyz", 0, 0, 0, 12345.5},
                                                 {"H", 0, 0, 0, 1e7}}));
    const std::string text = quor_test::read_text(path);
    // A space stands before each number even when the number outgrows its column. The charge
    // column is 16 wide: 12345.5000000000 fills it exactly, while 10000000.0000000000 needs 19
    // characters and pushes the line out instead of losing digits. A three-letter element likewise
    // makes its row one character longer.
    EXPECT_EQ(text,
              "C      1.500000    -0.250000     0.000000    -0.1234567890\n"
              "Xyz     0.000000     0.000000     0.000000 12345.5000000000\n"
              "H      0.000000     0.000000     0.000000 10000000.0000000000\n");
    const auto rows = multiwfn::parse_chg_rows(path);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].element, "Xyz");
    // Ten decimals are written, enough for this nine-decimal charge to come back unchanged.
    EXPECT_DOUBLE_EQ((*rows)[0].charge, -0.123456789);
}

TEST(QmAdapters, ChargeTableRowsNeedFiveNumericColumns) {
    TempDir dir("qm_chg_read");
    // Two of the five lines count as rows. The header has too few columns, "H 0 0 0" lacks a
    // charge, and the exponent letter D is not read as part of a number. Text after the fifth
    // column and a carriage return at the end of the line do no harm.
    dir.file("a.chg", "header line\nO 0 0 0 -0.8 extra\nH 0 0 0\nH 0 0 0 1.0D-01\nH 1 2 3 0.4\r\n");
    const auto rows = multiwfn::parse_chg_rows((dir.path() / "a.chg").string());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_DOUBLE_EQ((*rows)[0].charge, -0.8);
    EXPECT_DOUBLE_EQ((*rows)[1].z, 3.0);
    dir.file("empty.chg", "no rows here\n");
    // A table without a usable row gives the same absent result as a file that does not exist, so
    // callers cannot tell the two apart.
    EXPECT_FALSE(multiwfn::parse_chg_rows((dir.path() / "empty.chg").string()));
    EXPECT_FALSE(multiwfn::parse_chg_rows((dir.path() / "missing.chg").string()));
}

TEST(QmAdapters, MixingAndTheTwoReadingsOfDelta) {
    const std::vector<multiwfn::ChgRow> gas{{"O", 1, 2, 3, -0.8}}, solvent{{"N", 9, 9, 9, -1.0}};
    // A delta above 1 is not clamped but extrapolates beyond the solvent charge: -1.0 * 1.5 + (1.0
    // - 1.5) * -0.8 = -1.5 + 0.4 = -1.1. Element and coordinates come from the gas row.
    const auto mixed = multiwfn::mix_resp2(gas, solvent, 1.5);
    EXPECT_EQ(mixed[0].element, "O");
    EXPECT_DOUBLE_EQ(mixed[0].x, 1.0);
    EXPECT_DOUBLE_EQ(mixed[0].charge, -1.0 * 1.5 + (1.0 - 1.5) * -0.8);

    // The fit looks at the top-level "delta" alone, while the workflow prefers the one inside
    // "resp2" and then tries the top level. Both end at 0.5 when they find no number; the string
    // "0.3" does not count as one. With 0.3 inside and 0.9 outside, the fit gives 0.9 and the
    // workflow 0.3.
    struct Case {
        const char* settings;
        double fit, workflow;
    };
    for (const Case& c : {Case{R"({})", 0.5, 0.5}, Case{R"({"delta": 1})", 1.0, 1.0}, Case{R"({"delta": "0.3"})", 0.5, 0.5},
                          Case{R"({"resp2": {"delta": 0.3}, "delta": 0.9})", 0.9, 0.3},
                          Case{R"({"resp2": {}, "delta": 0.9})", 0.9, 0.9}, Case{R"({"resp2": {"delta": "x"}})", 0.5, 0.5}}) {
        EXPECT_DOUBLE_EQ(multiwfn::resp2_delta(settings(c.settings)), c.fit) << c.settings;
        EXPECT_DOUBLE_EQ(workflow::resp2_delta(settings(c.settings)), c.workflow) << c.settings;
    }
}

TEST(QmAdapters, MultiwfnEnvironmentAdditions) {
    ::unsetenv("VORN_QM_MULTIWFN_LIB_DIR");
    ::setenv("LD_LIBRARY_PATH", "", 1);
    ::unsetenv("OMP_STACKSIZE");
    using Env = std::vector<std::pair<std::string, std::string>>;
    // A library path that is set but empty is still joined on with a colon, hence "/lib/mw:". The
    // bare command name has no directory part, which leaves Multiwfnpath empty.
    EXPECT_EQ(multiwfn::multiwfn_runtime_env(settings(R"({"lib_dir": "/lib/mw"})"), "Multiwfn"),
              (Env{{"LD_LIBRARY_PATH", "/lib/mw:"}, {"Multiwfnpath", ""}, {"OMP_STACKSIZE", "2G"}}));
    ::unsetenv("LD_LIBRARY_PATH");
    ::setenv("OMP_STACKSIZE", "1G", 1);
    // Nothing is added here: a lib_dir that is not a string is ignored, and a stack size already
    // in the environment is left alone.
    EXPECT_EQ(multiwfn::multiwfn_runtime_env(settings(R"({"lib_dir": 3})"), "/"), Env{});
    // The configured multiwfn_path wins over the directory of the executable, /opt/bin.
    EXPECT_EQ(multiwfn::multiwfn_runtime_env(settings(R"({"multiwfn_path": "/mw"})"), "/opt/bin/Multiwfn"),
              (Env{{"Multiwfnpath", "/mw"}}));
    ::unsetenv("OMP_STACKSIZE");
}

TEST(QmAdapters, DerivedMoleculesFallBackFieldByField) {
    contract::QmMoleculeSpec base;
    base.source.format = "xyz";
    base.charge = -1;
    base.multiplicity = 2;
    base.units = "bohr";
    // A charge that is no integer falls back to the base's; a whole one written with a fraction is taken.
    const struct {
        const char* settings;
        int charge;
        unsigned multiplicity;
    } cases[] = {
        {R"({"path": "a.pdb", "charge": 1.5, "multiplicity": 3})", -1, 3},
        {R"({"path": "a.pdb", "charge": "1", "multiplicity": 3.5})", -1, 2},
        {R"({"path": "a.pdb", "charge": 1.0, "multiplicity": 3e0})", 1, 3},
    };
    // Each field falls back on its own: the first case keeps the base charge -1 but takes
    // multiplicity 3, and the second keeps both base values because "1" is a string and 3.5 is not
    // whole.
    for (const auto& c : cases) {
        const auto derived = orca::molecule_from_settings(nlohmann::json::parse(c.settings), base);
        ASSERT_TRUE(std::holds_alternative<contract::QmMoleculeSpec>(derived)) << c.settings;
        const auto& m = std::get<contract::QmMoleculeSpec>(derived);
        EXPECT_EQ(m.source.path, "a.pdb");
        // The format is inherited from the base, not derived from the new path's .pdb ending.
        EXPECT_EQ(m.source.format, "xyz");
        EXPECT_EQ(m.charge, c.charge) << c.settings;
        EXPECT_EQ(m.multiplicity, c.multiplicity) << c.settings;
        EXPECT_EQ(m.units, "bohr");
    }
    // Failure comes back as the string alternative of the variant. A bare JSON string is not
    // accepted as shorthand for an object with a path.
    EXPECT_EQ(std::get<std::string>(orca::molecule_from_settings(nlohmann::json("a.pdb"), base)),
              "derived ORCA molecule settings require path");
}

}  // namespace

}  // namespace qm_adapters_test
