#pragma once
// Bonded-term sets of one coarse-grained molecule on 0-based bead indices, grouped into labelled
// classes (a group shares one parameter set), with virtual sites. Built from bead connections, from
// GROMACS topology text (runs of term lines form groups, a comment line labels the next group) or
// from a parsed GROMACS molecule type (one group per term).
//
// Lengths are kept as the topology writes them here; the virtual-site reader converts GROMACS's
// nanometre parameters to ångström (see VirtualSiteTerm).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_common {
struct GromacsMoleculeTopology;
struct PreprocessedTopology;
}

namespace vorn_cg {

struct BondTermGroup {
    std::optional<std::string> label;
    std::vector<std::array<std::size_t, 2>> members;

    bool operator==(const BondTermGroup&) const = default;
};

struct AngleTermGroup {
    std::optional<std::string> label;
    std::vector<std::array<std::size_t, 3>> members;  // (i, vertex, k)

    bool operator==(const AngleTermGroup&) const = default;
};

struct DihedralTermGroup {
    std::optional<std::string> label;
    std::vector<std::array<std::size_t, 4>> members;  // j-k is the central bond

    bool operator==(const DihedralTermGroup&) const = default;
};

struct VirtualSiteTerm {
    std::string kind;  // "2", "3", "4" or "n": the suffix of the GROMACS directive
    std::vector<std::size_t> defining_beads;
    // The directive's parameters or weights. Read from GROMACS, parameters that are lengths are
    // converted from nm to ångström (and the 1/nm constant of "3"/4 to 1/ångström), so the
    // construction is unit-free over ångström bead coordinates.
    std::vector<double> parameters;
    std::size_t site = 0;
    unsigned function = 0;

    bool operator==(const VirtualSiteTerm&) const = default;
};

struct BondedTermSet {
    std::vector<BondTermGroup> constraints;
    std::vector<BondTermGroup> bonds;
    std::vector<AngleTermGroup> angles;
    std::vector<DihedralTermGroup> dihedrals;
    std::vector<VirtualSiteTerm> virtual_sites;

    bool operator==(const BondedTermSet&) const = default;

    BondedTermSet clone() const { return *this; }

    // One bond group per connection ("bond_{i}_{j}"), angles and dihedrals derived from the
    // connectivity. Never fails; pairs are taken as given.
    static BondedTermSet from_connections(std::size_t bead_count,
                                          const std::vector<std::pair<std::size_t, std::size_t>>& connections);

    // Throws CgError with the parser's or the scan's message. The text is preprocessed as grompp
    // reads it (conditional blocks, defines, macros) without following includes.
    static BondedTermSet from_gromacs_topology_str(std::string_view text, std::string_view molecule_type);
    // The same over a topology already preprocessed, for a file read with its includes: messages
    // name the file and line as written.
    static BondedTermSet from_gromacs_topology(const vorn_common::PreprocessedTopology& topology,
                                               std::string_view molecule_type);

    static BondedTermSet from_gromacs_molecule_topology(const vorn_common::GromacsMoleculeTopology& topology);
};

// `token` read as a 1-based bead index and returned 0-based; `context` names the group kind in
// messages. Throws CgError.
std::size_t parse_one_based_index(std::optional<std::string_view> token, std::string_view context);

// Adds one bond or constraint line (its tokens) to `groups`: a new group when `start_new_group` is
// set or there is none yet, labelled `pending_label` or "{prefix}_{n}".
void push_bond_group_member(std::vector<BondTermGroup>& groups, const std::vector<std::string_view>& tokens,
                            bool start_new_group, std::optional<std::string> pending_label, std::string_view prefix);

}  // namespace vorn_cg
