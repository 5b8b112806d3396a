// Point mutations: parsing "A5G" and rebuilding the side chain on the kept backbone.

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "unicode_case.hpp"
#include "vorn_pep/builder.hpp"
#include "vorn_pep/edit.hpp"
#include "vorn_pep/geometry.hpp"

namespace vorn_pep {

namespace {

// The A–Z test comes first because parse_d_amino_acid also takes lower case, as the D form ('a'
// gives ALA with its flag true). So "a5G" is refused here, and the flag can be dropped.
std::optional<ResName> upper_code(char32_t c) {
    if (c < U'A' || c > U'Z') return std::nullopt;
    const auto parsed = parse_d_amino_acid(c);
    if (!parsed) return std::nullopt;
    return parsed->first;
}

}  // namespace

// Splits the text into first character, middle and last character: "A12G" gives ALA, 12, GLY. The
// position isn't checked against a structure here; 0 parses and fails later in
// mutate_residue_checked, whose count starts at 1.
Mutation parse_mutation_spec(std::string_view text) {
    const std::string_view trimmed = unicode_trim(text);
    // The size is in bytes, and passing this test means chars has at least one element, so front()
    // and back() are valid.
    if (trimmed.size() < 3) throw PepError("mutation spec too short: '" + std::string(trimmed) + "'");
    const std::u32string chars = utf8_chars(trimmed);
    const auto source = upper_code(chars.front());
    if (!source) throw PepError("unknown source amino acid '" + char_text(chars.front()) + "'");
    const auto target = upper_code(chars.back());
    if (!target) throw PepError("unknown target amino acid '" + char_text(chars.back()) + "'");
    std::string position_text;
    for (std::size_t i = 1; i + 1 < chars.size(); ++i) position_text += char_text(chars[i]);
    std::string_view digits = position_text;
    // std::from_chars takes no leading '+', so one is dropped: "A+5G" means 5, while "A++5G" fails
    // the digit test.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t position = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Digits alone are not enough: a number too large for 64 bits is reported through ec and ends
    // in the same error.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
    if (!all_digits || ec != std::errc() || ptr != digits.data() + digits.size())
        throw PepError("invalid position in mutation spec: '" + position_text + "'");
    return {*source, position, *target};
}

// Replaces one residue in place, keeping its number, insertion code and backbone. An empty
// expected skips the check of the old residue's name.
void mutate_residue_checked(Structure& structure, std::optional<ResName> expected, std::uint64_t position,
                            ResName target) {
    Residue* found = nullptr;
    std::uint64_t count = 0;
    for (Chain& chain : structure.chains) {
        for (Residue& residue : chain.residues) {
            // Caps take no position, and the count runs on across chains: after a first chain of
            // two residues, the second chain starts at 3.
            if (is_cap(residue.res_name)) continue;
            ++count;
            // The loop goes on after the match, so that count is the total when the out-of-range
            // message needs it.
            if (count == position && !found) found = &residue;
        }
    }
    if (!found) {
        // A mutation counts positions, not the file's residue numbers: where a residue carries the
        // number asked for, its position is named.
        std::string hint = ": a mutation's number counts the residues from 1 in file order (caps left out), not residue numbers";
        const auto numbered = [&]() -> std::optional<std::string> {
            std::uint64_t at = 0;
            for (const Chain& chain : structure.chains)
                for (const Residue& residue : chain.residues) {
                    if (is_cap(residue.res_name)) continue;
                    ++at;
                    // The sign is tested before the cast, as a negative residue number would turn
                    // into a huge unsigned one. The first residue that matches is the one named.
                    if (residue.resid >= 0 && static_cast<std::uint64_t>(residue.resid) == position)
                        return "; residue number " + std::to_string(residue.resid) + " (" +
                               std::string(res_name_text(residue.res_name)) + ", chain " + char_text(chain.id) +
                               ") is position " + std::to_string(at);
                }
            return std::nullopt;
        };
        if (const auto named = numbered()) hint += *named;
        throw PepError("position " + std::to_string(position) + " out of range (1..=" + std::to_string(count) + ")" + hint);
    }
    if (expected && *expected != found->res_name)
        throw PepError("mutation at position " + std::to_string(position) + ": expected " +
                       std::string(res_name_text(*expected)) + " but found " +
                       std::string(res_name_text(found->res_name)));

    // The new side chain takes the old residue's handedness: D when N–C–CA–CB is negative.
    bool is_d = false;
    {
        // If one of the four atoms is missing, as CB is in glycine, the new side chain gets the L
        // form.
        const Atom* n = found->find("N");
        const Atom* c = found->find("C");
        const Atom* ca = found->find("CA");
        const Atom* cb = found->find("CB");
        if (n && c && ca && cb) is_d = dihedral_deg(n->position, c->position, ca->position, cb->position) < 0.0;
    }
    const ResidueGeometry geo = is_d ? d_form(geometry(target)) : geometry(target);
    // variant and non_standard_kind stay empty, so output_name() gives the target's plain name
    // even if the old residue was, say, HIE.
    Residue fresh;
    fresh.resid = found->resid;
    fresh.insertion_code = found->insertion_code;
    fresh.res_name = target;
    // The carboxylate oxygens of a C terminus go by other names in other programs' files; they
    // are kept as O and OXT.
    name_carboxylate_oxygens(*found);
    // Names the residue lacks are skipped, so an inner residue simply has no OXT. The old CB is
    // not kept; it is placed anew from the target's record.
    for (const char* name : {"N", "CA", "C", "O", "OXT"})
        if (const Atom* atom = found->find(name)) fresh.add_atom(*atom);
    // Rows are placed in record order, and each needs its three parents in fresh already, from the
    // backbone or an earlier row. A missing backbone atom thus shows up here as a missing parent.
    for (const SideChainAtom& row : geo.side_chain) {
        const Atom* refs[3] = {nullptr, nullptr, nullptr};
        const std::string* names[3] = {&row.ref_a, &row.ref_b, &row.ref_c};
        for (int k = 0; k < 3; ++k) {
            // Parents are looked up anew for each row, so no pointer into fresh is held across an
            // add_atom.
            refs[k] = fresh.find(*names[k]);
            if (!refs[k]) throw PepError("missing parent atom '" + *names[k] + "' during mutation");
        }
        fresh.add_atom(Atom(row.name, row.element,
                            calculate_coordinates(refs[0]->position, refs[1]->position, refs[2]->position, row.bond,
                                                  row.angle, row.dihedral)));
    }
    *found = std::move(fresh);
}

}  // namespace vorn_pep
