/*
 * Runs the xTB pipeline, which embeds a SMILES, writes the start structure, optimises it and then
 * runs dynamics, mostly against a small shell script put first in PATH. The script tells the two
 * calls apart by their arguments and leaves behind whatever files a case wants, so failures can be
 * staged without xTB. Each run works in a directory named after the molecule, and cases that share
 * a temporary directory use a new name per run so that earlier files cannot satisfy a later check.
 * PATH belongs to the whole process and is restored when a case ends. One last case uses the real
 * program if it is installed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_test_support.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_cg/fitting/xtb.hpp"

namespace fitting_xtb_test {

namespace {

using namespace vorn_cg;
namespace fs = std::filesystem;

// Other exception types pass through and fail the test, so a match also proves that the failure
// arrived as CgError.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.what();
    }
    return "<no error>";
}

// PATH replaced for the lifetime of the object.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        // The value is copied into a string, because the pointer from getenv may no longer hold it
        // once setenv has run.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    // A PATH that was not set at the start is removed again, which is not the same as leaving it
    // empty.
    ~ScopedPath() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

// A stand-in "xtb" script in `dir`: `opt` and `md` are shell lines run for the two calls.
void fake_xtb(const quor_test::TempDir& dir, const std::string& opt, const std::string& md) {
    // The pipeline's arguments are joined into one string and matched against --opt first, then
    // --md. The lines run in the directory the pipeline starts xTB in, so relative names such as
    // initial.xyz refer to the work directory. A call with neither option succeeds and does
    // nothing.
    const auto path = dir.file("bin/xtb", "#!/bin/sh\ncase \"$*\" in\n  *--opt*) " + opt + " ;;\n  *--md*) " + md + " ;;\nesac\n");
    ::chmod(path.c_str(), 0755);
}

// The newline at the end of the text adds no empty last entry, so the line counts below are exact.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CgXtb, MethodArguments) {
    // Names are trimmed and compared without regard to case. An empty name selects the force
    // field, and an unknown one is passed on in lower case so that xTB itself can judge it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {" GFN2-xTB ", {"--gfn", "2"}}, {"gfn1", {"--gfn", "1"}}, {"0", {"--gfn", "0"}}, {"GFNFF", {"--gfnff"}},
        {"", {"--gfnff"}},              {"gfn3", {"--gfn", "gfn3"}}, {"GFN3", {"--gfn", "gfn3"}},
    };
    for (const auto& [gfn, want] : cases) {
        // Arguments are appended to a command that already holds the program name, hence the
        // comparison from the second entry on.
        std::vector<std::string> command{"xtb"};
        add_gfn_args(command, gfn);
        EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()), want) << gfn;
    }
}

TEST(CgXtb, InputFiles) {
    EXPECT_EQ(xtb_md_input({}), "$md\n  temp=298.150000\n  time=10.000000\n  dump=100.000000\n  step=1.000000\n  nvt=true\n$end\n");
    // Boron, number 5, has no symbol in the table and becomes X. The value 12345.25 needs twelve
    // characters and overflows its ten-character column, but a separate blank keeps it apart from
    // its neighbour.
    EXPECT_EQ(xtb_xyz_text({6, 5, 17}, {{0.0, -1.5, 12345.25}, {1, 2, 3}, {0, 0, 0}}),
              "3\n\nC   0.000000  -1.500000 12345.250000\nX   1.000000   2.000000   3.000000\nCl   0.000000   0.000000   0.000000\n");
}

TEST(CgXtb, MissingExecutableComesAfterTheInitialStructure) {
    quor_test::TempDir dir;
    // This directory is never created, so the search for the executable finds nothing.
    ScopedPath path((dir / "empty").string());
    EXPECT_EQ(error_of([&] { run_xtb_pipeline_with_config("methane", "C", dir.path(), {}); }), "xtb executable not found in PATH");
    const auto lines = lines_of(quor_test::read_text(dir / "methane_xtb_work/initial.xyz"));
    // Methane comes out with its four hydrogens: the count, an empty comment line and five atoms.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "5");
    EXPECT_EQ(lines[1], "");
    for (std::size_t k = 2; k < 7; ++k) EXPECT_TRUE(lines[k].starts_with("C ") || lines[k].starts_with("H ")) << lines[k];

    // Boron is outside the symbol table.
    EXPECT_EQ(error_of([&] { run_xtb_pipeline_with_config("borane", "B", dir.path(), {}); }), "xtb executable not found in PATH");
    EXPECT_TRUE(quor_test::read_text(dir / "borane_xtb_work/initial.xyz").find("\nX ") != std::string::npos);

    // The ring is opened but never closed. Embedding fails before the work directory is made, so
    // nothing is left on disk.
    EXPECT_EQ(error_of([&] { run_xtb_pipeline_with_config("bad", "C1CC", dir.path(), {}); }),
              "RDKit failed to embed SMILES: C1CC");
    EXPECT_FALSE(fs::exists(dir / "bad_xtb_work"));
}

TEST(CgXtb, FailuresOfTheTwoRuns) {
    quor_test::TempDir dir;
    // The system directories stay in the search path because the scripts call cp.
    ScopedPath path((dir / "bin").string() + ":/usr/bin:/bin");
    // The optimisation fails even though it left its structure.
    fake_xtb(dir, "cp initial.xyz xtbopt.xyz; exit 3", "exit 0");
    EXPECT_EQ(error_of([&] { run_xtb_pipeline_with_config("a", "CO", dir.path(), {}); }), "xtb optimization failed");
    // A clean exit is not enough: the optimised structure must exist too. The new name "b" matters
    // here, since the directory of "a" already holds an xtbopt.xyz.
    fake_xtb(dir, "exit 0", "exit 0");
    EXPECT_EQ(error_of([&] { run_xtb_pipeline_with_config("b", "CO", dir.path(), {}); }), "xtbopt.xyz not found after optimization");
    // A failed dynamics that left a trajectory gives none; the arguments reach xTB.
    fake_xtb(dir, "echo \"$@\" > opt.args; cp initial.xyz xtbopt.xyz", "echo \"$@\" > md.args; cp xtbopt.xyz xtb.trj; exit 1");
    // Failed dynamics is no error: the optimised structure is still returned, with no trajectory.
    // Each script line records its arguments, which pins down their exact order for both calls.
    XtbRunConfig config;
    config.gfn = "gfn2";
    const auto failed = run_xtb_pipeline_with_config("c", "CO", dir.path(), config);
    EXPECT_EQ(failed.optimized_xyz, dir / "c_xtb_work/xtbopt.xyz");
    EXPECT_FALSE(failed.trajectory);
    EXPECT_EQ(quor_test::read_text(dir / "c_xtb_work/opt.args"), "initial.xyz --gfn 2 --opt normal\n");
    EXPECT_EQ(quor_test::read_text(dir / "c_xtb_work/md.args"), "xtbopt.xyz --gfn 2 --input md.inp --md\n");
    EXPECT_EQ(quor_test::read_text(dir / "c_xtb_work/md.inp"), xtb_md_input(config));
    // The script fails unless it sees OMP_NUM_THREADS set to 1, so a returned trajectory also
    // proves that the variable reached the dynamics run.
    fake_xtb(dir, "cp initial.xyz xtbopt.xyz", "cp xtbopt.xyz xtb.trj; [ \"$OMP_NUM_THREADS\" = 1 ] || exit 1");
    EXPECT_EQ(run_xtb_pipeline_with_config("d", "CO", dir.path(), {}).trajectory, dir / "d_xtb_work/xtb.trj");
}

TEST(CgXtb, EthanolWithGfnFf) {
    if (!fs::exists("/usr/bin/xtb")) GTEST_SKIP() << "xtb is not installed";
    quor_test::TempDir dir;
    XtbRunConfig config;
    // Half a picosecond at one frame every 50 fs makes about ten frames. The check below asks for
    // at least five and so does not depend on how xTB counts the first and last.
    config.time_ps = 0.5;
    config.dump_fs = 50.0;
    const auto out = run_xtb_pipeline_with_config("ethanol", "CCO", dir.path(), config);
    const fs::path work = dir / "ethanol_xtb_work";
    EXPECT_TRUE(fs::exists(work / "initial.xyz"));
    EXPECT_EQ(out.optimized_xyz, work / "xtbopt.xyz");
    ASSERT_TRUE(out.trajectory);
    EXPECT_EQ(*out.trajectory, work / "xtb.trj");
    // The format is named outright, because the file holds XYZ text while its name ends in .trj.
    auto reader = open_reader(*out.trajectory, std::string("xyz"), std::nullopt);
    // Ethanol has two carbons, one oxygen and six hydrogens.
    EXPECT_EQ(reader->n_atoms(), 9u);
    quor_core::FrameChunkBuilder builder(9, 64);
    EXPECT_GE(reader->read_chunk(64, builder), 5u);
}

}  // namespace

}  // namespace fitting_xtb_test
