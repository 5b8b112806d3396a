// Request text that is not valid UTF-8 fails with the reader's own parse error record, whose text
// is itself valid JSON.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_qm/contract.hpp"

namespace qm_request_text_test {

namespace {

TEST(QmRequestText, TextThatIsNotUtf8IsAParseError) {
    for (const std::string& text : {std::string("{\"request_id\": \"r\xCF\"}"), std::string("{\"\xCF\": 1}"),
                                   std::string("{\"runtime\": {\"threads\": \"\xCF\"}}"), std::string("\"\xCF\"")}) {
        const auto parsed = vorn_qm::contract::parse_request(text);
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed)) << text;
        const nlohmann::json& error = std::get<nlohmann::json>(parsed);
        const std::string dumped = error.dump();
        EXPECT_NE(dumped.find("E_CONFIG_PARSE"), std::string::npos) << dumped;
        EXPECT_NE(dumped.find("invalid unicode code point"), std::string::npos) << dumped;
    }
}

}  // namespace

}  // namespace qm_request_text_test
