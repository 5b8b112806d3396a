// Solvent and ions zone by zone: molecule counts from the free volume (or per lipid), salt from
// the solvent's material volume, neutralisation, and emission from the zone's position queue.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>

#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/solvent/fill.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Written as !(v > 0.0) so that NaN returns 0 along with zero and negatives. The upper limit
// rounds to 2^64 as a double, and from there on the result is pinned to the maximum because the
// cast itself would be undefined.
std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Ion counts become signed here because neutralisation may take them below zero. The maximum
// doubles as an overflow mark, which emit_solvent_zone_and_ions looks for when it adds up the salt
// demand.
std::int64_t clamp_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                    : static_cast<std::int64_t>(v);
}

// Adds up the counts only. Ratios of separate zones cannot be added, so finish_density has to run
// afterwards to derive them from the totals.
void add_density(PlacementPhaseDensitySummary& into, const PlacementPhaseDensitySummary& from) {
    into.target_count += from.target_count;
    into.placed_count += from.placed_count;
    into.initial_candidate_count += from.initial_candidate_count;
    into.final_candidate_count += from.final_candidate_count;
}

// Clears both ratios first because the merged summary passes through here once per zone, and a
// zero denominator must leave the ratio empty rather than stale. With 100 targets, 250 final
// candidates and 100 placed, the ratio is 2.5 and the fill fraction 0.4.
void finish_density(PlacementPhaseDensitySummary& d, std::uint64_t squeeze_passes) {
    d.candidate_to_target_ratio.reset();
    d.placement_fill_fraction.reset();
    if (d.target_count != 0)
        d.candidate_to_target_ratio = static_cast<float>(d.final_candidate_count) / static_cast<float>(d.target_count);
    if (d.final_candidate_count != 0)
        d.placement_fill_fraction = static_cast<float>(d.placed_count) / static_cast<float>(d.final_candidate_count);
    d.grid_squeeze_required = squeeze_passes != 0;
}

using vorn_common::WorkCount;

// snprintf cuts the text to the buffer, so a huge value gives a shortened figure and not an
// overrun.
std::string figure(double v, const char* format = "%.0f") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The zone's extent per axis: its own box, else the cell's or the placement box's.
Triple zone_extent(const BuildSystem& system, const SolventPolicy& policy) {
    return policy.box_size_angstrom.value_or(placement_box_size_angstrom(system));
}

}  // namespace

// Multiplies the whole grid steps that fit along each axis. A 100 x 100 x 80 A box at a spacing of
// 4 A gives 25 * 25 * 20 = 12500 points. The product is kept as a WorkCount, which
// zone_demand_problem can compare with values beyond 64 bits.
WorkCount solvent_zone_grid_points(const BuildSystem& system, const SolventPolicy& policy) {
    const float d = policy.grid_spacing_angstrom;
    std::array<float, 3> lengths = zone_extent(system, policy);
    // Without a box of its own the zone follows the cell, and the steps are counted along the cell
    // vectors, as zone_lattice does. The lengths are therefore the vectors' norms.
    if (!policy.box_size_angstrom)
        if (const auto cell = distance_box_vectors(system))
            for (int k = 0; k < 3; ++k) {
                const Triple& v = (*cell)[k];
                lengths[k] = quor_core::norm(v);
            }
    WorkCount n = 1;
    for (const float l : lengths) n *= WorkCount::from_double(std::floor(static_cast<double>(l) / static_cast<double>(d)));
    return n;
}

// Upper bound on the molecules a zone can take: the open share of the grid points, plus the
// densest packing of points one clash distance apart. Both terms are needed because points of the
// first lattice are not tested against each other at the clash distance, while later additions
// are. For a 100 A cube with spacing 4 and clash distance 5, fully open, that is 15625 + 13098 =
// 28723.
WorkCount solvent_zone_capacity(const BuildSystem& system, const SolventPolicy& policy, double open_fraction) {
    const double r = static_cast<double>(policy.excluded_bead_radius_angstrom) + static_cast<double>(policy.exclusion_buffer_angstrom);
    // An unknown open fraction counts as fully open, which keeps the bound on the generous side;
    // std::clamp alone would let NaN through.
    const double f = std::clamp(std::isnan(open_fraction) ? 1.0 : open_fraction, 0.0, 1.0);
    const Triple extent = zone_extent(system, policy);
    double grown = 1.0;
    // Spheres centred on points inside the zone reach half a diameter past each face, so every
    // edge grows by r before the packing limit is applied.
    for (const float l : extent) grown *= static_cast<double>(l) + r;
    const WorkCount grid = solvent_zone_grid_points(system, policy);
    // Rounded up so that the reduced grid share does not drop below the bound. A fully open zone
    // keeps its exact count and skips the trip through double.
    const WorkCount open_grid = f >= 1.0 ? grid : WorkCount::from_double(std::ceil(static_cast<double>(grid.value()) * f));
    // Spheres of diameter r around points r apart fill at most pi / sqrt(18) of space.
    return open_grid + WorkCount::from_double(std::ceil(std::sqrt(2.0) * grown * f / (r * r * r)));
}

// Flattens one zone into a stand-alone policy: settings the zone gives replace the base ones, the
// others are inherited. Without an index the base itself is the policy. The index must lie within
// base.zones, since it is used directly.
SolventPolicy solvent_zone_policy(const SolventPolicy& base, std::optional<std::size_t> zone) {
    if (!zone) return base;
    SolventPolicy policy = base;
    // The result describes a single zone, so it must not carry the list it was taken from.
    policy.zones.clear();
    const SolventZone& z = base.zones[*zone];
    if (z.box_size_angstrom) policy.box_size_angstrom = z.box_size_angstrom;
    if (z.center_angstrom) policy.center_angstrom = z.center_angstrom;
    if (z.molarity_mol_l) policy.molarity_mol_l = *z.molarity_mol_l;
    if (z.solvent_per_lipid) policy.solvent_per_lipid = z.solvent_per_lipid;
    if (z.solvent_per_lipid_cutoff) policy.solvent_per_lipid_cutoff = *z.solvent_per_lipid_cutoff;
    // A zone's species list replaces the base list as a whole; the two are not mixed.
    if (!z.species.empty()) policy.species = z.species;
    return policy;
}

// Salt molarity is the one ion setting a zone can change. Ion species, charges and the
// neutralisation method stay those of the request.
IonPolicy solvent_zone_ions(const IonPolicy& ions, const SolventPolicy& base, std::optional<std::size_t> zone) {
    IonPolicy out = ions;
    if (zone && base.zones[*zone].salt_molarity_mol_l) out.salt_molarity_mol_l = *base.zones[*zone].salt_molarity_mol_l;
    return out;
}

// Finds which setting a refusal should point to, following the same inheritance as
// solvent_zone_policy. If zone 1 sets its own salt, the salt field reads
// environment.solvent.zones[1].salt_molarity_mol_l; if it does not, the shared ion setting is
// named.
ZoneFields solvent_zone_fields(const SolventPolicy& base, std::optional<std::size_t> zone) {
    ZoneFields f{"environment.solvent", "environment.solvent.molarity_mol_l", "environment.ions.salt_molarity_mol_l"};
    if (!zone) return f;
    const SolventZone& z = base.zones[*zone];
    f.zone = "environment.solvent.zones[" + std::to_string(*zone) + "]";
    if (z.molarity_mol_l) f.molarity = f.zone + ".molarity_mol_l";
    if (z.salt_molarity_mol_l) f.salt = f.zone + ".salt_molarity_mol_l";
    // Comes after the molarity test on purpose: a zone that sets both is counted per lipid, so
    // that is the field to name.
    if (z.solvent_per_lipid) f.molarity = f.zone + ".solvent_per_lipid";
    else if (!z.molarity_mol_l && base.solvent_per_lipid) f.molarity = "environment.solvent.solvent_per_lipid";
    return f;
}

// Returns nothing when the demand fits, otherwise a message for the first setting that pushes the
// running total over the limit. With room for 1000, 900 solvent molecules pass, 150 salt ions
// bring the total to 1050, and the salt field is named even if counter-ions would add more.
std::optional<std::string> zone_demand_problem(const BuildSystem& system, const SolventPolicy& policy, const ZoneFields& fields,
                                               const ZoneDemand& demand, double open_volume_nm3) {
    const double zone_volume = solvent_zone_volume_nm3(system, policy);
    // The caller passes a difference between the zone and a sampled membrane volume, which can
    // fall slightly outside the zone's range.
    const double open_volume = std::clamp(open_volume_nm3, 0.0, zone_volume);
    // A zone of zero volume is treated as fully open to avoid dividing by zero; its extent then
    // limits the capacity.
    const WorkCount capacity = solvent_zone_capacity(system, policy, zone_volume > 0.0 ? open_volume / zone_volume : 1.0);
    // Two limits apply, what the geometry can hold and the fixed budget per zone. The smaller one
    // decides, and the message below says which it was.
    const WorkCount budget = std::min(capacity, WorkCount(kMaxSolventMolecules));
    // The totals are cumulative, so their order decides who is blamed: solvent, then salt, then
    // counter-ions. A null field stands for the counter-ion step, which has no entry in
    // ZoneFields.
    const std::pair<const std::string*, WorkCount> steps[] = {
        {&fields.molarity, demand.solvent},
        {&fields.salt, demand.solvent + demand.salt},
        {nullptr, demand.solvent + demand.salt + demand.counterions},
    };
    const Triple extent = zone_extent(system, policy);
    for (const auto& [field, total] : steps) {
        if (total <= budget) continue;
        const std::string who = field ? *field : "environment.ions.neutralize";
        // Compares addresses, not texts, so the step is identified even if two fields held the
        // same string.
        const std::string what = field == &fields.molarity ? "solvent molecules"
                                 : field              ? "solvent molecules and salt ions"
                                                      : "solvent molecules, salt ions and counter-ions";
        // A count that no longer fits 64 bits is said to overflow, not printed as a figure.
        const std::string count = total > WorkCount(UINT64_MAX) ? "a number of " + what + " that overflows a 64-bit count"
                                                                 : total.text() + " " + what;
        // The small relative tolerance keeps rounding in the volumes from reporting membranes
        // where none take up space.
        const std::string room = open_volume < zone_volume * (1.0 - 1e-6)
                                     ? figure(open_volume) + " nm^3 outside the membranes of its " + figure(zone_volume) + " nm^3"
                                     : figure(zone_volume) + " nm^3";
        std::string out = who + ": " + fields.zone + " would hold " + count + " in " + room + " (" + figure(extent[0]) + " x " +
                          figure(extent[1]) + " x " + figure(extent[2]) + " A), ";
        // When the geometry is the tighter limit, the message gives the spacing and clash distance
        // that set it, as these are what a user can change. Otherwise the fixed budget is named.
        if (capacity <= WorkCount(kMaxSolventMolecules))
            return out + "more than the " + capacity.text() + " it can hold at grid_spacing_angstrom " +
                   figure(policy.grid_spacing_angstrom, "%g") + " and a clash distance of " +
                   figure(policy.excluded_bead_radius_angstrom + policy.exclusion_buffer_angstrom, "%g") + " A";
        return out + "more than the budget of " + std::to_string(kMaxSolventMolecules) + " molecules per zone";
    }
    return std::nullopt;
}

// Each pair holds a species' mixing ratio and the number of real molecules one coarse molecule
// stands for. For 1000 nm^3 at 55.5 mol/l and one species mapping 4 to 1, there are about 33423
// real molecules, so 33423 / 4 rounds to 8356. Missing, zero, negative or NaN volume or molarity
// gives zero for every species.
std::vector<std::uint64_t> coarse_molarity_counts(const std::vector<std::pair<float, float>>& species, float volume,
                                                  float molarity) {
    std::vector<std::uint64_t> counts(species.size(), 0);
    if (!(molarity > 0.0f) || !(volume > 0.0f) || species.empty()) return counts;
    float ratios = 0.0f;
    for (const auto& s : species) ratios += s.first;
    if (!(ratios > 0.0f)) return counts;
    std::vector<float> fractions;
    float g = 0.0f;
    for (const auto& s : species) {
        // Shares are rounded to four decimals, so a species with less than 0.00005 of the mixture
        // gets no molecules at all.
        const float f = std::round(s.first / ratios * 10000.0f) / 10000.0f;
        fractions.push_back(f);
        // g is the average number of real molecules per coarse molecule of the mixture; dividing
        // by it turns real molecules into coarse ones.
        g += s.second * f;
    }
    if (!(g > 0.0f)) return counts;
    // One nm^3 is 1e-24 litres, so 1 mol/l comes to about 0.602 molecules per nm^3.
    const double n = static_cast<double>(volume) * (static_cast<double>(molarity) * 6.02214076e23 * 1e-24);
    // Each species is rounded half up by itself, so the sum can differ from the rounded total: two
    // equal shares of 3 molecules give 2 and 2.
    for (std::size_t i = 0; i < species.size(); ++i)
        counts[i] = saturating_u64(std::floor(static_cast<double>(fractions[i]) * n / static_cast<double>(g) + 0.5));
    return counts;
}

// A non-empty component list takes precedence, and the single name and charge are then ignored.
// Otherwise the result has exactly one species with ratio 1, so callers can treat both forms of
// request alike.
std::vector<ResolvedIonSpecies> resolved_ion_species(const std::vector<IonComponent>& components,
                                                     const std::string& name, std::int32_t charge) {
    std::vector<ResolvedIonSpecies> out;
    // Fills in the output names and hands the library entry back, because the charge rules below
    // depend on whether the ion is known. An unknown ion uses one derived name for both molecule
    // and atom.
    const auto names = [](const std::string& n, ResolvedIonSpecies& s) {
        const auto entry = lookup_ion_library(n);
        if (entry) {
            s.molecule_name = std::string(entry->molecule_name);
            s.atom_name = std::string(entry->atom_name);
        } else {
            s.molecule_name = s.atom_name = ion_atom_name(n);
        }
        return entry;
    };
    if (!components.empty()) {
        for (const auto& c : components) {
            ResolvedIonSpecies s;
            s.name = c.name;
            const auto entry = names(c.name, s);
            s.ratio = c.ratio;
            // In a list, a charge of 0 means not given and takes the library's value. An ion the
            // library does not know keeps 0.
            s.charge_e = c.charge_e == 0 && entry ? entry->charge_e : c.charge_e;
            out.push_back(std::move(s));
        }
        return out;
    }
    ResolvedIonSpecies s;
    s.name = name;
    const auto entry = names(name, s);
    s.ratio = 1.0f;
    // The single form always carries a charge, so the entry's default request charge is what
    // counts as not given. Any other value is taken as a deliberate choice and kept.
    s.charge_e = entry && charge == entry->default_request_charge ? entry->charge_e : charge;
    out.push_back(std::move(s));
    return out;
}

// Turns counts into the volume the solvent would fill at its own density: mass in kg over density,
// then m^3 to nm^3. With 1000 coarse molecules mapping 4 to 1, at 18 g/mol and 1000 kg/m^3, the
// result is about 119.6 nm^3. Needs one count per species, in the same order.
double solvent_material_volume_nm3(const std::vector<ResolvedSolventSpecies>& species, const std::vector<std::uint64_t>& counts) {
    double material = 0.0;
    for (std::size_t i = 0; i < species.size(); ++i)
        material += static_cast<double>(species[i].mapping_ratio) * static_cast<double>(counts[i]) *
                    (static_cast<double>(species[i].molar_mass_g_mol) * 0.001) /
                    (static_cast<double>(species[i].density_kg_m3) * 6.02214076e23) * 1e27;
    return material;
}

// An ion stands for itself, hence the mapping of 1. In 119.6 nm^3 at 0.15 mol/l this gives 10.8,
// rounded to 11 ions, shared among the species by ratio.
std::vector<std::uint64_t> salt_ion_counts(const std::vector<ResolvedIonSpecies>& species, float volume_nm3, float molarity) {
    std::vector<std::pair<float, float>> mix;
    for (const auto& s : species) mix.emplace_back(s.ratio, 1.0f);
    return coarse_molarity_counts(mix, volume_nm3, molarity);
}

// Places ions of one bead each, with a residue id of their own, and moves the shared cursor on so
// that the next species continues where this one stopped. The queue must still hold count
// positions after the cursor; the caller checks its size before emitting.
void emit_simple_molecules(std::vector<EmittedBead>& beads, std::uint32_t& next_residue, const std::vector<Triple>& queue,
                           std::size_t& cursor, const std::string& molecule_name, float charge,
                           const std::string& atom_name, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        beads.push_back({molecule_name, atom_name, next_residue, charge, queue[cursor], kSolventExclusionScale});
        ++cursor;
        ++next_residue;
    }
}

// Works in a fixed order: count everything, refuse what cannot fit, build the position queue, then
// emit. The bead list is both the set of obstacles and the output, and neither it nor next_residue
// changes before both refusals are past. The neutralisation summary, however, is already filled in
// when the queue turns out too short.
std::variant<SolventEmission, std::string> emit_solvent_zone_and_ions(
    const BuildRequest& request, const MembraneSlabs& slabs, const SolventPolicy& policy, const IonPolicy& ions, std::optional<float> net_charge,
    NeutralizationSummary& neutralization, std::vector<EmittedBead>& beads, std::uint32_t& next_residue,
    const ZoneFields& fields) {
    const BuildSystem& system = request.system;
    const std::vector<ResolvedSolventSpecies> species = resolved_solvent_species(policy);
    const std::vector<ResolvedIonSpecies> cations = resolved_ion_species(ions.cations, ions.cation, ions.cation_charge_e);
    const std::vector<ResolvedIonSpecies> anions = resolved_ion_species(ions.anions, ions.anion, ions.anion_charge_e);

    // The solvent is counted from the part of the zone it may enter: the zone less the membranes'
    // slabs and dry voids, less the clearance its positions keep from the membranes' beads, less
    // the beads placed outside them (a solute bead, whose exclusion scale is 0, takes the volume of
    // one reference bead).
    const double zone_volume = solvent_zone_volume_nm3(system, policy);
    const float box_volume = static_cast<float>(zone_volume);
    const double membrane_volume = membrane_excluded_volume_nm3(request, slabs, policy);
    // Computed once and passed on to build_solvent_queue below, so the free volume and the
    // positions rest on the same points. This holds because no bead is added in between.
    const SolventLattice lattice = solvent_lattice(request, slabs, beads, policy);
    const double clearance_volume = lattice.membrane_clearance_volume_nm3;
    // Beads within the membranes are skipped because the slab volume already covers them.
    // Molecules emitted for earlier zones are in the list too, so a later overlapping zone finds
    // less free volume.
    double scale_sum = 0.0;
    for (const auto& b : beads)
        if (point_inside_solvent_zone(b.position_angstrom, system, policy) &&
            outside_membranes(slabs, policy, b.position_angstrom))
            scale_sum += b.exclusion_scale > 0.0f ? b.exclusion_scale : 1.0f;
    // Angstrom to nm; the factor below is 4/3 pi. A radius of 3 A makes one reference bead 0.027 *
    // 4.18879 = 0.113 nm^3.
    const double r_nm = static_cast<double>(policy.excluded_bead_radius_angstrom) * 0.1;
    const float excluded = static_cast<float>(membrane_volume + clearance_volume + r_nm * r_nm * r_nm * 4.1887902047863905 * scale_sum);
    // The parts subtracted can add up to more than the zone, in which case the free volume is 0
    // and the molarity route asks for no solvent.
    const float free_volume = std::fmax(box_volume - excluded, 0.0f);

    std::vector<std::uint64_t> solvent_counts(species.size(), 0);
    // With a per-lipid request the free volume no longer sets the counts; it is only reported in
    // the summary.
    if (policy.solvent_per_lipid) {
        std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> residues;  // beads, beads inside
        for (const auto& b : beads) {
            // Beads with an exclusion scale of 1, within rounding, are taken as lipid beads. The
            // negated test also skips NaN.
            if (!(std::fabs(b.exclusion_scale - 1.0f) <= 1e-5f)) continue;
            auto& r = residues[b.residue_id];
            ++r.first;
            if (point_inside_solvent_zone(b.position_angstrom, system, policy)) ++r.second;
        }
        std::uint64_t lipids = 0;
        // A lipid counts when more than the cutoff share of its beads lies in the zone, strictly
        // more. With a cutoff of 0.5 and 12 beads, 6 inside do not count the lipid and 7 do.
        for (const auto& [id, r] : residues)
            if (r.first != 0 && static_cast<float>(r.second) > static_cast<float>(r.first) * policy.solvent_per_lipid_cutoff)
                ++lipids;
        // At 30 per lipid, 128 lipids ask for 3840 molecules, which a 3:1 mixture splits into 2880
        // and 960.
        const float target = *policy.solvent_per_lipid * static_cast<float>(lipids);
        if (target > 0.0f && std::isfinite(target) && !species.empty()) {
            float ratios = 0.0f;
            for (const auto& s : species) ratios += s.ratio;
            if (ratios > 0.0f)
                for (std::size_t i = 0; i < species.size(); ++i)
                    solvent_counts[i] = saturating_u64(std::floor(species[i].ratio / ratios * target + 0.5f));
        }
    } else {
        std::vector<std::pair<float, float>> mix;
        for (const auto& s : species) mix.emplace_back(s.ratio, s.mapping_ratio);
        solvent_counts = coarse_molarity_counts(mix, free_volume, policy.molarity_mol_l);
    }
    // Salt is based on the volume of the solvent actually asked for, not on the free volume, so a
    // zone without solvent gets no salt.
    const float material_volume = static_cast<float>(solvent_material_volume_nm3(species, solvent_counts));

    const auto ion_counts = [&](const std::vector<ResolvedIonSpecies>& list) {
        std::vector<std::int64_t> out;
        for (const std::uint64_t c : salt_ion_counts(list, material_volume, ions.salt_molarity_mol_l)) out.push_back(clamp_i64(c));
        return out;
    };
    // Cations and anions are each counted at the full molarity, so ions of unequal charge do not
    // balance: 11 ions of +2 and 11 of -1 leave +11 for neutralisation.
    std::vector<std::int64_t> cation_counts = ion_counts(cations), anion_counts = ion_counts(anions);

    float solvent_charge = 0.0f, baseline = 0.0f;
    for (std::size_t i = 0; i < species.size(); ++i)
        solvent_charge += static_cast<float>(solvent_counts[i]) * species[i].charge_e;
    for (std::size_t i = 0; i < cations.size(); ++i)
        baseline += static_cast<float>(cation_counts[i]) * static_cast<float>(cations[i].charge_e);
    for (std::size_t i = 0; i < anions.size(); ++i)
        baseline += static_cast<float>(anion_counts[i]) * static_cast<float>(anions[i].charge_e);
    // The charge the counter-ions have to cancel: the given net charge, or 0 if there is none,
    // plus the solvent and the salt.
    const float input = net_charge.value_or(0.0f) + solvent_charge + baseline;

    // The molecules asked for are checked against what the zone can hold before any of them is
    // counted out one by one: a count past it is refused at once, naming what asked for it.
    ZoneDemand demand;
    for (const auto c : solvent_counts) demand.solvent += molecule_work_count(c);
    for (const auto& list : {std::cref(cation_counts), std::cref(anion_counts)})
        for (const auto c : list.get())
            demand.salt += c == std::numeric_limits<std::int64_t>::max() ? molecule_work_count(UINT64_MAX)
                                                                         : WorkCount(static_cast<std::uint64_t>(std::max<std::int64_t>(c, 0)));
    // The deltas are only worked out here, not applied, because counter-ions belong to the demand
    // and apply_delta_to_ions walks them one at a time. A huge charge must be refused before that
    // loop starts.
    std::optional<CounterionDeltas> deltas;
    if (neutralization.enabled) {
        deltas = solvent_neutralization_deltas(ions, cations, anions, input);
        // Subtracting from 0 in unsigned arithmetic gives the right size even for the most
        // negative value, whose signed negation would overflow.
        const auto magnitude = [](std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); };
        demand.counterions = WorkCount(magnitude(deltas->cation_delta)) + WorkCount(magnitude(deltas->anion_delta));
    }
    // Only the membranes are taken off the volume here, not the clearance or the other beads, so
    // the capacity stays an upper bound. The exact check is the queue length further down.
    if (auto problem = zone_demand_problem(system, policy, fields, demand, zone_volume - membrane_volume)) return *problem;

    if (neutralization.enabled) {
        const CounterionDeltas& d = *deltas;
        apply_delta_to_ions(cation_counts, cations, d.cation_delta);
        apply_delta_to_ions(anion_counts, anions, d.anion_delta);
        neutralization.cation_delta = d.cation_delta;
        neutralization.anion_delta = d.anion_delta;
        neutralization.counterion = d.counterion;
        neutralization.counterion_charge_e = d.counterion_charge_e;
        const auto magnitude = [](std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); };
        // Counts ions added and ions removed together: a charge of -5 under the mean method with
        // single charges adds 3 cations, removes 2 anions and reports 5.
        neutralization.counterion_count = magnitude(d.cation_delta) + magnitude(d.anion_delta);
    }
    // Removal does not stop at zero: 4 anions less 10 gives -6. The counts must be clamped before
    // the unsigned casts below, where a negative would wrap to a huge number.
    for (auto& c : cation_counts) c = std::max<std::int64_t>(c, 0);
    for (auto& c : anion_counts) c = std::max<std::int64_t>(c, 0);
    // The residual is the charge of what is placed: a removal that found too few co-ions leaves
    // the system charged, and the summary says so rather than the charge the deltas aimed at.
    float placed = solvent_charge;
    for (std::size_t i = 0; i < cations.size(); ++i)
        placed += static_cast<float>(cation_counts[i]) * static_cast<float>(cations[i].charge_e);
    for (std::size_t i = 0; i < anions.size(); ++i)
        placed += static_cast<float>(anion_counts[i]) * static_cast<float>(anions[i].charge_e);
    if (neutralization.enabled) neutralization.residual_charge_e = net_charge.value_or(0.0f) + placed;
    std::uint64_t target = 0;
    for (const auto c : solvent_counts) target += c;
    for (const auto c : cation_counts) target += static_cast<std::uint64_t>(c);
    for (const auto c : anion_counts) target += static_cast<std::uint64_t>(c);

    SolventQueue queue = build_solvent_queue(request, slabs, beads, policy, target, &lattice);
    // The queue may stay short even after its squeeze passes and kicks. Stopping here is what
    // allows the loops below to read positions without a bounds check.
    if (queue.positions.size() < target)
        return "environment.solvent generated " + std::to_string(queue.positions.size()) + " valid grid points but needs " +
               std::to_string(target) + " molecules; decrease grid spacing or solvent count";

    // A single cursor runs through solvent, cations and anions, so no position is used twice. The
    // queue is not in spatial order, so giving each species a consecutive run does not sort them
    // into layers.
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < species.size(); ++i) {
        // One queue position per molecule: its beads are set around it by their fixed offsets and
        // share one residue id.
        for (std::uint64_t m = 0; m < solvent_counts[i]; ++m) {
            const Triple& p = queue.positions[cursor++];
            for (const auto& b : species[i].beads)
                beads.push_back({species[i].name, b.name, next_residue, b.charge_e,
                                 Triple{p[0] + b.offset_angstrom[0], p[1] + b.offset_angstrom[1], p[2] + b.offset_angstrom[2]},
                                 kSolventExclusionScale});
            ++next_residue;
        }
    }
    for (std::size_t i = 0; i < cations.size(); ++i)
        emit_simple_molecules(beads, next_residue, queue.positions, cursor, cations[i].molecule_name,
                              static_cast<float>(cations[i].charge_e), cations[i].atom_name,
                              static_cast<std::uint64_t>(cation_counts[i]));
    for (std::size_t i = 0; i < anions.size(); ++i)
        emit_simple_molecules(beads, next_residue, queue.positions, cursor, anions[i].molecule_name,
                              static_cast<float>(anions[i].charge_e), anions[i].atom_name,
                              static_cast<std::uint64_t>(anion_counts[i]));

    SolventEmission out;
    // Adds rather than assigns, because several species may share a name. Ions are entered under
    // their molecule name, not the name in the request.
    for (std::size_t i = 0; i < species.size(); ++i) out.solvent_counts[species[i].name] += solvent_counts[i];
    for (std::size_t i = 0; i < cations.size(); ++i)
        out.solvent_counts[cations[i].molecule_name] += static_cast<std::uint64_t>(cation_counts[i]);
    for (std::size_t i = 0; i < anions.size(); ++i)
        out.solvent_counts[anions[i].molecule_name] += static_cast<std::uint64_t>(anion_counts[i]);
    out.solvent_charge_e = solvent_charge;
    out.baseline_ion_charge_e = baseline;
    out.neutralization_input_charge_e = input;
    out.placed_charge_e = placed;
    SolventPlacementSummary& s = out.summary;
    // A build with zones names its algorithm itself in emit_solvent_and_ions and does not read
    // this value.
    s.algorithm = solvent_algorithm_name(system.placement, false);
    s.mode = system.placement.mode;
    s.random_seed = system.placement.random_seed;
    s.box_volume_nm3 = box_volume;
    s.excluded_volume_nm3 = excluded;
    s.free_volume_nm3 = free_volume;
    s.solvent_material_volume_nm3 = material_volume;
    s.grid_point_count = queue.initial_candidate_count;
    // A short queue has already returned, so placed and target are equal from here on.
    s.inserted_count = target;
    s.grid_squeeze_pass_count = queue.squeeze_pass_count;
    s.squeezed_candidate_count = queue.squeezed_candidate_count;
    s.min_grid_spacing_angstrom = queue.min_grid_spacing_angstrom;
    s.kick_attempt_count = queue.kick_attempt_count;
    s.kicked_inserted_count = queue.kicked_inserted_count;
    s.density.target_count = target;
    s.density.placed_count = target;
    s.density.initial_candidate_count = queue.initial_candidate_count;
    // The queue can be longer than the target; the surplus is what finish_density shows as a ratio
    // above 1.
    s.density.final_candidate_count = queue.positions.size();
    finish_density(s.density, queue.squeeze_pass_count);
    return out;
}

// Runs one pass over the whole system, or one per zone in request order. The order matters: each
// zone sees the molecules of the earlier ones as obstacles, and residue ids continue from zone to
// zone. The membrane slabs are built once and shared by all passes.
std::variant<SolventEmission, std::string> emit_solvent_and_ions(const BuildRequest& request,
                                                                 const LeafletProteins& proteins,
                                                                 std::optional<float> net_charge,
                                                                 NeutralizationSummary& neutralization,
                                                                 std::vector<EmittedBead>& beads,
                                                                 std::uint32_t& next_residue) {
    const SolventPolicy& base = request.environment.solvent;
    auto built = membrane_solvent_slabs(request, proteins);
    if (auto* e = std::get_if<std::string>(&built)) return *e;
    const MembraneSlabs& slabs = std::get<MembraneSlabs>(built);
    if (base.zones.empty())
        return emit_solvent_zone_and_ions(request, slabs, base, request.environment.ions, net_charge, neutralization, beads,
                                          next_residue, solvent_zone_fields(base, std::nullopt));
    SolventEmission merged;
    SolventPlacementSummary& m = merged.summary;
    m.algorithm = solvent_algorithm_name(request.system.placement, true);
    m.mode = request.system.placement.mode;
    m.random_seed = request.system.placement.random_seed;
    for (std::size_t z = 0; z < base.zones.size(); ++z) {
        const SolventPolicy policy = solvent_zone_policy(base, z);
        const IonPolicy ions = solvent_zone_ions(request.environment.ions, base, z);
        // The net charge and the caller's neutralisation summary go to the first zone only, so the
        // charge of the build is cancelled once. Later zones start from a default summary that
        // takes over just the salt method.
        NeutralizationSummary summary;
        if (z == 0) {
            summary = neutralization;
        } else {
            summary.salt_method = neutralization.salt_method;
        }
        auto r = emit_solvent_zone_and_ions(request, slabs, policy, ions, z == 0 ? net_charge : std::nullopt, summary, beads,
                                            next_residue, solvent_zone_fields(base, z));
        // A later zone's failure leaves the beads of earlier zones in the list, so the list is
        // complete only on success.
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        if (z == 0) neutralization = summary;
        const SolventEmission& e = std::get<SolventEmission>(r);
        for (const auto& [name, count] : e.solvent_counts) merged.solvent_counts[name] += count;
        merged.solvent_charge_e += e.solvent_charge_e;
        merged.baseline_ion_charge_e += e.baseline_ion_charge_e;
        merged.neutralization_input_charge_e += e.neutralization_input_charge_e;
        merged.placed_charge_e += e.placed_charge_e;
        const SolventPlacementSummary& s = e.summary;
        // Plain sums over the zones, so space that two zones share is counted in each of them.
        m.box_volume_nm3 += s.box_volume_nm3;
        m.excluded_volume_nm3 += s.excluded_volume_nm3;
        m.free_volume_nm3 += s.free_volume_nm3;
        m.solvent_material_volume_nm3 += s.solvent_material_volume_nm3;
        m.grid_point_count += s.grid_point_count;
        m.inserted_count += s.inserted_count;
        m.grid_squeeze_pass_count += s.grid_squeeze_pass_count;
        m.squeezed_candidate_count += s.squeezed_candidate_count;
        m.kick_attempt_count += s.kick_attempt_count;
        m.kicked_inserted_count += s.kicked_inserted_count;
        add_density(m.density, s.density);
        // The finest spacing of any zone is kept. The first value is taken as it is, since there
        // is nothing yet to compare it with.
        if (s.min_grid_spacing_angstrom)
            m.min_grid_spacing_angstrom = m.min_grid_spacing_angstrom
                                              ? fmin_num(*m.min_grid_spacing_angstrom, *s.min_grid_spacing_angstrom)
                                              : *s.min_grid_spacing_angstrom;
        // Recomputed from the running totals after each zone, so the last pass leaves the ratios
        // of the whole build.
        finish_density(m.density, m.grid_squeeze_pass_count);
    }
    // Every zone's solvent and ions are in the system, the first zone's counter-ions among them.
    if (neutralization.enabled) neutralization.residual_charge_e = net_charge.value_or(0.0f) + merged.placed_charge_e;
    return merged;
}

}  // namespace vorn_membrane
