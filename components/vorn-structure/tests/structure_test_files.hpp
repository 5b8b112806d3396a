#pragma once
// Scratch files for the structure reader and writer tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vorn_structure/error.hpp"

namespace structure_test {

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn_structure_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path path(std::string_view name) const { return dir_ / std::string(name); }

    std::filesystem::path write(std::string_view name, std::string_view text) const {
        const auto p = path(name);
        std::ofstream out(p, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return p;
    }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path dir_;
};

// Runs `fn` and returns the StructureError it throws; when none is thrown, std::logic_error
// fails the test.
template <class Fn>
vorn_structure::StructureError expect_error(Fn&& fn) {
    try {
        fn();
    } catch (const vorn_structure::StructureError& e) {
        return e;
    }
    throw std::logic_error("no StructureError thrown");
}

}  // namespace structure_test
