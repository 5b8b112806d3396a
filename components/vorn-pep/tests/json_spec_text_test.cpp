// The build specification's reader: text that is not valid UTF-8 and numbers beyond the float
// range fail with the reader's error.

#include <gtest/gtest.h>

#include <string>

#include "vorn_common/json_reader.hpp"
#include "vorn_pep/json_spec.hpp"

namespace json_spec_text_test {

namespace {

TEST(BuildSpecText, BrokenTextFailsWithTheReadersError) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"residues\": [\"AL\xCF\"]}", "invalid unicode code point"},
        {"{\"phi\": [\"\xCF\"]}", "invalid unicode code point"},
        {"{\"phi\": [1e400]}", "number out of range"},
    };
    for (const auto& [text, message] : cases) {
        try {
            vorn_pep::BuildSpec::from_text(text);
            ADD_FAILURE() << text;
        } catch (const vorn_common::RecordReadError& e) {
            EXPECT_EQ(e.message(), message) << text;
        }
    }
}

}  // namespace

}  // namespace json_spec_text_test
