/*
 * Holds the atom table with its bonds, constraints and radii, and answers neighbour and selection
 * queries. The setters check indices and lengths against the atom count and throw a mismatch
 * error; with_atoms does not, so validate_positions0 is a separate call. Bonds are kept as sorted
 * unique pairs plus a neighbour table rebuilt along with them. Selections are cached by text:
 * recently used index lists are held strongly, older ones only as long as a caller still has them.
 */
#include "quor_core/system.hpp"

#include <algorithm>
#include <cmath>

#include "quor_core/disjoint_sets.hpp"
#include "quor_core/element_tables.hpp"
#include "quor_core/error.hpp"
#include "quor_core/selection_expression.hpp"

namespace quor_core {

namespace {

void check_radii(const std::vector<float>& values, std::size_t n_atoms, const char* name) {
    if (values.size() != n_atoms) throw TrajError::mismatch(std::string(name) + " length does not match atom count");
    for (float v : values) {
        // NaN needs the finiteness test, since it would pass a plain `v < 0` comparison.
        if (!std::isfinite(v) || v < 0.0f) {
            throw TrajError::mismatch(std::string(name) + " values must be finite and non-negative");
        }
    }
}

void store_radii(std::vector<float>& field, std::vector<float>&& values, std::size_t n_atoms, const char* name) {
    // An empty vector is accepted for any atom count and clears the field. If the check throws,
    // the old values stay.
    if (!values.empty()) check_radii(values, n_atoms, name);
    field = std::move(values);
}

}  // namespace

System System::with_atoms(AtomTable atoms, StringInterner interner, std::optional<std::vector<Row4>> positions0) {
    System s;
    s.atoms_ = std::move(atoms);
    s.interner_ = std::move(interner);
    s.positions0_ = std::move(positions0);
    return s;
}

void System::validate_positions0() const {
    if (positions0_ && positions0_->size() != n_atoms()) {
        throw TrajError::mismatch("positions0 length does not match atom count");
    }
}

void System::set_topology_metadata(std::vector<std::pair<std::size_t, std::size_t>> bonds,
                                   std::vector<std::int32_t> molecule_id) {
    derived_.clear();
    const std::size_t n = n_atoms();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    kept.reserve(bonds.size());
    for (const auto& [a, b] : bonds) {
        if (a >= n || b >= n) throw TrajError::mismatch("bond index outside system atom count");
        if (a == b) continue;
        // Putting the smaller index first makes (5, 2) and (2, 5) the same pair, so the duplicate
        // is dropped below.
        kept.emplace_back(static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)));
    }
    // std::unique removes only neighbouring equals, so the sort has to come first.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    bonds_ = std::move(kept);

    // Adjacency in compressed rows, for neighbour queries.
    bond_offsets_.assign(bonds_.empty() ? 0 : n + 1, 0);
    bond_partners_.resize(2 * bonds_.size());
    if (!bonds_.empty()) {
        // Counts go one slot to the right, so the running sum turns them into row starts. For 3
        // atoms with bonds (0,1) and (1,2), the counts 0, 1, 2, 1 become offsets 0, 1, 3, 4, and
        // the partners end up as 1, 0, 2, 1.
        for (const auto& [a, b] : bonds_) {
            ++bond_offsets_[a + 1];
            ++bond_offsets_[b + 1];
        }
        for (std::size_t i = 0; i < n; ++i) bond_offsets_[i + 1] += bond_offsets_[i];
        // A write position per atom, copied so that filling the rows leaves the offsets intact.
        std::vector<std::uint32_t> fill(bond_offsets_.begin(), bond_offsets_.end() - 1);
        for (const auto& [a, b] : bonds_) {
            bond_partners_[fill[a]++] = b;
            bond_partners_[fill[b]++] = a;
        }
    }

    // Ids given by the caller win over those derived from bonds and are stored unchanged.
    if (!molecule_id.empty()) {
        if (molecule_id.size() != n) throw TrajError::mismatch("molecule_id length does not match atom count");
        molecule_id_ = std::move(molecule_id);
        return;
    }
    // Without bonds the ids stay empty; atoms are not numbered as molecules of their own.
    if (n == 0 || bonds_.empty()) {
        molecule_id_.clear();
        return;
    }
    // Molecules numbered from 1 in the order of their first atom.
    const std::vector<std::uint32_t> part = smallest_of_parts(n, bonds_);
    // 0 marks a part with no number yet, which works because ids start at 1. Parts 0, 1, 0, 1
    // become ids 1, 2, 1, 2.
    std::vector<std::int32_t> root_id(n, 0);
    std::vector<std::int32_t> ids(n);
    std::int32_t next_id = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t root = part[i];
        if (root_id[root] == 0) root_id[root] = next_id++;
        ids[i] = root_id[root];
    }
    molecule_id_ = std::move(ids);
}

System System::with_topology_metadata(std::vector<std::pair<std::size_t, std::size_t>> bonds,
                                      std::vector<std::int32_t> molecule_id) && {
    set_topology_metadata(std::move(bonds), std::move(molecule_id));
    return std::move(*this);
}

// Pairs are normalised like bonds, and the old list is replaced only after each index has passed
// the check.
void System::set_constraints(std::vector<std::pair<std::size_t, std::size_t>> pairs) {
    const std::size_t n = n_atoms();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    kept.reserve(pairs.size());
    for (const auto& [a, b] : pairs) {
        if (a >= n || b >= n) throw TrajError::mismatch("constraint index outside system atom count");
        if (a == b) continue;
        kept.emplace_back(static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)));
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    constraints_ = std::move(kept);
}

void System::set_gb_radii(std::vector<float> values) { store_radii(gb_radius_, std::move(values), n_atoms(), "gb_radius"); }

void System::set_parse_radii(std::vector<float> values) {
    store_radii(parse_radius_, std::move(values), n_atoms(), "parse_radius");
}

void System::set_vdw_radii(std::vector<float> values) {
    store_radii(vdw_radius_, std::move(values), n_atoms(), "vdw_radius");
}

// Returns an empty string when the atom has no element entry or its id does not resolve.
std::string System::atom_symbol(std::size_t atom) const {
    if (atom >= atoms_.element_ids.size()) return {};
    const std::optional<std::string_view> text = interner_.resolve(atoms_.element_ids[atom]);
    if (!text) return {};
    return element_key(*text);
}

// Nothing means that no bonds are known or the index is out of range; an unbonded atom in a system
// with bonds gives 0. The first test also guards the offsets, which are empty without bonds.
std::optional<std::size_t> System::bonded_neighbor_count(std::size_t atom, bool heavy_only) const {
    if (bonds_.empty() || atom >= n_atoms()) return std::nullopt;
    const std::uint32_t begin = bond_offsets_[atom];
    const std::uint32_t end = bond_offsets_[atom + 1];
    if (!heavy_only) return end - begin;
    std::size_t count = 0;
    for (std::uint32_t k = begin; k < end; ++k) {
        // An atom with an unknown symbol counts as heavy.
        if (atom_symbol(bond_partners_[k]) != "H") ++count;
    }
    return count;
}

Selection System::select(std::string_view text) {
    if (auto list = selection_cache_.find(text)) return Selection{std::string(text), std::move(list)};
    Selection selection = compile_selection(text, *this);
    // The cache reads the list's size and uses null to signal a miss, so an empty result needs a
    // real, empty list.
    if (!selection.indices) selection.indices = std::make_shared<const std::vector<std::uint32_t>>();
    selection_cache_.insert(text, selection.indices);
    return selection;
}

// `recent_` holds pointers to the map's own keys, and each entry an iterator into `recent_`. Both
// are rebuilt for the copied map in the same order of use; copied as they are, they would refer to
// `other`.
System::SelectionCache::SelectionCache(const SelectionCache& other)
    : entries_(other.entries_), kept_indices_(other.kept_indices_), next_sweep_(other.next_sweep_) {
    for (const std::string* text : other.recent_) {
        const auto it = entries_.find(*text);
        it->second.recent = recent_.insert(recent_.end(), &it->first);
    }
}

System::SelectionCache& System::SelectionCache::operator=(const SelectionCache& other) {
    if (this != &other) *this = SelectionCache(other);
    return *this;
}

std::shared_ptr<const std::vector<std::uint32_t>> System::SelectionCache::find(std::string_view text) {
    const auto it = entries_.find(text);
    if (it == entries_.end()) return nullptr;
    // A list that was let go can still be alive in a caller's hands and is then taken back; an
    // expired one counts as a miss.
    auto list = it->second.shared.lock();
    if (!list) {
        entries_.erase(it);
        return nullptr;
    }
    keep(it, list);
    trim();
    return list;
}

void System::SelectionCache::insert(std::string_view text, std::shared_ptr<const std::vector<std::uint32_t>> list) {
    const auto it = entries_.try_emplace(std::string(text)).first;
    it->second.shared = list;
    keep(it, std::move(list));
    trim();
}

void System::SelectionCache::keep(Map::iterator entry, std::shared_ptr<const std::vector<std::uint32_t>> list) {
    Entry& cached = entry->second;
    if (cached.kept) {
        // Moves the text to the most recently used end; splicing keeps the stored iterator valid.
        recent_.splice(recent_.end(), recent_, cached.recent);
        return;
    }
    // Running total of the sizes of the strongly held lists; trim subtracts the same size when it
    // lets one go.
    kept_indices_ += list->size();
    cached.kept = std::move(list);
    cached.recent = recent_.insert(recent_.end(), &entry->first);
}

// Lets go of the least recently used texts until the kept ones fit the bounds (the last one used
// always stays); a text let go of is forgotten once no caller holds its list any more.
void System::SelectionCache::trim() {
    while (recent_.size() > kSelectionCacheEntries || (kept_indices_ > kSelectionCacheIndices && recent_.size() > 1)) {
        const auto oldest = entries_.find(*recent_.front());
        recent_.pop_front();
        // The size must be read before the reset on the next line drops the list.
        kept_indices_ -= oldest->second.kept->size();
        oldest->second.kept.reset();
        if (oldest->second.shared.expired()) entries_.erase(oldest);
        ++let_go_;
    }
    // A full sweep waits until the map outgrows its threshold or as many texts were let go as
    // there are entries, which spreads its cost over many calls.
    if (entries_.size() <= next_sweep_ && let_go_ < entries_.size()) return;
    let_go_ = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.kept && it->second.shared.expired()) it = entries_.erase(it);
        else ++it;
    }
    next_sweep_ = std::max(2 * entries_.size(), 2 * kSelectionCacheEntries);
}

// Numbers consecutive atoms of one residue alike, starting at 0. Only neighbours are compared, so
// a residue that reappears later starts a new run: residue numbers 5, 5, 6, 5 give 0, 0, 1, 2 when
// the other columns are constant.
std::vector<std::uint32_t> residue_runs(const AtomTable& atoms) {
    const std::size_t n = atoms.residue_numbers.size();
    // A missing entry reads as 0, so an empty column never splits a run.
    const auto column = [](const auto& values, std::size_t i) { return i < values.size() ? values[i] : 0; };
    std::vector<std::uint32_t> out(n, 0);
    std::uint32_t run = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (atoms.residue_numbers[i] != atoms.residue_numbers[i - 1] ||
            column(atoms.residue_name_ids, i) != column(atoms.residue_name_ids, i - 1) ||
            column(atoms.chain_ids, i) != column(atoms.chain_ids, i - 1) ||
            column(atoms.insertion_codes, i) != column(atoms.insertion_codes, i - 1))
            ++run;
        out[i] = run;
    }
    return out;
}

}  // namespace quor_core
