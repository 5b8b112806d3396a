#pragma once
// The `vorn-qm` command line: one call parses an argument list (the first element is the program
// name), runs one subcommand, prints its document on the process's own standard output and returns
// the exit status. Failures that produce no document throw vorn_qm::QmFailure.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_qm::cli {

inline constexpr const char* kVersion = "0.1.0";

std::uint8_t run_from_args(const std::vector<std::string>& args);

}  // namespace vorn_qm::cli
