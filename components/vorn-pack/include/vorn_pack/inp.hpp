#pragma once
// Packmol-style input files: line-oriented keyword text with structure and atoms blocks and
// constraint lines, turned into a PackConfig (neither validated nor completed; the run's
// normalisation does that). Every failure is a PackError of the parse kind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quor_core/constraints.hpp"
#include "vorn_pack/config.hpp"

namespace vorn_pack {

// The whole text of an input file. Paths in it are kept exactly as written.
PackConfig parse_packmol_inp(std::string_view text);

// One real or integer argument; no token gives "missing value".
float parse_f32(std::optional<std::string_view> token);
std::int64_t parse_i64(std::optional<std::string_view> token);

// A constraint line (all its tokens, the mode word first) in the given mode.
quor_core::ConstraintSpec parse_shape_constraint(quor_core::ConstraintMode mode, std::span<const std::string_view> tokens);

}  // namespace vorn_pack
