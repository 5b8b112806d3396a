#include "quor_core/elements.hpp"

#include <array>
#include <cmath>

namespace quor_core {

namespace {

struct ElementMass {
    std::string_view symbol;
    float mass;
};

constexpr std::array<ElementMass, 17> kMasses{{
    {"H", 1.008f},   {"He", 4.0026f}, {"C", 12.011f},  {"N", 14.007f},   {"O", 15.999f},   {"F", 18.998f},
    {"Na", 22.99f},  {"Mg", 24.305f}, {"P", 30.974f},  {"S", 32.06f},    {"Cl", 35.45f},   {"K", 39.098f},
    {"Ca", 40.078f}, {"Fe", 55.845f}, {"Zn", 65.38f},  {"Br", 79.904f},  {"I", 126.904f},
}};

// Tested in this order when guessing from a mass; the first of equally close candidates wins.
constexpr std::array<std::string_view, 11> kMassCandidates{"C", "H", "N", "O", "P", "S", "Cl", "Na", "K", "Ca", "Mg"};

constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

float mass_for_element(std::string_view symbol) noexcept {
    for (const auto& e : kMasses) {
        if (e.symbol == symbol) return e.mass;
    }
    return 0.0f;
}

std::optional<std::string> normalize_element(std::string_view text) {
    // Bytes of multi-byte characters (white space included) are never ASCII letters, so skipping
    // non-letters also covers trimming.
    std::string out;
    for (char c : text) {
        if (!is_ascii_letter(c)) continue;
        if (out.empty()) {
            out.push_back(ascii_upper(c));
        } else {
            out.push_back(ascii_lower(c));
            break;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> infer_element_from_mass(float mass) {
    std::string_view best;
    float best_distance = 0.0f;
    for (std::string_view symbol : kMassCandidates) {
        const float d = std::fabs(mass - mass_for_element(symbol));
        if (!(d < 1.0f)) continue;
        if (best.empty() || d < best_distance) {
            best = symbol;
            best_distance = d;
        }
    }
    if (best.empty()) return std::nullopt;
    return std::string(best);
}

std::optional<std::string> infer_element_from_atom_name(std::string_view name) { return normalize_element(name); }

}  // namespace quor_core
