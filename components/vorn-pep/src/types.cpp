// Residue names, AMBER variant names and their parsers.

#include <array>

#include "vorn_pep/residue.hpp"
#include "unicode_case.hpp"

namespace vorn_pep {

namespace {

// The order must be that of ResName's enumerators: a value is used as an index here, and an index
// found by the parser is cast back to a ResName.
constexpr std::array<std::string_view, 22> kNames{"GLY", "ALA", "SER", "CYS", "VAL", "ILE", "LEU", "THR",
                                                  "ARG", "LYS", "ASP", "GLU", "ASN", "GLN", "MET", "HIS",
                                                  "PRO", "PHE", "TYR", "TRP", "ACE", "NME"};
constexpr std::array<std::string_view, 7> kVariants{"CYX", "HID", "HIE", "HIP", "ASH", "GLH", "LYN"};
// Runs parallel to kVariants, entry by entry: index 4 is ASH there and ASP here.
constexpr std::array<ResName, 7> kVariantBases{ResName::CYS, ResName::HIS, ResName::HIS, ResName::HIS,
                                               ResName::ASP, ResName::GLU, ResName::LYS};

// The caller must pass upper case; nothing is mapped here.
std::optional<AmberVariant> variant_of(std::string_view upper) {
    for (std::size_t i = 0; i < kVariants.size(); ++i)
        if (kVariants[i] == upper) return static_cast<AmberVariant>(i);
    return std::nullopt;
}

}  // namespace

std::string_view res_name_text(ResName name) { return kNames[static_cast<std::size_t>(name)]; }
std::string_view variant_text(AmberVariant variant) { return kVariants[static_cast<std::size_t>(variant)]; }
std::string_view non_standard_text(NonStandardKind kind) { return kind == NonStandardKind::MSE ? "MSE" : "PCA"; }
ResName variant_base(AmberVariant variant) { return kVariantBases[static_cast<std::size_t>(variant)]; }
bool is_cap(ResName name) { return name == ResName::ACE || name == ResName::NME; }

// A variant name gives only its base, so "HIE" becomes HIS; parse_amber_name keeps the variant as
// well.
std::optional<ResName> res_name_from_three_letter(std::string_view text) {
    const std::string upper = unicode_upper(text);
    // Length is tested after mapping because mapping can change it: a dotless i takes two bytes
    // and becomes the single byte 'I'. Nothing is trimmed, so "ALA " is refused.
    if (upper.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == upper) return static_cast<ResName>(i);
    if (const auto v = variant_of(upper)) return variant_base(*v);
    return std::nullopt;
}

// GCC 12 warns that the unset variant byte of the copied pair may be uninitialised; it is the
// payload of an empty optional and never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::pair<ResName, std::optional<AmberVariant>>> parse_amber_name(std::string_view text) {
    using Parsed = std::pair<ResName, std::optional<AmberVariant>>;
    std::optional<Parsed> out;
    // Variants must be tried first, since res_name_from_three_letter accepts them too and would
    // return "HIE" as plain HIS.
    if (const auto v = variant_of(unicode_upper(text))) {
        out.emplace(variant_base(*v), *v);
    } else if (const auto name = res_name_from_three_letter(text)) {
        out.emplace(*name, std::optional<AmberVariant>());
    }
    return out;
}
#pragma GCC diagnostic pop

}  // namespace vorn_pep
