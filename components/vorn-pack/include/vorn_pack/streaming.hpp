#pragma once
// Progress events of a packing run: single-line JSON objects on standard error, written through
// the line emitter when it is enabled.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorn_common/ndjson_emitter.hpp"

namespace vorn_pack {

enum class PackPhase : std::uint8_t { TemplateLoad = 0, CorePlacement, Movebad, Gencan, Relax };

struct StreamEmitter {
    vorn_common::NdjsonEmitter ndjson{};
    // Told how far the run has got, whether or not events are written: the share of molecules
    // placed (CorePlacement), then the share of the optimisation's loop budget used (Gencan),
    // each from 0 to 1 and never falling.
    std::function<void(PackPhase, double)> progress{};
    // Told after every step of the optimiser (a GENCAN iteration, a re-placed molecule) how far
    // the state is from a solution: the deepest overlap and the largest constraint violation.
    std::function<void(float, float)> step{};
    // Told often while the packer works (every evaluation of the objective, every re-placed
    // molecule, every placed molecule), with nothing to say: a listener that reports on a clock
    // looks at it here.
    std::function<void()> tick{};

    bool enabled() const noexcept { return ndjson.enabled; }
    void report_progress(PackPhase phase, double fraction) const {
        if (progress) progress(phase, fraction);
    }
    void report_step(float max_overlap, float max_constraint) const {
        if (step) step(max_overlap, max_constraint);
    }
    void report_tick() const {
        if (tick) tick();
    }

    void emit_pack_started(const std::optional<std::string>& output_path, std::uint64_t total_molecules,
                           const std::array<float, 3>& box_size, const std::array<float, 3>& box_origin) const;
    void emit_phase_started(std::optional<std::uint64_t> total_molecules, std::optional<std::uint64_t> max_iterations,
                            PackPhase phase) const;
    void emit_phase_complete(std::optional<std::uint64_t> iterations, std::optional<float> final_obj_value,
                             std::uint64_t elapsed_ms, PackPhase phase) const;
    void emit_molecule_placed(const std::string& molecule_name, std::uint64_t molecule_index,
                              std::uint64_t total_molecules, bool successful) const;
    void emit_gencan_iteration(std::uint64_t iteration, std::uint64_t max_iterations, std::uint64_t elapsed_ms,
                               float obj_value, float obj_overlap, float obj_constraint, float pg_sup,
                               float pg_norm) const;
};

}  // namespace vorn_pack
