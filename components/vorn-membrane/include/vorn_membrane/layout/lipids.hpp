#pragma once
// Compiled-in Martini 3 lipid template library of the membrane builder.
//
// A lipid name (POPC, CHOL, DPSM, TOCL, ...) resolves to an owned template: the beads in molecule
// order with their offsets in the lipid frame (+z from the tail ends towards the head group, Å) and
// charges, the lateral radius, the nominal net charge and the family identifier. Every template is
// built from constant tables on each lookup; nothing is read from files and nothing is cached.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_membrane {

struct TemplateBead {
    std::string name;
    std::array<float, 3> offset_angstrom{0.0f, 0.0f, 0.0f};
    float charge_e = 0.0f;
};

struct LipidTemplate {
    std::string name;
    std::vector<TemplateBead> beads;
    std::string_view template_id;
    float radius_angstrom = 0.0f;
    float net_charge_e = 0.0f;
};

// Resolves a lipid name under a force-field name; no template is a normal answer.
std::optional<LipidTemplate> lookup_lipid_template(std::string_view lipid_name,
                                                   std::string_view force_field);

// The published lipid names, in the published order (duplicates kept).
std::vector<std::string> known_lipids();

// Tail slots of a two-chain lipid: six for chain A from the linker downwards, then six for chain B.
// An empty text is an empty slot.
using TailSlots = std::array<std::string, 12>;
// Twenty slots of the standard lipid frame; an empty text is an empty slot.
using FrameSlots = std::array<std::string, 20>;

enum class LinkerKind { Glycerol, Ether, Plasmalogen };

struct LinkedDiacylName {
    std::string base_name;  // the name without its linker suffix
    std::string head;
    std::string tail_pair;
    LinkerKind linker = LinkerKind::Glycerol;
};

struct PlasmalogenName {
    char head_letter = 'C';  // C or E
    char tail_letter = 'O';
};

std::optional<LinkedDiacylName> parse_linked_diacyl_name(std::string_view name);
std::optional<PlasmalogenName> parse_plasmalogen_name(std::string_view name);

// Fills up to six slots of one chain from a tail code ("CDCC"), starting at slot `first`.
void fill_tail_chain(TailSlots& slots, std::size_t first, std::string_view tail_code, char chain);
std::optional<TailSlots> generated_tail_bead_names(std::string_view pair);
std::optional<TailSlots> ltf_release_tail_bead_names(std::string_view pair);
TailSlots plasmalogen_tail_bead_names(char tail_letter);
std::optional<TailSlots> generated_sphingomyelin_tail_bead_names(std::string_view prefix);
FrameSlots diacyl_bead_names_from_tail(std::string_view head, const TailSlots& tails, LinkerKind linker);
FrameSlots diacyl_bead_names_with_linker(std::string_view head, std::string_view pair, LinkerKind linker);

float head_group_charge(std::string_view head);
float ltf_named_lipid_bead_charge(std::string_view lipid_name, std::string_view bead_name);

// The union of the tail-pair groups, in ascending byte order.
std::vector<std::string> expanded_diacyl_tail_names();

// Bonds of a built-in solute molecule: bead indices from 0, length in nm, force constant.
struct SoluteBond {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    float length_nm = 0.0f;
    float force_constant = 0.0f;
};

std::vector<SoluteBond> lookup_solute_template_bonds(std::string_view molecule_name);

}  // namespace vorn_membrane
