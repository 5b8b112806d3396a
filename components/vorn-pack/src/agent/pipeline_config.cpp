// The packer configuration of a pack request: alignment, box, structure entries, ions and solvent, decisions.

#include "pipeline_parts.hpp"

#include "vorn_pack/agent/validation.hpp"
#include "vorn_pack/pack.hpp"

#include <quor_core/inertia.hpp>
#include <quor_core/math.hpp>
#include <quor_core/quaternion.hpp>
#include <vorn_common/record.hpp>
#include <vorn_structure/coordinate_columns.hpp>
#include <vorn_structure/dispatch.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <span>

namespace vorn_pack::agent {

namespace {

// JSON has no NaN or infinity, so a non-finite float is written as null. The widening to double
// keeps the float's exact value, so 0.1f is stored as about 0.10000000149 rather than 0.1.
nlohmann::json f32_value(float v) { return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr); }
nlohmann::json triple_value(const Vec3f& v) { return nlohmann::json::array({f32_value(v[0]), f32_value(v[1]), f32_value(v[2])}); }
// An unset value is written as null instead of being left out, so the key stays in the record and
// a reader can tell "not given" from "unknown member".
template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Why a component that is to be neutralised has no net charge, and what to do about it.
std::string missing_charge_message(const ResolvedComponent& c) {
    // The text has three cases: a manifest without a net charge, the same with its derivation
    // quoted, and no charge source at all. account_charges throws it for the first component that
    // lacks a charge.
    std::string why;
    if (c.charge_manifest) {
        why = "its charge manifest " + *c.charge_manifest + " gives no net_charge_e";
        // This test must come before the plain derivation branch. A derivation that mentions
        // placeholders also satisfies the second condition, and the more telling wording would
        // then be lost.
        if (c.charge_derivation && c.charge_derivation->find("placeholder") != std::string::npos)
            why += " and marks its charges as placeholders (charge_derivation \"" + *c.charge_derivation + "\")";
        else if (c.charge_derivation)
            why += " (charge_derivation \"" + *c.charge_derivation + "\")";
    } else {
        why = "it names no charge manifest and no AMBER topology (.prmtop) whose total charge could stand in";
    }
    return "neutralize requires charge data for component '" + c.name + "': " + why +
           "; give the component real charges (a charge manifest with net_charge_e) or turn neutralisation off "
           "(environment.ions.neutralize false)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alignment geometry

namespace {

// Scales a vector to length one. A vector too short to have a direction becomes +z, so callers can
// rely on getting a unit vector back for finite input of ordinary size.
Vec3f pipeline_unit_or_z(Vec3f v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Written as "not greater than" so that a NaN length also falls back to z. A plain "less or
    // equal" test would let NaN through to the divisions.
    if (!(len > 1e-6f)) return {0.0f, 0.0f, 1.0f};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// The product a * b, with components stored in the order x, y, z, w. As a rotation it applies b
// first and then a, so the order of the arguments matters to add_aligned_entries.
quor_core::Quaternion hamilton(const quor_core::Quaternion& a, const quor_core::Quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

}  // namespace

// A direction supplied by the component's graph takes precedence. Otherwise the axis comes from
// the atom positions taken about their plain centroid, where every atom has equal weight whatever
// its mass.
Vec3f component_principal_axis(const ResolvedComponent& component) {
    if (const auto axis = graph_alignment_axis(component)) return *axis;
    const auto& pos = component.solute.positions;
    Vec3f c{0.0f, 0.0f, 0.0f};
    for (const auto& p : pos)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    // Without atoms the centroid stays at the origin, because dividing by a size of zero would
    // fill it with NaN.
    if (!pos.empty())
        for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(pos.size());
    const auto axes = quor_core::principal_axes_of_points(pos, c);
    // The first of the returned axes is used. Its sign is arbitrary for a molecule's shape, so
    // alignment fixes the line the molecule lies along rather than which end points up.
    const auto& a = axes.axes[0];
    return pipeline_unit_or_z({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])});
}

// Gives the shortest rotation that carries `from` onto `to`. Both are normalised again here, so
// callers may pass vectors of any length, and a zero vector counts as z. Parallel and opposite
// directions are handled apart, because the general formula loses its axis there.
quor_core::Quaternion quaternion_from_unit_vectors(Vec3f from, Vec3f to) {
    from = pipeline_unit_or_z(from);
    to = pipeline_unit_or_z(to);
    const float d = std::clamp(from[0] * to[0] + from[1] * to[1] + from[2] * to[2], -1.0f, 1.0f);
    if (d > 0.999999f) return quor_core::Quaternion::identity();
    // For opposite vectors the cross product vanishes and s below goes to zero. Any axis
    // perpendicular to `from` gives a valid half turn, and a half turn has w = 0.
    if (d < -0.999999f) {
        // The helper direction must not be nearly parallel to `from`, or their cross product would
        // vanish too. For from = z the x axis is taken, the cross product is y, and the result is
        // (0, 1, 0, 0), a half turn about y.
        const Vec3f ref = std::fabs(from[0]) < 0.9f ? Vec3f{1.0f, 0.0f, 0.0f} : Vec3f{0.0f, 1.0f, 0.0f};
        const Vec3f axis = quor_core::cross(from, ref);
        const float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        if (!(len > 1e-6f)) return quor_core::Quaternion::identity();
        return {axis[0] / len, axis[1] / len, axis[2] / len, 0.0f};
    }
    // With d the cosine of the angle, s equals twice the cosine of half the angle. Dividing the
    // cross product by s therefore gives the sine of half the angle along the axis. From x to y: d
    // = 0, s = 1.414, and the result is (0, 0, 0.707, 0.707), a quarter turn about z.
    const float s = std::sqrt(2.0f * (1.0f + d));
    const Vec3f v = quor_core::cross(from, to);
    quor_core::Quaternion q{v[0] / s, v[1] / s, v[2] / s, s / 2.0f};
    // Float rounding leaves the length slightly off one, so it is restored before the quaternion
    // is turned into Euler angles or multiplied with another.
    const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}


// ---------------------------------------------------------------------------------------------
// The packer configuration

std::string water_template_path(std::string_view model) { return (pack_data_dir() / (std::string(model) + ".pdb")).string(); }

// An explicit format wins over the file name. The configuration and the decisions record both call
// this, so the format recorded is the one the packer is given.
std::string resolved_output_format(const OutputRequest& outputs) {
    if (outputs.format) return *outputs.format;
    return vorn_structure::OutputSpec::infer_format_from_path(outputs.coordinates);
}

namespace {

// The common starting point of a component's entries: free to rotate, centred, and with the
// component's full count. The morphology branches copy it and override what differs, such as a
// count of one for an entry that stands for a single copy.
StructureSpec base_entry(const ResolvedComponent& c) {
    StructureSpec s;
    s.path = c.path;
    s.name = c.name;
    s.topology = c.topology;
    s.count = static_cast<std::size_t>(c.count);
    s.connect = true;
    s.rotate = true;
    s.center = true;
    s.fixed = false;
    s.changechains = false;
    return s;
}

}  // namespace

namespace {

// The request member that decides the box's size.
const char* sizing_pointer(const BuildRequest& request) {
    // The result is the JSON pointer attached to errors about the box. density_sized also compares
    // against it, so a change to these strings changes how packing hints are treated, not just the
    // wording of errors.
    const auto& env = request.environment;
    // With explicit solvent and a given size, the size stands and the density decides the number
    // of waters instead. In that case an error about the box must point to the size.
    if (env.morphology.target_density_g_cm3 && !(env.solvent.mode == "explicit" && env.box.size_angstrom))
        return "/environment/morphology/target_density_g_cm3";
    return env.box.mode == "padding" ? "/environment/box/padding_angstrom" : "/environment/box/size_angstrom";
}

}  // namespace

// Works on the finished resolution and throws when a molecule would meet its own periodic images.
// It makes two tests: the thickness against the narrowest edge, and the full span against the
// diagonal.
void check_components_fit_box(const BuildRequest& request, const PackResolution& resolution) {
    // note_widest_component leaves this unset for a single chain solution, whose solute is fixed
    // at the centre, so there is nothing to test.
    if (!resolution.widest_free_component) return;
    const auto& [name, across] = *resolution.widest_free_component;
    const auto& box = resolution.final_box_size_angstrom;
    // The box is periodic: a copy may cross its faces, and a long molecule lies along the box
    // between its own images. One wider than the box's diagonal meets them in every orientation.
    const float diagonal = std::sqrt(box[0] * box[0] + box[1] * box[1] + box[2] * box[2]);
    // Across its length it meets them unless it is narrower than the box, two tolerances to spare.
    const float narrowest = std::min({box[0], box[1], box[2]});
    // The 4 A are twice the 2 A tolerance. With a narrowest edge of 30 A, a molecule 26 A thick is
    // refused and one of 25.9 A passes.
    if (resolution.thickest_free_component && resolution.thickest_free_component->second + 4.0f >= narrowest) {
        char text[240];
        std::snprintf(text, sizeof text,
                      "component '%s' is %.1f A wide (across its longest axis), not less than the box edge %.1f A less twice "
                      "the 2 A tolerance: each molecule must be narrower than the periodic box",
                      resolution.thickest_free_component->first.c_str(), static_cast<double>(resolution.thickest_free_component->second),
                      static_cast<double>(narrowest));
        throw RequestFieldError(PackError::invalid(text), sizing_pointer(request));
    }
    // Touching the diagonal already counts as too long. A 30 A cube has a diagonal of about 51.96
    // A, so a span of 51 A passes and one of 52 A is refused, although both exceed the edge.
    if (across < diagonal) return;
    char text[240];
    std::snprintf(text, sizeof text,
                  "component '%s' is %.1f A across (twice its largest distance from its centroid), not less than the box diagonal "
                  "%.1f A: each molecule must be shorter than the periodic box's diagonal",
                  name.c_str(), static_cast<double>(across), static_cast<double>(diagonal));
    throw RequestFieldError(PackError::invalid(text), sizing_pointer(request));
}

namespace {

// The lowest and highest coordinate on each axis of `positions` (not empty).
std::pair<Vec3f, Vec3f> position_bounds(const std::vector<Vec3f>& positions) {
    // Both corners start from the first point, which is why the list must not be empty. Starting
    // from zero instead would stretch the bounds of a molecule that lies away from the origin.
    Vec3f lo{positions[0]}, hi{positions[0]};
    for (const auto& p : positions)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    return std::pair{lo, hi};
}

// One packer configuration in the making: the request, and what each stage has resolved so far.
// The stages run in the order `run` calls them; each refuses what it finds wrong before the next
// one starts, so that a request with several faults is told the first of them.
class PackConfigRun {
public:
    // The object keeps references to the request and the catalog, and env_ and mode_ refer into
    // the request, so both arguments must outlive the run. Members are initialised in the order
    // they are declared, and mode_, explicit_solvent_ and density_ read env_, so env_ must stay
    // declared before them.
    PackConfigRun(const BuildRequest& request, const ChemistryCatalog& catalog)
        : request_(request), catalog_(catalog), env_(request.environment), mode_(env_.morphology.mode),
          explicit_solvent_(env_.solvent.mode == "explicit"), density_(env_.morphology.target_density_g_cm3) {}

    // The stages share their results through the members, so the order is binding. The box needs
    // the solute's mass, the ions need the box's volume and the net charge, and the waters need
    // the ions and the solute volume. The object is spent afterwards, because its entries and its
    // resolution are moved out.
    std::pair<PackConfig, PackResolution> run() {
        resolve_and_align();
        total_solute();
        size_box();
        // Checks the components alone at this point, so a huge count is refused before
        // add_component_entries creates an entry for each copy.
        refuse_beyond_room(0, {});
        add_component_entries();
        measure_solute_volume();
        account_charges();
        count_ions();
        add_solvent_and_ion_entries();
        note_widest_component();
        refuse_beyond_atom_limit();
        // The second check covers the whole system. It has to follow the solvent stage, which sets
        // the water count and makes sure that a water model is given.
        refuse_beyond_room(res_.water_count, res_.ion_counts);
        // This moves the entries out of structures_, so a stage that adds entries or reads their
        // number has to run before it.
        PackConfig config = configuration();
        // The two calls below read the first component, so an empty list has to stop here.
        if (components_.empty()) throw PackError::invalid("no components resolved");
        // Must precede record_decisions, which copies the inventory and the charge source kinds
        // filled in here.
        fill_result_members();
        record_decisions();
        return {std::move(config), std::move(res_)};
    }

private:
    // The components, and under backbone alignment the turn that lays each one's principal axis
    // along the requested axis.
    void resolve_and_align() {
        components_ = resolve_components(request_);
        // In the other modes axis_ stays empty and the decisions record shows a null alignment
        // axis.
        if (mode_ != "backbone_aligned_bulk") return;
        // The parse result holds either the axis or an error. An axis that is not given counts as
        // "z".
        auto parsed = parse_alignment_axis(env_.morphology.alignment_axis.value_or("z"));
        if (const auto* error = std::get_if<ErrorDetail>(&parsed)) throw PackError::invalid(error->message);
        axis_ = std::get<Vec3f>(parsed);
        for (auto& c : components_) {
            // This is the plain alignment without the turn about the axis. add_aligned_entries
            // computes the same quaternion again and adds each copy's own share of the turn.
            const auto q = quaternion_from_unit_vectors(component_principal_axis(c), *axis_);
            c.aligned_euler = quor_core::Quaternion::to_packmol_euler(q);
        }
    }

    // The system's totals over every copy of every component.
    void total_solute() {
        SoluteContext& totals = res_.solute;
        // The sum must start from zero, whatever the member's default is. If no component reports
        // a chain, the total falls back to one further down.
        totals.polymer_chain_count = 0;
        for (const auto& c : components_) {
            // Totals are per copy times count. Two components with 3 copies of 100 atoms and 5
            // copies of 20 atoms give 400 atoms.
            totals.atom_count += c.count * c.solute.atom_count;
            totals.polymer_chain_count += c.count * c.solute.polymer_chain_count;
            for (const auto& [name, n] : c.solute.residue_counts) totals.residue_counts[name] += c.count * n;
            totals.mass_amu += static_cast<double>(c.count) * c.solute.mass_amu;
        }
        if (totals.polymer_chain_count == 0) totals.polymer_chain_count = 1;
        // Real positions make sense only when the system is one copy of one component. Otherwise a
        // single point at the origin stands in, which keeps the list non-empty for position_bounds
        // and gives size_box no preferred proportions.
        if (components_.size() == 1 && components_[0].count == 1 && !components_[0].solute.positions.empty())
            totals.positions = components_[0].solute.positions;
        else
            totals.positions = {{0.0f, 0.0f, 0.0f}};
    }

    // The box: around a single chain with its padding, from the target density, or as given; then
    // made cubic where asked and checked against the coordinate columns.
    void size_box() {
        // The branches below are tried in order and the first match decides: a single chain, then
        // a given size with explicit solvent and a density, then a density alone, then a given
        // size. box_decisions_ records which rule was used.
        std::optional<Vec3f> size;
        if (env_.box.size_angstrom) size = value_to_triplet(*env_.box.size_angstrom);
        Vec3f& box = box_;
        if (mode_ == "single_chain_solution") {
            if (components_.empty()) throw PackError::invalid("no components resolved");
            const auto& pos = components_[0].solute.positions;
            if (pos.empty()) throw PackError::invalid("solute has no atoms");
            const auto [lo, hi] = position_bounds(pos);
            Vec3f extent{};
            // A flat or one-atom solute has no extent on some axis. The small floor keeps that
            // edge above zero even when no padding is given.
            for (int k = 0; k < 3; ++k) extent[k] = std::max(hi[k] - lo[k], 0.001f);
            if (env_.box.mode == "fixed_size") {
                if (!size) throw PackError::invalid("fixed_size mode requires size_angstrom");
                box = *size;
            } else if (env_.box.mode == "padding") {
                const float pad = env_.box.padding_angstrom.value_or(0.0f);
                // The padding is added on both sides, so an extent of 20 A with 10 A of padding
                // gives an edge of 40 A. A missing padding counts as zero.
                for (int k = 0; k < 3; ++k) box[k] = extent[k] + 2.0f * pad;
            } else {
                throw PackError::invalid("unsupported box mode '" + env_.box.mode + "' (box modes: padding, fixed_size)");
            }
            box_decisions_["solute_bounds_min"] = triple_value(lo);
            box_decisions_["solute_bounds_max"] = triple_value(hi);
            box_decisions_["solute_extent_angstrom"] = triple_value(extent);
            box_decisions_["box_policy"] = env_.box.mode;
        } else if (explicit_solvent_ && density_ && size) {
            // The density does not touch the box here. add_solvent_and_ion_entries uses it to work
            // out how many waters bring the given box to that density.
            box = *size;
            box_decisions_["box_policy"] = env_.box.mode;
            box_decisions_["target_density_g_cm3"] = f32_value(*density_);
            box_decisions_["density_basis"] = "fixed_box_with_explicit_solvent_fill";
        } else if (density_) {
            // The negated comparison refuses NaN along with zero and negative values, which the
            // division below could not take.
            if (!(*density_ > 0.0f)) throw PackError::invalid("target_density_g_cm3 must be > 0");
            // Only the proportions of the box come from this triple. Its overall scale is set
            // below from the mass and the density.
            Vec3f ratio{};
            if (size) {
                ratio = *size;
            } else {
                const auto [lo, hi] = position_bounds(res_.solute.positions);
                // The floor of 1 A keeps a flat solute from asking for a box without thickness.
                // The single point that stands in for several molecules has zero extent, so it
                // yields 1:1:1 and thus a cube.
                for (int k = 0; k < 3; ++k) ratio[k] = std::max(hi[k] - lo[k], 1.0f);
            }
            for (auto& r : ratio) r = std::max(r, 0.001f);
            if (env_.box.shape == "cubic") ratio = {1.0f, 1.0f, 1.0f};
            // The factor turns atomic mass units per g/cm3 into cubic angstroms. A mass of 100000
            // amu at 1.0 g/cm3 needs about 166054 cubic angstroms, a cube of roughly 55 A. The
            // mass is that of the components, without ions or waters.
            const double volume = res_.solute.mass_amu * 1.6605390666 / static_cast<double>(*density_);
            const double product = std::max(static_cast<double>(ratio[0]) * ratio[1] * ratio[2], 1e-12);
            // The edge is the scale that makes the three scaled proportions multiply to the wanted
            // volume. For 2:1:1 and 16000 cubic angstroms the product is 2, the edge is 20, and
            // the box becomes 40 x 20 x 20 A.
            const double edge = std::cbrt(volume / product);
            for (int k = 0; k < 3; ++k) box[k] = static_cast<float>(ratio[k] * edge);
            box_decisions_["box_policy"] = "target_density_g_cm3";
            box_decisions_["target_density_g_cm3"] = f32_value(*density_);
            box_decisions_["density_basis"] = "components_only";
        } else if (size) {
            box = *size;
            box_decisions_["box_policy"] = env_.box.mode;
        } else {
            throw PackError::invalid("fixed_size mode requires size_angstrom");
        }
        // Taking the largest edge means the cube still holds what the box held: 40 x 30 x 30 A
        // becomes 40 A on all sides. A box derived from a density already has equal edges here, so
        // its volume is not changed.
        if (env_.box.shape == "cubic") {
            const float largest = std::max({box[0], box[1], box[2]});
            box = {largest, largest, largest};
        }
        // A box derived from a density or a padding must stay as small as a given one.
        for (int k = 0; k < 3; ++k) {
            // The comparison is negated so that a NaN edge is refused as well. The error points to
            // the request member that sized the box, since the edge itself may not appear in the
            // request.
            if (!(box[k] > 0.0f)) {
                char text[160];
                std::snprintf(text, sizeof text, "resolved box edge %g A must be above 0", static_cast<double>(box[k]));
                throw RequestFieldError(PackError::invalid(text), sizing_pointer(request_));
            }
            if (auto problem = coordinate_reach_problem("resolved box edge", box[k]))
                throw RequestFieldError(PackError::invalid(*problem), sizing_pointer(request_));
        }
        box_decisions_["box_shape"] = env_.box.shape;
        box_decisions_["resolved_box_size_angstrom"] = triple_value(box);
        // Stored after the cubic step and the checks, so check_components_fit_box and the
        // decisions record see the same box as the packer.
        res_.final_box_size_angstrom = box;
    }

    // The molecules must have room in the box (the packer's tolerance of 2 A, its precision 0.01 A),
    // told before anything is placed; the member whose molecules take the most room is named. Each
    // component is measured once and counted `count` times: the components alone are checked before
    // their copies become structure entries, and with the solvent and ions once those are counted.
    void refuse_beyond_room(std::uint64_t waters, const std::map<std::string, std::uint64_t>& ion_counts) const {
        // Half the 2 A tolerance less half the 0.01 A precision. Two atoms of this radius touch at
        // 1.99 A, the closest approach the packer would still accept.
        constexpr float radius = 1.0f - 0.005f;
        const char* box_pointer = sizing_pointer(request_);
        std::vector<PackedMolecules> kinds;
        std::vector<std::string> pointers;
        // The two lists grow together, so an index into kinds is also an index into pointers. The
        // capacity result relies on this to find the member to blame.
        const auto add = [&](std::string name, std::uint64_t count, std::span<const Vec3f> positions, std::string pointer) {
            // Kinds without molecules are skipped in both lists at once, which keeps their indices
            // matched.
            if (count == 0) return;
            const std::vector<float> radii(positions.size(), radius);
            kinds.push_back(measure_molecules(std::move(name), count, positions, radii));
            pointers.push_back(std::move(pointer));
        };
        for (std::size_t i = 0; i < components_.size(); ++i)
            add("copies of component '" + components_[i].name + "'", components_[i].count, components_[i].solute.positions,
                request_.components ? "/components/" + std::to_string(i) + "/count" : box_pointer);
        // The first call passes zero waters and so does not load the template. When there are
        // waters, the model is known to be set, because the solvent stage refuses explicit solvent
        // without one.
        if (waters > 0) {
            const auto water = load_solute_context(water_template_path(*env_.solvent.model), std::nullopt);
            add("waters", waters, water.positions, box_pointer);
        }
        // An ion is measured as one atom, and its position does not matter, so a point at the
        // origin serves for all species.
        const Vec3f one_atom{0.0f, 0.0f, 0.0f};
        for (const auto& [species, count] : ion_counts)
            add(species + " ions", count, std::span(&one_atom, 1), env_.ions.salt ? "/environment/ions/salt/molar" : "/environment/ions");
        if (auto shortfall = capacity_shortfall(kinds, box_, true, radius))
            throw RequestFieldError(PackError::invalid(shortfall->message), pointers[shortfall->largest_kind]);
    }

    // The structure entries of the components, by morphology: one entry a component in amorphous
    // bulk (one a copy for a typed graph, with its packing hints), the fixed centred solute of a
    // single chain, one turned entry a copy when aligned.
    void add_component_entries() {
        // Computed from all components together and before the loop, since the packing helper is
        // given the same cohort for each copy.
        cohort_ = architecture_cohort(components_);
        // structure_components maps an entry's index to its component. It is extended at the start
        // of the next round and once after the loop, so branches may push any number of entries.
        // If component 0 adds three entries and component 1 adds one, the map ends as 0, 0, 0, 1.
        for (std::size_t ci = 0; ci < components_.size(); ++ci) {
            // The entries added for the previous component are its own.
            res_.structure_components.resize(structures_.size(), ci == 0 ? 0 : ci - 1);
            const auto& c = components_[ci];
            const StructureSpec base = base_entry(c);
            if (mode_ == "amorphous_bulk") {
                // Without a graph there are no packing hints that differ between copies, so one
                // entry with the full count is enough.
                if (!c.graph) {
                    structures_.push_back(base);
                    continue;
                }
                if (density_sized()) {
                    // No regions to tell the copies apart (see take_hint): they are packed as one
                    // structure, and the hints are recorded as dropped.
                    for (std::uint64_t i = 0; i < c.count; ++i) {
                        // The hint's constraints land on this entry, which is then thrown away.
                        // The call is still needed, because take_hint also stores the record and
                        // marks the component for its warning.
                        StructureSpec unused;
                        if (auto hint = graph_packing_helper(c, cohort_, mode_, box_, std::nullopt, i, c.count)) take_hint(unused, ci, std::move(*hint));
                    }
                    structures_.push_back(base);
                    continue;
                }
                for (std::uint64_t i = 0; i < c.count; ++i) {
                    // Here the copies may each have constraints of their own, so each gets an
                    // entry with a count of one. Names are numbered from 1, as in "chain_1" and
                    // "chain_2".
                    StructureSpec s = base;
                    s.count = 1;
                    s.name = c.name + "_" + std::to_string(i + 1);
                    if (auto hint = graph_packing_helper(c, cohort_, mode_, box_, std::nullopt, i, c.count)) take_hint(s, ci, std::move(*hint));
                    structures_.push_back(std::move(s));
                }
            } else if (mode_ == "single_chain_solution") {
                StructureSpec s = base;
                s.count = 1;
                // The solute is pinned at the middle of the box and not rotated, so the padding
                // measured along the axes in size_box still holds after placement.
                s.fixed = true;
                s.rotate = false;
                s.positions = std::vector<Vec3f>{{0.5f * box_[0], 0.5f * box_[1], 0.5f * box_[2]}};
                if (ci == 0) s.name = "solute";
                structures_.push_back(std::move(s));
            } else if (mode_ == "backbone_aligned_bulk") {
                add_aligned_entries(ci);
            } else {
                // Reached for an unknown mode as soon as there is a component to place, before any
                // entry is made for it.
                throw PackError::invalid("unsupported morphology mode '" + mode_ + "'");
            }
        }
        if (!components_.empty()) res_.structure_components.resize(structures_.size(), components_.size() - 1);
    }

    // The copies of component `ci` under backbone alignment, each turned about the axis by its
    // share of a whole turn so that neighbours stagger.
    void add_aligned_entries(std::size_t ci) {
        const auto& c = components_[ci];
        const StructureSpec base = base_entry(c);
        // The spin quaternion below is valid only for an axis of unit length, so the axis is
        // normalised here once for all copies. The caller has to be in backbone alignment, where
        // axis_ is set.
        const Vec3f u = pipeline_unit_or_z(*axis_);
        const auto qa = quaternion_from_unit_vectors(component_principal_axis(c), *axis_);
        for (std::uint64_t i = 0; i < c.count; ++i) {
            StructureSpec s = base;
            s.count = 1;
            s.name = c.name + "_" + std::to_string(i + 1);
            // Copy i turns by i / count of a full circle: with four copies the angles are 0, 90,
            // 180 and 270 degrees. Dividing by the count, not by count less one, keeps the last
            // copy from repeating the first.
            const float t = static_cast<float>(i) / static_cast<float>(c.count) * (2.0f * quor_core::kPi<float>);
            // A rotation by t about a unit axis has the sine of t / 2 along the axis and the
            // cosine of t / 2 as w.
            const quor_core::Quaternion spin{u[0] * std::sin(t / 2.0f), u[1] * std::sin(t / 2.0f), u[2] * std::sin(t / 2.0f),
                                             std::cos(t / 2.0f)};
            // The alignment is applied first and the spin second. A turn about the target axis
            // leaves the aligned molecule's axis in place, while the reverse order would spin it
            // before alignment and tilt it off the axis.
            auto q = hamilton(spin, qa);
            const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
            q = {q.x / n, q.y / n, q.z / n, q.w / n};
            const auto e = quor_core::Quaternion::to_packmol_euler(q);
            // The lower and upper bounds are equal, so the packer has no freedom to choose another
            // rotation and the alignment survives packing.
            s.rot_bounds = RotBounds{{{e[0], e[0]}, {e[1], e[1]}, {e[2], e[2]}}};
            // The helper also receives the copy's final angles, so it must be called after the
            // spin has been combined with the alignment.
            if (auto hint = graph_packing_helper(c, cohort_, mode_, box_, axis_, i, c.count, Vec3f{e[0], e[1], e[2]}))
                take_hint(s, ci, std::move(*hint));
            structures_.push_back(std::move(s));
        }
    }

    // A packing hint for an entry of component `ci`: its constraints go on the entry, its record
    // into the decisions.
    bool density_sized() const {
        // The string view makes this a comparison of text. Two plain character pointers would be
        // compared by address, which need not match for equal strings.
        return std::string_view(sizing_pointer(request_)) == "/environment/morphology/target_density_g_cm3";
    }

    // Expects a pair of constraints and a JSON record, and moves both out, so the hint is spent
    // after the call. The relaxed mark is set by the record's "region_relaxed" key, whether the
    // helper wrote it or it was added here.
    template <class Hint>
    void take_hint(StructureSpec& s, std::size_t ci, Hint&& hint) {
        // A box sized by the target density is the room of the whole system: a melt fills it
        // across its periodic faces, which a region inside the box would forbid.
        if (!hint.first.empty() && density_sized()) {
            // The record is changed along with the constraints, so the decisions do not describe a
            // region that the packer was not given. A hint that had no constraints keeps its
            // record as it came.
            hint.first.clear();
            hint.second["region_relaxed"] = "dropped: the box is sized by the target density, and the molecules fill it across its periodic faces";
            hint.second["constraint_shape"] = "none";
            hint.second.erase("region_box_angstrom");
        }
        s.constraints = std::move(hint.first);
        // Must follow the block above, which can add the key. The set holds each component once,
        // so a thousand relaxed copies lead to one warning.
        if (hint.second.contains("region_relaxed")) relaxed_hints_.insert(ci);
        hints_.push_back(std::move(hint.second));
    }

    // The volume the solutes' bounding boxes take, copies counted, for the solvent's estimate.
    void measure_solute_volume() {
        for (const auto& c : components_) {
            // Refused here because position_bounds reads the first point.
            if (c.solute.positions.empty()) throw PackError::invalid("solute has no atoms");
            const auto [lo, hi] = position_bounds(c.solute.positions);
            // Starting from the count includes the copies: two copies with bounds of 10 x 10 x 20
            // A add 4000 cubic angstroms. A flat molecule adds nothing, since one of its sides is
            // zero.
            double v = static_cast<double>(c.count);
            for (int k = 0; k < 3; ++k) v *= std::max(static_cast<double>(hi[k]) - lo[k], 0.0);
            solute_volume_ += v;
        }
    }

    // Charge bookkeeping per component, and the net charge with the policy that gave it.
    void account_charges() {
        // This bookkeeping runs whether or not neutralisation is asked for, so the decisions list
        // the charge sources in both cases. A component without a known charge is tolerated here
        // and refused below only when neutralising.
        for (const auto& c : components_) {
            ComponentChargeResolution r;
            r.name = c.name;
            r.count = c.count;
            r.source_kind = c.source_kind;
            r.charge_manifest = c.charge_manifest;
            r.topology = c.topology;
            r.per_instance_net_charge_e = c.net_charge_e;
            if (c.net_charge_e) r.total_component_charge_e = static_cast<float>(c.count) * *c.net_charge_e;
            r.charge_source = c.net_charge_source;
            r.charge_source_kinds = c.charge_source_kinds;
            res_.component_charge_resolution.push_back(std::move(r));
            if (c.charge_manifest) res_.charge_manifest_paths.push_back(*c.charge_manifest);
            charge_kinds_.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
        }
        neutralize_ = neutralize_requested(request_);
        if (!neutralize_) {
            // Returning here leaves the net charge unset, and count_ions takes that as a sign to
            // plan no counter-ions.
            res_.neutralization_policy_applied = "not_requested";
            return;
        }
        float q = 0.0f;
        for (const auto& c : components_) {
            // A missing charge cannot be taken as zero, because the counter-ions would then
            // balance the wrong total.
            if (!c.net_charge_e) throw PackError::invalid(missing_charge_message(c));
            // Three copies at -2 e and one at +1 e give a net charge of -5 e.
            q += static_cast<float>(c.count) * *c.net_charge_e;
        }
        res_.net_charge_before_neutralization = q;
        res_.neutralization_policy_applied = "component_sum";
        // With one copy of one component nothing was summed, so the policy names where that
        // component's charge came from.
        if (components_.size() == 1 && components_[0].count == 1 && components_[0].net_charge_source)
            res_.neutralization_policy_applied = *components_[0].net_charge_source;
    }

    // The salt's ions for the box's volume; then counter-ions, for the whole charge nearest the net
    // charge, and co-ions for a counter-ion's overshoot; a charge that whole ions cannot balance is
    // left as a warning.
    void count_ions() {
        salt_ = normalized_salt_with(env_.ions, catalog_);
        if (salt_) {
            std::uint64_t n = 0;
            if (salt_->molar) {
                // A cubic angstrom is 1e-27 litres. The first factor is widened to double so that
                // the product of the edges is not worked out in float.
                const double volume_l = static_cast<double>(box_[0]) * box_[1] * box_[2] * 1e-27;
                // Molarity times litres times Avogadro's number gives formula units. For 0.15 M in
                // a 60 A cube that is about 19.5 before rounding, so a small box can end up with
                // no salt at all.
                n = pipeline_saturating_round(static_cast<double>(*salt_->molar) * volume_l * 6.02214076e23);
            }
            res_.achieved_salt_count = n;
            // Each species is multiplied by its share in the formula, so 20 units of a 1:2 salt
            // add 20 and 40 ions. A salt without a molarity has n = 0 and adds counts of zero.
            for (const auto& [species, s] : salt_->species) res_.ion_counts[species] += s * n;
        }
        if (neutralize_ && res_.net_charge_before_neutralization) {
            // The plan's ions are added on top of the salt's, so a species that serves as both
            // salt ion and counter-ion has one summed count and later one entry.
            neutralization_ = plan_neutralization(env_.ions, catalog_, *res_.net_charge_before_neutralization);
            if (neutralization_->counterion) res_.ion_counts[*neutralization_->counterion] += neutralization_->counterion_count;
            if (neutralization_->coion) res_.ion_counts[*neutralization_->coion] += neutralization_->coion_count;
        }
    }

    // The solvent's entry (explicit water: for the target density, or filling the room the solutes
    // leave), then one entry an ion species.
    void add_solvent_and_ion_entries() {
        // Entries from this index on are solvent and ions. They come after the component entries
        // and have no place in structure_components, whose length equals this index.
        res_.solvent_structures_begin = structures_.size();
        if (explicit_solvent_) {
            // The template path and the room check read the model without testing it again, so it
            // must be present from here on.
            if (!env_.solvent.model) throw PackError::invalid("explicit solvent mode requires solvent.model");
            std::uint64_t waters = 0;
            if (density_) {
                // The ions are counted before this and passed in with the solute's mass, so the
                // estimate can take both into account.
                waters = estimate_solvent_count_for_density(box_, catalog_.ions, res_.ion_counts, *density_, res_.solute.mass_amu);
            } else {
                // The bounding boxes of the solutes can add up to more than the box holds, and the
                // floor at zero then gives no waters instead of a negative number.
                const double free = std::max(static_cast<double>(box_[0]) * box_[1] * box_[2] - solute_volume_, 0.0);
                // The two factors give waters per cubic angstrom of free room. A 40 A cube with
                // 4000 cubic angstroms of solute has 60000 free, which gives about 1604 waters.
                waters = pipeline_saturating_round(free * 0.033422881218 * 0.8);
            }
            if (waters > 0) {
                StructureSpec s;
                s.path = water_template_path(*env_.solvent.model);
                s.name = "solvent";
                s.count = static_cast<std::size_t>(waters);
                structures_.push_back(std::move(s));
                res_.water_count = waters;
            }
        }
        // The map is sorted by species name, so the ion entries come in the same order for the
        // same request. Species with a count of zero get no entry.
        for (const auto& [species, count] : res_.ion_counts) {
            if (count == 0) continue;
            StructureSpec s;
            s.path = ion_template_path_with(catalog_, species);
            s.name = species;
            s.count = static_cast<std::size_t>(count);
            structures_.push_back(std::move(s));
        }
    }

    // The widest component packed free (not as a single fixed chain), for the box-fit check.
    void note_widest_component() {
        if (mode_ == "single_chain_solution") return;
        for (const auto& c : components_) {
            // Twice the largest distance from the centroid is an upper bound on the molecule's
            // span, whatever its orientation.
            const float across = 2.0f * centroid_radius(c.solute.positions);
            // The first component fills the empty slot and a tie keeps the earlier one. The widest
            // and the thickest are tracked apart and may be different components.
            if (!res_.widest_free_component || across > res_.widest_free_component->second) res_.widest_free_component = {c.name, across};
            const float width = principal_width(c.solute.positions);
            if (!res_.thickest_free_component || width > res_.thickest_free_component->second) res_.thickest_free_component = {c.name, width};
        }
    }

    // The packed system must stay within the packer's atom limit; the member that contributes most
    // atoms is the one to change.
    void refuse_beyond_atom_limit() const {
        const char* box_pointer = sizing_pointer(request_);
        // The product of two 64-bit numbers fits in 128 bits, so a huge count cannot wrap round to
        // a small total and slip past the limit.
        unsigned __int128 total = 0, largest = 0;
        std::string pointer = "/components";
        // Adds to the total and remembers the largest contributor. A tie keeps the earlier one, so
        // components are blamed before water and water before ions.
        auto take = [&](unsigned __int128 atoms, std::string at) {
            total += atoms;
            if (atoms > largest) {
                largest = atoms;
                pointer = std::move(at);
            }
        };
        for (std::size_t i = 0; i < components_.size(); ++i) {
            // The pointer names a member that the request really contains: the component's count
            // if components are listed, otherwise the solute or the polymer build.
            const std::string at = request_.components ? "/components/" + std::to_string(i) + "/count"
                                   : request_.solute   ? std::string("/solute")
                                                       : std::string("/polymer_build");
            take(static_cast<unsigned __int128>(components_[i].count) * components_[i].solute.atom_count, at);
        }
        // Water counts by the sites of its model, so 10000 waters make 40000 atoms for tip4pew and
        // 30000 for a three-site model. With no model set this gives 3, which does no harm because
        // the water count is then zero.
        const std::uint64_t water_sites = env_.solvent.model == "tip4pew" ? 4 : env_.solvent.model == "tip5p" ? 5 : 3;
        take(static_cast<unsigned __int128>(res_.water_count) * water_sites, box_pointer);
        unsigned __int128 ions = 0;
        for (const auto& [species, count] : res_.ion_counts) ions += count;
        take(ions, env_.ions.salt ? "/environment/ions/salt/molar" : "/environment/ions");
        // A system of exactly the limit is accepted.
        if (total > kMaxPackedAtoms) {
            char text[200];
            std::snprintf(text, sizeof text, "the packed system would hold %.4g atoms, more than the limit of %llu atoms in one packing",
                          static_cast<double>(total), static_cast<unsigned long long>(kMaxPackedAtoms));
            throw RequestFieldError(PackError::invalid(text), pointer);
        }
    }

    // The packer's configuration: the box, the entries, the output.
    PackConfig configuration() {
        PackConfig config;
        // A fixed seed, so building the configuration twice from the same request does not bring
        // in a different random start.
        config.seed = 1234567;
        // A cubic box needs no shape of its own here, because size_box has already made its edges
        // equal.
        config.box.shape = "orthorhombic";
        config.box.size = box_;
        config.structures = std::move(structures_);
        config.output = vorn_structure::OutputSpec{request_.outputs.coordinates, resolved_output_format(request_.outputs), std::nullopt};
        config.add_box_sides = true;
        config.non_standard_conect = true;
        // Periodic packing is what the checks assume: check_components_fit_box measures molecules
        // against their own images, and take_hint drops regions so that molecules can cross the
        // faces.
        config.pbc = true;
        config.avoid_overlap = true;
        return config;
    }

    // The resolution's inventory, charge sources, warnings and the first component's artifacts.
    void fill_result_members() {
        for (const auto& c : components_) res_.component_inventory.push_back(inventory_item(c));
        // The set makes the kinds unique and sorted, so the list does not depend on the order of
        // the components.
        res_.charge_source_kinds.assign(charge_kinds_.begin(), charge_kinds_.end());
        if (!res_.charge_manifest_paths.empty()) res_.charge_manifest_path = res_.charge_manifest_paths.front();
        // This assigns the whole list, so it must come before the warnings that are appended
        // below.
        res_.warnings = collect_warnings(request_, components_);
        if (auto residual = neutralization_ ? neutralization_->residual_warning() : std::nullopt)
            res_.warnings.push_back(shared_contract::to_warning("W_NEUTRALIZATION_RESIDUAL_CHARGE", "/environment/ions/neutralize", *residual));
        // The set is walked in component order, so the warnings follow the order of the request.
        for (const std::size_t ci : relaxed_hints_)
            res_.warnings.push_back(shared_contract::to_warning(
                "W_PACKING_HINT_RELAXED", component_warning_path(request_, ci, ""),
                "component '" + components_[ci].name +
                    "': its packing hint regions were smaller than the molecule and were widened to hold it (or dropped where the box cannot)"));
        // The artifact members hold one value each, so for several components they describe the
        // first.
        const auto& first = components_.front();
        res_.built_solute_artifact = first.built_solute_artifact;
        res_.source_solute_artifact = first.source_artifact;
        res_.polymer_build_handoff = first.polymer_build_handoff;
        res_.polymer_artifact = first.polymer_artifact;
        res_.polymer_controls = first.polymer_controls;
    }

    nlohmann::json morphology_decision() const {
        std::uint64_t instances = 0;
        for (const auto& c : components_) instances += c.count;
        // Unknown modes have been refused while the entries were made, so the last case stands for
        // backbone alignment.
        const char* orientation = mode_ == "amorphous_bulk"           ? "random_orientation"
                                  : mode_ == "single_chain_solution" ? "single_component_centered"
                                                                     : "principal_axis_aligned.azimuth_staggered";
        return nlohmann::json{{"mode", mode_},
                              {"alignment_axis", axis_ ? triple_value(*axis_) : nlohmann::json(nullptr)},
                              {"component_instances", instances},
                              {"typed_graph_helper_applied", !hints_.empty()},
                              {"graph_architecture_cohort", cohort_.value()},
                              {"component_packing_hints", hints_},
                              {"orientation_policy", orientation}};
    }

    nlohmann::json ion_policy_decision() const {
        // The pair, the salt and its stoichiometry start as null or empty and are overwritten
        // below when present, so these keys exist in each record.
        nlohmann::json ion_policy{{"neutralize", neutralize_},
                                  {"neutralize_with", optional_value(neutralize_with(env_.ions.neutralize))},
                                  {"legacy_pair", nullptr},
                                  {"salt", nullptr},
                                  {"salt_stoichiometry", nlohmann::json::object()},
                                  {"salt_pair_count", res_.achieved_salt_count},
                                  {"net_charge_before_neutralization",
                                   res_.net_charge_before_neutralization ? f32_value(*res_.net_charge_before_neutralization) : nlohmann::json(nullptr)},
                                  {"neutralization_policy", res_.neutralization_policy_applied}};
        // These keys appear only when count_ions made a plan. Their absence means that no
        // neutralisation was carried out, as opposed to one that needed no ions.
        if (neutralization_) {
            ion_policy["net_charge_tolerance_e"] = kNetChargeTolerance;
            ion_policy["neutralized_charge_e"] = f32_value(neutralization_->neutralized_charge_e);
            ion_policy["counterion"] = optional_value(neutralization_->counterion);
            ion_policy["counterion_count"] = neutralization_->counterion_count;
            ion_policy["coion"] = optional_value(neutralization_->coion);
            ion_policy["coion_count"] = neutralization_->coion_count;
            ion_policy["residual_charge_e"] = f32_value(neutralization_->residual_charge_e);
        }
        // One given ion is enough for the pair to be recorded, and both names then come from the
        // legacy helpers.
        if (env_.ions.cation || env_.ions.anion)
            ion_policy["legacy_pair"] = {{"cation", legacy_cation(env_.ions)}, {"anion", legacy_anion(env_.ions)}};
        if (salt_) {
            ion_policy["salt"] = {{"name", optional_value(salt_->name)},
                                  {"formula", optional_value(salt_->formula)},
                                  {"species", salt_->species},
                                  {"molar", salt_->molar ? f32_value(*salt_->molar) : nlohmann::json(nullptr)}};
            ion_policy["salt_stoichiometry"] = salt_->species;
        }
        return ion_policy;
    }

    // The decisions record: how the box, morphology, solvent, ions, output and charges were settled.
    void record_decisions() {
        // Reads the state left by the earlier stages and changes nothing but the decisions.
        // Entries are not consulted, since configuration has already moved them out.
        nlohmann::json morphology = morphology_decision();
        nlohmann::json ion_policy = ion_policy_decision();
        // Turns a typed record into a JSON tree, so that it can be nested in the decisions like
        // the values built by hand.
        auto widen = [](const auto& record) {
            return vorn_common::write_json_tree(record, vorn_common::FloatText::Plain);
        };
        nlohmann::json resolutions = nlohmann::json::array();
        for (const auto& r : res_.component_charge_resolution) resolutions.push_back(widen(r));
        nlohmann::json inventory = nlohmann::json::array();
        for (const auto& item : res_.component_inventory) inventory.push_back(widen(item));
        const auto& first = components_.front();
        res_.decisions = {
            {"box_resolution", box_decisions_},
            {"morphology_policy", morphology},
            {"solvent_policy", {{"mode", env_.solvent.mode}, {"model", optional_value(env_.solvent.model)}}},
            {"ion_policy", ion_policy},
            {"output_format", resolved_output_format(request_.outputs)},
            {"write_conect", request_.outputs.write_conect},
            {"preserve_topology_graph", request_.outputs.preserve_topology_graph},
            {"md_package", resolved_md_package_path(request_.outputs)},
            {"charge_sources",
             {{"manifest_paths", res_.charge_manifest_paths}, {"source_kinds", res_.charge_source_kinds}, {"component_resolution", resolutions}}},
            {"components", inventory},
            {"polymer_build_handoff", first.polymer_build_handoff ? widen(*first.polymer_build_handoff) : nlohmann::json(nullptr)},
            {"polymer_controls", first.polymer_controls ? widen(*first.polymer_controls) : nlohmann::json(nullptr)},
        };
    }

    // The four references below point into the caller's objects. The run is meant to live for one
    // call and must not be kept beyond it.
    const BuildRequest& request_;
    const ChemistryCatalog& catalog_;
    const EnvironmentRequest& env_;
    const std::string& mode_;
    const bool explicit_solvent_;
    const std::optional<float> density_;
    // Filled stage by stage and moved to the caller at the end of `run`.
    PackResolution res_;
    std::vector<ResolvedComponent> components_;
    std::optional<Vec3f> axis_;          // the alignment axis, under backbone alignment
    Vec3f box_{};
    nlohmann::json box_decisions_ = nlohmann::json::object();
    ArchitectureCohort cohort_;
    std::vector<StructureSpec> structures_;
    // Starts as an empty array, not null, so a run without hints records an empty list. Whether it
    // is empty also decides the "typed_graph_helper_applied" flag.
    nlohmann::json hints_ = nlohmann::json::array();
    std::set<std::size_t> relaxed_hints_;  // components whose hint regions were widened or dropped
    double solute_volume_ = 0.0;
    std::set<std::string> charge_kinds_;
    bool neutralize_ = false;
    std::optional<NormalizedSaltSpec> salt_;
    // Set when neutralisation was requested and the net charge is known. The residual warning and
    // the neutralisation keys of the ion policy depend on it.
    std::optional<NeutralizationPlan> neutralization_;
};

}  // namespace

// Each call gets a fresh run, so no state carries over between requests. Problems are reported by
// exceptions, and no partial configuration is returned. The test in check_components_fit_box is
// not one of the stages: it takes the resolution returned here.
std::pair<PackConfig, PackResolution> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog) {
    return PackConfigRun(request, catalog).run();
}

}  // namespace vorn_pack::agent
