#pragma once
// Compiled atom selections and the read interface through which selections see a system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor_core {

struct SelectionExpr;

// How the selection machinery sees a molecular system. The per-atom lists hold n_atoms() entries;
// all ids come from one interner of upper-cased texts, which intern_upper may grow.
class SelectionContext {
public:
    virtual ~SelectionContext() = default;
    virtual std::size_t n_atoms() const = 0;
    virtual std::span<const std::uint32_t> atom_name_ids() const = 0;
    virtual std::span<const std::uint32_t> residue_name_ids() const = 0;
    virtual std::span<const std::int32_t> residue_numbers() const = 0;
    virtual std::span<const std::uint32_t> chain_ids() const = 0;
    virtual std::span<const std::uint32_t> element_ids() const = 0;
    // PDB insertion code of every atom (U' ' for none); empty when the system has none.
    virtual std::span<const char32_t> insertion_codes() const { return {}; }
    virtual std::uint32_t intern_upper(std::string_view text) = 0;
    virtual std::optional<std::string_view> resolve(std::uint32_t id) const = 0;
};

// The expression text exactly as given and its shared, strictly ascending atom indices.
struct Selection {
    std::string expr;
    std::shared_ptr<const std::vector<std::uint32_t>> indices;

    std::span<const std::uint32_t> view() const {
        return indices ? std::span<const std::uint32_t>(*indices) : std::span<const std::uint32_t>();
    }
    std::size_t size() const { return indices ? indices->size() : 0; }
};

// Parses and evaluates a selection text. Throws TrajError (InvalidSelection) on a bad text; a text
// that matches no atom gives an empty selection.
Selection compile_selection(std::string_view text, SelectionContext& ctx);

// One flag byte (0 or 1) per atom for an expression tree. Value texts new to the context are
// interned. Cannot fail.
std::vector<std::uint8_t> eval(const SelectionExpr& expr, SelectionContext& ctx);

}  // namespace quor_core
