#pragma once
// Scratch directories and the MDAnalysisTests data directory for the vorn-common tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quor_test_support.hpp"

namespace common_fixtures {

using quor_test::mdanalysis_data_dir;
using quor_test::read_text;
using quor_test::TempDir;

}  // namespace common_fixtures

// Expects `statement` to throw vorn_common::ChargeError with exactly `text` as what().
#define EXPECT_CHARGE_ERROR(statement, text)                                   \
    do {                                                                       \
        try {                                                                  \
            statement;                                                         \
            ADD_FAILURE() << "no error thrown, expected: " << (text);          \
        } catch (const vorn_common::ChargeError& e) {                          \
            EXPECT_EQ(std::string(e.what()), std::string(text));               \
        }                                                                      \
    } while (0)
