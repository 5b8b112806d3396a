/*
 * Adds up, compares and spreads charges in single precision, taking them from plain lists,
 * component counts, a charge manifest or a GROMACS topology. The topology sum walks the
 * preprocessed text line by line, with a tracker telling whether the current section belongs to
 * the wanted molecule. The two net charge functions pair the value with a text naming its source.
 * Unusable topology input throws `ChargeError`, while the plain helpers answer with false or an
 * empty optional.
 */
#include <cmath>

#include "text_support.hpp"
#include "vorn_common/charge.hpp"
#include "vorn_common/gromacs_topology.hpp"

namespace vorn_common {

bool charges_match(std::span<const float> charges, float expected, float tolerance) noexcept {
    if (!std::isfinite(expected)) return false;
    if (tolerance < 0.0f) return false;
    // Negative zero is the neutral start for float addition: a list of only -0.0 keeps its sign,
    // which a start of +0.0 would lose.
    float sum = -0.0f;
    for (const float q : charges) {
        if (!std::isfinite(q)) return false;
        sum += q;
    }
    // The bound is inclusive: a sum of 1.5 matches 1.0 with tolerance 0.5. A NaN tolerance passes
    // the sign test above but fails here, as any comparison with NaN is false.
    return tolerance >= std::fabs(sum - expected);
}

// Nothing is checked here, so a NaN or infinite charge carries into the result; an empty list
// gives -0.0.
float sum_bead_charges(std::span<const float> charges) noexcept {
    float sum = -0.0f;
    for (const float q : charges) sum += q;
    return sum;
}

std::optional<std::vector<float>> spread_total_charge(std::uint64_t count, float total) {
    if (count == 0 || !std::isfinite(total)) return std::nullopt;
    // A total of 1 over 4 beads gives 0.25 each. Shares are rounded to float, so adding them up
    // again may miss the total slightly, as with 3 beads.
    const auto share = static_cast<float>(total / static_cast<float>(count));
    return std::vector<float>(count, share);
}

std::optional<float> sum_component_charges(std::span<const ComponentCharge> components) noexcept {
    float sum = 0.0f;
    for (const ComponentCharge& c : components) {
        // One component of unknown charge makes the whole sum unknown, rather than counting as
        // zero. No components at all give 0.
        if (!c.net_charge_e) return std::nullopt;
        sum += static_cast<float>(c.count) * *c.net_charge_e;
    }
    return sum;
}

ResolvedNetCharge compute_solute_net_charge(const ChargeManifest& manifest) {
    if (!manifest.net_charge_e) return {};
    return {std::string("charge_manifest.net_charge_e"), manifest.net_charge_e};
}

float sum_gromacs_molecule_atom_charges(const PreprocessedTopology& topology, std::string_view molecule_name) {
    const std::string name(molecule_name);
    bool in_atoms = false;
    detail::MoleculeTypeTracker tracker(molecule_name);
    bool any_atom = false;
    float sum = 0.0f;
    std::vector<std::string_view> fields;
    fields.reserve(16);
    // Filled at the first atom line without a charge column and reused after that, so a topology
    // that states its charges never pays for the extra pass.
    std::optional<std::unordered_map<std::string, detail::AtomTypeValues>> types;

    const auto on_header = [&](const std::string& header, std::string_view) {
        tracker.header(header);
        // Set anew at each header, so any other section ends the atom lines, and a later `atoms`
        // section resumes them.
        in_atoms = header == "atoms";
    };
    detail::walk_topology_lines(topology.text, on_header, [&](std::string_view line, std::string_view, std::uint64_t number) {
        const auto place = [&] { return topology.place(number); };
        // The line that names the molecule type goes to the tracker first; the test for the wanted
        // molecule depends on it.
        if (tracker.naming()) return tracker.name_line(line, place);
        if (!in_atoms || !tracker.in_wanted()) return;
        detail::split_fields(line, fields);
        // The charge is the seventh field and the atom type the second; a line of exactly six
        // fields is accepted and takes its charge from the type.
        if (fields.size() < 6) {
            throw ChargeError("topology atoms " + place() + " for molecule '" + name + "' has fewer than 6 fields");
        }
        float q = 0.0f;
        if (fields.size() == 6) {
            // No charge column: grompp takes the atom type's charge.
            if (!types) types = detail::atom_type_values(topology.text);
            const auto it = types->find(std::string(fields[1]));
            if (it == types->end() || !it->second.charge) {
                throw ChargeError("topology atoms " + place() + " for molecule '" + name +
                                  "' has no charge column and atom type '" + std::string(fields[1]) +
                                  "' has no charge in [ atomtypes ]");
            }
            q = *it->second.charge;
        } else if (!detail::parse_f32(fields[6], q)) {
            throw ChargeError("topology atoms " + place() + " for molecule '" + name + "' has invalid charge '" +
                              std::string(fields[6]) + "': " + detail::kFloatReason);
        }
        // Checked for both sources, because a number can parse and still not be finite; the
        // message names the one the charge came from.
        if (!std::isfinite(q)) {
            throw ChargeError("topology atoms " + place() + " for molecule '" + name +
                              (fields.size() == 6 ? "' takes its charge from atom type '" + std::string(fields[1]) +
                                                        "', whose charge in [ atomtypes ] is "
                                                  : "' has invalid charge '" + std::string(fields[6]) + "': ") +
                              detail::kFiniteReason);
        }
        sum += q;
        any_atom = true;
    });

    // A missing molecule is reported before missing atoms, since it would leave `any_atom` false
    // as well.
    if (!tracker.found()) throw ChargeError("molecule type '" + name + "' was not found in topology");
    if (!any_atom) throw ChargeError("molecule type '" + name + "' has no [ atoms ] charges in topology");
    return sum;
}

float sum_gromacs_molecule_atom_charges(std::string_view text, std::string_view molecule_name) {
    return sum_gromacs_molecule_atom_charges(preprocess_gromacs_topology_text(text), molecule_name);
}

ResolvedNetCharge compute_gromacs_molecule_net_charge(const std::filesystem::path& path,
                                                      std::string_view molecule_name) {
    const float sum = sum_gromacs_molecule_atom_charges(preprocess_gromacs_topology(path), molecule_name);
    // For the path `topol.top` and molecule `SOL` the source reads
    // `gromacs_topology:topol.top:SOL`.
    return {"gromacs_topology:" + path.string() + ":" + std::string(molecule_name), sum};
}

}  // namespace vorn_common
