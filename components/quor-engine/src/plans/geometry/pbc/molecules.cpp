// What a molecule is: bonded fragments, molecule ids, residues, polymer chains and guessed bonds.

#include "quor_engine/plans/geometry/molecules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "quor_core/disjoint_sets.hpp"
#include "quor_core/error.hpp"
#include "quor_core/math.hpp"
#include "quor_core/element_tables.hpp"

namespace quor_engine::plans {

using quor_core::FrameBox;
using quor_core::Row4;
using quor_core::System;
using quor_core::Vec3d;

FrameCell::FrameCell(const FrameBox& box, double scale) : kind_(box.kind) {
    if (box.kind == FrameBox::Kind::Orthorhombic) {
        for (int k = 0; k < 3; ++k) lengths_[k] = static_cast<double>(box.lengths[k]) * scale;
    } else if (box.kind == FrameBox::Kind::Triclinic) {
        cell_ = quor_core::cell_and_inv_from_box(box);
        for (auto& row : cell_.cell)
            for (double& v : row) v *= scale;
        for (auto& row : cell_.inv)
            for (double& v : row) v /= scale;
    }
}

Vec3d FrameCell::nearest(Vec3d d) const {
    if (kind_ == FrameBox::Kind::Triclinic) return quor_core::nearest_image(d, cell_);
    if (kind_ == FrameBox::Kind::Orthorhombic)
        for (int k = 0; k < 3; ++k)
            if (lengths_[k] > 0.0) d[k] -= lengths_[k] * std::round(d[k] / lengths_[k]);
    return d;
}

namespace {

// Fractional coordinates of a position in a frame's cell (as read along axes that are not periodic).
Vec3d to_fractional(const Vec3d& x, const FrameCell& cell) {
    if (cell.kind() == FrameBox::Kind::Triclinic) {
        const auto& inv = cell.cell().inv;
        Vec3d s{};
        for (int k = 0; k < 3; ++k) s[k] = x[0] * inv[0][k] + x[1] * inv[1][k] + x[2] * inv[2][k];
        return s;
    }
    Vec3d s = x;
    if (cell.kind() == FrameBox::Kind::Orthorhombic)
        for (int k = 0; k < 3; ++k)
            if (cell.lengths()[k] > 0.0) s[k] = x[k] / cell.lengths()[k];
    return s;
}

Vec3d from_fractional(const Vec3d& s, const FrameCell& cell) {
    if (cell.kind() == FrameBox::Kind::Triclinic) {
        const auto& m = cell.cell().cell;
        Vec3d x{};
        for (int k = 0; k < 3; ++k) x[k] = s[0] * m[0][k] + s[1] * m[1][k] + s[2] * m[2][k];
        return x;
    }
    Vec3d x = s;
    if (cell.kind() == FrameBox::Kind::Orthorhombic)
        for (int k = 0; k < 3; ++k)
            if (cell.lengths()[k] > 0.0) x[k] = s[k] * cell.lengths()[k];
    return x;
}

std::array<bool, 3> periodic_axes(const FrameCell& cell) {
    if (cell.kind() == FrameBox::Kind::Triclinic) return {true, true, true};
    if (cell.kind() == FrameBox::Kind::Orthorhombic)
        return {cell.lengths()[0] > 0.0, cell.lengths()[1] > 0.0, cell.lengths()[2] > 0.0};
    return {false, false, false};
}

// Whether positions (fractional) spread over more than one and a half cells along a periodic axis.
bool fractional_spread_beyond(std::span<const Vec3d> fractional, const std::array<bool, 3>& periodic) {
    for (int k = 0; k < 3; ++k) {
        if (!periodic[k] || fractional.empty()) continue;
        double lo = fractional[0][k], hi = lo;
        for (const Vec3d& s : fractional) {
            lo = std::min(lo, s[k]);
            hi = std::max(hi, s[k]);
        }
        if (hi - lo > 1.5) return true;
    }
    return false;
}

}  // namespace

bool spread_beyond_cell(std::span<const Vec3d> positions, const FrameCell& cell) {
    std::vector<Vec3d> fractional(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) fractional[i] = to_fractional(positions[i], cell);
    return fractional_spread_beyond(fractional, periodic_axes(cell));
}

void NoJumpTrack::step(std::span<const Vec3d> now, const FrameCell& cell, bool first, std::span<Vec3d> out) {
    const std::size_t n = now.size();
    const std::array<bool, 3> periodic = periodic_axes(cell);
    scratch_.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch_[i] = to_fractional(now[i], cell);
    const bool never_wrapped = mode_ == TimeUnwrap::Auto && fractional_spread_beyond(scratch_, periodic);
    if (first || fractional_.size() != n) {
        as_read_ = mode_ == TimeUnwrap::AsRead || never_wrapped;
        fractional_ = scratch_;
        unwrapped_.assign(now.begin(), now.end());
    } else if (as_read_ || never_wrapped) {
        // Positions as read, each moved by the cell vectors its track had gathered when it was last
        // followed across the faces.
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) unwrapped_[i][k] += now[i][k] - read_[i][k];
        as_read_ = true;
    } else {
        // A cell of another kind, or other periodic axes, than the last frame's: the tracks go on
        // from the last unwrapped positions, read in this frame's cell.
        if (cell.kind() != kind_ || periodic != periodic_)
            for (std::size_t i = 0; i < n; ++i) fractional_[i] = to_fractional(unwrapped_[i], cell);
        for (std::size_t i = 0; i < n; ++i) {
            Vec3d s = scratch_[i];
            for (int k = 0; k < 3; ++k)
                if (periodic[k]) s[k] -= std::round(s[k] - fractional_[i][k]);
            fractional_[i] = s;
            unwrapped_[i] = from_fractional(s, cell);
        }
    }
    read_.assign(now.begin(), now.end());
    kind_ = cell.kind();
    periodic_ = periodic;
    std::copy(unwrapped_.begin(), unwrapped_.end(), out.begin());
}

namespace {

// Covalent radius (Å) of an upper-case symbol; elements the table does not hold count as 1.5 Å.
double covalent_radius(const std::string& symbol) {
    return quor_core::element_value_or(quor_core::element_tables::kBondGuessCovalentRadii, symbol, 1.5);
}

// Two atoms are bonded when they lie closer than the sum of their covalent radii and this slack.
constexpr double kBondSlack = 0.45;

// Ions, whose contacts are never covalent bonds.
bool is_ion(const std::string& symbol) {
    return symbol == "NA" || symbol == "K" || symbol == "LI" || symbol == "CS" || symbol == "RB" ||
           symbol == "MG" || symbol == "CA" || symbol == "CL" || symbol == "BR" || symbol == "I" ||
           symbol == "F" || symbol == "ZN";
}

Vec3d position(std::span<const Row4> frame, std::uint32_t a) {
    return {static_cast<double>(frame[a][0]), static_cast<double>(frame[a][1]), static_cast<double>(frame[a][2])};
}

double distance(std::span<const Row4> frame, const FrameCell& cell, std::uint32_t a, std::uint32_t b) {
    const Vec3d d = cell.nearest(quor_core::sub(position(frame, b), position(frame, a)));
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Bonds among `atoms` from covalent distances in one frame (nearest images), found through a grid
// of cells at least as wide as the longest possible bond.
void guess_bonds(const System& system, std::span<const std::uint32_t> atoms, std::span<const Row4> frame,
                 const FrameCell& cell, std::vector<MoleculeLink>& links) {
    if (atoms.size() < 2) return;
    std::vector<double> radius(atoms.size());
    std::vector<std::uint8_t> ion(atoms.size());
    double reach = 0.0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::string symbol = system.atom_symbol(atoms[i]);
        radius[i] = covalent_radius(symbol);
        ion[i] = is_ion(symbol) ? 1 : 0;
        reach = std::max(reach, radius[i]);
    }
    reach = 2.0 * reach + kBondSlack;

    // Grid coordinates: fractional in a periodic cell, Cartesian over the atoms' extent otherwise.
    std::array<std::size_t, 3> bins{1, 1, 1};
    std::array<bool, 3> wraps{false, false, false};
    std::vector<std::array<double, 3>> u(atoms.size());
    std::array<double, 3> low{}, span{};
    if (cell.kind() == FrameBox::Kind::Triclinic) {
        for (int j = 0; j < 3; ++j) {
            const auto& inv = cell.cell().inv;
            const double column = std::sqrt(inv[0][j] * inv[0][j] + inv[1][j] * inv[1][j] + inv[2][j] * inv[2][j]);
            const double height = column > 0.0 ? 1.0 / column : 0.0;
            bins[j] = std::max<std::size_t>(1, static_cast<std::size_t>(std::min(height / reach, 1e4)));
            wraps[j] = true;
            low[j] = 0.0;
            span[j] = 1.0;
        }
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            const Vec3d p = position(frame, atoms[i]);
            for (int j = 0; j < 3; ++j) {
                const auto& inv = cell.cell().inv;
                const double f = p[0] * inv[0][j] + p[1] * inv[1][j] + p[2] * inv[2][j];
                u[i][j] = f - std::floor(f);
            }
        }
    } else {
        for (int j = 0; j < 3; ++j) {
            const double l = cell.kind() == FrameBox::Kind::Orthorhombic ? cell.lengths()[j] : 0.0;
            wraps[j] = l > 0.0;
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::size_t i = 0; i < atoms.size(); ++i) {
                double v = static_cast<double>(frame[atoms[i]][j]);
                if (wraps[j]) v -= l * std::floor(v / l);
                u[i][j] = v;
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            low[j] = wraps[j] ? 0.0 : (std::isfinite(lo) ? lo : 0.0);
            span[j] = wraps[j] ? l : (hi > lo ? hi - lo : 1.0);
            bins[j] = std::max<std::size_t>(1, static_cast<std::size_t>(std::min(span[j] / reach, 1e4)));
        }
    }
    const auto bin_of = [&](std::size_t i, int j) {
        const double t = (u[i][j] - low[j]) / span[j] * static_cast<double>(bins[j]);
        if (!std::isfinite(t) || t < 0.0) return std::size_t{0};
        return std::min(static_cast<std::size_t>(t), bins[j] - 1);
    };
    const std::size_t n_bins = bins[0] * bins[1] * bins[2];
    std::vector<std::size_t> start(n_bins + 1, 0), key(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        key[i] = (bin_of(i, 0) * bins[1] + bin_of(i, 1)) * bins[2] + bin_of(i, 2);
        ++start[key[i] + 1];
    }
    for (std::size_t b = 0; b < n_bins; ++b) start[b + 1] += start[b];
    std::vector<std::size_t> order(atoms.size());
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < atoms.size(); ++i) order[fill[key[i]]++] = i;
    }
    // Neighbouring bins along one axis, each once.
    const auto around = [&](std::size_t b, int j) {
        std::vector<std::size_t> out;
        for (const long step : {-1L, 0L, 1L}) {
            long v = static_cast<long>(b) + step;
            const long nb = static_cast<long>(bins[j]);
            if (wraps[j])
                v = ((v % nb) + nb) % nb;
            else if (v < 0 || v >= nb)
                continue;
            if (std::find(out.begin(), out.end(), static_cast<std::size_t>(v)) == out.end())
                out.push_back(static_cast<std::size_t>(v));
        }
        return out;
    };
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        if (ion[i]) continue;
        const std::size_t bx = bin_of(i, 0), by = bin_of(i, 1), bz = bin_of(i, 2);
        for (const std::size_t x : around(bx, 0))
            for (const std::size_t y : around(by, 1))
                for (const std::size_t z : around(bz, 2)) {
                    const std::size_t b = (x * bins[1] + y) * bins[2] + z;
                    for (std::size_t k = start[b]; k < start[b + 1]; ++k) {
                        const std::size_t j = order[k];
                        if (j <= i || ion[j]) continue;
                        const double d = distance(frame, cell, atoms[i], atoms[j]);
                        if (d > 0.0 && d < radius[i] + radius[j] + kBondSlack) links.emplace_back(atoms[i], atoms[j]);
                    }
                }
    }
}

}  // namespace

namespace {

// What molecule_links finds without positions: the links of bonds, molecule ids and residues; the
// ends of the backbone joins that may link consecutive residues of a chain (C to N, O3' to P, BB to
// BB, -1 where a residue lacks the atom), which a frame confirms by distance; and the atoms whose
// bonds a frame guesses.
struct LinkParts {
    std::vector<MoleculeLink> links;
    std::vector<std::array<std::int64_t, 6>> joins;
    std::vector<std::uint32_t> guessed;
};

LinkParts link_parts(const System& system, std::span<const std::uint32_t> atoms) {
    const std::size_t n = system.n_atoms();
    std::vector<std::uint8_t> member(n, 0);
    for (const std::uint32_t a : atoms)
        if (a < n) member[a] = 1;

    LinkParts parts;
    std::vector<MoleculeLink>& links = parts.links;
    std::vector<std::uint8_t> named(n, 0);
    for (const auto& [a, b] : system.bonds()) {
        if (a >= n || b >= n) continue;
        named[a] = named[b] = 1;
        if (member[a] != 0 && member[b] != 0) links.emplace_back(a, b);
    }

    // How each unnamed atom finds its molecule.
    const auto& table = system.atoms();
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(table);
    const bool one_residue = n > 1 && (runs.empty() || runs.back() == runs.front());
    const std::vector<std::int32_t>& ids = system.molecule_id();
    std::unordered_map<std::int32_t, std::uint32_t> id_count;
    if (ids.size() == n)
        for (const std::int32_t id : ids) ++id_count[id];
    // Ids that tell fewer molecules apart than there are residues (one per TER segment of a PDB
    // file, say) group chains, not molecules: residues decide then.
    const std::size_t n_runs = runs.empty() ? 0 : static_cast<std::size_t>(runs.back()) + 1;
    const bool use_ids = ids.size() == n && (one_residue || id_count.size() >= n_runs);
    enum class By : std::uint8_t { Bonds, Id, Residue, Guess };
    std::vector<By> by(n, By::Bonds);
    for (const std::uint32_t a : atoms) {
        if (a >= n || named[a] != 0) continue;
        if (use_ids && id_count[ids[a]] > 1)
            by[a] = By::Id;
        else if (!one_residue)
            by[a] = By::Residue;
        else
            by[a] = By::Guess;
    }

    // An unnamed atom joins the member listed before it with the same id (or residue); the first
    // unnamed atom of its kind joins the named member before it, and a named member joins the
    // unnamed one before it, so that each id (or residue) ends up in one piece.
    std::unordered_map<std::int32_t, std::uint32_t> last_by_id;
    std::unordered_map<std::uint32_t, std::uint32_t> last_by_run;
    for (const std::uint32_t a : atoms) {
        if (a >= n) continue;
        if (use_ids) {
            const auto it = last_by_id.find(ids[a]);
            if (it != last_by_id.end() && (by[a] == By::Id || by[it->second] == By::Id)) links.emplace_back(it->second, a);
            last_by_id[ids[a]] = a;
        }
        const std::uint32_t r = runs[a];
        const auto it = last_by_run.find(r);
        if (it != last_by_run.end() && (by[a] == By::Residue || by[it->second] == By::Residue))
            links.emplace_back(it->second, a);
        last_by_run[r] = a;
    }

    // Consecutive residues of a chain, joined where their backbone atoms meet, whatever bonds name
    // their atoms: a file's bond records (CONECT for a disulfide or a modified residue) add to these
    // joins and never take one away.
    if (!one_residue) {
        const auto& interner = system.interner();
        struct Residue {
            std::uint32_t first = 0;
            std::int64_t c = -1, n = -1, o3 = -1, p = -1, bb = -1;
        };
        std::vector<Residue> residues;
        std::uint32_t current = std::numeric_limits<std::uint32_t>::max();
        for (const std::uint32_t a : atoms) {
            if (a >= n) continue;
            if (residues.empty() || runs[a] != current) {
                current = runs[a];
                residues.push_back({a});
            }
            Residue& res = residues.back();
            const auto text = interner.resolve(table.atom_name_ids[a]);
            const std::string_view name = text ? *text : std::string_view{};
            if (name == "C") res.c = a;
            if (name == "N") res.n = a;
            if (name == "O3'" || name == "O3*") res.o3 = a;
            if (name == "P") res.p = a;
            if (name == "BB") res.bb = a;
        }
        for (std::size_t k = 0; k + 1 < residues.size(); ++k) {
            const Residue& x = residues[k];
            const Residue& y = residues[k + 1];
            if (table.chain_ids[x.first] != table.chain_ids[y.first]) continue;
            if (runs[y.first] != runs[x.first] + 1) continue;
            const bool any = (x.c >= 0 && y.n >= 0) || (x.o3 >= 0 && y.p >= 0) || (x.bb >= 0 && y.bb >= 0);
            if (any) parts.joins.push_back({x.c, y.n, x.o3, y.p, x.bb, y.bb});
        }
    }

    // Without residues, bonds guessed from a frame.
    for (const std::uint32_t a : atoms)
        if (a < n && by[a] == By::Guess) parts.guessed.push_back(a);
    return parts;
}

// The links of `parts` in one frame (may be empty): the first backbone join of each pair of
// residues whose atoms exist and, with a frame, lie close enough; then the guessed bonds. `moved`
// (when given) tells whether the frame chose a join other than the first that exists, or guessed
// any bond: whether these links differ from the ones without a frame.
std::vector<MoleculeLink> frame_links(const System& system, const LinkParts& parts, std::span<const Row4> frame,
                                      const FrameBox& box, bool* moved = nullptr) {
    const std::size_t n = system.n_atoms();
    const bool have_frame = frame.size() >= n && n > 0;
    const FrameCell cell(box);
    std::vector<MoleculeLink> links = parts.links;
    bool differs = false;
    for (const auto& join : parts.joins) {
        int chosen = -1, existing = -1;
        for (int k = 0; k < 3 && chosen < 0; ++k) {
            const std::int64_t a = join[2 * k], b = join[2 * k + 1];
            if (a < 0 || b < 0) continue;
            if (existing < 0) existing = k;
            const double limit = k == 0 ? 2.0 : k == 1 ? 2.2 : 5.0;
            if (have_frame && !(distance(frame, cell, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)) < limit))
                continue;
            links.emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
            chosen = k;
        }
        differs = differs || chosen != existing;
    }
    if (have_frame) {
        const std::size_t before = links.size();
        guess_bonds(system, parts.guessed, frame, cell, links);
        differs = differs || links.size() != before;
    }
    if (moved != nullptr) *moved = differs;
    return links;
}

}  // namespace

std::vector<MoleculeLink> molecule_links(const System& system, std::span<const std::uint32_t> atoms,
                                         std::span<const Row4> frame, const FrameBox& box) {
    return frame_links(system, link_parts(system, atoms), frame, box);
}

namespace {

// The molecules of every atom of a system without positions, kept with the system.
struct KeptMolecules {
    LinkParts parts;
    SystemMolecules frameless;
};

char kMoleculesKey;

const KeptMolecules& molecules_of(const System& system, std::shared_ptr<const KeptMolecules>& keep) {
    keep = system.derived<KeptMolecules>(&kMoleculesKey, [&] {
        const std::size_t n = system.n_atoms();
        std::vector<std::uint32_t> all(n);
        std::iota(all.begin(), all.end(), 0u);
        LinkParts parts = link_parts(system, all);
        const std::vector<MoleculeLink> links = frame_links(system, parts, {}, FrameBox::none());
        return KeptMolecules{std::move(parts), SystemMolecules(n, links)};
    });
    return *keep;
}

}  // namespace

SystemMolecules::SystemMolecules(std::size_t n, std::span<const MoleculeLink> links)
    : offsets(n + 1, 0), partners(2 * links.size()), molecule(quor_core::smallest_of_parts(n, links)) {
    for (const auto& [a, b] : links) {
        ++offsets[a + 1];
        ++offsets[b + 1];
    }
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& [a, b] : links) {
        partners[fill[a]++] = b;
        partners[fill[b]++] = a;
    }
}

std::shared_ptr<const SystemMolecules> system_molecules(const System& system) {
    std::shared_ptr<const KeptMolecules> keep;
    const KeptMolecules& m = molecules_of(system, keep);
    return std::shared_ptr<const SystemMolecules>(keep, &m.frameless);
}

std::shared_ptr<const SystemMolecules> system_molecules(const System& system, std::span<const Row4> frame,
                                                        const FrameBox& box) {
    std::shared_ptr<const KeptMolecules> keep;
    const KeptMolecules& m = molecules_of(system, keep);
    bool moved = false;
    std::vector<MoleculeLink> links = frame_links(system, m.parts, frame, box, &moved);
    if (!moved) return std::shared_ptr<const SystemMolecules>(keep, &m.frameless);
    return std::make_shared<const SystemMolecules>(system.n_atoms(), links);
}

std::vector<std::uint32_t> molecule_of_atoms(const System& system, std::span<const Row4> frame, const FrameBox& box) {
    return system_molecules(system, frame, box)->molecule;
}

WholeGroups::WholeGroups(const System& system, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const Row4> frame, const FrameBox& box) {
    const std::size_t n = system.n_atoms();
    // The molecules of the whole system: a group may hold part of a molecule (one tail of a lipid)
    // or several molecules (every ion of a chain), and only atoms of one molecule are joined.
    const std::shared_ptr<const SystemMolecules> held = system_molecules(system, frame, box);
    const std::vector<std::uint32_t>& molecule = held->molecule;
    const std::vector<std::uint32_t>& offsets = held->offsets;
    const std::vector<std::uint32_t>& partners = held->partners;

    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> in_group(n, kNone);  // atom -> its position in the current group
    std::vector<std::uint32_t> entry(n, kNone);     // atom -> its entry, once placed
    offsets_.push_back(0);
    for (const auto& g : groups) {
        const std::size_t begin = atoms_.size();
        for (std::size_t s = 0; s < g.size(); ++s)
            if (g[s] < n) in_group[g[s]] = static_cast<std::uint32_t>(s);
        const auto place = [&](std::uint32_t atom, std::uint32_t from) {
            entry[atom] = static_cast<std::uint32_t>(atoms_.size());
            atoms_.push_back(atom);
            parent_.push_back(from == kNone ? entry[atom] : from);
            slot_.push_back(in_group[atom]);
        };
        // Breadth first along the links from each atom not yet placed, in the group's order; an
        // atom no link inside the group reaches starts from the atom of its molecule listed before
        // it, or where it was read when it is the first of its molecule in the group.
        std::unordered_map<std::uint32_t, std::uint32_t> last_of_molecule;
        for (const std::size_t a0 : g) {
            if (a0 >= n) continue;
            const auto root = static_cast<std::uint32_t>(a0);
            if (entry[root] == kNone) {
                const auto it = last_of_molecule.find(molecule[root]);
                place(root, it == last_of_molecule.end() ? kNone : entry[it->second]);
                for (std::size_t head = atoms_.size() - 1; head < atoms_.size(); ++head) {
                    const std::uint32_t a = atoms_[head];
                    for (std::uint32_t k = offsets[a]; k < offsets[a + 1]; ++k) {
                        const std::uint32_t b = partners[k];
                        if (in_group[b] != kNone && entry[b] == kNone) place(b, static_cast<std::uint32_t>(head));
                    }
                }
            }
            last_of_molecule[molecule[root]] = root;
        }
        for (std::size_t e = begin; e < atoms_.size(); ++e) {
            in_group[atoms_[e]] = kNone;
            entry[atoms_[e]] = kNone;
        }
        offsets_.push_back(atoms_.size());
    }
}

void WholeGroups::positions(std::size_t g, std::span<const Row4> rows, const FrameCell& cell, double scale,
                            std::vector<Vec3d>& out) const {
    const std::size_t from = offsets_[g], to = offsets_[g + 1];
    out.assign(to - from, Vec3d{0.0, 0.0, 0.0});
    std::vector<Vec3d> placed(to - from);
    const auto raw = [&](std::uint32_t a) -> Vec3d {
        return {static_cast<double>(rows[a][0]) * scale, static_cast<double>(rows[a][1]) * scale,
                static_cast<double>(rows[a][2]) * scale};
    };
    for (std::size_t e = from; e < to; ++e) {
        const std::size_t p = parent_[e];
        placed[e - from] = p == e ? raw(atoms_[e])
                                  : quor_core::add(placed[p - from],
                                                   cell.nearest(quor_core::sub(raw(atoms_[e]), raw(atoms_[p]))));
        if (slot_[e] < out.size()) out[slot_[e]] = placed[e - from];
    }
}

void WholeGroups::centres(std::span<const Row4> rows, const FrameBox& box, double scale,
                          std::span<const double> masses, std::span<Vec3d> out) const {
    const FrameCell cell(box, scale);
    std::vector<Vec3d> placed;
    const std::size_t n = std::min(size(), out.size());
    for (std::size_t g = 0; g < n; ++g) {
        const std::size_t from = offsets_[g], to = offsets_[g + 1];
        placed.resize(to - from);
        const auto raw = [&](std::uint32_t a) -> Vec3d {
            return {static_cast<double>(rows[a][0]) * scale, static_cast<double>(rows[a][1]) * scale,
                    static_cast<double>(rows[a][2]) * scale};
        };
        Vec3d weighted{0.0, 0.0, 0.0}, plain{0.0, 0.0, 0.0};
        double total = 0.0;
        for (std::size_t e = from; e < to; ++e) {
            const std::size_t p = parent_[e];
            placed[e - from] = p == e ? raw(atoms_[e])
                                      : quor_core::add(placed[p - from],
                                                       cell.nearest(quor_core::sub(raw(atoms_[e]), raw(atoms_[p]))));
            const double m = atoms_[e] < masses.size() ? masses[atoms_[e]] : 0.0;
            for (int k = 0; k < 3; ++k) {
                weighted[k] += m * placed[e - from][k];
                plain[k] += placed[e - from][k];
            }
            total += m;
        }
        const double count = static_cast<double>(to - from);
        for (int k = 0; k < 3; ++k)
            out[g][k] = total > 0.0 ? weighted[k] / total : (count > 0.0 ? plain[k] / count : 0.0);
    }
}

}  // namespace quor_engine::plans
