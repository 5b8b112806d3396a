#pragma once
// Scratch files for the structure reader and writer tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quor_test_support.hpp"
#include "vorn_structure/error.hpp"

namespace structure_test {

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    std::filesystem::path path(std::string_view name) const { return dir_ / name; }
    std::filesystem::path write(std::string_view name, std::string_view text) const { return scratch_.file(name, text); }
    static std::string slurp(const std::filesystem::path& p) { return quor_test::read_text(p); }

    quor_test::TempDir scratch_{"vorn_structure_test"};
    std::filesystem::path dir_ = scratch_.path();
};

// Runs `fn` and returns the StructureError it throws; when none is thrown, std::logic_error
// fails the test.
template <class Fn>
vorn_structure::StructureError expect_error(Fn&& fn) {
    if (auto e = quor_test::caught<vorn_structure::StructureError>(fn)) return *e;
    throw std::logic_error("no StructureError thrown");
}

}  // namespace structure_test
