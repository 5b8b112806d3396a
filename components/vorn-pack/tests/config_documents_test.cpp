// Packing configurations written byte for byte as the stored copies: JSON configurations (object
// and array forms, every key) and packmol-style inputs, as read and normalised. Set
// QUOR_WRITE_RECORD_DOCUMENTS=1 to write the copies anew.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quor_test_support.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_pack/inp.hpp"

namespace config_documents_test {

namespace {

namespace fs = std::filesystem;

// Gives an empty path when the source directory is not set, which the test takes as the sign to
// skip.
fs::path store() {
    const char* root = std::getenv("QUOR_SOURCE_DIR");
    return root ? fs::path(root) / "tests" / "data" / "record_documents" : fs::path();
}

// Compares a text with its stored copy, or replaces the copy in write mode. A write run returns
// before the comparison, so it proves nothing about the copies.
void check(const std::string& name, const std::string& text) {
    const fs::path path = store() / name;
    const char* write = std::getenv("QUOR_WRITE_RECORD_DOCUMENTS");
    if (write && std::string(write) == "1") {
        quor_test::write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
        return;
    }
    // A missing copy ends only this helper; the test carries on with its next check.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(text, quor_test::read_text(path)) << name;
}

TEST(PackConfigDocuments, WrittenAsTheStoredCopies) {
    // Must come before the loop, which would otherwise look for pack_inputs relative to the
    // working directory.
    if (store().empty()) GTEST_SKIP() << "QUOR_SOURCE_DIR not set";
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(store() / "pack_inputs")) {
        // The stem alone names the stored copies, so two inputs that differ only in extension
        // would share them.
        const std::string stem = entry.path().stem().string();
        const std::string input = quor_test::read_text(entry.path());
        const vorn_pack::PackConfig config = entry.path().extension() == ".inp" ? vorn_pack::parse_packmol_inp(input)
                                                                                : vorn_pack::pack_config_from_json(input);
        const std::string text = vorn_pack::pack_config_to_json(config);
        check("pack_config_" + stem + ".json", text);
        // Reading the written text back must give an equal configuration, for packmol inputs as
        // well.
        EXPECT_EQ(vorn_pack::pack_config_from_json(text), config) << stem;
        check("pack_config_" + stem + "_normalised.json", vorn_pack::pack_config_to_json(config.normalized()));
        ++seen;
    }
    // Catches an empty or partly copied directory; adding an input means raising this number.
    EXPECT_EQ(seen, 5);
}

}  // namespace

}  // namespace config_documents_test
