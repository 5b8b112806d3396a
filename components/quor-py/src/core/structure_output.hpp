#pragma once
// Single frames written as PDB or GRO structure files on a template read from a topology file;
// shared by the structure writer and the frame editor.
#include <optional>
#include <string>
#include <vector>

#include "quor_core/frame.hpp"
#include "vorn_common/files.hpp"
#include "vorn_structure/records.hpp"

namespace quor_py {

using StructureTemplate = vorn_structure::MoleculeData;

// Reads the template; its atom count must be `n_atoms`. Throws TrajError.
StructureTemplate load_structure_template(const std::string& path, const std::optional<std::string>& format,
                                          std::size_t n_atoms);
// Writes one frame and rewrites the file's head with the frame label, in a scratch file beside
// `path` staged in `outputs` (put in place by the caller's commit), or, without `outputs`, put in
// place at once; an earlier file at `path` stays whole when the write fails. Returns `path`.
// Throws TrajError naming `path`.
std::string write_structure_output(const std::string& path, const StructureTemplate& tmpl,
                                   const std::vector<quor_core::Row3>& coords, float time_ps,
                                   const quor_core::FrameBox& box, bool is_gro, std::uint64_t frame_index,
                                   bool has_time, vorn_common::StagedOutputs* outputs = nullptr);
// Rethrows the TrajError in flight (call from a catch block); an Invalid one, a frame refused for
// its values, names `path` in front where it names no file, so that a refusal says which of a
// series of files it was for.
[[noreturn]] void rethrow_naming_output(const std::string& path);
std::string structure_frame_label(std::uint64_t frame_index, std::optional<float> time_ps);

}  // namespace quor_py
