#include "vorn_pack/streaming.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vorn_pack {

namespace {

constexpr const char* kPhaseNames[] = {"template_load", "core_placement", "movebad", "gencan", "relax"};

nlohmann::json number(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, float>) {
        return number(*v);
    } else {
        return *v;
    }
}

}  // namespace

void StreamEmitter::emit_pack_started(const std::optional<std::string>& output_path, std::uint64_t total_molecules,
                                      const std::array<float, 3>& box_size,
                                      const std::array<float, 3>& box_origin) const {
    if (!enabled()) return;
    nlohmann::json e;
    e["box_origin"] = {number(box_origin[0]), number(box_origin[1]), number(box_origin[2])};
    e["box_size"] = {number(box_size[0]), number(box_size[1]), number(box_size[2])};
    e["event"] = "pack_started";
    e["output_path"] = output_path ? nlohmann::json(*output_path) : nlohmann::json(nullptr);
    e["total_molecules"] = total_molecules;
    ndjson.emit(e);
}

void StreamEmitter::emit_phase_started(std::optional<std::uint64_t> total_molecules,
                                       std::optional<std::uint64_t> max_iterations, PackPhase phase) const {
    if (!enabled()) return;
    nlohmann::json e;
    e["event"] = "phase_started";
    e["max_iterations"] = optional_value(max_iterations);
    e["phase"] = kPhaseNames[static_cast<int>(phase)];
    e["total_molecules"] = optional_value(total_molecules);
    ndjson.emit(e);
}

void StreamEmitter::emit_phase_complete(std::optional<std::uint64_t> iterations, std::optional<float> final_obj_value,
                                        std::uint64_t elapsed_ms, PackPhase phase) const {
    if (!enabled()) return;
    nlohmann::json e;
    e["elapsed_ms"] = elapsed_ms;
    e["event"] = "phase_complete";
    e["final_obj_value"] = optional_value(final_obj_value);
    e["iterations"] = optional_value(iterations);
    e["phase"] = kPhaseNames[static_cast<int>(phase)];
    ndjson.emit(e);
}

void StreamEmitter::emit_molecule_placed(const std::string& molecule_name, std::uint64_t molecule_index,
                                         std::uint64_t total_molecules, bool successful) const {
    if (!enabled()) return;
    nlohmann::json e;
    e["event"] = "molecule_placed";
    e["molecule_index"] = molecule_index;
    e["molecule_name"] = molecule_name;
    e["progress_pct"] = total_molecules == 0 ? 0.0
                                             : static_cast<double>(molecule_index) /
                                                   static_cast<double>(total_molecules) * 100.0;
    e["successful"] = successful;
    e["total_molecules"] = total_molecules;
    ndjson.emit(e);
}

void StreamEmitter::emit_gencan_iteration(std::uint64_t iteration, std::uint64_t max_iterations,
                                          std::uint64_t elapsed_ms, float obj_value, float obj_overlap,
                                          float obj_constraint, float pg_sup, float pg_norm) const {
    if (!enabled()) return;
    std::uint64_t eta = 0;
    if (iteration != 0 && elapsed_ms != 0) {
        const std::uint64_t projected = elapsed_ms * max_iterations / iteration;
        eta = projected > elapsed_ms ? projected - elapsed_ms : 0;
    }
    nlohmann::json e;
    e["elapsed_ms"] = elapsed_ms;
    e["eta_ms"] = eta;
    e["event"] = "gencan_iteration";
    e["iteration"] = iteration;
    e["max_iterations"] = max_iterations;
    e["obj_constraint"] = number(obj_constraint);
    e["obj_overlap"] = number(obj_overlap);
    e["obj_value"] = number(obj_value);
    e["pg_norm"] = number(pg_norm);
    e["pg_sup"] = number(pg_sup);
    e["progress_pct"] = max_iterations == 0 ? 0.0
                                            : static_cast<double>(iteration) / static_cast<double>(max_iterations) * 100.0;
    ndjson.emit(e);
}

}  // namespace vorn_pack
