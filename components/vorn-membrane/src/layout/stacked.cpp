// Stacked membranes: layers piled along z in one periodic column, expanded into ordinary
// membranes with computed mid-planes, solvent zones for the slabs between them, and a box height.

#include <cmath>
#include <optional>
#include <tuple>
#include <variant>

#include "vorn_membrane/layout/lipids.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

namespace {

std::string indexed(std::string_view pattern, std::size_t a) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, std::to_string(a));
    return out;
}

std::string indexed(std::string_view pattern, std::size_t a, std::size_t b) {
    return indexed(indexed(pattern, a), b);
}

// Largest |z| of the beads a composition entry is laid out with: its own beads, else its
// template's, else the one-bead fallback at the origin.
float entry_reach(const BuildSystem& system, const LipidComponent& entry) {
    float reach = 0.0f;
    if (!entry.beads.empty()) {
        for (const auto& b : entry.beads) reach = std::fmax(reach, std::fabs(b.offset_angstrom[2]));
        return reach;
    }
    if (const auto t = lookup_lipid_template(entry.lipid, system.force_field))
        for (const auto& b : t->beads) reach = std::fmax(reach, std::fabs(b.offset_angstrom[2]));
    return reach;
}

}  // namespace

namespace {

// The period of the system along z: the c vector's z component where a cell is given (as vectors
// or lengths and angles), else the box height; 0 when the cell cannot be resolved.
float stacked_cell_height(const BuildSystem& system) {
    if (!system.box_vectors_angstrom && !system.unit_cell_angstrom) return system.box_size_angstrom[2];
    const auto resolved = resolved_box_metadata(system);
    if (const auto* box = std::get_if<BuildBoxSummary>(&resolved)) return box->box_vectors_angstrom[2][2];
    return 0.0f;
}

// Lengthens the cell's c vector (and the c length of a unit cell), keeping its direction, so that
// its z component is at least `height`.
void lengthen_cell_to(BuildSystem& system, float height) {
    const float cz = stacked_cell_height(system);
    if ((system.box_vectors_angstrom || system.unit_cell_angstrom) && cz > 0.0f && cz < height) {
        const float scale = height / cz;
        if (system.box_vectors_angstrom)
            for (float& x : (*system.box_vectors_angstrom)[2]) x *= scale;
        if (system.unit_cell_angstrom) (*system.unit_cell_angstrom)[2] *= scale;
    }
}

}  // namespace

std::pair<float, float> stacked_membrane_layer_extents(const BuildSystem& system, const StackedMembraneLayer& layer) {
    float upper = 1.32f;
    float lower = 1.32f;
    for (const auto& leaflet : layer.membrane.leaflets) {
        float extent = 15.0f;
        if (!leaflet.composition.empty()) {
            float reach = 0.0f;
            for (const auto& entry : leaflet.composition) reach = std::fmax(reach, entry_reach(system, entry));
            extent = 15.0f + reach;
        }
        if (leaflet.side == "upper") upper = std::fmax(upper, extent);
        else if (leaflet.side == "lower") lower = std::fmax(lower, extent);
    }
    return {upper, lower};
}

std::variant<BuildRequest, std::string> expand_stacked_membranes(BuildRequest request) {
    const auto stacks = request.stacked_membranes;
    for (std::size_t s = 0; s < stacks.size(); ++s) {
        const auto& stack = stacks[s];
        const std::size_t n = stack.layers.size();
        if (n == 0) return indexed("stacked_membranes[{}].layers cannot be empty", s);
        if (stack.pbc != "split" && stack.pbc != "bottom") return indexed("stacked_membranes[{}].pbc must be split or bottom", s);

        std::vector<float> d;
        if (stack.distance_angstrom.empty()) d.assign(n, 50.0f);
        else if (stack.distance_angstrom.size() == 1) d.assign(n, stack.distance_angstrom[0]);
        else if (stack.distance_angstrom.size() == n) d = stack.distance_angstrom;
        else
            return indexed("stacked_membranes[{}].distance_angstrom", s) +
                   " must contain either one value or one value per stacked layer";
        for (const float v : d)
            if (!std::isfinite(v) || !(v > 0.0f)) return indexed("stacked_membranes[{}].distance_angstrom values must be finite and > 0", s);

        std::vector<std::string> t;
        if (stack.distance_type.empty()) t.assign(n, "surface");
        else if (stack.distance_type.size() == 1) t.assign(n, stack.distance_type[0]);
        else if (stack.distance_type.size() == n) t = stack.distance_type;
        else return indexed("stacked_membranes[{}].distance_type must contain either one value or one value per stacked layer", s);

        std::vector<float> up(n), low(n);
        for (std::size_t i = 0; i < n; ++i) std::tie(up[i], low[i]) = stacked_membrane_layer_extents(request.system, stack.layers[i]);

        std::vector<float> z(n), slab_lo(n), slab_hi(n);
        // Heights of the layers, with `extra` added to the closing gap below layer 0.
        const auto pile = [&](float extra) -> std::optional<std::string> {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t p = i == 0 ? n - 1 : i - 1;
                const float facing = up[p] + low[i];
                float midplane_distance = 0.0f;
                if (t[i] == "center") {
                    if (!(facing < d[i]))
                        return indexed("stacked_membranes[{}].distance_angstrom[{}] must exceed neighboring leaflet extent "
                                       "when distance_type is center",
                                       s, i);
                    midplane_distance = d[i];
                } else if (t[i] == "surface") {
                    midplane_distance = d[i] + facing;
                } else {
                    return indexed("stacked_membranes[{}].distance_type[{}] must be surface or center, got ", s, i) + t[i];
                }
                if (i == 0) midplane_distance += extra;
                const float half_gap = (midplane_distance - facing) * 0.5f;
                const float cursor = i == 0 ? 0.0f : z[i - 1] + up[i - 1];
                z[i] = cursor + (half_gap + (low[i] + half_gap));
                slab_lo[i] = (cursor + half_gap) - (up[p] + half_gap);
                slab_hi[i] = (cursor + half_gap) + (low[i] + half_gap);
            }
            return std::nullopt;
        };
        if (auto e = pile(0.0f)) return *e;
        float height = z[n - 1] + up[n - 1];
        // The stack is one period of the cell along z. A cell (or box) taller than the stack gives
        // the difference to the closing gap, which solvent then fills, rather than leaving a vacuum
        // slab; a cell whose c vector is shorter than the stack has it lengthened to the stack, as
        // the box height is, so that the layers do not meet their own images across the c face.
        const float cell_height = stacked_cell_height(request.system);
        if (cell_height > height) {
            if (auto e = pile(cell_height - height)) return *e;
            height = z[n - 1] + up[n - 1];
        }
        lengthen_cell_to(request.system, height);
        const float shift = stack.pbc == "split" ? (slab_lo[0] + slab_hi[0]) * 0.5f : 0.0f;
        const float half = height * 0.5f;
        const std::string prefix = stack.name ? *stack.name : "stack_" + std::to_string(s);

        std::vector<MembraneRequest> membranes;
        std::vector<SolventZone> zones;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& layer = stack.layers[i];
            MembraneRequest m = layer.membrane;
            m.name = prefix + ":" + layer.membrane.name;
            m.center_z_angstrom = z[i] - shift - half;
            membranes.push_back(std::move(m));
            if (!layer.solvent) continue;
            std::vector<std::pair<float, float>> intervals;
            if (i == 0 && stack.pbc == "split") {
                intervals = {{slab_lo[i] - shift + height, height}, {0.0f, slab_hi[i] - shift}};
            } else {
                intervals = {{slab_lo[i] - shift, slab_hi[i] - shift}};
            }
            for (std::size_t k = 0; k < intervals.size(); ++k) {
                const auto [lo, hi] = intervals[k];
                if (!(lo < hi)) continue;
                SolventZone zone = *layer.solvent;
                const auto& own_box = layer.solvent->box_size_angstrom;
                const auto& own_centre = layer.solvent->center_angstrom;
                zone.box_size_angstrom = Triple{own_box ? (*own_box)[0] : request.system.box_size_angstrom[0],
                                                own_box ? (*own_box)[1] : request.system.box_size_angstrom[1], hi - lo};
                zone.center_angstrom = Triple{own_centre ? (*own_centre)[0] : 0.0f, own_centre ? (*own_centre)[1] : 0.0f,
                                              (lo + hi) * 0.5f - half};
                if (!zone.name) zone.name = prefix + ":solvent:" + std::to_string(i) + ":" + std::to_string(k);
                zones.push_back(std::move(zone));
            }
        }
        for (auto& m : membranes) request.membranes.push_back(std::move(m));
        request.system.box_size_angstrom[2] = std::fmax(request.system.box_size_angstrom[2], height);
        if (!zones.empty()) {
            auto& solvent = request.environment.solvent;
            for (auto& zone : zones) solvent.zones.push_back(std::move(zone));
            solvent.enabled = true;
        }
    }
    return request;
}

}  // namespace vorn_membrane
