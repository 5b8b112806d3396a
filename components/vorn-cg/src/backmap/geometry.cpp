// Frame reconstruction from a backmap plan: template contraction, the rigid fit of each template
// to its beads (links to placed neighbours take part), output order and the frame's diagnostics.

#include "vorn_cg/backmap/reconstruct.hpp"

#include "quor_core/elements.hpp"
#include "quor_core/math.hpp"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vorn_cg::backmap {

namespace {

using K = BackmapError::Kind;

Eigen::Vector3d vec(const Vec3& v) { return {v[0], v[1], v[2]}; }

void bonded_partners(const BackmapPlan& plan, const std::vector<std::size_t>& sizes, std::vector<std::uint64_t>& offset,
                     std::vector<std::uint64_t>& start, std::vector<std::uint64_t>& partner);
BackmapDiagnostics frame_diagnostics(const BackmapPlan& plan, const Frame& frame, const std::vector<std::vector<Vec3>>& placed,
                                     const std::vector<std::uint64_t>& offset, const std::vector<std::uint64_t>& start,
                                     const std::vector<std::uint64_t>& partner);

// Breadth-first over the linked templates, each group from its lowest index.
std::vector<std::size_t> placement_order(const BackmapPlan& plan) {
    const std::size_t count = plan.templates.size();
    std::vector<std::set<std::size_t>> linked(count);
    for (const Link& link : plan.links) {
        linked[link.from_template].insert(link.to_template);
        linked[link.to_template].insert(link.from_template);
    }
    std::vector<std::size_t> order;
    order.reserve(count);
    std::vector<bool> visited(count, false);
    std::deque<std::size_t> queue;
    for (std::size_t start = 0; start < count; ++start) {
        if (visited[start]) continue;
        visited[start] = true;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t t = queue.front();
            queue.pop_front();
            order.push_back(t);
            for (const std::size_t u : linked[t]) {
                if (visited[u]) continue;
                visited[u] = true;
                queue.push_back(u);
            }
        }
    }
    return order;
}

// The rotation that best turns the centred points p onto the centred points q (no reflection).
// When all pairs lie on one line (a second singular value at rounding level against the first)
// the turn about that line is free; the routine then takes the shortest turn of the template's
// line onto the frame's, so that points that already agree give the identity.
std::optional<Eigen::Matrix3d> fit_rotation(const std::vector<Eigen::Vector3d>& p, const std::vector<Eigen::Vector3d>& q) {
    if (p.empty() || p.size() != q.size()) return std::nullopt;
    if (p.size() == 1) return Eigen::Matrix3d::Identity();
    Eigen::Vector3d pm = Eigen::Vector3d::Zero(), qm = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i) {
        pm += p[i];
        qm += q[i];
    }
    pm /= static_cast<double>(p.size());
    qm /= static_cast<double>(q.size());
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < p.size(); ++i) h += (p[i] - pm) * (q[i] - qm).transpose();
    if (h.squaredNorm() <= 1e-12) return Eigen::Matrix3d::Identity();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const Eigen::Matrix3d& u = svd.matrixU();
    const Eigen::Matrix3d& v = svd.matrixV();
    const Eigen::Vector3d sigma = svd.singularValues();
    if (sigma(1) <= 1e-10 * sigma(0)) {
        const Eigen::Matrix3d r = Eigen::Quaterniond::FromTwoVectors(u.col(0), v.col(0)).toRotationMatrix();
        if (!r.allFinite()) return std::nullopt;
        return r;
    }
    Eigen::Matrix3d e = Eigen::Matrix3d::Identity();
    if ((v * u.transpose()).determinant() < 0.0) e(2, 2) = -1.0;
    Eigen::Matrix3d r = v * e * u.transpose();
    if (!r.allFinite()) return std::nullopt;
    return r;
}

// A template's atoms drawn toward their sites' reference centres by the fudge factor, in the
// template's own reference frame. An atom in no site follows the site whose centre is nearest.
std::vector<Vec3> contracted_template(const ResidueTemplate& tpl, double f) {
    const std::size_t n = tpl.reference_coords.size();
    const std::size_t sites = tpl.bead_sites.size();
    std::vector<Vec3> centers(sites);
    for (std::size_t s = 0; s < sites; ++s) centers[s] = weighted_center(tpl.reference_coords, tpl.bead_sites[s]);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> owner(n, kNone);
    for (std::size_t s = 0; s < sites; ++s)
        for (const std::uint64_t a : tpl.bead_sites[s].atom_indices) owner[a] = s;
    for (std::size_t i = 0; i < n; ++i) {
        if (owner[i] != kNone) continue;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < sites; ++s) {
            const double d2 = quor_core::squared_distance(tpl.reference_coords[i], centers[s]);
            if (owner[i] == kNone || d2 < best) {
                best = d2;
                owner[i] = s;
            }
        }
    }
    std::vector<Vec3> contracted(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& c = centers[owner[i]];
        for (int k = 0; k < 3; ++k) contracted[i][k] = c[k] + f * (tpl.reference_coords[i][k] - c[k]);
    }
    return contracted;
}

// Plain mean of the given points of a template's sites: its bead positions in a frame, or its
// site centres over its own coordinates.
template <class PointOfSite>
Eigen::Vector3d site_mean(const ResidueTemplate& tpl, PointOfSite point) {
    Eigen::Vector3d m = Eigen::Vector3d::Zero();
    for (const BeadSite& site : tpl.bead_sites) m += point(site);
    return m / static_cast<double>(tpl.bead_sites.size());
}

// Places template t rigidly: its site centres fitted to their beads, each link adding one point
// pair. Linked templates of a plan share one reference frame (their reference coordinates come
// from one source structure), so the template knows where its partner lies relative to itself:
// the pair is that expected partner point and the partner point of the frame. For a placed
// partner the expected point is the partner atom, moved along the reference bond direction to the
// link's target distance from the own atom; for a partner not placed yet, both sides take the
// centroid of the partner's sites. A reference frame is thereby fitted without strain and comes
// back where its beads came from.
std::vector<Vec3> place_template(const BackmapPlan& plan, std::size_t t, const Frame& frame,
                                 const std::vector<std::vector<Vec3>>& contracted,
                                 const std::vector<std::vector<std::size_t>>& links_of,
                                 const std::vector<std::optional<std::vector<Vec3>>>& placed) {
    const ResidueTemplate& tpl = plan.templates[t];
    const std::size_t n = tpl.reference_coords.size();
    const std::size_t sites = tpl.bead_sites.size();
    const std::vector<Vec3>& own = contracted[t];

    std::vector<Eigen::Vector3d> ps, qs;
    ps.reserve(sites + links_of[t].size());
    qs.reserve(sites + links_of[t].size());
    Eigen::Vector3d cp = Eigen::Vector3d::Zero(), cq = Eigen::Vector3d::Zero();
    for (const BeadSite& site : tpl.bead_sites) {
        ps.push_back(vec(weighted_center(own, site)));
        qs.push_back(vec(frame[site.target_bead_index]));
        cp += ps.back();
        cq += qs.back();
    }
    cp /= static_cast<double>(sites);
    cq /= static_cast<double>(sites);

    for (const std::size_t l : links_of[t]) {
        const Link& link = plan.links[l];
        std::size_t own_atom = 0, partner = 0, partner_atom = 0;
        if (link.from_template == t) {
            own_atom = link.from_atom;
            partner = link.to_template;
            partner_atom = link.to_atom;
        } else if (link.to_template == t) {
            own_atom = link.to_atom;
            partner = link.from_template;
            partner_atom = link.from_atom;
        } else {
            continue;
        }
        const ResidueTemplate& other = plan.templates[partner];
        Eigen::Vector3d m, p;
        if (placed[partner]) {
            m = vec((*placed[partner])[partner_atom]);
            const Eigen::Vector3d xa = vec(own[own_atom]);
            const Eigen::Vector3d bond = vec(contracted[partner][partner_atom]) - xa;
            if (bond.squaredNorm() <= 1e-12) continue;
            const double target = link.target_distance
                                      ? *link.target_distance
                                      : quor_core::distance(plan.templates[link.from_template].reference_coords[link.from_atom],
                                                 plan.templates[link.to_template].reference_coords[link.to_atom]);
            p = xa + target * bond / bond.norm();
        } else {
            m = site_mean(other, [&](const BeadSite& s) { return vec(frame[s.target_bead_index]); });
            p = site_mean(other, [&](const BeadSite& s) { return vec(weighted_center(contracted[partner], s)); });
        }
        // A point at either centroid carries no turn.
        if ((m - cq).squaredNorm() <= 1e-12 || (p - cp).squaredNorm() <= 1e-12) continue;
        ps.push_back(p);
        qs.push_back(m);
    }

    const auto rotation = fit_rotation(ps, qs);
    if (!rotation) throw BackmapError(K::AlignmentFailure, {t});
    std::vector<Vec3> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d y = *rotation * (vec(own[i]) - cp) + cq;
        out[i] = {y.x(), y.y(), y.z()};
    }
    return out;
}

// NaN-ignoring running maximum.
void raise_max(double& current, double value) {
    if (value > current) current = value;
}

std::int64_t grid_cell(double x) {
    const double c = std::floor(x / 0.6);
    if (std::isnan(c)) return 0;
    if (c >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (c <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(c);
}

struct CellKey {
    std::int64_t x, y, z;
    bool operator==(const CellKey&) const = default;
};

struct CellHash {
    static std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::size_t operator()(const CellKey& k) const noexcept {
        return static_cast<std::size_t>(
            mix(static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL ^ mix(static_cast<std::uint64_t>(k.y) + 0x632BE59BD9B4E019ULL) ^
                mix(static_cast<std::uint64_t>(k.z) * 0xD6E8FEB86659FD93ULL + 1)));
    }
};

std::int64_t saturating_add(std::int64_t a, int d) {
    if (d > 0 && a == std::numeric_limits<std::int64_t>::max()) return a;
    if (d < 0 && a == std::numeric_limits<std::int64_t>::min()) return a;
    return a + d;
}

}  // namespace

std::size_t BackmapPlan::atom_count() const {
    std::size_t n = 0;
    for (const auto& t : templates) n += t.reference_coords.size();
    return n;
}

std::vector<std::pair<std::size_t, std::size_t>> BackmapPlan::output_order() const {
    bool any_source = false;
    for (const auto& t : templates) any_source = any_source || !t.source_atom_indices.empty();
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (!any_source) {
        for (std::size_t t = 0; t < templates.size(); ++t)
            for (std::size_t i = 0; i < templates[t].reference_coords.size(); ++i) out.emplace_back(t, i);
        return out;
    }
    struct Keyed {
        std::uint64_t source;
        std::size_t t, i;
    };
    std::vector<Keyed> keyed;
    for (std::size_t t = 0; t < templates.size(); ++t) {
        const auto& tpl = templates[t];
        const std::size_t n = std::min(tpl.reference_coords.size(), tpl.source_atom_indices.size());
        for (std::size_t i = 0; i < n; ++i) keyed.push_back({tpl.source_atom_indices[i], t, i});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.source < b.source; });
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.emplace_back(k.t, k.i);
    return out;
}

std::vector<BackmapAtomMetadata> BackmapPlan::atom_metadata_in_output_order() const {
    bool any_source = false;
    for (const auto& t : templates) any_source = any_source || !t.source_atom_indices.empty();
    struct Keyed {
        std::uint64_t source;
        BackmapAtomMetadata meta;
    };
    std::vector<Keyed> all;
    for (const auto& tpl : templates) {
        for (std::size_t i = 0; i < tpl.atom_names.size(); ++i) {
            BackmapAtomMetadata m;
            m.name = tpl.atom_names[i];
            m.element = i < tpl.elements.size() ? tpl.elements[i] : std::string();
            m.residue_name = i < tpl.residue_names.size() ? tpl.residue_names[i] : tpl.name;
            m.residue_id = i < tpl.residue_ids.size() ? tpl.residue_ids[i] : 1;
            m.chain = i < tpl.chains.size() ? tpl.chains[i] : std::string("A");
            if (any_source && i >= tpl.source_atom_indices.size()) continue;  // unpaired atoms have no output place
            all.push_back({any_source ? tpl.source_atom_indices[i] : 0, std::move(m)});
        }
    }
    if (any_source) std::stable_sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) { return a.source < b.source; });
    std::vector<BackmapAtomMetadata> out;
    out.reserve(all.size());
    for (auto& k : all) out.push_back(std::move(k.meta));
    return out;
}

FrameResult BackmapPlan::execute_frame(const Frame& frame) const { return PreparedPlan(*this).execute_frame(frame); }

FrameResult PreparedPlan::execute_frame(const Frame& frame) {
    if (checked_bead_count_ == frame.size()) {
        // The plan passed its check for this many beads: only the frame's own values remain.
        for (std::size_t i = 0; i < frame.size(); ++i)
            for (const double c : frame[i])
                if (!std::isfinite(c)) throw BackmapError(K::NonFiniteCgCoordinate, {i});
    } else {
        if (auto error = plan_.validate(frame)) throw *error;
        checked_bead_count_ = frame.size();
    }
    const auto& templates = plan_.templates;
    if (!prepared_) {
        contracted_.reserve(templates.size());
        for (const ResidueTemplate& t : templates) contracted_.push_back(contracted_template(t, plan_.fudge_factor));
        // The links of each template, in plan order (validation rules out a link to itself).
        links_of_.resize(templates.size());
        for (std::size_t l = 0; l < plan_.links.size(); ++l) {
            links_of_[plan_.links[l].from_template].push_back(l);
            links_of_[plan_.links[l].to_template].push_back(l);
        }
        placement_ = placement_order(plan_);
        output_ = plan_.output_order();
        std::vector<std::size_t> sizes;
        for (const ResidueTemplate& t : templates) sizes.push_back(t.reference_coords.size());
        bonded_partners(plan_, sizes, atom_offset_, partner_start_, partners_);
        prepared_ = true;
    }
    std::vector<std::optional<std::vector<Vec3>>> placed(templates.size());
    for (const std::size_t t : placement_) placed[t] = place_template(plan_, t, frame, contracted_, links_of_, placed);
    std::vector<std::vector<Vec3>> coords(templates.size());
    for (std::size_t t = 0; t < templates.size(); ++t) coords[t] = std::move(*placed[t]);
    FrameResult result;
    result.diagnostics = frame_diagnostics(plan_, frame, coords, atom_offset_, partner_start_, partners_);
    result.coordinates.reserve(output_.size());
    for (const auto& [t, i] : output_) result.coordinates.push_back(coords[t][i]);
    return result;
}

BackmapDiagnostics BackmapPlan::diagnostics(const Frame& frame, const std::vector<std::vector<Vec3>>& placed) const {
    std::vector<std::size_t> sizes;
    for (const auto& atoms : placed) sizes.push_back(atoms.size());
    std::vector<std::uint64_t> offset, start, partner;
    bonded_partners(*this, sizes, offset, start, partner);
    return frame_diagnostics(*this, frame, placed, offset, start, partner);
}

namespace {

// Atoms numbered across templates (sizes[t] atoms of template t from offset[t]), and the bonded
// partners of every atom, packed: those of atom a are partner[start[a] .. start[a + 1]).
void bonded_partners(const BackmapPlan& plan, const std::vector<std::size_t>& sizes, std::vector<std::uint64_t>& offset,
                     std::vector<std::uint64_t>& start, std::vector<std::uint64_t>& partner) {
    const auto& templates = plan.templates;
    offset.assign(templates.size() + 1, 0);
    for (std::size_t t = 0; t < templates.size(); ++t) offset[t + 1] = offset[t] + sizes[t];
    const std::size_t total = offset.back();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::size_t t = 0; t < templates.size(); ++t)
        for (const BondConstraint& b : templates[t].bonds) pairs.emplace_back(offset[t] + b.atom_i, offset[t] + b.atom_j);
    for (const Link& link : plan.links)
        pairs.emplace_back(offset[link.from_template] + link.from_atom, offset[link.to_template] + link.to_atom);
    start.assign(total + 1, 0);
    for (const auto& [a, b] : pairs) {
        ++start[a + 1];
        ++start[b + 1];
    }
    for (std::size_t a = 0; a < total; ++a) start[a + 1] += start[a];
    partner.assign(start.back(), 0);
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    for (const auto& [a, b] : pairs) {
        partner[fill[a]++] = b;
        partner[fill[b]++] = a;
    }
}

BackmapDiagnostics frame_diagnostics(const BackmapPlan& plan, const Frame& frame, const std::vector<std::vector<Vec3>>& placed,
                                     const std::vector<std::uint64_t>& offset, const std::vector<std::uint64_t>& start,
                                     const std::vector<std::uint64_t>& partner) {
    const auto& templates = plan.templates;
    const auto& links = plan.links;
    BackmapDiagnostics d;
    // Bead errors.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t t = 0; t < templates.size(); ++t) {
        for (const BeadSite& site : templates[t].bead_sites) {
            const double e = quor_core::distance(weighted_center(placed[t], site), frame[site.target_bead_index]);
            sum += e * e;
            raise_max(d.mapped_bead_max_error, e);
            ++count;
        }
    }
    d.mapped_bead_rmse = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    const auto stretched = [&](std::size_t ti, std::uint64_t ai, std::size_t tj, std::uint64_t aj, double length, double target) {
        if (!(std::fabs(length - target) > kStretchedBondBound)) return;
        ++d.stretched_bond_count;
        const auto label = [&](std::size_t t, std::uint64_t a) {
            const auto& names = templates[t].atom_names;
            return templates[t].name + "/" + (a < names.size() ? names[a] : std::to_string(a));
        };
        const auto source = [&](std::size_t t, std::uint64_t a) -> std::optional<std::uint64_t> {
            const auto& indices = templates[t].source_atom_indices;
            if (a < indices.size()) return indices[a];
            return std::nullopt;
        };
        d.stretched_bonds.push_back({label(ti, ai), label(tj, aj), source(ti, ai), source(tj, aj), length, target});
    };
    // Bond constraints.
    for (std::size_t t = 0; t < templates.size(); ++t)
        for (const BondConstraint& b : templates[t].bonds) {
            const double length = quor_core::distance(placed[t][b.atom_i], placed[t][b.atom_j]);
            raise_max(d.internal_bond_max_error, std::fabs(length - b.target_distance));
            stretched(t, b.atom_i, t, b.atom_j, length, b.target_distance);
        }
    // Chirality.
    for (std::size_t t = 0; t < templates.size(); ++t) {
        for (const ChiralConstraint& c : templates[t].chirality) {
            const Eigen::Vector3d center = vec(placed[t][c.center]);
            const double v = (vec(placed[t][c.neighbor_a]) - center).cross(vec(placed[t][c.neighbor_b]) - center).dot(vec(placed[t][c.neighbor_c]) - center);
            const int sign = v > 1e-12 ? 1 : (v < -1e-12 ? -1 : 0);
            if (sign != 0 && sign != c.reference_sign) ++d.chirality_inversion_count;
        }
    }
    // Links.
    sum = 0.0;
    for (const Link& link : links) {
        const double target = link.target_distance ? *link.target_distance
                                                   : quor_core::distance(templates[link.from_template].reference_coords[link.from_atom],
                                                              templates[link.to_template].reference_coords[link.to_atom]);
        const double length = quor_core::distance(placed[link.from_template][link.from_atom], placed[link.to_template][link.to_atom]);
        const double e = length - target;
        sum += e * e;
        raise_max(d.link_bond_max_error, std::fabs(e));
        stretched(link.from_template, link.from_atom, link.to_template, link.to_atom, length, target);
    }
    d.link_count = links.size();
    d.link_bond_rmse = links.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(links.size()));
    // The clash search on a grid of 0.6 Å cells: every non-bonded pair of atoms whose cells differ
    // by at most one on each axis is examined once. Atoms are numbered across templates; the grid
    // is the atoms sorted by cell, one column per (x, y) cell, so that the z-neighbour cells of a
    // column are one contiguous run. Each atom looks only forward: at the rest of its own column
    // up to the next z cell, at the column (x, y + 1) and at the three columns of x + 1, so that
    // every neighbouring pair is met from exactly one side.
    const std::size_t total = offset.back();
    std::vector<const Vec3*> position(total);
    for (std::size_t t = 0; t < templates.size(); ++t)
        for (std::size_t i = 0; i < placed[t].size(); ++i) position[offset[t] + i] = &placed[t][i];
    // A particle without an element of any mass (a TIP4P water's MW, a lone pair) is a virtual
    // site: it stands where the atoms of its own residue put it, a fraction of an ångström from
    // them, so no pair of it with an atom of its own template is a clash.
    std::vector<std::uint32_t> virtual_template(total, std::numeric_limits<std::uint32_t>::max());
    for (std::size_t t = 0; t < templates.size(); ++t)
        for (std::size_t i = 0; i < placed[t].size() && i < templates[t].elements.size(); ++i) {
            const auto element = quor_core::normalize_element(templates[t].elements[i]);
            if (quor_core::mass_for_element(element.value_or("")) == 0.0f)
                virtual_template[offset[t] + i] = static_cast<std::uint32_t>(t);
        }
    const auto template_of = [&](std::uint64_t atom) {
        return static_cast<std::size_t>(std::upper_bound(offset.begin(), offset.end(), atom) - offset.begin()) - 1;
    };
    const auto own_virtual_site = [&](std::uint64_t a, std::uint64_t b) {
        const std::uint32_t va = virtual_template[a], vb = virtual_template[b];
        if (va == std::numeric_limits<std::uint32_t>::max() && vb == std::numeric_limits<std::uint32_t>::max()) return false;
        const std::size_t ta = va != std::numeric_limits<std::uint32_t>::max() ? va : template_of(a);
        const std::size_t tb = vb != std::numeric_limits<std::uint32_t>::max() ? vb : template_of(b);
        return ta == tb;
    };

    struct Entry {
        CellKey cell;
        std::uint64_t atom;
    };
    std::vector<Entry> entries;
    entries.reserve(total);
    for (std::uint64_t atom = 0; atom < total; ++atom) {
        const Vec3& p = *position[atom];
        entries.push_back({{grid_cell(p[0]), grid_cell(p[1]), grid_cell(p[2])}, atom});
    }
    // Sorted by cell, then atom. When the occupied cells span fewer than 2^21 per axis the cell is
    // packed into one word, which orders the same way.
    std::int64_t lo[3] = {0, 0, 0}, hi[3] = {-1, -1, -1};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::int64_t c[3] = {entries[k].cell.x, entries[k].cell.y, entries[k].cell.z};
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = k ? std::min(lo[axis], c[axis]) : c[axis];
            hi[axis] = k ? std::max(hi[axis], c[axis]) : c[axis];
        }
    }
    constexpr double kPackedSpan = static_cast<double>(std::int64_t{1} << 21);
    bool packable = true;
    for (int axis = 0; axis < 3; ++axis)
        packable = packable && static_cast<double>(hi[axis]) - static_cast<double>(lo[axis]) < kPackedSpan;
    if (packable) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> keys(entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const Entry& e = entries[k];
            keys[k] = {(static_cast<std::uint64_t>(e.cell.x - lo[0]) << 42) | (static_cast<std::uint64_t>(e.cell.y - lo[1]) << 21) |
                           static_cast<std::uint64_t>(e.cell.z - lo[2]),
                       k};
        }
        std::sort(keys.begin(), keys.end());
        std::vector<Entry> sorted;
        sorted.reserve(entries.size());
        for (const auto& key : keys) sorted.push_back(entries[key.second]);
        entries = std::move(sorted);
    } else {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.cell.x, a.cell.y, a.cell.z, a.atom) < std::tie(b.cell.x, b.cell.y, b.cell.z, b.atom);
        });
    }
    // Columns by (x, y) cell: a dense table over the occupied rectangle when it is small against
    // the number of atoms, else a hash map.
    using Range = std::pair<std::size_t, std::size_t>;
    std::int64_t x_min = 0, x_max = -1, y_min = 0, y_max = -1;
    if (!entries.empty()) {
        x_min = entries.front().cell.x;
        x_max = entries.back().cell.x;
        y_min = y_max = entries.front().cell.y;
        for (const Entry& e : entries) {
            y_min = std::min(y_min, e.cell.y);
            y_max = std::max(y_max, e.cell.y);
        }
    }
    const double dense_size = (static_cast<double>(x_max) - static_cast<double>(x_min) + 1.0) *
                              (static_cast<double>(y_max) - static_cast<double>(y_min) + 1.0);
    const bool dense = !entries.empty() && dense_size <= 8.0 * static_cast<double>(total) + 4096.0;
    const std::size_t width = dense ? static_cast<std::size_t>(y_max - y_min + 1) : 0;
    std::vector<Range> table(dense ? static_cast<std::size_t>(dense_size) : 0, Range{0, 0});
    std::unordered_map<CellKey, Range, CellHash> columns;  // z fixed to 0
    if (!dense) columns.reserve(total);
    for (std::size_t k = 0; k < entries.size();) {
        std::size_t e = k + 1;
        while (e < entries.size() && entries[e].cell.x == entries[k].cell.x && entries[e].cell.y == entries[k].cell.y) ++e;
        if (dense)
            table[static_cast<std::size_t>(entries[k].cell.x - x_min) * width + static_cast<std::size_t>(entries[k].cell.y - y_min)] = {k, e};
        else
            columns.emplace(CellKey{entries[k].cell.x, entries[k].cell.y, 0}, Range{k, e});
        k = e;
    }
    const auto column = [&](std::int64_t x, std::int64_t y) -> Range {
        if (dense) {
            if (x < x_min || x > x_max || y < y_min || y > y_max) return {0, 0};
            return table[static_cast<std::size_t>(x - x_min) * width + static_cast<std::size_t>(y - y_min)];
        }
        const auto it = columns.find(CellKey{x, y, 0});
        return it == columns.end() ? Range{0, 0} : it->second;
    };
    bool examined = false;
    double minimum = std::numeric_limits<double>::quiet_NaN();
    const auto examine = [&](const Entry& a, std::size_t k, std::size_t end, std::int64_t z_high) {
        const auto own_begin = partner.begin() + static_cast<std::ptrdiff_t>(start[a.atom]);
        const auto own_end = partner.begin() + static_cast<std::ptrdiff_t>(start[a.atom + 1]);
        const Vec3& pa = *position[a.atom];
        for (; k < end && entries[k].cell.z <= z_high; ++k) {
            const std::uint64_t b = entries[k].atom;
            if (std::find(own_begin, own_end, b) != own_end) continue;
            if (own_virtual_site(a.atom, b)) continue;
            const double r = quor_core::distance(pa, *position[b]);
            examined = true;
            if (r < minimum || std::isnan(minimum)) minimum = std::isnan(r) ? minimum : r;
            if (r < 0.6) ++d.steric_clash_count;
        }
    };
    // The run of a column from the cell z - 1 (saturated at the end of the range).
    const auto from_z = [&](Range range, std::int64_t z_low) {
        return static_cast<std::size_t>(std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(range.first),
                                                         entries.begin() + static_cast<std::ptrdiff_t>(range.second), z_low,
                                                         [](const Entry& e, std::int64_t z) { return e.cell.z < z; }) -
                                        entries.begin());
    };
    for (std::size_t ka = 0; ka < entries.size(); ++ka) {
        const Entry& a = entries[ka];
        const std::int64_t z_low = saturating_add(a.cell.z, -1), z_high = saturating_add(a.cell.z, 1);
        const Range own = column(a.cell.x, a.cell.y);
        examine(a, ka + 1, own.second, z_high);
        const std::int64_t y_next = saturating_add(a.cell.y, 1);
        if (y_next != a.cell.y) {
            const Range range = column(a.cell.x, y_next);
            if (range.first != range.second) examine(a, from_z(range, z_low), range.second, z_high);
        }
        const std::int64_t x_next = saturating_add(a.cell.x, 1);
        if (x_next == a.cell.x) continue;
        std::int64_t last = 0;
        for (const int dy : {-1, 0, 1}) {
            const std::int64_t y = saturating_add(a.cell.y, dy);
            if (dy != -1 && y == last) continue;  // saturated: the same column again
            last = y;
            const Range range = column(x_next, y);
            if (range.first != range.second) examine(a, from_z(range, z_low), range.second, z_high);
        }
    }
    if (examined) d.minimum_nonbonded_distance = minimum;
    // Finiteness.
    for (const auto& coords : placed)
        for (const Vec3& p : coords)
            for (const double c : p)
                if (!std::isfinite(c)) d.finite = false;
    return d;
}

}  // namespace

}  // namespace vorn_cg::backmap
