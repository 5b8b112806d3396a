// The backbone model and the per-frame secondary-structure engine.

#include "quor_engine/plans/protein/secondary_structure.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "quor_core/error.hpp"
#include "quor_core/geometry_math.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_engine::plans {

using quor_core::Vec3d;

namespace {

constexpr double kDegenerate = 1e-12;

// linked_from[m]: the first residue of the linked run that ends at m; residues i < k are linked
// along the chain exactly when linked_from[k] <= i.
std::vector<std::size_t> linked_runs(std::span<const BackboneResidue> residues) {
    std::vector<std::size_t> from(residues.size());
    for (std::size_t m = 0; m < residues.size(); ++m) {
        const bool linked = m > 0 && residues[m].prev == m - 1 && residues[m].segment == residues[m - 1].segment;
        from[m] = linked ? from[m - 1] : m;
    }
    return from;
}

}  // namespace

FrameWrap::FrameWrap(const quor_core::FrameBox& box) {
    using Kind = quor_core::FrameBox::Kind;
    if (box.kind == Kind::Orthorhombic) {
        kind_ = Kind::Orthorhombic;
        for (int k = 0; k < 3; ++k) lengths_[k] = static_cast<double>(box.lengths[k]);
    } else if (box.kind == Kind::Triclinic) {
        try {
            cell_ = quor_core::cell_and_inv_from_box(box);
            kind_ = Kind::Triclinic;
        } catch (const quor_core::TrajError&) {
            kind_ = Kind::None;
        }
    }
}

std::string interned_text_or(const quor_core::System& system, std::uint32_t id, std::string_view fallback) {
    const auto text = system.interner().resolve(id);
    return text ? std::string(*text) : std::string(fallback);
}

char32_t insertion_code_of(const quor_core::System& system, std::size_t atom) {
    const auto& codes = system.atoms().insertion_codes;
    return atom < codes.size() ? codes[atom] : U' ';
}

std::string residue_label(const quor_core::System& system, std::size_t atom) {
    const auto& atoms = system.atoms();
    std::string out = interned_text_or(system, atoms.residue_name_ids[atom], "RES") + ":" +
                      std::to_string(atoms.residue_numbers[atom]);
    // Insertion codes are letters or digits in practice; anything else is left out of the label.
    const char32_t code = insertion_code_of(system, atom);
    if (code < 0x80 && std::isalnum(static_cast<unsigned char>(code))) out += static_cast<char>(code);
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> topology_residue_ranges(const quor_core::System& system) {
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(system.atoms());
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= runs.size(); ++i)
        if (i == runs.size() || runs[i] != runs[start]) {
            out.emplace_back(start, i);
            start = i;
        }
    return out;
}

BackboneModel build_backbone_model(const quor_core::System& system, const quor_core::Selection& selection,
                                   BackboneResidues which) {
    BackboneModel model;
    if (system.n_atoms() == 0) return model;
    const auto& atoms = system.atoms();
    const auto selected = selection.view();
    const std::unordered_set<std::uint32_t> set(selected.begin(), selected.end());

    bool dropped_before = false;  // an amino acid without its O was just left out
    for (const auto& [first, end] : topology_residue_ranges(system)) {
        bool included = set.empty();
        for (std::size_t a = first; a < end && !included; ++a) included = set.count(static_cast<std::uint32_t>(a)) != 0;
        if (!included) continue;

        BackboneResidue res;
        bool terminal_o = false;  // OC1 or O1 of a C-terminal carboxylate
        for (std::size_t a = first; a < end; ++a) {
            // DSSP's backbone is the selection's: an atom outside it never stands in for one the
            // selection leaves out (as an atom slice of the same atoms holds none).
            if (which == BackboneResidues::AminoAcids && !set.empty() && set.count(static_cast<std::uint32_t>(a)) == 0)
                continue;
            const auto text = system.interner().resolve(atoms.atom_name_ids[a]);
            if (!text) continue;
            const std::string name = quor_core::ascii_upper(*text);
            if (name == "N") {
                res.n = a;
            } else if (name == "CA") {
                res.ca = a;
            } else if (name == "C") {
                res.c = a;
            } else if (name == "O" || name == "OT1") {
                if (!res.o) res.o = a;
            } else if (name == "H" || name == "HN" || name == "HN1" || name == "H1" || name == "HT1") {
                if (!res.h) res.h = a;
            } else if (name == "OC1" || name == "O1") {
                terminal_o = true;
            }
        }
        if (which == BackboneResidues::AminoAcids && !(res.n && res.ca && res.c)) {
            // A cap candidate, kept below only when it is bonded to an amino acid's chain end.
            if (res.c && res.o && !res.n) {
                res.ca.reset();
            } else if (res.n && !res.ca && !res.o) {
                res.c.reset();
            } else {
                continue;
            }
            res.cap = true;
        } else if (which == BackboneResidues::AminoAcids && !res.o && !terminal_o) {
            // No carbonyl O: MDTraj leaves the residue out of its DSSP and breaks the chain there.
            dropped_before = true;
            continue;
        }
        res.break_before = std::exchange(dropped_before, false);
        const std::string resname = quor_core::ascii_upper(interned_text_or(system, atoms.residue_name_ids[first], "RES"));
        res.is_proline = resname == "PRO";
        res.resid = atoms.residue_numbers[first];
        res.insertion_code = insertion_code_of(system, first);
        res.chain = atoms.chain_ids[first];
        model.labels.push_back(quor_core::ascii_upper(residue_label(system, first)));
        model.residues.push_back(res);
    }

    const auto link = [](BackboneModel& m) {
        std::size_t segment = 0;
        for (std::size_t k = 0; k < m.residues.size(); ++k) {
            auto& cur = m.residues[k];
            cur.prev.reset();
            cur.next.reset();
            if (k > 0) {
                auto& before = m.residues[k - 1];
                // The next number, or the same number with another insertion code (163, 163A, ...).
                const bool next_number = static_cast<std::int64_t>(cur.resid) == before.resid + std::int64_t{1};
                const bool inserted = cur.resid == before.resid && cur.insertion_code != before.insertion_code;
                if (cur.chain == before.chain && (next_number || inserted) && !cur.break_before) {
                    cur.prev = k - 1;
                    before.next = k;
                } else {
                    ++segment;
                }
            }
            cur.segment = segment;
        }
    };
    link(model);
    // Caps stay only where they continue an amino acid: an acyl cap before one, an amine cap
    // after one.
    const auto keeps = [&](std::size_t k) {
        const auto& r = model.residues[k];
        if (!r.cap) return true;
        const bool acyl = r.o.has_value();
        const auto other = acyl ? r.next : r.prev;
        return other && !model.residues[*other].cap;
    };
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < model.residues.size(); ++k)
        if (keeps(k)) kept.push_back(k);
    if (kept.size() != model.residues.size()) {
        BackboneModel out;
        for (std::size_t k : kept) {
            out.residues.push_back(model.residues[k]);
            out.labels.push_back(model.labels[k]);
        }
        model = std::move(out);
        link(model);
    }
    return model;
}

std::vector<std::uint32_t> build_backbone_io_selection(const BackboneModel& model) {
    std::vector<std::uint32_t> out;
    std::unordered_set<std::size_t> seen;
    for (const auto& r : model.residues) {
        for (const auto& slot : {r.n, r.ca, r.c, r.o, r.h}) {
            if (slot && seen.insert(*slot).second) out.push_back(static_cast<std::uint32_t>(*slot));
        }
    }
    return out;
}

BackboneModel remap_backbone_model(const BackboneModel& model, std::span<const std::uint32_t> atoms) {
    std::unordered_map<std::size_t, std::size_t> position;
    position.reserve(atoms.size());
    for (std::size_t k = 0; k < atoms.size(); ++k) position.emplace(atoms[k], k);
    BackboneModel out = model;
    const auto remap = [&](std::optional<std::size_t>& slot) {
        if (!slot) return;
        const auto it = position.find(*slot);
        slot = it == position.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    };
    for (auto& r : out.residues) {
        remap(r.n);
        remap(r.h);
        remap(r.ca);
        remap(r.c);
        remap(r.o);
    }
    return out;
}

namespace {

void reset_residue_arrays(BackboneFrame& f, std::size_t n) {
    for (auto* v : {&f.n, &f.h, &f.ca, &f.c, &f.o}) v->assign(n, std::nullopt);
    for (auto* v : {&f.phi, &f.psi, &f.alpha_distance_sq, &f.o_to_n3, &f.o_to_n4, &f.o_to_n5})
        v->assign(n, std::nullopt);
    for (auto* v : {&f.turn3, &f.turn4, &f.turn5, &f.codes, &f.chain_break}) v->assign(n, 0);
    f.accepted.assign(n, {BackboneFrame::kNoResidue, BackboneFrame::kNoResidue});
}

}  // namespace

void reset_backbone_frame(BackboneFrame& f, std::size_t n) {
    reset_residue_arrays(f, n);
    f.energy.assign(n * n, std::numeric_limits<double>::quiet_NaN());
    f.hbond.assign(n * n, 0);
    f.evaluated.clear();
    f.energy_sparse = false;
}

std::optional<double> dihedral(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3) {
    return torsion_angle(p0, p1, p2, p3, kDegenerate);
}

std::optional<double> torsion_angle(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, const Vec3d& p3,
                                    double degenerate) {
    const Vec3d e = quor_core::sub(p2, p1);
    const double elen = quor_core::norm(e);
    if (elen <= degenerate) return std::nullopt;
    const Vec3d eh = quor_core::scale(e, 1.0 / elen);
    const Vec3d a = quor_core::sub(p0, p1);
    const Vec3d b = quor_core::sub(p3, p2);
    const Vec3d v = quor_core::sub(a, quor_core::scale(eh, quor_core::dot(a, eh)));
    const Vec3d w = quor_core::sub(b, quor_core::scale(eh, quor_core::dot(b, eh)));
    const double vl = quor_core::norm(v);
    const double wl = quor_core::norm(w);
    if (vl <= degenerate || wl <= degenerate || quor_core::dihedral_is_degenerate(a, e, b)) return std::nullopt;
    const Vec3d vh = quor_core::scale(v, 1.0 / vl);
    const Vec3d wh = quor_core::scale(w, 1.0 / wl);
    return std::atan2(quor_core::dot(quor_core::cross(eh, vh), wh), quor_core::dot(vh, wh)) * quor_core::kRadToDeg<double>;
}

namespace {

// Step 3 of the frame: positions made whole along every segment.
template <class Wrap>
void place_atoms(const BackboneModel& model, const quor_core::FrameChunk& chunk, std::size_t index,
                 const Wrap& wrap, BackboneFrame& f) {
    const auto rows = chunk.frame(index);
    const auto raw = [&](std::size_t atom) -> Vec3d {
        const auto& r = rows[atom];
        return {static_cast<double>(r[0]), static_cast<double>(r[1]), static_cast<double>(r[2])};
    };
    const auto& res = model.residues;
    for (std::size_t i = 0; i < res.size(); ++i) {
        const auto& r = res[i];
        if (r.ca) {
            const Vec3d raw_ca = raw(*r.ca);
            Vec3d ca = raw_ca;
            if (r.prev && res[*r.prev].ca && f.ca[*r.prev])
                ca = quor_core::add(*f.ca[*r.prev], wrap(quor_core::sub(raw_ca, raw(*res[*r.prev].ca))));
            f.ca[i] = ca;
            const auto map_atom = [&](const std::optional<std::size_t>& atom) -> OptPoint {
                if (!atom) return std::nullopt;
                return quor_core::add(ca, wrap(quor_core::sub(raw(*atom), raw_ca)));
            };
            f.n[i] = map_atom(r.n);
            f.c[i] = map_atom(r.c);
            f.o[i] = map_atom(r.o);
            f.h[i] = map_atom(r.h);
        } else {
            if (r.n) f.n[i] = raw(*r.n);
            if (r.c) f.c[i] = raw(*r.c);
            if (r.o) f.o[i] = raw(*r.o);
            if (r.h) f.h[i] = raw(*r.h);
        }
    }
}

bool same_segment_prev(std::span<const BackboneResidue> res, std::size_t i) {
    return res[i].prev && res[*res[i].prev].segment == res[i].segment;
}

bool same_segment_next(std::span<const BackboneResidue> res, std::size_t i) {
    return res[i].next && res[*res[i].next].segment == res[i].segment;
}

// DSSP's chain breaks: another chain, or no peptide bond C(k - 1)-N(k) of at most 2.5 A.
constexpr double kMaxPeptideBond = 2.5;

void find_chain_breaks(std::span<const BackboneResidue> res, BackboneFrame& f) {
    for (std::size_t k = 1; k < res.size(); ++k) {
        const bool bonded = res[k].chain == res[k - 1].chain && f.c[k - 1] && f.n[k] &&
                            quor_core::distance(*f.c[k - 1], *f.n[k]) <= kMaxPeptideBond;
        f.chain_break[k] = bonded ? 0 : 1;
    }
}

void place_hydrogens(std::span<const BackboneResidue> res, BackboneFrame& f, AmideHydrogens where) {
    for (std::size_t i = 0; i < res.size(); ++i) {
        if (f.h[i] || res[i].is_proline) continue;
        if (where == AmideHydrogens::Carbonyl) {
            // Along the previous carbonyl, O -> C, across a peptide bond only.
            if (i == 0 || f.chain_break[i] || !f.o[i - 1]) continue;
            const Vec3d s = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(*f.c[i - 1], *f.o[i - 1]), kDegenerate);
            if (quor_core::norm(s) > 1e-6) f.h[i] = quor_core::add(*f.n[i], s);
            continue;
        }
        if (!same_segment_prev(res, i)) continue;
        const std::size_t p = *res[i].prev;
        if (!f.n[i] || !f.ca[i] || !f.c[p]) continue;
        const Vec3d u1 = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(*f.n[i], *f.ca[i]), kDegenerate);
        const Vec3d u2 = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(*f.n[i], *f.c[p]), kDegenerate);
        const Vec3d s = quor_core::unit_by_reciprocal_or_zero(quor_core::add(u1, u2), kDegenerate);
        if (quor_core::norm(s) > 1e-6) f.h[i] = quor_core::add(*f.n[i], s);
    }
}

void compute_angles(std::span<const BackboneResidue> res, std::span<const std::size_t> linked_from,
                    BackboneFrame& f) {
    const std::size_t n = res.size();
    for (std::size_t i = 0; i < n; ++i) {
        const bool core = f.n[i] && f.ca[i] && f.c[i];
        if (core && same_segment_prev(res, i) && f.c[*res[i].prev])
            f.phi[i] = dihedral(*f.c[*res[i].prev], *f.n[i], *f.ca[i], *f.c[i]);
        if (core && same_segment_next(res, i) && f.n[*res[i].next])
            f.psi[i] = dihedral(*f.n[i], *f.ca[i], *f.c[i], *f.n[*res[i].next]);
        if (f.phi[i] && f.psi[i]) {
            const double a = *f.phi[i] + 55.0;
            const double b = *f.psi[i] + 45.0;
            f.alpha_distance_sq[i] = a * a + b * b;
        }
    }
    const auto o_to_n_distance = [&](std::size_t i, std::size_t k) -> std::optional<double> {
        if (i + k >= n || linked_from[i + k] > i || !f.o[i] || !f.n[i + k]) return std::nullopt;
        return quor_core::distance(*f.o[i], *f.n[i + k]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        f.o_to_n3[i] = o_to_n_distance(i, 3);
        f.o_to_n4[i] = o_to_n_distance(i, 4);
        f.o_to_n5[i] = o_to_n_distance(i, 5);
    }
}

// Kabsch-Sander energies. With `bonds_only`, a pair whose energy provably cannot fall below the
// bond threshold is skipped (its energy stays NaN): the energy is a second difference of 1/r over
// the acceptor's C->O and the donor's N->H vectors u and v, so with D = r_ON - |u| - |v| > 0 its
// magnitude is at most 27.888 * |u| * |v| * 2 / D^3 (the Hessian of 1/r has norm 2/r^3).
// Entries set are listed in `evaluated` when only bonds are wanted, so the next frame clears just
// those.
constexpr double kCoupling = 27.888;  // 0.42 * 0.20 * 332 kcal/mol
constexpr double kSecondaryStructureTiny = 1e-6;

double pair_energy(double r_on, double r_ch, double r_oh, double r_cn) {
    if (r_on <= kSecondaryStructureTiny || r_ch <= kSecondaryStructureTiny || r_oh <= kSecondaryStructureTiny || r_cn <= kSecondaryStructureTiny) return std::numeric_limits<double>::infinity();
    return kCoupling * (1.0 / r_on + 1.0 / r_ch - 1.0 / r_oh - 1.0 / r_cn);
}

double distance_to(const Vec3d& a, double x, double y, double z) {
    const double dx = a[0] - x, dy = a[1] - y, dz = a[2] - z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void compute_energies(BackboneFrame& f, std::size_t n, bool bonds_only) {
    f.evaluated.clear();
    f.energy_sparse = bonds_only;
    const auto store = [&](std::size_t k, double e) {
        f.energy[k] = e;
        f.hbond[k] = e < -0.5 ? 1 : 0;
        if (bonds_only) f.evaluated.push_back(k);
    };
    const auto evaluate = [&](std::size_t a, std::size_t d) {
        const Vec3d& o = *f.o[a];
        const Vec3d& c = *f.c[a];
        store(a * n + d, pair_energy(quor_core::distance(o, *f.n[d]), quor_core::distance(c, *f.h[d]), quor_core::distance(o, *f.h[d]),
                                     quor_core::distance(c, *f.n[d])));
    };
    const auto acceptor = [&](std::size_t a) { return f.o[a] && f.c[a]; };
    const auto donor = [&](std::size_t d) { return f.n[d] && f.h[d]; };
    const auto apart = [](std::size_t a, std::size_t d) { return (a > d ? a - d : d - a) >= 2; };

    auto& donors = f.donors;
    donors.clear();
    double u_max = 0.0, v_max = 0.0;
    bool finite = true;
    for (std::size_t d = 0; d < n; ++d) {
        if (!donor(d)) continue;
        donors.push_back(d);
        v_max = std::max(v_max, quor_core::distance(*f.n[d], *f.h[d]));
        for (double x : *f.n[d]) finite = finite && std::isfinite(x);
    }
    for (std::size_t a = 0; a < n; ++a)
        if (acceptor(a)) u_max = std::max(u_max, quor_core::distance(*f.o[a], *f.c[a]));
    const double reach = std::cbrt(4.0 * kCoupling * u_max * v_max) + u_max + v_max;

    if (!bonds_only || donors.empty() || !finite || !std::isfinite(reach) || reach <= 0.0) {
        for (std::size_t a = 0; a < n; ++a)
            if (acceptor(a))
                for (std::size_t d : donors)
                    if (apart(a, d)) evaluate(a, d);
        return;
    }
    // Pairs that can bond only: donor N atoms binned into cubic cells of the reach, each acceptor
    // O looking into its own and the 26 neighbouring cells.
    Vec3d lo = *f.n[donors[0]], hi = lo;
    for (std::size_t d : donors)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], (*f.n[d])[k]);
            hi[k] = std::max(hi[k], (*f.n[d])[k]);
        }
    std::array<std::size_t, 3> dims{};
    double cells = 1.0;
    for (int k = 0; k < 3; ++k) {
        dims[k] = static_cast<std::size_t>(std::min((hi[k] - lo[k]) / reach, 1e6)) + 1;
        cells *= static_cast<double>(dims[k]);
    }
    if (cells > 8.0 * static_cast<double>(donors.size()) + 64.0) {
        // Sparse donors over a large region: the plain double loop is as good.
        for (std::size_t a = 0; a < n; ++a)
            if (acceptor(a))
                for (std::size_t d : donors)
                    if (apart(a, d) && quor_core::distance(*f.o[a], *f.n[d]) <= reach) evaluate(a, d);
        return;
    }
    const auto cell_of = [&](const Vec3d& p, int k) {
        return static_cast<std::ptrdiff_t>(std::floor((p[k] - lo[k]) / reach));
    };
    const std::size_t n_cells = dims[0] * dims[1] * dims[2];
    const auto flat = [&](std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t z) {
        return static_cast<std::size_t>(x) +
               dims[0] * (static_cast<std::size_t>(y) + dims[1] * static_cast<std::size_t>(z));
    };
    const auto clamp_cell = [&](std::ptrdiff_t c, int k) {
        return std::clamp<std::ptrdiff_t>(c, 0, static_cast<std::ptrdiff_t>(dims[k]) - 1);
    };
    const auto home = [&](const Vec3d& p) {
        return flat(clamp_cell(cell_of(p, 0), 0), clamp_cell(cell_of(p, 1), 1), clamp_cell(cell_of(p, 2), 2));
    };
    // Donors sorted by cell, their N and H positions in flat arrays in that order.
    auto& start = f.cell_start;
    start.assign(n_cells + 1, 0);
    for (std::size_t d : donors) ++start[home(*f.n[d]) + 1];
    for (std::size_t k = 0; k < n_cells; ++k) start[k + 1] += start[k];
    auto& fill = f.cell_fill;
    auto& items = f.cell_items;
    auto& pn = f.cell_n;
    auto& ph = f.cell_h;
    fill.assign(start.begin(), start.end() - 1);
    items.resize(donors.size());
    pn.resize(3 * donors.size());
    ph.resize(3 * donors.size());
    for (std::size_t d : donors) {
        const std::size_t slot = fill[home(*f.n[d])]++;
        items[slot] = d;
        for (int k = 0; k < 3; ++k) {
            pn[3 * slot + k] = (*f.n[d])[k];
            ph[3 * slot + k] = (*f.h[d])[k];
        }
    }

    auto& hits = f.cell_hits;
    hits.resize(donors.size());
    const double* const nx = pn.data();
    const double* const hx = ph.data();
    const std::size_t* const slots = items.data();
    std::size_t* const hit = hits.data();
    for (std::size_t a = 0; a < n; ++a) {
        if (!acceptor(a)) continue;
        const Vec3d o = *f.o[a];
        const Vec3d c = *f.c[a];
        if (!std::isfinite(o[0]) || !std::isfinite(o[1]) || !std::isfinite(o[2])) continue;
        const double u = quor_core::distance(o, c);
        const double own = std::cbrt(4.0 * kCoupling * u * v_max) + u + v_max;
        const double own2 = own * own;
        std::array<std::ptrdiff_t, 3> lo_c{}, hi_c{};
        for (int k = 0; k < 3; ++k) {
            const std::ptrdiff_t cell = cell_of(o, k);
            lo_c[k] = std::max<std::ptrdiff_t>(cell - 1, 0);
            hi_c[k] = std::min<std::ptrdiff_t>(cell + 1, static_cast<std::ptrdiff_t>(dims[k]) - 1);
        }
        if (lo_c[0] > hi_c[0]) continue;
        // Slots whose N lies within reach, gathered without branching (most do not), then scored.
        std::size_t n_hits = 0;
        for (std::ptrdiff_t z = lo_c[2]; z <= hi_c[2]; ++z)
            for (std::ptrdiff_t y = lo_c[1]; y <= hi_c[1]; ++y) {
                // Cells x = lo .. hi of one row are contiguous.
                const std::size_t first = start[flat(lo_c[0], y, z)], last = start[flat(hi_c[0], y, z) + 1];
                for (std::size_t k = first; k < last; ++k) {
                    const double dx = o[0] - nx[3 * k], dy = o[1] - nx[3 * k + 1], dz = o[2] - nx[3 * k + 2];
                    hit[n_hits] = k;
                    n_hits += dx * dx + dy * dy + dz * dz <= own2 ? 1 : 0;
                }
            }
        const std::size_t row = a * n;
        for (std::size_t m = 0; m < n_hits; ++m) {
            const std::size_t k = hit[m];
            const std::size_t d = slots[k];
            if (!apart(a, d)) continue;
            const double* pk = nx + 3 * k;
            const double* hk = hx + 3 * k;
            store(row + d, pair_energy(distance_to(o, pk[0], pk[1], pk[2]), distance_to(c, hk[0], hk[1], hk[2]),
                                       distance_to(o, hk[0], hk[1], hk[2]), distance_to(c, pk[0], pk[1], pk[2])));
        }
    }
}

}  // namespace

void select_dssp_bonds(std::span<const BackboneResidue> res, BackboneFrame& f) {
    const std::size_t n = res.size();
    f.accepted.assign(n, {BackboneFrame::kNoResidue, BackboneFrame::kNoResidue});
    if (n == 0) return;
    constexpr double kMaxCaDistance = 9.0;
    constexpr double kFloor = -9.9;
    struct Candidate {
        std::size_t donor, acceptor;
        double energy;
    };
    std::vector<Candidate> found;
    const auto consider = [&](std::size_t acceptor, std::size_t donor, double energy) {
        if (!(energy < -0.5)) return;
        if (!f.ca[acceptor] || !f.ca[donor] || !(quor_core::distance(*f.ca[acceptor], *f.ca[donor]) < kMaxCaDistance)) return;
        found.push_back({donor, acceptor, std::max(energy, kFloor)});
    };
    if (f.energy_sparse) {
        for (std::size_t k : f.evaluated)
            if (f.hbond[k]) consider(k / n, k % n, f.energy[k]);
    } else {
        const std::uint8_t* flags = f.hbond.data();
        const std::uint8_t* const end = flags + n * n;
        for (const std::uint8_t* hit = flags; hit < end; ++hit) {
            hit = static_cast<const std::uint8_t*>(std::memchr(hit, 1, static_cast<std::size_t>(end - hit)));
            if (hit == nullptr) break;
            const std::size_t k = static_cast<std::size_t>(hit - flags);
            consider(k / n, k % n, f.energy[k]);
        }
    }
    // The energy matrix leaves out neighbours; DSSP also scores the N-H of a residue against the
    // C=O of the next one.
    for (std::size_t d = 0; d + 1 < n; ++d) {
        const std::size_t a = d + 1;
        if (!f.o[a] || !f.c[a] || !f.n[d] || !f.h[d]) continue;
        consider(a, d,
                 pair_energy(quor_core::distance(*f.o[a], *f.n[d]), quor_core::distance(*f.c[a], *f.h[d]), quor_core::distance(*f.o[a], *f.h[d]),
                             quor_core::distance(*f.c[a], *f.n[d])));
    }
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
        if (x.donor != y.donor) return x.donor < y.donor;
        if (x.energy != y.energy) return x.energy < y.energy;
        return x.acceptor < y.acceptor;
    });
    for (std::size_t k = 0; k < found.size(); ++k) {
        const bool second = k > 0 && found[k - 1].donor == found[k].donor;
        const bool third = k > 1 && found[k - 2].donor == found[k].donor;
        if (!third) f.accepted[found[k].donor][second ? 1 : 0] = found[k].acceptor;
    }
}

namespace {

// The O-N distance beyond which no pair reaches the bond threshold, for C=O lengths up to u and
// N-H lengths up to v. With x = O - N, the energy over kCoupling is the second difference
// f(x) - f(x - v) - f(x + u) + f(x + u - v) of f = 1/|y| (u = C - O, v = H - N): the integral over
// s, t in [0, 1] of u^T H(x + s u - t v) v, where the Hessian H of 1/r has norm 2/r^3 and
// |x + s u - t v| >= r - s|u| - t|v|. Integrated, |E| / kCoupling <= g(r) = 1/(r - u - v)
// - 1/(r - u) - 1/(r - v) + 1/r for r > u + v, which falls with r (it is the energy of the four
// atoms on one line). The reach is where g meets the threshold, found by bisection from the
// cruder bound 2uv / (r - u - v)^3 (never below g) and rounded outwards.
double bond_reach(double u, double v) {
    const double crude = std::cbrt(4.0 * kCoupling * u * v) + u + v;
    if (!(u > 0.0) || !(v > 0.0) || !std::isfinite(crude)) return crude;
    const double target = 0.5 / kCoupling;
    const auto g = [&](double r) { return 1.0 / (r - u - v) - 1.0 / (r - u) - 1.0 / (r - v) + 1.0 / r; };
    double near = u + v, far = crude;
    for (int step = 0; step < 200 && far - near > 1e-9 * far; ++step) {
        const double mid = 0.5 * (near + far);
        (g(mid) > target ? near : far) = mid;
    }
    return far * (1.0 + 1e-7) + 1e-7;
}

// `pair_energy` of acceptor C=O (o, c) and donor N-H (n, h), the four distances taken two at a
// time where SSE2 is there (each lane rounds as the scalar form does: the same energy).
inline double pair_energy_of(const Vec3d& o, const Vec3d& c, const double* n, const double* h) {
#if defined(__SSE2__)
    const auto lengths = [](const Vec3d& a, const double* p, const Vec3d& b, const double* q) {
        const __m128d dx = _mm_sub_pd(_mm_setr_pd(a[0], b[0]), _mm_setr_pd(p[0], q[0]));
        const __m128d dy = _mm_sub_pd(_mm_setr_pd(a[1], b[1]), _mm_setr_pd(p[1], q[1]));
        const __m128d dz = _mm_sub_pd(_mm_setr_pd(a[2], b[2]), _mm_setr_pd(p[2], q[2]));
        return _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz)));
    };
    alignas(16) double r[4];
    _mm_store_pd(r, lengths(o, n, c, h));      // r_on, r_ch
    _mm_store_pd(r + 2, lengths(o, h, c, n));  // r_oh, r_cn
    return pair_energy(r[0], r[1], r[2], r[3]);
#else
    return pair_energy(distance_to(o, n[0], n[1], n[2]), distance_to(c, h[0], h[1], h[2]), distance_to(o, h[0], h[1], h[2]),
                       distance_to(c, n[0], n[1], n[2]));
#endif
}

// Every pair whose energy is below the bond threshold, straight from the positions and without
// the residue-pair matrices, so that time and memory grow with the residues: donor N atoms binned
// into cells sized by the largest O-N reach (beyond it no pair can reach the threshold, see
// bond_reach), each acceptor O looking into the cells within reach. `visit`(acceptor, donor,
// energy) receives each such pair, acceptors in ascending order, the donors of one acceptor in
// cell order. For DSSP (`kDssp`) donors and acceptors need a CA, pairs whose CAs lie 9 A or more
// apart are left out and so is the N-H of the next residue (the pair of a donor with the next
// residue's C=O is scored apart); otherwise every pair at least two residues apart is visited.
constexpr double kMaxCaDistance = 9.0;

#if defined(__SSE2__)
// Per 4-bit lane mask: the set lanes in ascending order (the rest 0), and how many there are; so
// that the lanes a mask keeps are written out in one store, without a branch per lane.
struct LanePack {
    alignas(16) std::int32_t lanes[16][4];
    std::uint8_t count[16];
};
constexpr LanePack make_lane_pack() {
    LanePack p{};
    for (unsigned m = 0; m < 16; ++m) {
        unsigned c = 0;
        for (unsigned j = 0; j < 4; ++j)
            if ((m >> j) & 1u) p.lanes[m][c++] = static_cast<std::int32_t>(j);
        p.count[m] = static_cast<std::uint8_t>(c);
    }
    return p;
}
constexpr LanePack kLanePack = make_lane_pack();
#endif

template <bool kDssp, class Visit>
void bonding_pairs_from_cells(BackboneFrame& f, Visit&& visit) {
    const std::size_t n = f.ca.size();
    const auto finite = [](const OptPoint& p) {
        return p && std::isfinite((*p)[0]) && std::isfinite((*p)[1]) && std::isfinite((*p)[2]);
    };
    // Donors: an N-H (and for DSSP a CA), all finite (a pair with a coordinate that is not finite
    // never passes the bond or the CA test).
    auto& donors = f.donors;
    donors.clear();
    double u_max = 0.0, v_max = 0.0;
    Vec3d lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
    for (std::size_t d = 0; d < n; ++d) {
        if (!finite(f.n[d]) || !finite(f.h[d]) || (kDssp && !finite(f.ca[d]))) continue;
        const Vec3d& p = *f.n[d];
        if (donors.empty()) lo = hi = p;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
        donors.push_back(d);
        const Vec3d v = quor_core::sub(*f.n[d], *f.h[d]);
        v_max = std::max(v_max, quor_core::dot(v, v));
    }
    if (donors.empty()) return;
    // Acceptors: a C=O (and for DSSP a CA), all finite. The largest lengths are the roots of the
    // largest squares (the square root is monotonic).
    auto& acceptors = f.cell_acceptors;
    acceptors.assign(n, 0);
    for (std::size_t a = 0; a < n; ++a) {
        if (!finite(f.o[a]) || !finite(f.c[a]) || (kDssp && !finite(f.ca[a]))) continue;
        acceptors[a] = 1;
        const Vec3d u = quor_core::sub(*f.o[a], *f.c[a]);
        u_max = std::max(u_max, quor_core::dot(u, u));
    }
    u_max = std::sqrt(u_max);
    v_max = std::sqrt(v_max);
    const auto acceptor = [&](std::size_t a) { return acceptors[a] != 0; };
    // The largest reach of any acceptor (at least as far as each one's own).
    const double reach = bond_reach(u_max, v_max);
    const double own2 = reach * reach;
    double cell = reach;
    if (!(cell > 0.0) || !std::isfinite(cell)) cell = kMaxCaDistance;
    // Cells of half the reach along x and three times it across y and z: the reach about an O
    // then spans about five cells along x and one or two across y and z, two to four rows of
    // contiguous cells where cubes of the reach give nine (a row costs more than the few more
    // donors these rows hold).
    std::array<std::size_t, 3> dims{};
    std::array<double, 3> size{};
    const auto size_grid = [&] {
        size = {0.5 * cell, 3.0 * cell, 3.0 * cell};
        double cells = 1.0;
        for (int k = 0; k < 3; ++k) {
            dims[k] = static_cast<std::size_t>(std::min((hi[k] - lo[k]) / size[k], 1e6)) + 1;
            cells *= static_cast<double>(dims[k]);
        }
        return cells;
    };
    // Donors spread thin over a large region: coarser cells keep the grid in step with them.
    while (size_grid() > 8.0 * static_cast<double>(donors.size()) + 64.0) cell *= 2.0;
    // Binning and lookups share one rounding (a product by the reciprocal), so that a point within
    // reach of another never lands beyond the cells the lookup spans.
    const std::array<double, 3> per_cell{1.0 / size[0], 1.0 / size[1], 1.0 / size[2]};
    const auto coord_at = [&](double p, int k) -> std::ptrdiff_t {
        // floor, held within +-1e9 cells (far beyond any grid) so that the conversion is exact.
        const double x = std::clamp((p - lo[k]) * per_cell[k], -1e9, 1e9);
        const auto t = static_cast<std::ptrdiff_t>(x);
        return t - (static_cast<double>(t) > x ? 1 : 0);
    };
    const auto coord = [&](const Vec3d& p, int k) { return coord_at(p[k], k); };
    const auto clamp_cell = [&](std::ptrdiff_t c, int k) {
        return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(c, 0, static_cast<std::ptrdiff_t>(dims[k]) - 1));
    };
    const auto home = [&](const Vec3d& p) {
        return clamp_cell(coord(p, 0), 0) + dims[0] * (clamp_cell(coord(p, 1), 1) + dims[1] * clamp_cell(coord(p, 2), 2));
    };
    const std::size_t n_cells = dims[0] * dims[1] * dims[2];
    auto& start = f.cell_start;
    start.assign(n_cells + 1, 0);
    auto& homes = f.cell_home;
    homes.resize(donors.size());
    for (std::size_t m = 0; m < donors.size(); ++m) {
        homes[m] = home(*f.n[donors[m]]);
        ++start[homes[m] + 1];
    }
    for (std::size_t k = 0; k < n_cells; ++k) start[k + 1] += start[k];
    auto& fill = f.cell_fill;
    fill.assign(start.begin(), start.end() - 1);
    auto& items = f.cell_items;
    items.resize(donors.size());
    // The slot of each residue's N-H (kNoSlot for none), so that the pairs never scored (see
    // below) are dropped with the others that cannot bond.
    constexpr std::uint32_t kNoSlot = 0xffffffffu;
    auto& slot_of = f.cell_slot_of;
    slot_of.assign(n + 1, kNoSlot);
    // Per slot: N, H and CA of the donor; and, for the filters, N and H in single precision
    // relative to the grid origin: N x, y and z one array each (padded by three slots so that
    // four lanes can always be loaded), then N and H together, eight floats per slot.
    auto& px = f.cell_n;
    px.resize(9 * donors.size());
    const std::size_t stride = donors.size() + 3;
    auto& pf = f.cell_f;
    pf.assign(3 * stride + 8 * donors.size(), 0.0f);
    float* const packed = pf.data() + 3 * stride;
    const auto rel = [&](const Vec3d& p, int k) { return static_cast<float>(p[k] - lo[k]); };
    for (std::size_t m = 0; m < donors.size(); ++m) {
        const std::size_t d = donors[m];
        const std::size_t slot = fill[homes[m]]++;
        items[slot] = d;
        slot_of[d] = static_cast<std::uint32_t>(slot);
        for (int k = 0; k < 3; ++k) {
            px[9 * slot + k] = (*f.n[d])[k];
            px[9 * slot + 3 + k] = (*f.h[d])[k];
            px[9 * slot + 6 + k] = f.ca[d] ? (*f.ca[d])[k] : 0.0;
            pf[k * stride + slot] = rel(*f.n[d], k);
            packed[8 * slot + k] = rel(*f.n[d], k);
            packed[8 * slot + 4 + k] = rel(*f.h[d], k);
        }
    }
    // The single-precision copies are off by at most about 1e-7 of their distance from the grid
    // origin (the scale below, per acceptor): the reach test is widened by far more than that,
    // and the energy bound trusts no distance shorter than 1e-3 of the scale. Where the scale is
    // too large for single precision every pair within reach is scored exactly.
    double extent = 0.0;
    for (int k = 0; k < 3; ++k) extent = std::max(extent, hi[k] - lo[k]);
    const float* const fnx = pf.data();
    const float* const fny = fnx + stride;
    const float* const fnz = fny + stride;
    // Slot numbers as 32-bit lanes (the donors are residues, far fewer than 2^31), four spare
    // entries at the end for whole-vector stores.
    auto& hits = f.cell_picks;
    hits.resize(donors.size() + 4);
    std::uint32_t* const hit = hits.data();
    const double* const slots = px.data();
    // The pairs left to score exactly, gathered over every acceptor first and then scored in one
    // run (no branch on one pair's energy waits in front of the next pair's arithmetic).
    auto& pairs = f.cell_pairs;
    pairs.clear();
    for (std::size_t a = 0; a < n; ++a) {
        if (!acceptor(a)) continue;
        const Vec3d o = *f.o[a];
        const Vec3d c = *f.c[a];
        std::array<std::size_t, 3> lo_c{}, hi_c{};
        // The cells within reach of O: along x its own and the next on each side, across y and
        // z those the interval o -+ reach meets.
        for (int k = 0; k < 3; ++k) {
            const std::ptrdiff_t first = coord_at(o[k] - reach, k);
            const std::ptrdiff_t last = coord_at(o[k] + reach, k);
            lo_c[k] = clamp_cell(first, k);
            hi_c[k] = clamp_cell(last, k);
            if (last < 0 || first >= static_cast<std::ptrdiff_t>(dims[k])) lo_c[k] = 1, hi_c[k] = 0;
        }
        if (lo_c[0] > hi_c[0] || lo_c[1] > hi_c[1] || lo_c[2] > hi_c[2]) continue;
        double scale = extent + v_max;  // the donors' H lie within v_max of their N
        for (int k = 0; k < 3; ++k) scale = std::max({scale, std::abs(o[k] - lo[k]), std::abs(c[k] - lo[k])});
        const bool narrow = scale < 1e5;
        const double widened = reach + 1e-4 + 1e-5 * scale;
        const float reach2_f = static_cast<float>(widened * widened);
        const float near2_f = static_cast<float>(1e-6 * (1.0 + scale) * (1.0 + scale));
        const float ox = rel(o, 0), oy = rel(o, 1), oz = rel(o, 2);
        const float cx = rel(c, 0), cy = rel(c, 1), cz = rel(c, 2);
        // Slots whose N lies within reach, gathered without branching (most do not).
        std::size_t n_hits = 0;
        const auto keep = [&](std::size_t k) { hit[n_hits++] = static_cast<std::uint32_t>(k); };
        for (std::size_t z = lo_c[2]; z <= hi_c[2]; ++z)
            for (std::size_t y = lo_c[1]; y <= hi_c[1]; ++y) {
                // Cells x = lo .. hi of one row are contiguous.
                const std::size_t row = dims[0] * (y + dims[1] * z);
                const std::size_t last = start[row + hi_c[0] + 1];
                std::size_t k = start[row + lo_c[0]];
                if (!narrow) {
                    for (; k < last; ++k) {
                        const double* q = slots + 9 * k;
                        const double dx = o[0] - q[0], dy = o[1] - q[1], dz = o[2] - q[2];
                        if (dx * dx + dy * dy + dz * dz <= own2) keep(k);
                    }
                    continue;
                }
#if defined(__SSE2__)
                const __m128 vx = _mm_set1_ps(ox), vy = _mm_set1_ps(oy), vz = _mm_set1_ps(oz);
                const __m128 r2 = _mm_set1_ps(reach2_f);
                for (; k < last; k += 4) {
                    const __m128 dx = _mm_sub_ps(vx, _mm_loadu_ps(fnx + k));
                    const __m128 dy = _mm_sub_ps(vy, _mm_loadu_ps(fny + k));
                    const __m128 dz = _mm_sub_ps(vz, _mm_loadu_ps(fnz + k));
                    const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                    unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(d2, r2)));
                    if (last - k < 4) mask &= (1u << (last - k)) - 1u;
                    const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanePack.lanes[mask]));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(hit + n_hits),
                                     _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(k)), lanes));
                    n_hits += kLanePack.count[mask];
                }
#else
                for (; k < last; ++k) {
                    const float dx = ox - fnx[k], dy = oy - fny[k], dz = oz - fnz[k];
                    if (dx * dx + dy * dy + dz * dz <= reach2_f) keep(k);
                }
#endif
            }
#if defined(__SSE2__)
        // Most pairs within reach are far from bonding: four approximate reciprocal square roots
        // per pair (relative error below 1.5 * 2^-12), four pairs at a time, bound the energy
        // from below, and a pair whose bound clears the threshold cannot bond. The others are
        // scored exactly. Lanes past the last hit repeat it and are masked off.
        std::size_t n_left = 0;
        if (narrow && n_hits > 0) {
            for (std::size_t m = n_hits; m < n_hits + 3; ++m) hit[m] = hit[n_hits - 1];
            const __m128 vox = _mm_set1_ps(ox), voy = _mm_set1_ps(oy), voz = _mm_set1_ps(oz);
            const __m128 vcx = _mm_set1_ps(cx), vcy = _mm_set1_ps(cy), vcz = _mm_set1_ps(cz);
            const __m128 threshold = _mm_set1_ps(static_cast<float>(-0.5 / kCoupling + 1e-9));
            const __m128 slack = _mm_set1_ps(1e-3f);
            const __m128 near2 = _mm_set1_ps(near2_f);
            // The N-H of this residue and of the next (and for the energy list the previous) are
            // never scored against this C=O.
            const __m128i own = _mm_set1_epi32(static_cast<std::int32_t>(slot_of[a]));
            const __m128i next = _mm_set1_epi32(static_cast<std::int32_t>(slot_of[a + 1]));
            const __m128i prev =
                _mm_set1_epi32(static_cast<std::int32_t>(!kDssp && a > 0 ? slot_of[a - 1] : kNoSlot));
            const auto sq = [](__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz) {
                const __m128 dx = _mm_sub_ps(ax, bx), dy = _mm_sub_ps(ay, by), dz = _mm_sub_ps(az, bz);
                return _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
            };
            for (std::size_t m = 0; m < n_hits; m += 4) {
                const float* q0 = packed + 8 * hit[m];
                const float* q1 = packed + 8 * hit[m + 1];
                const float* q2 = packed + 8 * hit[m + 2];
                const float* q3 = packed + 8 * hit[m + 3];
                __m128 nx = _mm_loadu_ps(q0), ny = _mm_loadu_ps(q1), nz = _mm_loadu_ps(q2), nw = _mm_loadu_ps(q3);
                _MM_TRANSPOSE4_PS(nx, ny, nz, nw);
                __m128 hx = _mm_loadu_ps(q0 + 4), hy = _mm_loadu_ps(q1 + 4), hz = _mm_loadu_ps(q2 + 4),
                       hw = _mm_loadu_ps(q3 + 4);
                _MM_TRANSPOSE4_PS(hx, hy, hz, hw);
                const __m128 on = sq(vox, voy, voz, nx, ny, nz), ch = sq(vcx, vcy, vcz, hx, hy, hz);
                const __m128 oh = sq(vox, voy, voz, hx, hy, hz), cn = sq(vcx, vcy, vcz, nx, ny, nz);
                const __m128 i_on = _mm_rsqrt_ps(on), i_ch = _mm_rsqrt_ps(ch);
                const __m128 i_oh = _mm_rsqrt_ps(oh), i_cn = _mm_rsqrt_ps(cn);
                const __m128 sum = _mm_sub_ps(_mm_add_ps(i_on, i_ch), _mm_add_ps(i_oh, i_cn));
                const __m128 all = _mm_add_ps(_mm_add_ps(i_on, i_ch), _mm_add_ps(i_oh, i_cn));
                const __m128 bound = _mm_sub_ps(sum, _mm_mul_ps(slack, all));
                // A bound not above the threshold (NaN included), or a distance too short to trust.
                const __m128 shortest = _mm_min_ps(_mm_min_ps(on, ch), _mm_min_ps(oh, cn));
                const __m128 open = _mm_or_ps(_mm_cmpngt_ps(bound, threshold), _mm_cmplt_ps(shortest, near2));
                const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hit + m));
                const __m128i unscored = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(lanes, own), _mm_cmpeq_epi32(lanes, next)),
                                                      _mm_cmpeq_epi32(lanes, prev));
                unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(unscored), open)));
                if (n_hits - m < 4) mask &= (1u << (n_hits - m)) - 1u;
                // n_left <= m: the group is read whole before its kept lanes are written back.
                const std::uint32_t group[4] = {hit[m], hit[m + 1], hit[m + 2], hit[m + 3]};
                const std::int32_t* kept = kLanePack.lanes[mask];
                for (unsigned j = 0; j < 4; ++j) hit[n_left + j] = group[kept[j]];
                n_left += kLanePack.count[mask];
            }
        } else {
            n_left = n_hits;
        }
#else
        (void)cx, (void)cy, (void)cz, (void)near2_f, (void)packed;
        const std::size_t n_left = n_hits;
#endif
        for (std::size_t m = 0; m < n_left; ++m) {
            const std::size_t k = hit[m];
            const std::size_t d = items[k];
            // DSSP scores every pair but a residue with itself and the N-H of the next residue
            // against this C=O; the energy list leaves out the previous residue too.
            if (d == a || d == a + 1 || (!kDssp && d + 1 == a)) continue;
            pairs.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(k), 0.0, 0.0});
        }
    }
    for (auto& p : pairs) {
        const double* pn = slots + 9 * std::size_t{p.slot};
        p.energy = pair_energy_of(*f.o[p.acceptor], *f.c[p.acceptor], pn, pn + 3);
        if constexpr (kDssp) {
            const Vec3d& ca = *f.ca[p.acceptor];
            const double* pc = pn + 6;
            p.ca_distance = distance_to(ca, pc[0], pc[1], pc[2]);
        }
    }
    for (const auto& p : pairs) {
        if (!(p.energy < -0.5)) continue;
        if (kDssp && !(p.ca_distance < kMaxCaDistance)) continue;
        visit(std::size_t{p.acceptor}, items[p.slot], p.energy);
    }
}

// DSSP's bond list from the celled pass, the pairs held to the CA cut-off of 9 A. Same pairs,
// energies, floor and ordering as `select_dssp_bonds` on a full energy matrix (the two lowest
// energies of a donor do not depend on the order in which its pairs are scored).
void dssp_bonds_from_cells(BackboneFrame& f) {
    const std::size_t n = f.ca.size();
    constexpr double kFloor = -9.9;
    constexpr std::size_t kNone = BackboneFrame::kNoResidue;
    f.accepted.assign(n, {kNone, kNone});
    auto& best = f.accepted_energy;
    best.assign(2 * n, 0.0);
    bonding_pairs_from_cells<true>(f, [&](std::size_t a, std::size_t d, double energy) {
        // The two lowest (floored) energies per donor, the lower acceptor index first among
        // equals.
        const double e = std::max(energy, kFloor);
        auto& slot = f.accepted[d];
        double* held = &best[2 * d];
        const auto before = [&](int j) { return slot[j] == kNone || e < held[j] || (e == held[j] && a < slot[j]); };
        if (before(0)) {
            slot[1] = slot[0];
            held[1] = held[0];
            slot[0] = a;
            held[0] = e;
        } else if (before(1)) {
            slot[1] = a;
            held[1] = e;
        }
    });
}

// The energy list of a frame: every pair at least two residues apart below the threshold, in
// (acceptor, donor) order.
void bond_pairs_from_cells(BackboneFrame& f) {
    auto& pairs = f.bond_pairs;
    pairs.clear();
    bonding_pairs_from_cells<false>(f, [&](std::size_t a, std::size_t d, double energy) {
        pairs.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(d), energy});
    });
    // Acceptors come in order; the donors of each only need sorting among themselves.
    const auto by_donor = [](const BackboneFrame::BondPair& x, const BackboneFrame::BondPair& y) {
        return x.donor < y.donor;
    };
    auto first = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); first = it) {
        while (it != pairs.end() && it->acceptor == first->acceptor) ++it;
        std::sort(first, it, by_donor);
    }
}

}  // namespace

using Ladder = BackboneFrame::Ladder;

void assign_secondary_structure(std::span<const BackboneResidue> res, BackboneFrame& f) {
    const std::size_t n = res.size();
    for (auto* v : {&f.turn3, &f.turn4, &f.turn5, &f.codes}) v->assign(n, 0);
    if (n == 0) return;
    if (f.chain_break.size() != n) f.chain_break.assign(n, 0);
    if (f.accepted.size() != n) f.accepted.assign(n, {BackboneFrame::kNoResidue, BackboneFrame::kNoResidue});

    // Residues a <= b lie in one unbroken run when no break falls in (a, b].
    auto& run = f.run_workspace;
    run.assign(n, 0);
    for (std::size_t k = 1; k < n; ++k) run[k] = run[k - 1] + (f.chain_break[k] ? 1 : 0);
    const auto unbroken = [&](std::size_t a, std::size_t b) { return run[a] == run[b]; };
    // The N-H of `donor` bonds the C=O of `acceptor`.
    const auto bond = [&](std::size_t donor, std::size_t acceptor) {
        return f.accepted[donor][0] == acceptor || f.accepted[donor][1] == acceptor;
    };

    // n-turns at i: the C=O of i bonds the N-H of i + n, with no break between.
    std::vector<std::uint8_t>* turns[3] = {&f.turn3, &f.turn4, &f.turn5};
    for (std::size_t k = 3; k <= 5; ++k) {
        auto& turn = *turns[k - 3];
        // Without branches: most residues hold no turn of a given length.
        for (std::size_t i = 0; i + k < n; ++i) {
            const auto& held = f.accepted[i + k];
            turn[i] = static_cast<std::uint8_t>((run[i] == run[i + k]) & ((held[0] == i) | (held[1] == i)));
        }
    }

    // Bridges (i, j), j >= i + 3, both with unbroken neighbours on each side. Each of the four
    // bridge patterns holds a bond whose donor is i or i + 1 and whose acceptor is j or j - 1,
    // so the partners j of i are among acc(i), acc(i) + 1, acc(i + 1) and acc(i + 1) + 1; they
    // are taken in (i, j) order without duplicates.
    auto& ladders = f.ladders;
    ladders.clear();
    for (std::size_t i = 1; i + 1 < n; ++i) {
        std::array<std::size_t, 8> partners{};
        std::size_t n_partners = 0;
        for (std::size_t donor : {i, i + 1})
            for (std::size_t acc : f.accepted[donor]) {
                if (acc == BackboneFrame::kNoResidue) continue;
                for (std::size_t j : {acc, acc + 1}) {
                    if (j < i + 3 || j + 1 >= n) continue;
                    // Insertion into the short sorted list, duplicates dropped.
                    std::size_t at = n_partners;
                    while (at > 0 && partners[at - 1] > j) --at;
                    if (at > 0 && partners[at - 1] == j) continue;
                    for (std::size_t m = n_partners; m > at; --m) partners[m] = partners[m - 1];
                    partners[at] = j;
                    ++n_partners;
                }
            }
        for (std::size_t m = 0; m < n_partners; ++m) {
            const std::size_t j = partners[m];
            if (!unbroken(i - 1, i + 1) || !unbroken(j - 1, j + 1) || !res[i].ca || !res[j].ca) continue;
            const bool parallel = (bond(i + 1, j) && bond(j, i - 1)) || (bond(j + 1, i) && bond(i, j - 1));
            const bool antiparallel = !parallel && ((bond(i + 1, j - 1) && bond(j + 1, i - 1)) || (bond(j, i) && bond(i, j)));
            if (!parallel && !antiparallel) continue;
            bool extended = false;
            for (auto& l : ladders) {
                if (l.parallel != parallel || i != l.i_last + 1) continue;
                if (parallel && l.j_last + 1 == j) {
                    l.i_last = i;
                    l.j_last = j;
                } else if (!parallel && l.j_first == j + 1) {
                    l.i_last = i;
                    l.j_first = j;
                } else {
                    continue;
                }
                ++l.bridges;
                extended = true;
                break;
            }
            if (!extended) ladders.push_back({parallel, i, i, j, j, 1});
        }
    }

    // Bulges: two ladders of one kind joined when, with no break along either strand, the gap
    // between them is at most four residues on one strand and at most one on the other.
    std::stable_sort(ladders.begin(), ladders.end(),
                     [](const Ladder& x, const Ladder& y) { return x.i_first < y.i_first; });
    using D = std::ptrdiff_t;
    for (std::size_t x = 0; x < ladders.size(); ++x) {
        for (std::size_t y = x + 1; y < ladders.size(); ++y) {
            Ladder& a = ladders[x];
            const Ladder& b = ladders[y];
            const D ibi = static_cast<D>(a.i_first), iei = static_cast<D>(a.i_last);
            const D jbi = static_cast<D>(a.j_first), jei = static_cast<D>(a.j_last);
            const D ibj = static_cast<D>(b.i_first), iej = static_cast<D>(b.i_last);
            const D jbj = static_cast<D>(b.j_first), jej = static_cast<D>(b.j_last);
            if (a.parallel != b.parallel) continue;
            if (!unbroken(static_cast<std::size_t>(std::min(ibi, ibj)), static_cast<std::size_t>(std::max(iei, iej))) ||
                !unbroken(static_cast<std::size_t>(std::min(jbi, jbj)), static_cast<std::size_t>(std::max(jei, jej))))
                continue;
            if (ibj - iei >= 6 || (iei >= ibj && ibi <= iej)) continue;
            // The second ladder continues the other strand beyond the first one's end (a strand
            // running back over the first ladder is no bulge).
            const D gap_j = a.parallel ? jbj - jei : jbi - jej;
            const bool bulge = gap_j >= 0 && ((gap_j < 6 && ibj - iei < 3) || gap_j < 3);
            if (!bulge) continue;
            // b's residues follow a's on the i strand; on the j strand after a's (parallel) or
            // before them (antiparallel).
            a.i_last = b.i_last;
            if (a.parallel) {
                a.j_last = b.j_last;
            } else {
                a.j_first = b.j_first;
            }
            a.bridges += b.bridges;
            ladders.erase(ladders.begin() + static_cast<D>(y));
            --y;
        }
    }

    // Strands: every residue from the first to the last of each strand of a ladder of two or more
    // bridges (bulge residues included); a lone bridge marks its two residues B unless they are E.
    auto& codes = f.codes;
    for (const auto& l : ladders) {
        const std::uint8_t code = l.bridges > 1 ? kSsStrand : kSsBridge;
        for (const auto& strand : {std::pair{l.i_first, l.i_last}, std::pair{l.j_first, l.j_last}})
            for (std::size_t r = strand.first; r <= strand.second && r < n; ++r)
                if (codes[r] != kSsStrand) codes[r] = code;
    }

    // Helices: two consecutive n-turns at i - 1 and i make residues i .. i + n - 1 helical.
    for (std::size_t i = 1; i + 4 < n; ++i)
        if (f.turn4[i] && f.turn4[i - 1])
            for (std::size_t r = i; r <= i + 3; ++r) codes[r] = kSsAlpha;
    const auto free_for = [&](std::size_t first, std::size_t last, std::uint8_t code, bool over_alpha) {
        for (std::size_t r = first; r <= last; ++r)
            if (codes[r] != kSsNone && codes[r] != code && !(over_alpha && codes[r] == kSsAlpha)) return false;
        return true;
    };
    for (std::size_t i = 1; i + 3 < n; ++i)
        if (f.turn3[i] && f.turn3[i - 1] && free_for(i, i + 2, kSsHelix310, false))
            for (std::size_t r = i; r <= i + 2; ++r) codes[r] = kSsHelix310;
    for (std::size_t i = 1; i + 5 < n; ++i)
        if (f.turn5[i] && f.turn5[i - 1] && free_for(i, i + 4, kSsPi, true))
            for (std::size_t r = i; r <= i + 4; ++r) codes[r] = kSsPi;

    // Turns: a residue strictly inside an n-turn (i + 1 .. i + n - 1); bends: kappa above 70 deg.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (codes[i] != kSsNone) continue;
        bool turn = false;
        for (std::size_t k = 3; k <= 5 && !turn; ++k)
            for (std::size_t m = 1; m < k && !turn; ++m) turn = i >= m && (*turns[k - 3])[i - m];
        if (turn) {
            codes[i] = kSsTurn;
            continue;
        }
        if (i < 2 || i + 2 >= n || !unbroken(i - 2, i + 2)) continue;
        if (!f.ca[i - 2] || !f.ca[i] || !f.ca[i + 2]) continue;
        const Vec3d u = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(*f.ca[i], *f.ca[i - 2]), kDegenerate);
        const Vec3d v = quor_core::unit_by_reciprocal_or_zero(quor_core::sub(*f.ca[i + 2], *f.ca[i]), kDegenerate);
        const double cosine = std::clamp(quor_core::dot(u, v), -1.0, 1.0);
        // The arc cosine falls steadily: away from cos 70 deg the comparison needs none.
        constexpr double kCos70 = 0.3420201433256688;
        const bool bend = cosine < kCos70 - 1e-9   ? true
                          : cosine > kCos70 + 1e-9 ? false
                                                   : std::acos(cosine) * quor_core::kRadToDeg<double> > 70.0;
        if (bend) codes[i] = kSsBend;
    }
}

void compute_backbone_frame_into(const BackboneModel& model, const quor_core::FrameChunk& chunk, std::size_t index,
                                 BackboneFrame& frame, BackboneDetail detail, AmideHydrogens hydrogens) {
    const std::size_t n = model.residues.size();
    frame.bond_pairs.clear();
    if (detail == BackboneDetail::BondPairs) {
        // The pair list needs no residue-pair matrix either; nothing but the positions, the
        // breaks and the list is set, so every other array is as after a reset.
        reset_residue_arrays(frame, n);
        frame.energy.clear();
        frame.hbond.clear();
        frame.evaluated.clear();
        frame.energy_sparse = false;
    } else if (detail == BackboneDetail::ClassesOnly) {
        // The classes need no residue-pair matrices: they stay empty. The angles and distances
        // are never set for them, so they are cleared only after a frame of another detail; the
        // turns, classes and bonds are set whole further on.
        if (!frame.energy.empty() || frame.phi.size() != n) {
            reset_residue_arrays(frame, n);
        } else {
            for (auto* v : {&frame.n, &frame.h, &frame.ca, &frame.c, &frame.o}) v->assign(n, std::nullopt);
            frame.chain_break.assign(n, 0);
        }
        frame.energy.clear();
        frame.hbond.clear();
        frame.evaluated.clear();
        frame.energy_sparse = false;
    } else if (frame.energy_sparse && frame.energy.size() == n * n && frame.hbond.size() == n * n) {
        // Only the entries the last frame set differ from a fresh frame's.
        for (std::size_t k : frame.evaluated) {
            frame.energy[k] = std::numeric_limits<double>::quiet_NaN();
            frame.hbond[k] = 0;
        }
        frame.evaluated.clear();
        reset_residue_arrays(frame, n);
    } else {
        reset_backbone_frame(frame, n);
    }
    if (n == 0) return;
    const quor_core::FrameBox box = chunk.box_of(index);
    const std::span<const BackboneResidue> res(model.residues);
    if (box.kind == quor_core::FrameBox::Kind::None)
        place_atoms(model, chunk, index, [](const Vec3d& d) { return d; }, frame);
    else
        place_atoms(model, chunk, index, FrameWrap(box), frame);
    find_chain_breaks(res, frame);
    place_hydrogens(res, frame, hydrogens);
    if (detail == BackboneDetail::BondPairs) {
        bond_pairs_from_cells(frame);
        return;
    }
    if (detail != BackboneDetail::ClassesOnly) compute_angles(res, linked_runs(res), frame);
    if (detail == BackboneDetail::ClassesOnly) {
        dssp_bonds_from_cells(frame);
    } else {
        compute_energies(frame, n, detail != BackboneDetail::AllEnergies);
        select_dssp_bonds(res, frame);
    }
    assign_secondary_structure(res, frame);
}

BackboneFrame compute_backbone_frame(const BackboneModel& model, const quor_core::FrameChunk& chunk,
                                     std::size_t index, BackboneDetail detail, AmideHydrogens hydrogens) {
    BackboneFrame frame;
    compute_backbone_frame_into(model, chunk, index, frame, detail, hydrogens);
    return frame;
}

std::vector<bool> helix_flags(std::span<const BackboneResidue> residues, const BackboneFrame& frame) {
    const std::size_t n = residues.size();
    std::vector<bool> flags(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const bool alpha = i < frame.alpha_distance_sq.size() && frame.alpha_distance_sq[i] &&
                           *frame.alpha_distance_sq[i] < 2500.0;
        const bool hb4 = i < frame.o_to_n4.size() && frame.o_to_n4[i] && *frame.o_to_n4[i] < 3.6;
        if (!alpha) continue;
        const bool continues = i > 0 && residues[i].prev == i - 1 && residues[i].segment == residues[i - 1].segment &&
                               flags[i - 1];
        flags[i] = hb4 || continues;
    }
    return flags;
}

std::optional<double> average_phi_psi_weights(double phi, double psi) {
    struct Row {
        double phi0, psi0, weight;
    };
    static constexpr Row kTable[] = {
        {-67.0, -44.0, 0.31}, {-66.0, -41.0, 0.31}, {-59.0, -44.0, 0.44},  {-57.0, -47.0, 0.56},
        {-53.0, -52.0, 0.78}, {-48.0, -57.0, 1.0},  {-70.5, -35.8, 0.15},  {-57.0, -79.0, 0.23},
        {-38.0, -78.0, 1.2},  {-60.0, -30.0, 0.24}, {-54.0, -28.0, 0.46}, {-44.0, -33.0, 0.68},
    };
    // The nearest reference point strictly within 8 degrees; the earlier row among equally near
    // ones. A point on a reference point thus always takes that point's weight.
    std::optional<double> weight;
    double best = 64.0;
    for (const auto& row : kTable) {
        const double a = phi - row.phi0;
        const double b = psi - row.psi0;
        const double d2 = a * a + b * b;
        if (d2 < best) {
            best = d2;
            weight = row.weight;
        }
    }
    return weight;
}

}  // namespace quor_engine::plans

namespace quor_engine::plans {

void BackboneRun::init(const quor_core::System& system) {
    model_ = build_backbone_model(system, selection_, reading_.residues);
    // A selection without an amino acid (water, ions, a ligand, N, CA and C without the O) has no
    // residue to report: refused before a frame is read, rather than a result of no column.
    if (std::none_of(model_.residues.begin(), model_.residues.end(), [](const BackboneResidue& r) { return !r.cap; })) {
        // The selection's text where it has one; a list of atom indices has none to show.
        const std::string& text = selection_.expr;
        const std::string named = text.empty() || text == "__indices__" ? "" : " '" + text + "'";
        throw quor_core::TrajError::mismatch(tag_ + " selection" + named +
                                             " holds no amino acid (a residue with N, CA, C and a carbonyl O)");
    }
    if (!reading_.topology_hydrogens)
        for (auto& r : model_.residues) r.h.reset();
    io_selection_ = build_backbone_io_selection(model_);
    remapped_ = remap_backbone_model(model_, io_selection_);
}

std::optional<std::span<const std::uint32_t>> BackboneRun::io_selection() const {
    if (model_.residues.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_selection_);
}

void BackboneRun::check_selected(const quor_core::FrameChunk& chunk, std::span<const std::uint32_t> atoms) const {
    if (!std::equal(atoms.begin(), atoms.end(), io_selection_.begin(), io_selection_.end()))
        throw quor_core::TrajError::mismatch(tag_ + " selected chunk does not match expected backbone selection");
    if (chunk.n_atoms != atoms.size())
        throw quor_core::TrajError::mismatch(tag_ + " selected chunk atom count does not match backbone selection");
}

}  // namespace quor_engine::plans
