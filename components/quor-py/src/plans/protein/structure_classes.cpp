// The protein-structure and surface plan classes: surface area, helix bundles and local helix
// orientation, salt bridges, receptor-ligand interactions, backbone dihedrals, secondary structure,
// Kabsch-Sander energies, helix geometry and residue distance matrices. One declaration per class;
// the shared pattern is plan_class.hpp.
#include "plans/protein/structure_classes.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/protein/bundle.hpp"
#include "quor_engine/plans/protein/docking.hpp"
#include "quor_engine/plans/protein/dssp.hpp"
#include "quor_engine/plans/protein/helix.hpp"
#include "quor_engine/plans/protein/helix_orientation.hpp"
#include "quor_engine/plans/protein/kabsch_sander.hpp"
#include "quor_engine/plans/protein/rama.hpp"
#include "quor_engine/plans/protein/salt_bridge.hpp"
#include "quor_engine/plans/solvent/surf.hpp"
#include "quor_engine/plans/solvent/voxel.hpp"
#include "quor_engine/plans/stats/mdmat.hpp"
#include "quor_core/memory_room.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::correlation {
namespace {

using namespace plan_class;

nb::list str_list(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts)
        out.append(nb::str(t.c_str(), t.size()));
    return out;
}

// An optional residue number: an int that fits 32 signed bits, or None.
struct OptResidue {
    static std::string py_type() { return "int | None"; }
    std::optional<std::int32_t> v;
    OptResidue(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        const std::int64_t x = signed_arg(h, name);
        if (x < INT32_MIN || x > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw nb::python_error();
        }
        v = static_cast<std::int32_t>(x);
    }
};

// A list of radii taken in single precision, or None.
struct OptRadii {
    static std::string py_type() { return "collections.abc.Sequence[float] | None"; }
    std::optional<std::vector<float>> v;
    OptRadii(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        const std::vector<double> values = real_list_arg(h, name);
        v.emplace(values.begin(), values.end());
    }
};

// ---- surface area ---------------------------------------------------------------------------------

// Trimmed and lower-cased: "gb", "parse" or "vdw".
pl::RadiiMode parse_surface_radii_mode(const std::string& text) {
    nb::object trimmed = nb::str(text.c_str(), text.size()).attr("strip")();
    std::string mode = nb::cast<std::string>(trimmed);
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (mode == "gb")
        return pl::RadiiMode::Gb;
    if (mode == "parse")
        return pl::RadiiMode::Parse;
    if (mode == "vdw")
        return pl::RadiiMode::Vdw;
    throw std::runtime_error("radii_mode must be 'gb', 'parse', or 'vdw'");
}

pl::SurfAlgorithm parse_surface_algorithm(const std::string& text, bool lcpo_allowed) {
    if (text == "bbox")
        return pl::SurfAlgorithm::Bbox;
    if (text == "sasa")
        return pl::SurfAlgorithm::Sasa;
    if (lcpo_allowed && text == "lcpo")
        return pl::SurfAlgorithm::Lcpo;
    throw std::runtime_error(lcpo_allowed ? "algorithm must be 'bbox', 'lcpo', or 'sasa'"
                                          : "algorithm must be 'bbox' or 'sasa'");
}

// A surface needs at least one point on each atom's sphere.
template <class N>
void check_sphere_points(N n) {
    if (n < 1) throw nb::value_error(("n_sphere_points must be at least 1, got " + std::to_string(n)).c_str());
}

// Every setting but the sphere points, which each class applies its own way.
pl::SurfOptions surface_options(pl::SurfAlgorithm algorithm, double probe_radius, double offset, double nbrcut,
                                OptRadii& radii, const std::string& radii_mode, OptSel& solute, bool atom_area,
                                bool volume, bool residue_area) {
    // As Biopython's Shrake-Rupley: a probe of no size, a negative one or NaN is no probe.
    if (!(std::isfinite(probe_radius) && probe_radius > 0.0))
        throw nb::value_error(("probe_radius must be a positive number, got " + std::to_string(probe_radius)).c_str());
    pl::SurfOptions o;
    o.algorithm = algorithm;
    o.probe_radius = static_cast<float>(probe_radius);
    o.offset = static_cast<float>(offset);
    o.nbrcut = static_cast<float>(nbrcut);
    o.radii = std::move(radii.v);
    o.radii_mode = parse_surface_radii_mode(radii_mode);
    o.solute_selection = std::move(solute.v);
    o.atom_area = atom_area;
    o.volume = volume;
    o.residue_area = residue_area;
    return o;
}

// (totals, atom areas or None, volumes or None, residue areas or None, residue ids or None, frames, atoms)
nb::tuple surface_to_py(ex::SurfaceOutput&& s) {
    nb::object total = flat_array(std::move(s.total_area));
    nb::object atoms = nb::none(), volume = nb::none(), residues = nb::none(), ids = nb::none();
    if (s.with_atom_area || !s.atom_area.empty())
        atoms = matrix_to_py(std::move(s.atom_area), s.n_frames, s.n_atoms);
    if (s.with_volume || !s.volume.empty())
        volume = flat_array(std::move(s.volume));
    if (s.with_residue_area || !s.residue_area.empty())
        residues = matrix_to_py(std::move(s.residue_area), s.n_frames, s.n_residues);
    if (s.with_residue_area || !s.residue_ids.empty())
        ids = flat_array(std::move(s.residue_ids));
    return nb::make_tuple(total, atoms, volume, residues, ids, s.n_frames, s.n_atoms);
}

struct SurfaceOut {
    static std::string py_result() { return "numpy.ndarray[dtype=float32] | tuple[typing.Any, ...]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        if (auto* series = std::get_if<ex::Series>(&o))
            return flat_array(std::move(series->values));
        return surface_to_py(expect_output<ex::SurfaceOutput>(std::move(o)));
    }
};

// ---- result conversions ---------------------------------------------------------------------------

template <class Output, nb::dict (*Convert)(Output&&)>
struct RecordOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        return Convert(expect_output<Output>(std::move(o)));
    }
};

const char* salt_bridge_class_text(std::uint8_t code) {
    switch (code) {
        case pl::kBothPositive: return "plus_plus";
        case pl::kBothNegative: return "min_min";
        case pl::kOpposite: return "plus_min";
        default: return "unknown";
    }
}

struct SaltBridgeOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto t = expect_output<ex::TimeSeries>(std::move(o));
        const pl::SaltBridgePlan& plan = self.plan;
        const auto& groups = plan.groups();
        const auto& pairs = plan.pairs();
        const pl::SaltBridgeOptions& opt = plan.options();
        std::vector<std::string> group_labels, pair_labels;
        std::vector<double> charges;
        std::vector<std::uint32_t> index;
        std::vector<float> min_distance;
        std::vector<std::uint64_t> contacts;
        nb::list classes;
        for (const auto& g : groups) {
            group_labels.push_back(g.label);
            charges.push_back(g.charge);
        }
        for (const auto& p : pairs) {
            index.push_back(p.group_i);
            index.push_back(p.group_j);
            pair_labels.push_back(p.label);
            classes.append(salt_bridge_class_text(p.pair_class));
            min_distance.push_back(p.min_distance);
            contacts.push_back(p.contact_count);
        }
        const std::size_t frames = t.rows, n_pairs = pairs.size();
        nb::object distance = shaped_array(std::move(t.data), {t.rows, t.cols}, "invalid saltbr distance shape");
        nb::object pair_index = shaped_array(std::move(index), {n_pairs, 2}, "invalid saltbr pair index shape");
        nb::dict d;
        d["time"] = flat_array(std::move(t.time));
        d["distance"] = distance;
        d["group_labels"] = str_list(group_labels);
        d["group_charge"] = flat_array(std::move(charges));
        d["pair_group_index"] = pair_index;
        d["pair_labels"] = str_list(pair_labels);
        d["pair_class"] = classes;
        d["min_distance"] = flat_array(std::move(min_distance));
        if (opt.truncate)
            d["truncate"] = *opt.truncate;
        if (opt.contact_cutoff) {
            d["contact_cutoff"] = *opt.contact_cutoff;
            std::vector<float> fraction(contacts.size(), 0.0f);
            if (frames > 0)
                for (std::size_t i = 0; i < contacts.size(); ++i)
                    fraction[i] = static_cast<float>(contacts[i]) / static_cast<float>(frames);
            d["contact_count"] = flat_array(std::move(contacts));
            d["contact_fraction"] = flat_array(std::move(fraction));
        }
        return d;
    }
};

// ---- secondary structure --------------------------------------------------------------------------

// The reported class codes in numeric order: engine value, letter, three-state letter, fraction key.
struct DsspClass {
    std::uint8_t engine;
    const char* letter;
    const char* simple;
    const char* key;
};
constexpr std::array<DsspClass, 8> kDsspClasses{{{0, "0", "C", "none_avg"},
                                                 {3, "b", "E", "extended_avg"},
                                                 {2, "B", "E", "bridge_avg"},
                                                 {4, "G", "H", "3-10_avg"},
                                                 {1, "H", "H", "alpha_avg"},
                                                 {5, "I", "H", "pi_avg"},
                                                 {6, "T", "C", "turn_avg"},
                                                 {7, "S", "C", "bend_avg"}}};

// The reported code of an engine class value: rounded half away from zero, saturated, clamped to 0-7.
std::uint8_t dssp_code(float value) {
    long long engine = 0;
    if (!std::isnan(value)) {
        const double r = std::round(static_cast<double>(value));
        engine = r <= 0.0 ? 0 : (r >= 7.0 ? 7 : static_cast<long long>(r));
    }
    static constexpr std::array<std::uint8_t, 8> kByEngine = [] {
        std::array<std::uint8_t, 8> codes{};
        for (std::uint8_t code = 0; code < kDsspClasses.size(); ++code) codes[kDsspClasses[code].engine] = code;
        return codes;
    }();
    return kByEngine[static_cast<std::size_t>(engine)];
}

struct DsspRunArgs {
    static std::vector<std::string> py_types() { return {"bool"}; }
    bool simplified = false;
    explicit DsspRunArgs(const std::vector<nb::handle>& rest) { simplified = flag_arg(rest[0], "simplified"); }
};

struct DsspOut {
    static std::string py_result() {
        return "tuple[list[str], numpy.ndarray[dtype=uint8], list[str], int, int, "
               "dict[str, numpy.ndarray[dtype=float32]]]";
    }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o, DsspRunArgs& args) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("dssp output shape mismatch");
        const pl::DsspPlan& plan = self.plan;
        nb::list labels = str_list(plan.labels());
        std::vector<std::uint8_t> codes;
        codes.reserve(m.data.size());
        // One string object per class, shared by every entry of the list.
        std::array<nb::object, kDsspClasses.size()> texts;
        for (std::size_t k = 0; k < texts.size(); ++k)
            texts[k] = nb::str(args.simplified ? kDsspClasses[k].simple : kDsspClasses[k].letter);
        // The list is made at its full length and filled in place (each entry a new reference).
        nb::list letters = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(m.data.size())));
        if (!letters.is_valid()) throw nb::python_error();
        for (std::size_t k = 0; k < m.data.size(); ++k) {
            const std::uint8_t code = dssp_code(m.data[k]);
            codes.push_back(code);
            PyList_SET_ITEM(letters.ptr(), static_cast<Py_ssize_t>(k), texts[code].inc_ref().ptr());
        }
        std::vector<float> fractions = pl::dssp_output_average_fractions(codes, m.rows, m.cols);
        nb::dict averages;
        for (std::size_t k = 0; k < kDsspClasses.size(); ++k) {
            std::vector<float> row(m.cols, 0.0f);
            if (fractions.size() >= (k + 1) * m.cols)
                std::copy_n(fractions.begin() + static_cast<std::ptrdiff_t>(k * m.cols), m.cols, row.begin());
            averages[kDsspClasses[k].key] = flat_array(std::move(row));
        }
        nb::object code_array = shaped_array(std::move(codes), {m.rows, m.cols}, "invalid dssp matrix shape");
        return nb::make_tuple(labels, code_array, letters, m.rows, m.cols, averages);
    }
};

struct KabschSanderRunArgs {
    static std::vector<std::string> py_types() { return {"bool"}; }
    bool dense = false;
    explicit KabschSanderRunArgs(const std::vector<nb::handle>& rest) { dense = flag_arg(rest[0], "dense"); }
};

// The frames x residues² matrix of the pairs, NaN elsewhere; refused (MemoryError) when it would
// not fit the memory this process may use.
nb::object dense_energies(const pl::KabschSanderLayout& layout, const std::vector<float>& energy, std::size_t cols) {
    std::size_t count = 0, bytes = 0;
    const bool overflow = __builtin_mul_overflow(layout.frames, cols, &count) ||
                          __builtin_mul_overflow(count, sizeof(float), &bytes);
    const quor_core::MemoryRoom room = quor_core::memory_room();
    if (overflow || (room.bytes > 0 && bytes > room.bytes)) {
        const std::string need = overflow ? std::string("more than 2^64 bytes") : std::to_string(bytes) + " bytes";
        const std::string text = "kabsch_sander dense energies of " + std::to_string(layout.frames) + " frames x " +
                                 std::to_string(layout.residues) + "^2 residue pairs need " + need +
                                 ", more than " + room.what + " (" + std::to_string(room.bytes) +
                                 " bytes); read the bond pairs instead (dense=False)";
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        throw nb::python_error();
    }
    std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
    const std::size_t n = layout.residues;
    for (std::size_t f = 0; f < layout.frames; ++f)
        for (std::uint64_t k = layout.offsets[f]; k < layout.offsets[f + 1]; ++k)
            out[f * cols + std::size_t{layout.acceptor[k]} * n + layout.donor[k]] = energy[k];
    return to_array(std::move(out), {layout.frames, cols});
}

struct KabschSanderOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o, KabschSanderRunArgs& args) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const pl::KabschSanderPlan& plan = self.plan;
        const pl::KabschSanderLayout& layout = plan.layout();
        const std::size_t pairs = m.data.size(), n = layout.residues;
        std::size_t cols = 0;
        const bool consistent = m.cols == 1 && m.rows == pairs && layout.offsets.size() == layout.frames + 1 &&
                                layout.offsets.front() == 0 && layout.offsets.back() == pairs &&
                                layout.acceptor.size() == pairs && layout.donor.size() == pairs &&
                                !__builtin_mul_overflow(n, n, &cols);
        if (!consistent)
            throw std::runtime_error("kabsch_sander output shape mismatch");
        for (std::size_t k = 0; k < pairs; ++k)
            if (layout.acceptor[k] >= n || layout.donor[k] >= n)
                throw std::runtime_error("kabsch_sander output shape mismatch");
        nb::object dense = args.dense ? dense_energies(layout, m.data, cols) : nb::none();
        nb::dict d;
        d["labels"] = str_list(plan.model().labels);
        d["offsets"] = flat_array(std::vector<std::uint64_t>(layout.offsets));
        d["acceptor"] = flat_array(std::vector<std::uint32_t>(layout.acceptor));
        d["donor"] = flat_array(std::vector<std::uint32_t>(layout.donor));
        d["energy"] = flat_array(std::move(m.data));
        d["rows"] = layout.frames;
        d["cols"] = cols;
        if (args.dense)
            d["energies"] = dense;
        return d;
    }
};

struct RamaOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const pl::RamaPlan& plan = self.plan;
        nb::list labels = str_list(plan.labels());
        RamaSplit split = split_rama_phi_psi(m.data, m.rows, m.cols);
        nb::object phi = shaped_array(std::move(split.phi), {m.rows, split.pairs}, "invalid rama phi shape");
        nb::object psi = shaped_array(std::move(split.psi), {m.rows, split.pairs}, "invalid rama psi shape");
        nb::dict d;
        d["labels"] = labels;
        d["phi"] = phi;
        d["psi"] = psi;
        return d;
    }
};

}  // namespace

// ---- the classes ----------------------------------------------------------------------------------

void register_surface_classes(nb::module_& m) {
    define_plan<"PySurfPlan", with_frames>(
        m,
        "(selection, algorithm=\"lcpo\", probe_radius=1.4, n_sphere_points=64, radii=None, offset=0.0, nbrcut=2.5, "
        "solute_selection=None, radii_mode=\"gb\", atom_area=False, volume=False, residue_area=False)",
        [](Sel selection, Text algorithm, Real probe_radius, Count n_sphere_points, OptRadii radii, Real offset,
           Real nbrcut, OptSel solute, Text radii_mode, Flag atom_area, Flag volume, Flag residue_area) {
            const pl::SurfAlgorithm a = parse_surface_algorithm(algorithm.v, true);
            check_sphere_points(n_sphere_points.v);
            pl::SurfOptions o = surface_options(a, probe_radius.v, offset.v, nbrcut.v, radii, radii_mode.v, solute,
                                                atom_area.v, volume.v, residue_area.v);
            return pl::SurfPlan(std::move(selection.v), std::move(o))
                .with_n_sphere_points(static_cast<std::size_t>(n_sphere_points.v));
        },
        SurfaceOut{});
    define_plan<"PyMolSurfPlan", with_frames>(
        m,
        "(selection, algorithm=\"sasa\", probe_radius=1.4, n_sphere_points=64, radii=None, offset=0.0, "
        "radii_mode=\"gb\", atom_area=False, volume=False, residue_area=False, solute_selection=None)",
        [](Sel selection, Text algorithm, Real probe_radius, Count n_sphere_points, OptRadii radii, Real offset,
           Text radii_mode, Flag atom_area, Flag volume, Flag residue_area, OptSel solute) {
            const pl::SurfAlgorithm a = parse_surface_algorithm(algorithm.v, false);
            check_sphere_points(n_sphere_points.v);
            pl::SurfOptions o = surface_options(a, probe_radius.v, offset.v, 2.5, radii, radii_mode.v, solute,
                                                atom_area.v, volume.v, residue_area.v);
            // The surface plan's own floor for the sphere points.
            o.n_sphere_points = std::max<std::size_t>(static_cast<std::size_t>(n_sphere_points.v), 8);
            return pl::MolSurfPlan(std::move(selection.v), std::move(o));
        },
        SurfaceOut{});
}

void register_bundle_class(nb::module_& m) {
    define_plan<"PyBundlePlan", with_frames>(
        m,
        "(top_selection, bottom_selection, n_axes, kink_selection=None, use_z_reference=False, mass_weighted=True, "
        "length_scale=None)",
        [](Sel top, Sel bottom, Count n_axes, OptSel kink, Flag use_z_reference, Flag mass_weighted,
           OptReal length_scale) {
            pl::BundlePlan plan(std::move(top.v), std::move(bottom.v), static_cast<std::size_t>(n_axes.v),
                                use_z_reference.v, mass_weighted.v, length_scale.v);
            if (kink.v)
                plan.with_kink_selection(std::move(*kink.v));
            return plan;
        },
        RecordOut<ex::BundleOutput, bundle_to_py>{});
}

void register_helix_orientation_class(nb::module_& m) {
    define_plan<"PyHelixOrientationPlan", with_frames>(
        m, "(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)",
        [](Sel ca, OptSel sidechain, Flag incremental, OptReal length_scale) {
            pl::HelixOrientationPlan plan(std::move(ca.v), incremental.v, length_scale.v);
            if (sidechain.v)
                plan.with_sidechain_selection(std::move(*sidechain.v));
            return plan;
        },
        RecordOut<ex::HelixOrientOutput, helix_orientation_to_py>{});
}

void register_salt_bridge_class(nb::module_& m) {
    define_plan<"PySaltBridgePlan", with_frames>(
        m, "(selection, charges, group_by=\"atom\", truncate=None, contact_cutoff=None, length_scale=None)",
        [](Sel selection, RealList charges, Text group_by, OptReal truncate, OptReal contact_cutoff,
           OptReal length_scale) {
            pl::SaltBridgeOptions o;
            o.group_by = parse_group_by(group_by.v);
            o.charges = std::move(charges.v);
            o.truncate = truncate.v;
            o.contact_cutoff = contact_cutoff.v;
            o.length_scale = length_scale.v.value_or(1.0);
            return pl::SaltBridgePlan(std::move(selection.v), std::move(o));
        },
        SaltBridgeOut{});
}

void register_docking_class(nb::module_& m) {
    define_plan<"PyDockingPlan", with_frames>(
        m,
        "(receptor, ligand, close_contact_cutoff=4.0, hydrophobic_cutoff=4.0, hydrogen_bond_cutoff=3.5, "
        "clash_cutoff=2.5, salt_bridge_cutoff=5.5, halogen_bond_cutoff=5.5, metal_coordination_cutoff=3.5, "
        "cation_pi_cutoff=6.0, pi_pi_cutoff=7.5, hbond_min_angle_deg=120.0, donor_hydrogen_cutoff=1.25, "
        "allow_missing_hydrogen=False, length_scale=1.0, max_events_per_frame=20000)",
        [](Sel receptor, Sel ligand, Real close_contact, Real hydrophobic, Real hydrogen_bond, Real clash,
           Real salt_bridge, Real halogen_bond, Real metal, Real cation_pi, Real pi_pi, Real min_angle,
           Real donor_hydrogen, Flag allow_missing_hydrogen, Real length_scale, Count max_events) {
            pl::DockingAnalysisPlan plan(std::move(receptor.v), std::move(ligand.v), close_contact.v, hydrophobic.v,
                                         hydrogen_bond.v, clash.v);
            plan.salt_bridge_cutoff = salt_bridge.v;
            plan.halogen_bond_cutoff = halogen_bond.v;
            plan.metal_coordination_cutoff = metal.v;
            plan.cation_pi_cutoff = cation_pi.v;
            plan.pi_pi_cutoff = pi_pi.v;
            plan.hbond_min_angle_deg = min_angle.v;
            plan.donor_hydrogen_cutoff = donor_hydrogen.v;
            plan.allow_missing_hydrogen = allow_missing_hydrogen.v;
            plan.length_scale = length_scale.v;
            plan.max_events_per_frame = static_cast<std::size_t>(max_events.v);
            return plan;
        },
        out::matrix);
}

void register_water_count_class(nb::module_& m) {
    define_plan<"PyWaterCountPlan", without_frames>(
        m, "(water_selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
        [](Sel water, Sel center, Tuple<3> box_unit, Tuple<3> region_size, OptTuple<3> shift, OptReal length_scale) {
            pl::WaterCountPlan plan(std::move(water.v), std::move(center.v), box_unit.v, region_size.v);
            if (shift.v)
                plan.shift = *shift.v;
            if (length_scale.v)
                plan.length_scale = *length_scale.v;
            return plan;
        },
        RecordOut<ex::GridOutput, grid_to_py>{});
}

void register_backbone_classes(nb::module_& m) {
    define_plan<"PyRamaPlan", with_frames>(
        m, "(selection, range360=False)",
        [](Sel selection, Flag range360) { return pl::RamaPlan(std::move(selection.v), range360.v); }, RamaOut{});
    {
        auto cls = plan_type<"PyDsspPlan">(m, "(selection)",
                                           [](Sel selection) { return pl::DsspPlan(std::move(selection.v)); });
        def_run<with_frames, DsspRunArgs>(
            cls, "run",
            "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, simplified=False)",
            DsspOut{});
    }
    {
        auto cls = plan_type<"PyKabschSanderPlan">(
            m, "(selection)", [](Sel selection) { return pl::KabschSanderPlan(std::move(selection.v)); });
        def_run<with_frames, KabschSanderRunArgs>(
            cls, "run", "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, dense=False)",
            KabschSanderOut{});
    }
    define_plan<"PyHelixPlan", with_frames>(
        m, "(selection, fit=True, check_each_frame=False, residue_start=None, residue_end=None, length_scale=None)",
        [](Sel selection, Flag fit, Flag check_each_frame, OptResidue residue_start, OptResidue residue_end,
           OptReal length_scale) {
            pl::HelixOptions o;
            o.fit = fit.v;
            o.check_each_frame = check_each_frame.v;
            o.residue_start = residue_start.v;
            o.residue_end = residue_end.v;
            o.length_scale = length_scale.v;
            return pl::HelixPlan(std::move(selection.v), o);
        },
        RecordOut<ex::HelixOutput, helix_to_py>{});
    define_plan<"PyMdmatPlan", with_frames>(
        m, "(selection, truncate=1.5, include_contacts=False, include_frames=False, length_scale=None)",
        [](Sel selection, Real truncate, Flag include_contacts, Flag include_frames, OptReal length_scale) {
            return pl::MdmatPlan(std::move(selection.v), truncate.v, include_contacts.v, include_frames.v,
                                 length_scale.v);
        },
        RecordOut<ex::MdmatOutput, mdmat_to_py>{});
}

}  // namespace quor_py::correlation
