#pragma once
// The topology of one molecular system: per-atom columns of interned texts, reference
// coordinates, bonds, molecule ids, optional radii and a cache of compiled selections.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/selection.hpp"

namespace quor_core {

struct AtomTable {
    std::vector<std::uint32_t> atom_name_ids;
    std::vector<std::uint32_t> residue_name_ids;
    std::vector<std::int32_t> residue_numbers;
    std::vector<std::uint32_t> chain_ids;
    std::vector<std::uint32_t> element_ids;
    std::vector<float> masses;
    // PDB insertion code of every atom (U' ' for none); empty when the source gives none.
    std::vector<char32_t> insertion_codes;
};

// The residue of every atom, numbered 0, 1, ... in atom order. A residue is a run of consecutive
// atoms whose residue number, residue name, chain and insertion code stay the same; a change of any
// of them starts the next residue. Residue numbers that repeat (wrapped past 9,999 in PDB or 99,999 in GRO files,
// or reused by another chain) therefore name different residues, as simulation programs count them.
std::vector<std::uint32_t> residue_runs(const AtomTable& atoms);

class System final : public SelectionContext {
public:
    System() = default;
    // Takes ownership of all three; no consistency test is made.
    static System with_atoms(AtomTable atoms, StringInterner interner, std::optional<std::vector<Row4>> positions0);

    // Throws Mismatch (positions0 row count differs from the atom count).
    void validate_positions0() const;
    // Normalises and stores bonds; stores or derives molecule ids. Throws Mismatch.
    void set_topology_metadata(std::vector<std::pair<std::size_t, std::size_t>> bonds,
                               std::vector<std::int32_t> molecule_id);
    System with_topology_metadata(std::vector<std::pair<std::size_t, std::size_t>> bonds,
                                  std::vector<std::int32_t> molecule_id) &&;
    // Atom pairs held at a fixed distance by the topology (constraints, rigid waters), normalised
    // like bonds; they take degrees of freedom away. Throws Mismatch for an index out of range.
    void set_constraints(std::vector<std::pair<std::size_t, std::size_t>> pairs);
    // An empty list clears the radii; otherwise one finite, non-negative value per atom (Mismatch).
    void set_gb_radii(std::vector<float> values);
    void set_parse_radii(std::vector<float> values);
    void set_vdw_radii(std::vector<float> values);
    // The cell angles (alpha, beta, gamma, degrees) the topology states, for trajectories whose frames
    // give the cell's edges alone (AMBER mdcrd); absent when the topology states no cell.
    void set_cell_angles(std::optional<std::array<float, 3>> angles) noexcept { cell_angles_ = angles; }

    // Element text of an atom, trimmed and upper-cased; empty when unknown.
    std::string atom_symbol(std::size_t atom) const;
    // Bonds containing the atom (only to non-hydrogen partners with heavy_only); absent without bonds.
    std::optional<std::size_t> bonded_neighbor_count(std::size_t atom, bool heavy_only) const;
    // Compiled selection from the cache or compiled now. Throws InvalidSelection. One text gives
    // one shared index list for as long as any caller holds it; beyond that only the most recently
    // used texts are kept (kSelectionCacheEntries of them, kSelectionCacheIndices indices in all).
    Selection select(std::string_view text);
    static constexpr std::size_t kSelectionCacheEntries = 1024;
    static constexpr std::size_t kSelectionCacheIndices = std::size_t{1} << 24;

    // SelectionContext
    std::size_t n_atoms() const override { return atoms_.atom_name_ids.size(); }
    std::span<const std::uint32_t> atom_name_ids() const override { return atoms_.atom_name_ids; }
    std::span<const std::uint32_t> residue_name_ids() const override { return atoms_.residue_name_ids; }
    std::span<const std::int32_t> residue_numbers() const override { return atoms_.residue_numbers; }
    std::span<const std::uint32_t> chain_ids() const override { return atoms_.chain_ids; }
    std::span<const std::uint32_t> element_ids() const override { return atoms_.element_ids; }
    std::span<const char32_t> insertion_codes() const override { return atoms_.insertion_codes; }
    std::uint32_t intern_upper(std::string_view text) override { return interner_.intern_upper(text); }
    std::optional<std::string_view> resolve(std::uint32_t id) const override { return interner_.resolve(id); }

    const AtomTable& atoms() const noexcept { return atoms_; }
    const StringInterner& interner() const noexcept { return interner_; }
    const std::optional<std::vector<Row4>>& positions0() const noexcept { return positions0_; }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& bonds() const noexcept { return bonds_; }
    const std::vector<std::int32_t>& molecule_id() const noexcept { return molecule_id_; }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& constraints() const noexcept { return constraints_; }
    const std::vector<float>& gb_radius() const noexcept { return gb_radius_; }
    const std::vector<float>& parse_radius() const noexcept { return parse_radius_; }
    const std::vector<float>& vdw_radius() const noexcept { return vdw_radius_; }
    const std::optional<std::array<float, 3>>& cell_angles() const noexcept { return cell_angles_; }
    std::size_t selection_cache_size() const noexcept { return selection_cache_.size(); }

    // Data derived from the atoms, bonds and molecule ids alone (the system's molecules, say),
    // built by `build` (returning a T) the first time a caller asks under `key` and kept with the
    // system until its bonds or molecule ids change; a copy of the system builds its own. Callers
    // on several threads get one build.
    template <class T, class Build>
    std::shared_ptr<const T> derived(const void* key, Build&& build) const {
        std::lock_guard<std::mutex> lock(derived_.mutex);
        for (const auto& [k, value] : derived_.entries)
            if (k == key) return std::static_pointer_cast<const T>(value);
        auto value = std::make_shared<const T>(build());
        derived_.entries.emplace_back(key, value);
        return value;
    }

private:
    AtomTable atoms_;
    StringInterner interner_;
    std::optional<std::vector<Row4>> positions0_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bonds_;
    std::vector<std::int32_t> molecule_id_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> constraints_;
    std::vector<float> gb_radius_;
    std::vector<float> parse_radius_;
    std::vector<float> vdw_radius_;
    std::optional<std::array<float, 3>> cell_angles_;
    // Bond partners of atom i are bond_partners_[bond_offsets_[i] .. bond_offsets_[i + 1]); rebuilt
    // with the bonds.
    std::vector<std::uint32_t> bond_offsets_;
    std::vector<std::uint32_t> bond_partners_;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // The compiled selections: every text some caller still holds, and the recently used ones.
    class SelectionCache {
    public:
        SelectionCache() = default;
        SelectionCache(const SelectionCache& other);
        SelectionCache& operator=(const SelectionCache& other);
        SelectionCache(SelectionCache&&) noexcept = default;
        SelectionCache& operator=(SelectionCache&&) noexcept = default;

        // The list for `text` while some caller holds it or it is among the recent texts.
        std::shared_ptr<const std::vector<std::uint32_t>> find(std::string_view text);
        void insert(std::string_view text, std::shared_ptr<const std::vector<std::uint32_t>> list);
        std::size_t size() const noexcept { return entries_.size(); }

    private:
        struct Entry {
            std::weak_ptr<const std::vector<std::uint32_t>> shared;  // while any holder keeps it
            std::shared_ptr<const std::vector<std::uint32_t>> kept;  // while among the recent texts
            std::list<const std::string*>::iterator recent;          // its place in recent_, while kept
        };
        using Map = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;
        Map entries_;
        // The kept texts, least recently used first: keys of entries_, whose nodes never move.
        std::list<const std::string*> recent_;
        std::size_t kept_indices_ = 0;
        // Texts let go of while a caller still held them stay until a sweep finds them expired; a
        // sweep comes once the map has doubled since the last one, or once as many texts have left
        // the recent ones as the map holds, so that its cost spreads evenly over the selections
        // made in between.
        std::size_t next_sweep_ = 2 * kSelectionCacheEntries;
        std::size_t let_go_ = 0;
        void keep(Map::iterator entry, std::shared_ptr<const std::vector<std::uint32_t>> list);
        void trim();
    };
    SelectionCache selection_cache_;

    // What derived() keeps: not copied with the system, dropped when its topology changes.
    struct DerivedData {
        DerivedData() = default;
        DerivedData(const DerivedData&) {}
        DerivedData(DerivedData&&) noexcept {}
        DerivedData& operator=(const DerivedData&) {
            clear();
            return *this;
        }
        DerivedData& operator=(DerivedData&&) noexcept {
            clear();
            return *this;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex);
            entries.clear();
        }
        std::mutex mutex;
        std::vector<std::pair<const void*, std::shared_ptr<const void>>> entries;
    };
    mutable DerivedData derived_;
};

}  // namespace quor_core
