#pragma once
// Restart files: one molecule pose per line (centre x, y, z, then the three Euler angles).

#include <array>
#include <string>
#include <vector>

namespace vorn_pack {

using RestartEntry = std::array<float, 6>;

// Throws PackError (InvalidConfig) naming the file and, for bad lines, the line number.
std::vector<RestartEntry> read_restart(const std::string& path);
void write_restart(const std::string& path, const std::vector<RestartEntry>& entries);
// One value in the written form: %.16e-like scientific text with a plain exponent, in 23 columns.
std::string format_restart_value(float v);

}  // namespace vorn_pack
