// Inputs read only as regular files within a budget, outputs checked before they are written and
// refused where they name an input, and counts of work checked against a budget.

#include "vorn_common/files.hpp"
#include "vorn_common/work_count.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common_fixtures.hpp"

namespace files_test {

namespace fs = std::filesystem;
using common_fixtures::TempDir;
using namespace vorn_common;

namespace {

// Returns the message of the FileError that reading throws, after checking that the error carries
// the path as given. When nothing is thrown it returns "no error", so a comparison with the
// expected message fails and shows why.
std::string read_error(const fs::path& path, std::uint64_t budget = json_document_budget) {
    try {
        read_input_file(path, budget);
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), path.string());
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(InputFiles, ReadsRegularFilesAndRefusesEverythingElseByName) {
    TempDir dir;
    const fs::path doc = dir.file("request.json", "{\"a\": 1}\n");
    EXPECT_EQ(read_input_file(doc), "{\"a\": 1}\n");
    const fs::path link = dir / "link.json";
    fs::create_symlink(doc, link);
    EXPECT_EQ(read_input_file(link), "{\"a\": 1}\n");

    // Opening a FIFO that has no writer normally blocks, so a reader that opened it that way would
    // hang here instead of failing.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path missing = dir / "missing.json";
    struct Case {
        fs::path path;
        std::string message;
    };
    // Two kinds of message appear: "is not a regular file" for things that can be opened but are
    // refused, and the system's own error text for the rest.
    const std::vector<Case> cases = {
        {"/dev/zero", "/dev/zero is not a regular file"},
        {fifo, fifo.string() + " is not a regular file"},
        {dir.path(), dir.path().string() + ": Is a directory"},
        {missing, missing.string() + ": No such file or directory"},
        {doc / "x", (doc / "x").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.path), c.message);
        // The check made without reading must give the same words as the read itself, so a user
        // sees one message whichever of them finds the problem.
        EXPECT_EQ(input_file_problem(c.path), c.message);
    }
    EXPECT_EQ(input_file_problem(doc), std::nullopt);
}

TEST(InputFiles, BudgetHoldsForWhatIsRead) {
    TempDir dir;
    const fs::path doc = dir.file("big.json", std::string(100, ' '));
    // The budget is inclusive: 100 bytes fit a budget of 100, and a budget of 99 refuses them.
    EXPECT_EQ(read_input_file(doc, 100).size(), 100u);
    EXPECT_EQ(read_error(doc, 99), doc.string() + " is larger than the budget of 99 bytes");
    // That is 256 MiB, 2^28 bytes.
    EXPECT_EQ(json_document_budget, 268435456u);
}

TEST(OutputFiles, AnOutputNamingAnInputIsFoundThroughEverySpelling) {
    TempDir dir;
    const fs::path input = dir.file("in/solute.pdb", "ATOM\n");
    fs::create_directories(dir / "out");
    fs::create_symlink(input, dir / "link.pdb");
    // A hard link has a path of its own with nothing in it to resolve, so only the identity of the
    // file on disk shows that it is the input.
    fs::create_hard_link(input, dir / "hard.pdb");
    // The first input is not on disk. It must neither stop the search nor hide the match with the
    // second one.
    const std::vector<NamedFile> inputs = {{"/inputs/topology", dir / "in/top.json"}, {"/solute/path", input}};
    const std::vector<fs::path> same = {
        input,
        dir / "out/../in/solute.pdb",
        dir / "in/./solute.pdb",
        dir / "link.pdb",
        dir / "hard.pdb",
    };
    for (const fs::path& spelling : same) {
        const std::vector<NamedFile> outputs = {{"/outputs/coordinates", spelling}};
        // The path in brackets is the output's spelling, the one that has to be changed in the
        // request.
        EXPECT_EQ(output_overwriting_input(outputs, inputs),
                  "output `/outputs/coordinates` names the same file as input `/solute/path` (" + spelling.string() +
                      "); an output may not overwrite an input")
            << spelling;
    }
    // Neither exists yet: compared by their normalised paths.
    const std::vector<NamedFile> outputs = {{"md", dir / "out/x/../../in/top.json"}};
    EXPECT_NE(output_overwriting_input(outputs, inputs), std::nullopt);
    // The same file name in another folder is no clash, and an output with an empty path is passed
    // over.
    const std::vector<NamedFile> elsewhere = {{"md", dir / "out/solute.pdb"}, {"empty", fs::path()}};
    EXPECT_EQ(output_overwriting_input(elsewhere, inputs), std::nullopt);
}

TEST(OutputFiles, LocationsAreCheckedWithoutCreatingAnything) {
    TempDir dir;
    const fs::path plain = dir.file("plain.txt", "x");
    // Folders that are still to be made are no problem, because writing makes them. The check
    // itself must leave the disk as it was.
    EXPECT_EQ(output_location_problem(dir / "new/deeper/out.pdb"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(output_location_problem(plain), std::nullopt);
    EXPECT_EQ(output_location_problem(dir.path()), dir.path().string() + " is a directory");
    EXPECT_EQ(output_location_problem(plain / "out.json"),
              (plain / "out.json").string() + ": " + plain.string() + " is not a directory");
    // The message names `plain.txt`, the part of the path that blocks it, and not the folder `a`
    // that could never be made below it.
    EXPECT_EQ(output_location_problem(plain / "a/out.json"),
              (plain / "a/out.json").string() + ": " + plain.string() + " is not a directory");
    // The superuser may write whatever the permission bits say, so the refusal can be seen only as
    // another user.
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(output_location_problem(dir / "locked/out.json"),
                  (dir / "locked/out.json").string() + ": " + (dir / "locked").string() + " is not writable");
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
}

TEST(RequestFiles, InputsFirstThenOverwritesThenLocations) {
    TempDir dir;
    const fs::path input = dir.file("solute.pdb", "ATOM\n");
    const fs::path plain = dir.file("plain.txt", "x");
    // An empty input path stands for a file that was not given and is passed over. Were it
    // checked, the calls below would report it before any output.
    const std::vector<NamedFile> inputs = {{"solute.path", input}, {"solute.topology", fs::path()}};
    const std::vector<NamedFile> bad_input = {{"solute.path", "/dev/zero"}};
    // Both outputs are bad, and the one that overwrites the input comes second, so the order of
    // the checks can be told from the order of the list.
    const std::vector<NamedFile> outputs = {{"outputs.manifest", plain / "m.json"}, {"outputs.coordinates", input}};
    // The bad input is reported although the outputs are bad too: inputs are checked before
    // anything else.
    auto problem = request_files_problem(bad_input, outputs);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->field, "solute.path");
    EXPECT_EQ(problem->kind, FileProblem::Kind::Input);
    EXPECT_EQ(problem->message, "/dev/zero is not a regular file");
    problem = request_files_problem(inputs, outputs);
    ASSERT_TRUE(problem);
    // The overwrite of the input is found before the location of the manifest is looked at,
    // although the manifest comes first in the list.
    EXPECT_EQ(problem->field, "outputs.coordinates");
    EXPECT_EQ(problem->kind, FileProblem::Kind::OutputNamesInput);
    EXPECT_NE(problem->message.find("input `solute.path`"), std::string::npos) << problem->message;
    // With only the manifest left there is no overwrite, and its location, below a plain file, is
    // what remains to be reported.
    problem = request_files_problem(inputs, std::span(outputs).first(1));
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->field, "outputs.manifest");
    EXPECT_EQ(problem->kind, FileProblem::Kind::OutputLocation);
    EXPECT_EQ(request_files_problem(inputs, std::vector<NamedFile>{{"outputs.coordinates", dir / "out.pdb"}}), std::nullopt);
}

TEST(RequestFiles, OutputsNamingEachOtherAreRefusedByFileIdentity) {
    TempDir dir;
    const fs::path existing = dir.file("out.gro", "x");
    fs::create_directories(dir / "sub");
    fs::create_symlink(existing, dir / "link.gro");
    fs::create_hard_link(existing, dir / "hard.gro");
    const fs::path fresh = dir / "new.top";
    const std::vector<fs::path> other_spellings = {
        dir / "link.gro", dir / "hard.gro", dir / "sub/../out.gro", dir / "./out.gro"};
    for (const fs::path& spelling : other_spellings) {
        const std::vector<NamedFile> outputs = {{"outputs.coordinates", existing}, {"outputs.topology", spelling}};
        // There are no inputs here, so the clash can come only from comparing the outputs with
        // each other.
        const auto problem = request_files_problem({}, outputs);
        ASSERT_TRUE(problem) << spelling;
        EXPECT_EQ(problem->kind, FileProblem::Kind::OutputNamesOutput);
        EXPECT_TRUE(problem->names_fields());
        // Of two outputs that clash, the later one in the list is reported and the earlier one is
        // named in the message.
        EXPECT_EQ(problem->field, "outputs.topology");
        EXPECT_EQ(problem->message, "output `outputs.topology` names the same file as output `outputs.coordinates` (" +
                                        spelling.string() + "); every output must be a file of its own");
    }
    // Neither exists yet: compared by normalised path.
    const std::vector<NamedFile> fresh_pair = {{"a", fresh}, {"b", ""}, {"c", dir / "sub/../new.top"}};
    // The empty path of `b` is skipped, so `c` is compared with `a`. Its `sub/..` cancels out and
    // leaves `new.top`.
    EXPECT_EQ(output_naming_output(fresh_pair),
              "output `c` names the same file as output `a` (" + (dir / "sub/../new.top").string() +
                  "); every output must be a file of its own");
    EXPECT_EQ(output_naming_output(std::vector<NamedFile>{{"a", fresh}, {"b", dir / "other.top"}}), std::nullopt);
}

TEST(StagedOutputs, NothingReachesTheTargetsUntilAllAreCommitted) {
    TempDir dir;
    const fs::path kept = dir.file("out.gro", "user data");
    // A user file with the name a writer might pick for its scratch copy is never replaced.
    const fs::path decoy = dir.file(".out.gro.partial", "mine");
    {
        // The object is dropped at the end of this scope without a commit, so the checks after it
        // see what its cleanup leaves behind.
        StagedOutputs staged;
        staged.write(kept, "new coordinates");
        staged.write(dir / "deeper/out.top", "topology");
        // Staging has written both contents somewhere, yet the old file still reads as before and
        // the new one is not there.
        EXPECT_EQ(quor_test::read_text(kept), "user data");
        EXPECT_FALSE(fs::exists(dir / "deeper/out.top"));
        // Dropped without commit: no scratch file is left and the targets are untouched.
    }
    EXPECT_EQ(quor_test::read_text(kept), "user data");
    EXPECT_EQ(quor_test::read_text(decoy), "mine");
    // Counting every entry in the tree finds a leftover scratch file under whatever name it was
    // given.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);  // out.gro, the decoy, deeper/ (made for the scratch file)

    StagedOutputs staged;
    staged.write(kept, "new coordinates");
    staged.write(dir / "deeper/out.top", "topology");
    staged.commit();
    EXPECT_EQ(quor_test::read_text(kept), "new coordinates");
    EXPECT_EQ(quor_test::read_text(dir / "deeper/out.top"), "topology");
    EXPECT_EQ(quor_test::read_text(decoy), "mine");

    // A target with the longest name a folder holds still gets a scratch file beside it.
    const fs::path longest = dir / std::string(NAME_MAX, 'n');
    StagedOutputs named;
    // The target name already fills NAME_MAX, so a scratch name made by adding to it would be too
    // long for the system.
    named.write(longest, "long");
    named.commit();
    EXPECT_EQ(quor_test::read_text(longest), "long");

    // One character more can never be put in place: refused while staging, before any earlier
    // output is replaced, and by the check made before any work.
    const fs::path too_long = dir / std::string(NAME_MAX + 1, 'n');
    // Also below a folder still to be made, where the system cannot say so yet.
    for (const fs::path& path : {too_long, dir / "new" / too_long.filename()}) {
        {
            StagedOutputs partial;
            // A good output is staged first, to show that the refusal of the second one also keeps
            // the first from being replaced.
            partial.write(kept, "third coordinates");
            EXPECT_THROW(partial.write(path, "manifest"), FileError);
        }
        const std::vector<NamedFile> outputs = {{"outputs.manifest", path}};
        // The check before any work refuses the same path, so a long run does not end in a name
        // that cannot be written.
        const auto problem = request_files_problem({}, outputs);
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->field, "outputs.manifest");
        EXPECT_NE(problem->message.find("File name too long"), std::string::npos) << problem->message;
    }
    // Neither pass of the loop changed the file: the staged third coordinates went away with their
    // object.
    EXPECT_EQ(quor_test::read_text(kept), "new coordinates");

    const fs::path plain = dir.file("plain.txt", "x");
    StagedOutputs failing;
    try {
        failing.write(plain / "out.txt", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        // The error carries the path that was asked for, not the scratch file or the folder where
        // writing failed.
        EXPECT_EQ(e.path(), (plain / "out.txt").string());
    }
}

TEST(OutputFiles, ALinkNamesTheFileItPointsToEvenBeforeThatFileIsThere) {
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    fs::create_symlink("o.pdb", dir / "out/l.pdb");            // dangling, relative
    fs::create_symlink(dir / "out/l.pdb", dir / "out/ll.pdb");  // a link to that link
    // This link names itself, so following it never ends.
    fs::create_symlink("loop", dir / "out/loop");
    const fs::path o = dir / "out/o.pdb";
    // The link leads to `o.pdb`, which is not there yet. Comparing the two by file identity is
    // impossible, so both are resolved to the path that writing would reach.
    EXPECT_EQ(output_target(dir / "out/l.pdb"), output_target(o));
    EXPECT_TRUE(same_file(dir / "out/l.pdb", o));
    EXPECT_TRUE(same_file(o, dir / "out/ll.pdb"));
    // Here a folder on the way is the link, and the file is missing in it under both names.
    EXPECT_TRUE(same_file(dir / "alias/new.top", dir / "real/new.top"));
    EXPECT_FALSE(same_file(dir / "out/l.pdb", dir / "out/other.pdb"));
    // A link that cannot be resolved is the same file as nothing else, and asking about it does
    // not throw.
    EXPECT_FALSE(same_file(dir / "out/loop", o));
    const std::vector<NamedFile> outputs = {{"artifacts.coordinates", o}, {"artifacts.topology", dir / "out/l.pdb"}};
    // Without following the dangling link this pair would pass, and the topology would replace the
    // coordinates just written.
    const auto problem = request_files_problem({}, outputs);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->field, "artifacts.topology");
    EXPECT_EQ(problem->kind, FileProblem::Kind::OutputNamesOutput);
    EXPECT_EQ(output_location_problem(dir / "out/loop"), (dir / "out/loop").string() + ": Too many levels of symbolic links");
}

TEST(OutputFiles, SpellingsResolveAsTheKernelWillWhetherOrNotTheFileIsThere) {
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "real/sub");
    const fs::path top = dir.file("out/m.top", "old\n");
    // The link leads to `m.top` once `nodir` exists, and writing through the link would make that
    // folder, so the two outputs are one file.
    fs::create_symlink("nodir/../m.top", dir / "out/m.gro");  // through a folder not made yet
    fs::create_directory_symlink(dir / "real/sub", dir / "out/alias");
    EXPECT_EQ(output_target(dir / "out/m.gro"), top);
    EXPECT_TRUE(same_file(dir / "out/m.gro", top));
    // ".." after a link leads out of the folder the link names, not back beside the link.
    EXPECT_EQ(output_target(dir / "out/alias/../x.pdb"), dir.path() / "real/x.pdb");
    EXPECT_TRUE(same_file(dir / "out/alias/../new.pdb", dir / "real/new.pdb"));
    EXPECT_FALSE(same_file(dir / "out/alias/../new.pdb", dir / "out/new.pdb"));
    const std::vector<NamedFile> outputs = {{"outputs.topology", top}, {"outputs.coordinates", dir / "out/m.gro"}};
    // The two paths share no spelling, and the clash shows only after the link is followed and
    // `nodir/..` is stepped through.
    const auto problem = request_files_problem({}, outputs);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, FileProblem::Kind::OutputNamesOutput);
    EXPECT_EQ(problem->field, "outputs.coordinates");
}

TEST(OutputFiles, ALinkIntoAFolderNotMadeYetIsWrittenThroughWithTheFolderMade) {
    TempDir dir;
    fs::create_directories(dir / "out");
    // The text of a relative link counts from the folder that holds the link, so this one leads to
    // `newdir/sub` beside `out`.
    fs::create_symlink("../newdir/sub/t.pdb", dir / "out/x.pdb");
    EXPECT_EQ(output_location_problem(dir / "out/x.pdb"), std::nullopt);
    write_output_file(dir / "out/x.pdb", "ATOM\n");
    // The file is written where the link points, and the link itself is not replaced by a regular
    // file.
    EXPECT_TRUE(fs::is_symlink(dir / "out/x.pdb"));
    EXPECT_EQ(quor_test::read_text(dir / "newdir/sub/t.pdb"), "ATOM\n");
    // One entry means that the scratch file was moved into place and no copy of it stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "newdir/sub"), fs::directory_iterator()), 1);
}

TEST(OutputFiles, APathEndingInASlashOrNamingUnreadableBytesIsRefusedAsText) {
    TempDir dir;
    const fs::path slash = (dir / "o/m.gro").string() + "/";
    EXPECT_EQ(output_location_problem(slash), slash.string() + " ends in \"/\"; an output names a file, not a folder");
    StagedOutputs staged;
    EXPECT_THROW(staged.write(slash, "x"), FileError);
    // The path is refused before its folder is made, so even `o` is not there.
    EXPECT_FALSE(fs::exists(dir / "o"));
    // Bytes that are not UTF-8 are shown escaped, so that every message is text.
    const fs::path odd = dir / "bad\xff\xfe.pdb";
    // The odd name belongs to a folder, so that the check has something to refuse and must show
    // the name in its message.
    fs::create_directories(odd);
    EXPECT_EQ(output_location_problem(odd), (dir / "bad").string() + "\\xFF\\xFE.pdb is a directory");
    // The two bytes of the accented letter are valid UTF-8 and stay as they are. The lone 0x80 is
    // not, and becomes a backslash, an x and two hex digits.
    EXPECT_EQ(shown_path("caf\xc3\xa9/\x80"), "caf\xc3\xa9/\\x80");
}

TEST(OutputFiles, APathOrALinkEndingInAFolderNameIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "o");
    // The end of a link's own text counts like the end of a path: a slash or `..` there says that
    // a folder is meant.
    fs::create_symlink("../new/", dir / "o/slash.pdb");
    fs::create_symlink("../new/a/..", dir / "o/up.pdb");
    fs::create_symlink("slash.pdb", dir / "o/chain.pdb");  // a link to such a link
    const std::string not_a_folder = "; an output names a file, not a folder";
    // For a link the message gives the requested path first and then the link at fault. For
    // `chain.pdb` that is `slash.pdb`, one step further on.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {(dir / "o/x.pdb").string() + "/.", (dir / "o/x.pdb").string() + "/. ends in \"/.\"" + not_a_folder},
        {(dir / "o/x.pdb").string() + "/..", (dir / "o/x.pdb").string() + "/.. ends in \"/..\"" + not_a_folder},
        {dir / "o/slash.pdb", (dir / "o/slash.pdb").string() + ": the link " + (dir / "o/slash.pdb").string() +
                                  " names a folder (\"../new/\")" + not_a_folder},
        {dir / "o/up.pdb", (dir / "o/up.pdb").string() + ": the link " + (dir / "o/up.pdb").string() +
                               " names a folder (\"../new/a/..\")" + not_a_folder},
        {dir / "o/chain.pdb", (dir / "o/chain.pdb").string() + ": the link " + (dir / "o/slash.pdb").string() +
                                  " names a folder (\"../new/\")" + not_a_folder},
    };
    for (const auto& [path, message] : cases) {
        EXPECT_EQ(output_location_problem(path), message);
        StagedOutputs staged;
        // Staging refuses the same paths as the check, so a caller that skips the check still
        // cannot write them.
        EXPECT_THROW(staged.write(path, "x"), FileError) << path;
    }
    // Only `o` is in the scratch directory: neither the checks nor the refused writes made the
    // folder `new` that the links point to.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "o"), fs::directory_iterator()), 3);
    // A link to a folder is a folder on the way, not the end of it.
    EXPECT_EQ(output_location_problem(dir / "o/slash.pdb/x.pdb"), std::nullopt);
}

TEST(OutputFiles, AProcessOpenFileIsNoOutput) {
    // /dev/stdout names whatever standard output is: a pipe, a terminal, or a file that a new file
    // put at its name would cut off from the process.
    for (const fs::path path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/2"}) {
        // Not every system has all these names. Looking at the link itself and not at what it
        // leads to keeps a name whose target cannot be followed.
        if (!fs::exists(fs::symlink_status(path))) continue;
        EXPECT_EQ(output_location_problem(path), path.string() + " is not a regular file");
        // Only the refusal is checked, since the wording may depend on what the standard stream is
        // in this run.
        EXPECT_EQ(output_location_problem(path / "x.pdb").has_value(), true);
    }
    TempDir dir;
    fs::create_symlink("/dev/stdout", dir / "out.pdb");
    // A link of the user's own does not get round the rule, and the message names the path that
    // was given, not where it leads.
    EXPECT_EQ(output_location_problem(dir / "out.pdb"), (dir / "out.pdb").string() + " is not a regular file");
}

TEST(OutputFiles, FoldersOnTheWayAreMadeSoThatThePathReachesTheFile) {
    TempDir dir;
    fs::create_directories(dir / "l");
    fs::create_symlink("../newdir/a/../t.pdb", dir / "l/x.pdb");
    // The target is the path after the step up, without the `a/..` detour.
    EXPECT_EQ(output_target(dir / "l/x.pdb"), dir.path() / "newdir/t.pdb");
    EXPECT_EQ(output_location_problem(dir / "l/x.pdb"), std::nullopt);
    write_output_file(dir / "l/x.pdb", "through the link\n");
    // The system walks through every part of a path, so `newdir/a` must exist for the link to
    // reach the file, although nothing is stored in it.
    EXPECT_TRUE(fs::is_directory(dir / "newdir/a"));
    EXPECT_EQ(quor_test::read_text(dir / "l/x.pdb"), "through the link\n");
    EXPECT_TRUE(fs::is_symlink(dir / "l/x.pdb"));
    // The same holds for a path given directly: reading it back by this spelling works only if
    // `made` was created.
    write_output_file(dir / "made/../y.pdb", "y\n");
    EXPECT_EQ(quor_test::read_text(dir / "made/../y.pdb"), "y\n");

    // A file on the way, even one that ".." would step back out of, is no folder to the system.
    const fs::path plain = dir.file("plain.txt", "x");
    // Cancelling `plain.txt/..` as text would leave a path that can be written, but the system
    // refuses to step through a file.
    EXPECT_EQ(output_location_problem(plain / "../z.pdb"), (plain / "../z.pdb").string() + ": " + plain.string() + " is not a directory");

    // A folder named by a link not there yet is made where the link points; the link stays.
    fs::create_symlink("../later/out", dir / "l/out");
    make_output_folder(dir / "l/out");
    EXPECT_TRUE(fs::is_symlink(dir / "l/out"));
    EXPECT_TRUE(fs::is_directory(dir / "later/out"));
}

TEST(OutputFiles, AnExistingOutputNeedsAFolderThatTakesTheScratchFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
    TempDir dir;
    // The file is already there in a folder that will take no new entries. Being able to write the
    // file is not enough, since the scratch copy has to be made beside it.
    const fs::path out = dir.file("locked/out.json", "{}");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(output_location_problem(out), out.string() + ": " + (dir / "locked").string() + " is not writable");
    // Removing the file needs write access to its folder, so the rights are given back before the
    // test ends.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(OutputFiles, OnlyRegularFilesStandAtAnOutputPath) {
    TempDir dir;
    const fs::path fifo = dir / "x.pdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "to-fifo.pdb");
    std::vector<fs::path> refused = {fifo, dir / "to-fifo.pdb"};
    // Making a device node takes the superuser's rights, so other users run the test with the FIFO
    // and the link to it alone.
    if (::geteuid() == 0) {
        const fs::path device = dir / "null";
        ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        refused.push_back(device);
    }
    for (const fs::path& path : refused) {
        EXPECT_EQ(output_location_problem(path), path.string() + " is not a regular file");
        StagedOutputs staged;
        try {
            // Staging must refuse at once: replacing the path by a rename would put a regular file
            // where the FIFO or device was.
            staged.write(path, "x");
            ADD_FAILURE() << path;
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), path.string() + " is not a regular file");
        }
    }
    // No regular file in the folder means that the refused writes left neither a scratch copy nor
    // a replaced target.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST(StagedOutputs, ALinkIsWrittenThroughAndStaysALink) {
    TempDir dir;
    const fs::path old_file = dir.file("data/target.gro", "old");
    // The file gets a mode of its own, readable and writable by its owner only, so that the check
    // after the commit can tell whether it was carried over.
    fs::permissions(old_file, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir / "out");
    fs::create_symlink("../data/target.gro", dir / "out/link.gro");
    fs::create_symlink("../data/fresh.top", dir / "out/dangling.top");
    StagedOutputs staged;
    staged.write(dir / "out/link.gro", "new");
    staged.write(dir / "out/dangling.top", "topology");
    // The scratch files sit beside the files the links name.
    std::size_t scratch = 0;
    // Each comparison adds 0 or 1, so this counts the names ending in `.partial`. Scratch files in
    // the target's own folder can be put in place by a rename within one file system.
    for (const auto& entry : fs::directory_iterator(dir / "data")) scratch += entry.path().extension() == ".partial";
    EXPECT_EQ(scratch, 2u);
    staged.commit();
    EXPECT_TRUE(fs::is_symlink(dir / "out/link.gro"));
    EXPECT_TRUE(fs::is_symlink(dir / "out/dangling.top"));
    EXPECT_EQ(quor_test::read_text(old_file), "new");
    // The content came from a new scratch file, which would otherwise have the default mode and
    // might let others read the data.
    EXPECT_EQ(fs::status(old_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(quor_test::read_text(dir / "data/fresh.top"), "topology");
}

TEST(StagedOutputs, SomethingPutAtATargetAfterStagingStopsTheCommitWithNothingMoved) {
    TempDir dir;
    const fs::path first = dir.file("first.gro", "old");
    const fs::path second = dir / "second.top";
    StagedOutputs staged;
    staged.write(first, "new");
    staged.write(second, "new");
    // The target was free when it was staged, so only a second look at commit time can notice the
    // FIFO.
    ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
    try {
        staged.commit();
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), second.string() + " is not a regular file");
    }
    // `first.gro` comes before the bad target and is still old: the commit looks at all its
    // targets before it moves the first one.
    EXPECT_EQ(quor_test::read_text(first), "old");
    EXPECT_TRUE(fs::is_fifo(second));
}

TEST(OutputFiles, WritesMakeFoldersAndNameThePathOnFailure) {
    TempDir dir;
    // Both missing folders are made by this one call.
    write_output_file(dir / "a/b/out.txt", "hello");
    EXPECT_EQ(quor_test::read_text(dir / "a/b/out.txt"), "hello");
    const fs::path plain = dir.file("plain.txt", "x");
    try {
        write_output_file(plain / "out.txt", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), (plain / "out.txt").string());
        // The path must also be in the text of the message, for callers that print only what().
        EXPECT_NE(std::string(e.what()).find((plain / "out.txt").string()), std::string::npos) << e.what();
    }
}

TEST(WorkCounts, SumsAndProductsNeverWrap) {
    const WorkCount max64(UINT64_MAX);
    // The sum is 2^64, one more than 64 bits hold, where a 64-bit count would wrap to 0.
    EXPECT_EQ((max64 + WorkCount(1)).text(), "18446744073709551616");
    // The square of 2^64 - 1 still fits in 128 bits and is printed exactly. Doubling it, as in the
    // next check, no longer fits and saturates.
    EXPECT_EQ((max64 * max64).text(), "340282366920938463426481119284349108225");
    EXPECT_TRUE((max64 * max64 * WorkCount(2)).saturated());
    // A saturated count stays saturated when more is added, so a long chain of sums cannot come
    // back below a budget.
    EXPECT_TRUE((max64 * max64 * max64 + WorkCount(1)).saturated());
    // The double nearest to 1e30 is not exactly that power of ten, so only the number of digits is
    // checked.
    EXPECT_EQ(WorkCount::from_double(1e30).text().size(), 31u);
    EXPECT_TRUE(WorkCount::from_double(1e300).saturated());
    // NaN counts as too much and not as zero, which keeps a broken estimate from passing a budget.
    // Negative numbers become 0, and fractions are cut off.
    EXPECT_TRUE(WorkCount::from_double(std::nan("")).saturated());
    EXPECT_EQ(WorkCount::from_double(-5.0), WorkCount(0));
    EXPECT_EQ(WorkCount::from_double(2.9), WorkCount(2));
}

TEST(WorkCounts, RefusalNamesThePointerAndTheFigure) {
    // The atoms are 12 for each of 10^9 repeats and 2 more, 12000000002, which a 32-bit count
    // could not hold.
    const WorkCount atoms = WorkCount(1'000'000'000) * WorkCount(12) + WorkCount(2);
    EXPECT_EQ(over_budget(atoms, 20'000'000, "/polymer/repeat_count", "atoms"),
              "/polymer/repeat_count: the request implies 12000000002 atoms, more than the budget of 20000000");
    // A count equal to the budget is accepted; only a larger one gives a message.
    EXPECT_EQ(over_budget(WorkCount(20'000'000), 20'000'000, "/n", "atoms"), std::nullopt);
    // A saturated count has no exact figure to show, so the message says "more than 10^38", a
    // bound below the largest 128-bit number of about 3.4 times 10^38.
    EXPECT_EQ(over_budget(WorkCount::from_double(1e300), 5, "salt.molarity", "ions"),
              "salt.molarity: the request implies more than 10^38 ions, more than the budget of 5");
}

}  // namespace files_test
