#pragma once
// Request helpers shared by the plan test tools: systems and selections from JSON requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_core/selection.hpp"
#include "quor_core/system.hpp"

namespace tool_requests {

// A system of "n_atoms" anonymous atoms with optional "resids", "chains", "masses" and a
// "reference" structure ([[x, y, z], ...]).
inline quor_core::System make_system(const nlohmann::json& req) {
    const std::size_t n = req.at("n_atoms").get<std::size_t>();
    quor_core::AtomTable atoms;
    atoms.atom_name_ids.assign(n, 0);
    atoms.residue_name_ids.assign(n, 0);
    atoms.residue_numbers = req.contains("resids") ? req["resids"].get<std::vector<std::int32_t>>()
                                                   : std::vector<std::int32_t>(n, 1);
    atoms.chain_ids = req.contains("chains") ? req["chains"].get<std::vector<std::uint32_t>>()
                                             : std::vector<std::uint32_t>(n, 0);
    atoms.element_ids.assign(n, 0);
    atoms.masses = req.contains("masses") ? req["masses"].get<std::vector<float>>() : std::vector<float>(n, 1.0f);
    std::optional<std::vector<quor_core::Row4>> ref;
    if (req.contains("reference")) {
        ref.emplace();
        for (const auto& r : req["reference"])
            ref->push_back({r[0].get<float>(), r[1].get<float>(), r[2].get<float>(), 1.0f});
    }
    return quor_core::System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::move(ref));
}

// A selection of the listed atom indices.
inline quor_core::Selection sel(const nlohmann::json& v) {
    return quor_core::Selection{
        "", std::make_shared<const std::vector<std::uint32_t>>(v.get<std::vector<std::uint32_t>>())};
}

}  // namespace tool_requests
