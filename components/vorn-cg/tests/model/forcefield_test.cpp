/*
 * Checks how the carried Martini 3 files are listed in a manifest, installed into a directory and
 * materialised for a run, and how bad requests are refused. Expectations are exact texts: error_of
 * turns a thrown CgError into its message, and manifests are compared as JSON. The file list of
 * bundled_manifest_json serves as the reference that installed and materialised results must
 * match. For runs on a caller's own directory, user_directory writes tiny files under the expected
 * names. The tests share no mutable state, but one needs the QUOR_SOURCE_DIR environment variable
 * and one skips itself when the build carries fewer files than kMartini3Files names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quor_test_support.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/forcefield.hpp"

namespace model_forcefield_test {

namespace {

using namespace vorn_cg;
namespace fs = std::filesystem;

// Digest that the third manifest entry, martini_v3.0.0.itp, must report. Together with the byte
// count in the first test it pins the core file, so replacing that asset means updating both
// values.
constexpr const char* kCoreSha256 = "0ecbf0ff334b2ec21dc5e3151aca42167b977bc2aed41eb2a44bd8c997754894";

// Runs f and returns the message of the CgError it throws. The "<no error>" result lets a table
// list success as an ordinary expected text. Exceptions of other types are not caught here, so
// they fail the calling test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CgError& e) {
        return e.what();
    }
    return "<no error>";
}

// A user's force-field directory holding the ten names (opaque stand-in bytes), minus `skip`.
fs::path user_directory(const quor_test::TempDir& dir, const std::string& skip = "") {
    for (const char* name : kMartini3Files)
        if (name != skip) dir.file(std::string("user/") + name, std::string("; ") + name + "\n");
    return dir / "user";
}

TEST(CgForcefield, BundledManifestHashesTheCarriedBytes) {
    // The digest of zero bytes is a fixed known answer, so the hash function is checked without
    // relying on an asset.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto m = bundled_manifest_json("martini3");
    EXPECT_EQ(m["schema_version"], "vorn-cg.forcefield-manifest.v1");
    EXPECT_EQ(m["root"], "embedded:vorn-cg/assets/forcefields/martini3");
    EXPECT_EQ(m["source"], "bundled");
    EXPECT_EQ(m["version"], "3.0.0");
    EXPECT_EQ(m["default_include"], "martini_v3.0.0.itp");
    // Carried files keep set order; the licence, the notice and the core file are always there.
    const auto carried = carried_forcefield_files();
    // An ASSERT, because the next check copies three elements from begin() and would run past the
    // end of a shorter list.
    ASSERT_GE(carried.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(carried.begin(), carried.begin() + 3)),
              (std::vector<std::string>{"LICENSE", "NOTICE.md", "martini_v3.0.0.itp"}));
    ASSERT_EQ(m["files"].size(), carried.size());
    // Points at the source tree and must be set by whoever runs the test; without it the test
    // fails instead of skipping. The null check has to stop the test, since fs::path cannot be
    // built from a null pointer.
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const auto source = fs::path(root) / "components/vorn-cg/assets/forcefields/martini3";
    // The two text files are measured on disk, so editing them needs no change here as long as the
    // build carries the new text. The core file is held to constants instead.
    EXPECT_EQ(m["files"][0]["bytes"], fs::file_size(source / "LICENSE"));
    EXPECT_EQ(m["files"][1]["bytes"], fs::file_size(source / "NOTICE.md"));
    EXPECT_EQ(m["files"][2]["bytes"], 16030960u);
    EXPECT_EQ(m["files"][2]["sha256"], kCoreSha256);
    // Compares the complete key set, so adding or removing a manifest key breaks this check.
    // nlohmann::json iterates an object in sorted key order, hence the alphabetical list.
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"default_include", "files", "kind", "license", "root", "schema_version", "source",
                                              "upstream", "version"}));
    // Fixes the compact text of one entry: bytes, path, sha256, without spaces. The digest is read
    // back from the same entry, so this line tests the layout and not the hash.
    EXPECT_EQ(m["files"][0].dump(), R"({"bytes":)" + std::to_string(fs::file_size(source / "LICENSE")) + R"(,"path":"LICENSE","sha256":")" +
                                        m["files"][0]["sha256"].get<std::string>() + R"("})");
    EXPECT_EQ(error_of([] { bundled_manifest_json("martini2"); }), "unsupported bundled forcefield kind 'martini2'");
    EXPECT_EQ(error_of([] { install_bundled_forcefield("martini2", "/tmp/x", false); }),
              "unsupported bundled forcefield kind 'martini2'");
    EXPECT_EQ(error_of([] { manifest_json("martini2", "3.0.0", "path", "/", "a"); }), "unsupported forcefield kind 'martini2'");
}

TEST(CgForcefield, AllTenReleaseFilesAreCarried) {
    if (carried_forcefield_files().size() < kMartini3Files.size())
        GTEST_SKIP() << "this build carries only the release files a pinned source provides byte for byte "
                        "(see components/vorn-cg/assets/README.md)";
    EXPECT_EQ(bundled_manifest_json("martini3")["files"].size(), 10u);
}

TEST(CgForcefield, InstallTwiceNeedsOverwrite) {
    quor_test::TempDir dir;
    const fs::path dest = dir / "ff";
    const auto first = install_bundled_forcefield("martini3", dest, false);
    EXPECT_EQ(first["source"], "bundled_install");
    EXPECT_EQ(first["root"], dest.string());
    // Installing reports the same sizes and digests as the bundled manifest; what differs is the
    // root and the source, here "bundled_install".
    EXPECT_EQ(first["files"], bundled_manifest_json("martini3")["files"]);
    EXPECT_TRUE(fs::exists(dest / "vorn_cg_forcefield_manifest.json"));
    // The refusal names LICENSE, the first file in carried order, although the whole set is
    // already there.
    EXPECT_EQ(error_of([&] { install_bundled_forcefield("martini3", dest, false); }),
              "forcefield destination '" + (dest / "LICENSE").string() + "' already exists; pass overwrite=true to replace it");
    // Removed so that finding the manifest afterwards proves the overwriting install wrote it
    // again.
    fs::remove(dest / "vorn_cg_forcefield_manifest.json");
    const auto again = install_bundled_forcefield("martini3", dest, true);
    EXPECT_EQ(again["files"], first["files"]);
    std::ifstream in(dest / "vorn_cg_forcefield_manifest.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file on disk is exactly the returned manifest with two-space indentation, with no
    // newline after it.
    EXPECT_EQ(text, again.dump(2));
}

TEST(CgForcefield, OverwriteLeavesExactlyTheCarriedBytes) {
    // Destination files longer than the carried ones, and one already equal, are replaced byte for byte.
    quor_test::TempDir dir;
    const auto carried = carried_forcefield_files();
    // The 4096 extra bytes would survive as a tail if an overwrite wrote from the start without
    // truncating the old file.
    for (const auto& name : carried) dir.file("ff/" + name, std::string(carried_forcefield_file(name)->size() + 4096, 'x'));
    dir.file("ff/NOTICE.md", std::string(*carried_forcefield_file("NOTICE.md")));
    const auto manifest = install_bundled_forcefield("martini3", dir / "ff", true);
    EXPECT_EQ(manifest["files"], bundled_manifest_json("martini3")["files"]);
    for (const auto& name : carried) {
        std::ifstream in(dir / "ff" / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on a mismatch,
        // and the core file alone is about 16 MB.
        EXPECT_TRUE(bytes == *carried_forcefield_file(name)) << name;
    }
}

TEST(CgForcefield, ValidationMessages) {
    struct Case {
        std::function<void(ForcefieldRequest&)> set;
        std::string message;
    };
    // Each row changes a default request and names the first complaint. The kind is
    // case-sensitive. Setting a path counts even when it is empty: with the default source it is
    // refused as not accepted, while a blank one with source=path is refused as empty. An include
    // may start with "./", but a ".." component is refused even where the path would resolve
    // inside the directory, as in "sub/../a.itp".
    const std::vector<Case> cases{
        {[](auto& r) { r.kind = "Martini3"; }, "forcefield.kind must be martini3"},
        {[](auto& r) { r.path = ""; }, "forcefield.path is only accepted when forcefield.source=path"},
        {[](auto& r) { r.source = "path"; }, "forcefield.path is required when forcefield.source=path"},
        {[](auto& r) { r.source = "path", r.path = "  "; }, "forcefield.path must not be empty"},
        {[](auto& r) { r.source = "url"; }, "forcefield.source must be bundled or path"},
        {[](auto& r) { r.materialize = "link"; }, "forcefield.materialize must be copy or none"},
        {[](auto& r) { r.materialize = "none"; }, "forcefield.materialize=none requires forcefield.source=path"},
        {[](auto& r) { r.dest = " "; }, "forcefield.dest must not be empty"},
        {[](auto& r) { r.dest = "/abs"; }, "forcefield.dest must be relative to output.out_dir"},
        {[](auto& r) { r.include_files = {"a.itp", ""}; }, "forcefield.include_files entries must not be empty"},
        {[](auto& r) { r.include_files = {"../a.itp"}; },
         "forcefield.include_files entries must be relative file paths inside the forcefield directory"},
        {[](auto& r) { r.include_files = {"sub/../a.itp"}; },
         "forcefield.include_files entries must be relative file paths inside the forcefield directory"},
        {[](auto& r) { r.include_files = {"/a.itp"}; },
         "forcefield.include_files entries must be relative file paths inside the forcefield directory"},
        {[](auto& r) { r.include_files = {"./martini_v3.0.0.itp"}, r.dest = "../up"; }, "<no error>"},
    };
    for (const auto& c : cases) {
        // A fresh request for each row, so settings from an earlier row cannot mask or cause an
        // error.
        ForcefieldRequest r;
        c.set(r);
        EXPECT_EQ(error_of([&] { validate_request_forcefield(r); }), c.message);
    }
}

TEST(CgForcefield, MaterialisingBundled) {
    quor_test::TempDir dir;
    const auto m = materialize_request_forcefield({}, dir / "run");
    // The default request copies the bundled files, and include paths come back relative to the
    // run directory, while root and manifest_path include it.
    EXPECT_EQ(m.include_paths, (std::vector<std::string>{"forcefields/martini3/martini_v3.0.0.itp"}));
    EXPECT_EQ(m.root, dir / "run/forcefields/martini3");
    EXPECT_EQ(m.manifest_path, m.root / "vorn_cg_forcefield_manifest.json");
    std::ifstream in(m.manifest_path);
    const auto manifest = nlohmann::json::parse(in);
    EXPECT_EQ(manifest["default_include"], "martini_v3.0.0.itp");
    EXPECT_EQ(manifest["source"], "bundled");
    EXPECT_EQ(manifest["files"], bundled_manifest_json("martini3")["files"]);
    // Overwrite absent counts as true; false refuses the existing copy.
    EXPECT_NO_THROW(materialize_request_forcefield({}, dir / "run"));
    ForcefieldRequest keep;
    keep.overwrite = false;
    EXPECT_EQ(error_of([&] { materialize_request_forcefield(keep, dir / "run"); }),
              "forcefield destination '" + (m.root / "LICENSE").string() + "' already exists; pass overwrite=true to replace it");

    EXPECT_TRUE(forcefield_path_exists({}));
    // An unsupported kind is answered with false here, not with an exception.
    ForcefieldRequest other;
    other.kind = "martini2";
    EXPECT_FALSE(forcefield_path_exists(other));
}

TEST(CgForcefield, MaterialisingFromAUserDirectory) {
    quor_test::TempDir dir;
    const fs::path user = user_directory(dir);
    dir.file("user/extra.itp", "; extra\n");
    ForcefieldRequest r;
    r.source = "path";
    r.path = user.string();
    r.include_files = {"extra.itp"};
    // With the default copy mode the include is looked up in the copied directory. Since extra.itp
    // is not one of the ten names it is not copied, so the message names the destination and not
    // the user's directory.
    EXPECT_EQ(error_of([&] { materialize_request_forcefield(r, dir / "run"); }),
              "forcefield include 'extra.itp' does not exist under '" + (dir / "run/forcefields/martini3").string() + "'");
    // Without copying, the user's directory is used in place: it becomes the root and the prefix
    // of the include path. The manifest goes to the run directory, leaving the user's directory
    // without one.
    r.materialize = "none";
    const auto none = materialize_request_forcefield(r, dir / "run2");
    EXPECT_EQ(none.include_paths, (std::vector<std::string>{(user / "extra.itp").string()}));
    EXPECT_EQ(none.root, user);
    EXPECT_EQ(none.manifest_path, dir / "run2/vorn_cg_forcefield_manifest.json");
    EXPECT_FALSE(fs::exists(user / "vorn_cg_forcefield_manifest.json"));
    std::ifstream in(none.manifest_path);
    const auto manifest = nlohmann::json::parse(in);
    EXPECT_EQ(manifest["root"], user.string());
    // The list covers the ten known names; extra.itp is missing from it although it is the default
    // include.
    EXPECT_EQ(manifest["files"].size(), 10u);
    EXPECT_EQ(manifest["default_include"], "extra.itp");

    r.materialize = "copy";
    r.include_files = {"martini_v3.0.0_sugars_v1.itp"};
    const auto copy = materialize_request_forcefield(r, dir / "run3");
    EXPECT_EQ(copy.include_paths, (std::vector<std::string>{"forcefields/martini3/martini_v3.0.0_sugars_v1.itp"}));
    EXPECT_EQ(copy.manifest_path, dir / "run3/forcefields/martini3/vorn_cg_forcefield_manifest.json");
    EXPECT_FALSE(fs::exists(dir / "run3/forcefields/martini3/extra.itp"));
    EXPECT_TRUE(forcefield_path_exists(r));

    // The whole set of ten is required even when no include is requested: one missing name makes
    // the copy throw and the existence check return false.
    quor_test::TempDir lacking;
    r.path = user_directory(lacking, "martini_v3.0.0_sugars_v1.itp").string();
    r.include_files = {};
    EXPECT_EQ(error_of([&] { materialize_request_forcefield(r, dir / "run4"); }),
              "Martini3 forcefield file 'martini_v3.0.0_sugars_v1.itp' is missing from '" + *r.path + "'");
    EXPECT_FALSE(forcefield_path_exists(r));
    r.path = (dir / "nowhere").string();
    EXPECT_EQ(error_of([&] { source_root(r); }), "Martini3 forcefield directory '" + *r.path + "' does not exist");
    // The path still names the missing directory, so this message shows that the source is checked
    // before the path.
    r.source = "bundled";
    EXPECT_EQ(error_of([&] { source_root(r); }), "unsupported forcefield.source 'bundled'");
    r.source = "path";
    r.path.reset();
    EXPECT_EQ(error_of([&] { source_root(r); }), "forcefield.path is required");
}

}  // namespace

}  // namespace model_forcefield_test
