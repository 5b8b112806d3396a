// Charge of one inserted copy and where it comes from, the component's molecule counts, and the
// body rotation shared by emission, footprints and protein boundaries.

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "vorn_membrane/contract/validation.hpp"
#include "vorn_membrane/layout/inserted.hpp"
#include "vorn_membrane/output/writers.hpp"
#include "quor_core/math.hpp"

namespace vorn_membrane {

namespace {

// Absolute difference allowed between a declared and a derived charge: 0.99995 passes against a
// declared 1, while 0.999 throws.
constexpr float kChargeTolerance = 1e-4f;

float bead_sum(const std::vector<float>& charges) { return vorn_common::sum_bead_charges(charges); }

// Needs only size(), iteration and a charge_e member, so one helper serves definition beads, the
// component's own beads and both library bead types.
template <class Beads>
std::vector<float> charges_of(const Beads& beads) {
    std::vector<float> out;
    out.reserve(beads.size());
    for (const auto& b : beads) out.push_back(b.charge_e);
    return out;
}

// Fails with "inserted component {name} {what} ({declared}) does not match {source} ({derived})".
void check_declared(const std::string& name, const char* what, std::optional<float> declared, float derived, const char* source) {
    if (declared && std::fabs(*declared - derived) > kChargeTolerance)
        throw std::runtime_error("inserted component " + name + " " + what + " (" + display_f32(*declared) + ") does not match " +
                                 source + " (" + display_f32(derived) + ")");
}

}  // namespace

// Without a precision argument, to_chars writes the fewest digits that read back as the same
// float, so 0.1f gives "0.1" and 1e-4f gives "0.0001" rather than an exponent. No terminator is
// written, so the string is cut at the returned end pointer.
std::string display_f32(float value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    return std::string(buffer, end);
}

// The matrix is Rx * Ry * Rz applied to a column vector, so the z turn acts first, then y, then x.
// With degrees (90, 0, 90), the vector (1, 0, 0) goes to (0, 1, 0) by z and then to (0, 0, 1) by
// x; the opposite order would end at (0, 1, 0).
Triple rotate_xyz_reference_order(const Triple& v, const Triple& degrees) {
    const float ax = quor_core::rad(degrees[0]), ay = quor_core::rad(degrees[1]), az = quor_core::rad(degrees[2]);
    const float cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az), sz = std::sin(az);
    const float m[3][3] = {{cy * cz, -cy * sz, sy},
                           {cx * sz + sx * sy * cz, cx * cz - sx * sy * sz, -sx * cy},
                           {sx * sz - cx * sy * cz, sx * cz + cx * sy * sz, cx * cy}};
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

std::vector<std::string> inserted_charge_topology_paths(const InsertedComponent& c, std::size_t type_count) {
    if (!c.charge_topologies.empty()) {
        // Paths and molecule types are paired by index, so a list of another length is refused
        // rather than truncated.
        if (c.charge_topologies.size() != type_count)
            throw std::runtime_error("inserted component " + c.name + " charge_topologies length must match molecule_types length");
        return c.charge_topologies;
    }
    // A single topology is repeated for each type: three types give three copies of the same path.
    // With neither field set the result is empty.
    if (c.charge_topology) return std::vector<std::string>(type_count, *c.charge_topology);
    return {};
}

void append_inserted_counts(const InsertedComponent& c, std::map<std::string, std::uint64_t>& counts) {
    // Adds to whatever the map already holds, so components that share a type accumulate, and a
    // type listed twice within one component gains twice the copy count.
    for (const auto& type : inserted_molecule_types(c)) counts[type] += c.count;
}

// The first charge source present decides, in the order of the branches below, and later sources
// are not consulted. Each call that does not throw appends exactly one summary and one charge
// entry; an empty per_copy means the charge is unknown, which is distinct from a neutral 0.
void append_inserted_charge(const InsertedComponent& c, std::vector<ComponentChargeSummary>& summaries,
                            std::vector<vorn_common::ComponentCharge>& charges, std::vector<std::string>& sources) {
    std::optional<std::string> label;
    std::optional<float> per_copy;
    if (c.charge_topology || !c.charge_topologies.empty()) {
        const auto types = inserted_molecule_types(c);
        const auto paths = inserted_charge_topology_paths(c, types.size());
        float total = 0.0f;
        bool any = false;
        std::string joined;
        for (std::size_t i = 0; i < std::min(types.size(), paths.size()); ++i) {
            const auto resolved = vorn_common::compute_gromacs_molecule_net_charge(paths[i], types[i]);
            // `any` separates a total of 0 that was really resolved from one where no type yielded
            // a charge; in the second case per_copy stays empty.
            if (resolved.net_charge_e) total += *resolved.net_charge_e, any = true;
            // Sources of several types are chained with a plus sign, so "a" and "b" become "a+b".
            if (resolved.source) joined += (joined.empty() ? "" : "+") + *resolved.source;
        }
        check_declared(c.name, "net_charge_e", c.net_charge_e, total, "charge_topology-derived charge");
        if (any) per_copy = total;
        if (!joined.empty()) label = joined;
    } else if (c.definition) {
        const auto definition = load_molecule_definition(*c.definition);
        const float sum = bead_sum(charges_of(molecule_definition_beads(definition)));
        // Two declarations can exist here, the definition's own and the component's. Both are held
        // against the bead sum, which is the value that gets used.
        check_declared(c.name, "definition net_charge_e", definition.net_charge_e, sum, "bead charge sum");
        check_declared(c.name, "net_charge_e", c.net_charge_e, sum, "definition bead charge sum");
        per_copy = sum;
        label = "molecule_definition:" + *c.definition;
    } else if (c.coordinates) {
        // The beads placed from a structure file carry its atoms' charges, and so does the block
        // written for it; a declared net charge that the atoms do not carry is counted instead,
        // and the block is then left for the user to supply.
        if (c.net_charge_e) {
            per_copy = c.net_charge_e;
        } else {
            per_copy = structure_file_charge(c);
            label = "coordinates:" + *c.coordinates;
        }
    } else if (!c.beads.empty()) {
        const float sum = bead_sum(charges_of(c.beads));
        check_declared(c.name, "net_charge_e", c.net_charge_e, sum, "explicit bead charge sum");
        per_copy = sum;
        label = "inserted_component.beads.charge_e";
    } else if (const auto row = lookup_molecule_template(c.name)) {
        const float sum = bead_sum(charges_of(row->beads));
        check_declared(c.name, "net_charge_e", c.net_charge_e, sum, "solute-template-derived charge");
        per_copy = sum;
        label = "solute_template:" + row->source_key;
    } else if (const auto entry = lookup_solvent_library(c.name)) {
        const float sum = bead_sum(charges_of(entry->beads));
        check_declared(c.name, "net_charge_e", c.net_charge_e, sum, "solvent-library-derived charge");
        per_copy = sum;
        label = "solvent_library:" + entry->name;
    } else {
        // Nothing to derive a charge from, so the declared value is taken unchecked and may itself
        // be empty.
        per_copy = c.net_charge_e;
    }
    // A label set by a derivation outranks the component's own charge_source, which in turn
    // outranks the generic field name.
    const std::string source = label ? *label : c.charge_source ? *c.charge_source : "inserted_component.net_charge_e";
    ComponentChargeSummary summary;
    summary.name = c.name;
    summary.count = c.count;
    summary.per_instance_net_charge_e = per_copy;
    // The total stays empty when the charge per copy is unknown; 10 copies at -2 give -20.
    if (per_copy) summary.total_charge_e = static_cast<float>(c.count) * *per_copy;
    summary.source = source;
    summaries.push_back(std::move(summary));
    charges.push_back({c.name, per_copy, c.count});
    // The charge entry above is pushed even without a value, but a source is listed only when
    // there is a charge it explains.
    if (per_copy) sources.push_back(source);
}

}  // namespace vorn_membrane
