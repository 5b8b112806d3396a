// Lipid membrane plans: the shared helpers, leaflets and flip-flops, heights, thickness, tilt,
// registration and the contact plans.

#include "quor_engine/plans/membrane/lipid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <unordered_set>
#include <utility>

#include "plans/stats/pair_walk.hpp"
#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/unit_cell.hpp"
#include "quor_core/math.hpp"

namespace quor_engine::plans::lipid {

using quor_core::FrameBox;
using quor_core::FrameChunk;
using quor_core::System;
using quor_core::TrajError;
using quor_core::Vec3d;

namespace {

// Marks a result that has no value: LipidZAnglePlan, LipidRegistrationPlan and LipidSccPlan start
// from it and overwrite it only when the frame yields a usable number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scaled coordinates of atom `a` in frame `f`.
Lengths3 scaled(const FrameChunk& chunk, std::size_t f, std::size_t a, double s) {
    // Coordinates lie frame after frame, each frame holding n_atoms rows, so atom 3 of frame 2 in
    // a 100-atom chunk is row 203. Widening to double before scaling keeps the later sums from
    // piling up float rounding.
    const auto& r = chunk.coords[f * chunk.n_atoms + a];
    return {static_cast<double>(r[0]) * s, static_cast<double>(r[1]) * s, static_cast<double>(r[2]) * s};
}

// A plain mean with equal weight per atom and no wrapping, so it is right only when the lipid's
// atoms lie in one periodic image. A lipid cut by a face, with atoms at 0.5 and 9.5 in a cell of
// 10, would be placed at 5. Plans that call it get whole lipids from MembraneView::prepare first.
Lengths3 centroid(const FrameChunk& chunk, std::size_t f, const ResidueGroup& lipid, double s) {
    Lengths3 c;
    for (const std::size_t a : lipid.atoms) {
        const Lengths3 p = scaled(chunk, f, a, s);
        c.x += p.x;
        c.y += p.y;
        c.z += p.z;
    }
    const double n = static_cast<double>(lipid.atoms.size());
    return {c.x / n, c.y / n, c.z / n};
}

// Reads the edges through box_lengths, so a frame without a usable rectangular cell throws here
// before a distance is taken in it.
Lengths3 scaled_box(const FrameChunk& chunk, std::size_t f, double s) {
    const Lengths3 b = box_lengths(chunk.box, f);
    return {b.x * s, b.y * s, b.z * s};
}

// Cell index along one axis, or nothing when the axis is invalid.
std::optional<std::size_t> axis_cell(double u, double length, std::size_t bins) {
    // Written as a negated comparison so that a NaN length is refused along with zero and negative
    // ones.
    if (!(length > 0.0) || !std::isfinite(u)) return std::nullopt;
    if (std::isfinite(length)) u = std::fmod(u, length);
    // fmod keeps the sign of its first argument, so a negative remainder is lifted by one length.
    // With length 10 and 5 bins, u = -1 becomes 9, and 9 / 10 * 5 = 4.5 gives cell 4.
    if (u < 0.0) u += length;
    const double k = std::floor(u / length * static_cast<double>(bins));
    // The cast to an integer is defined only for values that fit, hence the cap before it; a NaN
    // ratio fails the comparison and lands in cell 0. The last line then handles a tiny negative u
    // that rounds up to the full length: k equals bins there and is pulled back to the last cell.
    const std::size_t idx = k > 0.0 ? static_cast<std::size_t>(std::min(k, 1e18)) : 0;
    return std::min(idx, bins - 1);
}

std::vector<float> nan_values(std::size_t n) { return std::vector<float>(n, std::numeric_limits<float>::quiet_NaN()); }

// An absent selection gives an empty list, while a selection that is present but holds no atoms
// still throws in groups_for_selection.
std::vector<ResidueGroup> groups_or_empty(const System& system, const std::optional<quor_core::Selection>& sel) {
    return sel ? groups_for_selection(system, *sel) : std::vector<ResidueGroup>{};
}

// Lateral grids of bins x bins cells beyond this many would take gibibytes: refused, not allocated.
void check_bins(std::size_t bins, const char* tag) {
    // The product is taken in double because bins * bins could wrap around in std::size_t and slip
    // under the limit. The limit of 2^26 cells admits 8192 bins a side and refuses 8193.
    if (static_cast<double>(bins) * static_cast<double>(bins) > static_cast<double>(std::size_t{1} << 26))
        throw TrajError::parse(std::string(tag) + " bins is too large");
}

// The column count is not compared with the trajectory here, since the number of frames is not
// known before the chunks arrive; leaflet_value checks the column at each lookup.
bool leaflet_shape_ok(const LeafletMatrix& m, std::size_t rows) {
    return m.rows == rows && m.cols != 0 && m.rows * m.cols == m.data.size();
}

// Pairs (p, q), p < q, of `members` (positions into `lipids`) with some atom pair within `cutoff`
// (wrapped displacement); the atom search of a pair stops at its first close pair.
std::vector<std::pair<std::size_t, std::size_t>> linked_pairs(const FrameChunk& chunk, std::size_t f,
                                                              std::span<const ResidueGroup> lipids,
                                                              std::span<const std::size_t> members, double s,
                                                              const Lengths3& box, double cutoff) {
    // Distances are compared as squares, which spares a square root per atom pair; a pair exactly
    // at the cutoff counts as linked.
    const double c2 = cutoff * cutoff;
    std::vector<std::vector<Lengths3>> pos(members.size());
    // Scaled positions are gathered once per frame because each lipid is visited in members.size()
    // - 1 pairs.
    for (std::size_t i = 0; i < members.size(); ++i)
        for (const std::size_t a : lipids[members[i]].atoms) pos[i].push_back(scaled(chunk, f, a, s));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Every lipid pair of the frame: thousands of lipids take seconds, so polled within the frame.
    quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
    for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = i + 1; j < members.size(); ++j) {
            // The tick is weighted by the most atom pairs this lipid pair can cost, so polling
            // follows the work and not the number of lipids; the added 1 counts the pair itself.
            poll.tick(pos[i].size() * pos[j].size() + 1);
            bool touch = false;
            for (const Lengths3& p : pos[i]) {
                for (const Lengths3& q : pos[j]) {
                    // Each component is wrapped to its nearest image on its own, which is valid
                    // because the cell is rectangular. It also means that lipids need not be whole
                    // for this search.
                    const double dx = wrap_delta(q.x - p.x, box.x), dy = wrap_delta(q.y - p.y, box.y),
                                 dz = wrap_delta(q.z - p.z, box.z);
                    if (dx * dx + dy * dy + dz * dz <= c2) {
                        touch = true;
                        break;
                    }
                }
                if (touch) break;
            }
            // i and j are positions in `members`, not in `lipids`. A caller that passes a subset
            // has to map them back, as LipidCurvedLeafletPlan does through its candidates.
            if (touch) out.emplace_back(i, j);
        }
    return out;
}

// Connected components of n nodes by depth-first search from each unvisited node in order; each
// component lists its nodes in the order they leave the stack.
std::vector<std::vector<std::size_t>> components(std::size_t n, std::span<const std::pair<std::size_t, std::size_t>> links) {
    std::vector<std::vector<std::size_t>> adj(n);
    // Each link arrives once, as (i, j), so it is entered on both sides; otherwise the search
    // could not walk from j back to i.
    for (const auto& [i, j] : links) {
        adj[i].push_back(j);
        adj[j].push_back(i);
    }
    std::vector<char> seen(n, 0);
    std::vector<std::vector<std::size_t>> out;
    std::vector<std::size_t> stack;
    for (std::size_t root = 0; root < n; ++root) {
        if (seen[root]) continue;
        // A node is marked when it is pushed, not when it is popped, so it enters the stack once
        // even if several neighbours reach it. With links (0,1), (0,2), (1,2) the root 0 pushes 1
        // and 2, and the component reads 0, 2, 1. A node without links forms a component of its
        // own.
        seen[root] = 1;
        stack.assign(1, root);
        std::vector<std::size_t> comp;
        while (!stack.empty()) {
            const std::size_t v = stack.back();
            stack.pop_back();
            comp.push_back(v);
            for (const std::size_t w : adj[v])
                if (!seen[w]) {
                    seen[w] = 1;
                    stack.push_back(w);
                }
        }
        out.push_back(std::move(comp));
    }
    return out;
}

// The identity list: passed as `members`, it makes the positions returned by linked_pairs equal to
// lipid indices.
std::vector<std::size_t> all_positions(std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

// The text starts with a space or a comma-free continuation because callers put the plan name or a
// colon in front of it.
std::string leaflet_rows_text(std::size_t rows, std::size_t lipids) {
    return " leaflets must have shape (n_residues, n_frames) or (n_residues, 1): they have " + std::to_string(rows) +
           " rows and the selection holds " + std::to_string(lipids) +
           " lipids; leaflets assigned on another selection are taken by their \"residue_ids\": "
           "leaflets[\"values\"][numpy.isin(leaflets[\"residue_ids\"], the residue ids of this selection)]";
}

void check_leaflet_rows(const LeafletMatrix& m, std::size_t lipids, std::string_view plan) {
    // A wrong but nonzero row count most likely comes from leaflets assigned on another selection,
    // so that case gets the longer text with the remedy. Zero rows, zero columns or a data length
    // that is not rows * cols get the plain shape message.
    if (m.rows != lipids && m.rows != 0)
        throw TrajError::mismatch(std::string(plan) + leaflet_rows_text(m.rows, lipids));
    if (m.rows != lipids || m.cols == 0 || m.rows * m.cols != m.data.size())
        throw TrajError::mismatch(std::string(plan) + " leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");
}

// ---- Shared helpers ------------------------------------------------------------------------------

const FrameChunk& MembraneView::prepare(const FrameChunk& chunk, const System& system,
                                        std::span<const std::span<const ResidueGroup>> groups,
                                        std::span<const ResidueGroup> membrane, bool centre_z) {
    // The groups are taken from the first call and kept until the view is reset, so later calls
    // must pass the same lists in the same order. The plans that hold a view reset it in init.
    if (!ready_) {
        members_.clear();
        for (const auto& list : groups)
            for (const ResidueGroup& g : list) members_.push_back(g.atoms);
        // The groups hold atom indices of `system`, so they are applied to coordinates only when
        // the chunk has the same number of atoms.
        if (chunk.n_frames > 0 && chunk.n_atoms == system.n_atoms())
            whole_ = plans::WholeGroups(system, members_, chunk.frame(0), chunk.box_of(0));
        ready_ = true;
    }
    // All edits below go into view_, and the next call fills it again, so the returned reference
    // shows the latest chunk only.
    view_.coords = chunk.coords;
    view_.box = chunk.box;
    view_.time_ps = chunk.time_ps;
    view_.n_atoms = chunk.n_atoms;
    view_.n_frames = chunk.n_frames;
    if (chunk.n_atoms != system.n_atoms()) return view_;
    std::vector<quor_core::Vec3d> placed;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const FrameBox box = chunk.box_of(f);
        // Frames without a usable rectangular cell stay as read. The plans ask box_lengths for the
        // cell afterwards, and that call throws with the proper message.
        if (box.kind != FrameBox::Kind::Orthorhombic || quor_core::is_flat_box(box)) continue;
        const double l[3] = {static_cast<double>(box.lengths[0]), static_cast<double>(box.lengths[1]),
                             static_cast<double>(box.lengths[2])};
        quor_core::Row4* rows = view_.coords.data() + f * chunk.n_atoms;
        if (centre_z && std::isfinite(l[2])) {
            // The membrane's centre along z as a circular mean, which a split across the faces
            // leaves where it is; then every atom's height taken in the cell centred on it.
            double c = 0.0, sn = 0.0;
            for (const ResidueGroup& g : membrane)
                for (const std::size_t a : g.atoms) {
                    // Heights become angles so that the two z faces meet. With an edge of 10 and
                    // atoms at 9 and 1, the sines cancel and the cosines add up, giving a centre
                    // at 0, the face itself, where a plain mean would give 5. The shift of 5 then
                    // puts the atoms at 4 and 6.
                    const double t = 2.0 * std::numbers::pi * static_cast<double>(rows[a][2]) / l[2];
                    if (!std::isfinite(t)) continue;
                    c += std::cos(t);
                    sn += std::sin(t);
                }
            // With both sums zero there is no direction to take a centre from, as when no height
            // is finite, and the heights stay as they are.
            if (c != 0.0 || sn != 0.0) {
                const double centre = std::atan2(sn, c) / (2.0 * std::numbers::pi) * l[2];
                const double shift = l[2] / 2.0 - centre;
                for (std::size_t a = 0; a < chunk.n_atoms; ++a) {
                    double z = static_cast<double>(rows[a][2]) + shift;
                    if (!std::isfinite(z)) continue;
                    // Brings the shifted height back into the cell atom by atom, which can cut a
                    // lipid that crosses the new faces.
                    z -= l[2] * std::floor(z / l[2]);
                    rows[a][2] = static_cast<float>(z);
                }
            }
        }
        // Making groups whole comes after the z shift because the shift wraps single atoms. In the
        // other order the wrap would cut groups again after they had been joined.
        if (whole_.empty()) continue;
        const plans::FrameCell cell(box);
        const std::span<const quor_core::Row4> frame(rows, chunk.n_atoms);
        for (std::size_t g = 0; g < members_.size() && g < whole_.size(); ++g) {
            // The scale of 1 keeps the positions in the units of the chunk, since they are written
            // back into its rows.
            whole_.positions(g, frame, cell, 1.0, placed);
            if (placed.empty()) continue;
            double mid[3] = {0.0, 0.0, 0.0};
            for (const auto& p : placed)
                for (int k = 0; k < 3; ++k) mid[k] += p[k];
            double move[3];
            for (int k = 0; k < 3; ++k) {
                mid[k] /= static_cast<double>(placed.size());
                // The whole group moves by a whole number of box lengths so that its mean falls
                // inside the cell: a mean of -1 with an edge of 10 gives floor(-0.1) = -1 and a
                // move of +10. Single atoms may still stick out past a face, so later binning has
                // to wrap them.
                move[k] = std::isfinite(mid[k]) ? -l[k] * std::floor(mid[k] / l[k]) : 0.0;
            }
            // Relies on `placed` listing the atoms in the order of members_[g], which is the order
            // in which the groups were handed to WholeGroups.
            for (std::size_t e = 0; e < placed.size(); ++e)
                for (int k = 0; k < 3; ++k) rows[members_[g][e]][k] = static_cast<float>(placed[e][k] + move[k]);
        }
    }
    return view_;
}

std::vector<ResidueGroup> groups_for_selection(const System& system, const quor_core::Selection& selection) {
    if (selection.size() == 0) throw TrajError::mismatch("lipid analysis selection is empty");
    const auto chains = system.chain_ids();
    const auto resids = system.residue_numbers();
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(system.atoms());
    // The key is the chain and the run, not the residue number, so residues that share a number in
    // one chain stay apart when their runs differ. The map also fixes the order of lipids, by
    // chain and then run, and with it the row order of the lipid results.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::size_t>> by_key;
    for (const std::uint32_t a : selection.view()) {
        // The bounds check comes before the index is used in `chains` and `runs`. Atoms keep the
        // order of the selection inside each group, on which LipidSccPlan depends.
        if (a >= system.n_atoms()) throw TrajError::mismatch("lipid analysis selection index out of bounds");
        by_key[{chains[a], runs[a]}].push_back(a);
    }
    std::vector<ResidueGroup> out;
    out.reserve(by_key.size());
    for (auto& [key, atoms] : by_key) {
        // The number is read before the atom list is moved away. It serves as the label in
        // results, while key.second becomes the group's run, by which the plans match lipids
        // between two selections.
        const std::int32_t resid = resids[atoms.front()];
        out.push_back({std::move(atoms), resid, key.second});
    }
    return out;
}

// The one gate for cells: each plan that needs periodic lengths gets them here or through
// scaled_box. A frame with no box entry is treated like one whose box is None.
Lengths3 box_lengths(std::span<const FrameBox> boxes, std::size_t f) {
    if (f >= boxes.size() || boxes[f].kind == FrameBox::Kind::None)
        throw TrajError::mismatch("lipid analysis requires orthorhombic box metadata");
    if (boxes[f].kind == FrameBox::Kind::Triclinic)
        throw TrajError::mismatch(
            "lipid analysis currently requires orthorhombic boxes; this frame's cell is triclinic: the lipid analyses "
            "take the membrane's lateral period and its area from the box's x and y edges, which only a rectangular "
            "cell has. A membrane for them is simulated in a rectangular box (gmx editconf -bt triclinic -box with "
            "right angles); frames of another cell are not re-celled here");
    // A zero edge gives no lateral period and no area per lipid.
    if (quor_core::is_flat_box(boxes[f])) throw TrajError::mismatch("lipid analysis requires orthorhombic box metadata");
    const auto& l = boxes[f].lengths;
    return {static_cast<double>(l[0]), static_cast<double>(l[1]), static_cast<double>(l[2])};
}

double wrap_delta(double d, double length) {
    // Subtracts the nearest whole number of lengths, leaving a value within half a length of zero:
    // with length 10, d = 9 gives -1 and d = -6 gives 4. A length that is zero, negative, NaN or
    // infinite has no period, so d is returned unchanged.
    if (length > 0.0 && std::isfinite(length)) return d - length * std::round(d / length);
    return d;
}

std::size_t lateral_cell(double x, double y, double lx, double ly, std::size_t bins) {
    bins = std::max<std::size_t>(bins, 1);
    // x picks the row and y the column: with edges of 10 and 4 bins, (7.5, 2.6) gives 3 and 1,
    // hence cell 13. An axis that yields no cell counts as 0, so the result is a valid index into
    // a bins * bins grid for any input.
    return axis_cell(x, lx, bins).value_or(0) * bins + axis_cell(y, ly, bins).value_or(0);
}

std::optional<std::size_t> lateral_cell_strict(double x, double y, double lx, double ly, std::size_t bins) {
    bins = std::max<std::size_t>(bins, 1);
    const auto ix = axis_cell(x, lx, bins), iy = axis_cell(y, ly, bins);
    // Reports a bad coordinate or edge where lateral_cell would fall back to 0, so that
    // midpoint_grid can leave such atoms out and not pile them up in the first row or column.
    if (!ix || !iy) return std::nullopt;
    return *ix * bins + *iy;
}

// Gives a local middle height per lateral cell, the mean z of the atoms in it, so that an
// undulating membrane is judged against its own surface and not against one flat plane. Atoms at
// heights 2 and 8 in one cell give 5.
std::vector<double> midpoint_grid(const FrameChunk& chunk, std::size_t f, std::span<const ResidueGroup> lipids,
                                  std::size_t bins, double scale, double lx, double ly) {
    bins = std::max<std::size_t>(bins, 1);
    const std::size_t n = bins * bins;
    std::vector<double> sum(n, 0.0), count(n, 0.0);
    // lx and ly come in unscaled and are scaled here, unlike the edges that lateral_cell expects.
    // Passing edges that are already scaled would apply the factor twice and put atoms in the
    // wrong cells.
    const double slx = lx * scale, sly = ly * scale;
    for (const ResidueGroup& lipid : lipids) {
        for (const std::size_t a : lipid.atoms) {
            const Lengths3 p = scaled(chunk, f, a, scale);
            const auto cell = lateral_cell_strict(p.x, p.y, slx, sly, bins);
            if (!cell) continue;
            sum[*cell] += p.z;
            count[*cell] += 1.0;
        }
    }
    double total = 0.0, total_count = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        total += sum[c];
        total_count += count[c];
    }
    // Cells without atoms take the mean over all binned atoms, weighted by atom and not by cell,
    // so a lookup there still gives a height near the membrane. With no atoms binned at all the
    // grid is zero.
    const double mean = total_count > 0.0 ? total / total_count : 0.0;
    for (std::size_t c = 0; c < n; ++c) sum[c] = count[c] > 0.0 ? sum[c] / count[c] : mean;
    return sum;
}

// Periodic Gaussian smoothing of an n x n grid, with sigma counted in cells. A sigma that is zero,
// negative or NaN returns the grid unchanged.
std::vector<double> smooth_grid(std::span<const double> grid, std::size_t n, double sigma) {
    std::vector<double> out(grid.begin(), grid.end());
    if (n == 0 || !(sigma > 0.0)) return out;
    // The kernel is cut at three standard deviations, rounded up: sigma 1.5 reaches 5 cells to
    // each side.
    const long r = static_cast<long>(std::ceil(3.0 * sigma));
    const long nn = static_cast<long>(n);
    // The kernel is separable and, on a periodic grid, every offset k contributes to residue
    // k mod n: fold the 1-D weights onto the n residues once, so wide kernels cost no more than n.
    std::vector<double> folded(n, 0.0);
    for (long k = -r; k <= r; ++k) {
        const double w = std::exp(-static_cast<double>(k * k) / (2.0 * sigma * sigma));
        // The remainder of a negative k is negative in C++, so n is added before the second
        // remainder: k = -1 with n = 4 gives 3. With r = 5 the offsets -5, -1 and 3 all add their
        // weights to slot 3.
        folded[static_cast<std::size_t>(((k % nn) + nn) % nn)] += w;
    }
    double wsum1 = 0.0;
    for (const double w : folded) wsum1 += w;
    // Each of the two passes multiplies by the one-dimensional weight sum, so the square is
    // divided out once at the end. A constant grid therefore comes out constant.
    const double wsum = wsum1 * wsum1;
    if (!(wsum > 0.0)) return std::vector<double>(n * n, 0.0);
    std::vector<double> rows(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (std::size_t l = 0; l < n; ++l) acc += folded[l] * grid[i * n + (j + l) % n];
            rows[i * n + j] = acc;
        }
    // The second pass must read `rows` and not `grid`: it smooths along i what the first pass has
    // already smoothed along j, and the two together equal the full two-dimensional kernel.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double acc = 0.0;
            for (std::size_t k = 0; k < n; ++k) acc += folded[k] * rows[((i + k) % n) * n + j];
            out[i * n + j] = acc / wsum;
        }
    return out;
}

std::int8_t leaflet_value(std::span<const std::int8_t> matrix, std::size_t rows, std::size_t cols, std::size_t row,
                          std::size_t frame) {
    if (rows == 0 || cols == 0 || rows * cols != matrix.size())
        throw TrajError::mismatch("leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");
    // A single column means one assignment that holds for the whole trajectory, so the frame
    // number is ignored. Otherwise each frame needs its own column, and a trajectory longer than
    // the matrix throws on the next line.
    const std::size_t col = cols == 1 ? 0 : frame;
    if (col >= cols || row >= rows) throw TrajError::mismatch("leaflet data does not cover requested frame/residue");
    // Stored residue by residue: with 5 columns, residue 2 at frame 3 is entry 13.
    return matrix[row * cols + col];
}

double mean_component_radius(const FrameChunk& chunk, std::size_t f, std::span<const ResidueGroup> lipids,
                             std::span<const std::size_t> members, double scale, const Lengths3& centre,
                             const Lengths3& box) {
    if (members.empty()) return 0.0;
    double sum = 0.0;
    for (const std::size_t m : members) {
        // Takes the unwrapped centre of each lipid first and wraps only its displacement from
        // `centre`, so the lipids have to be whole already.
        const Lengths3 c = centroid(chunk, f, lipids[m], scale);
        const double dx = wrap_delta(c.x - centre.x, box.x), dy = wrap_delta(c.y - centre.y, box.y),
                     dz = wrap_delta(c.z - centre.z, box.z);
        sum += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return sum / static_cast<double>(members.size());
}

double min_group_component_distance2(const FrameChunk& chunk, std::size_t f, std::span<const std::size_t> atoms,
                                     std::span<const ResidueGroup> lipids, double scale,
                                     std::span<const std::size_t> members, const Lengths3& box) {
    // Infinity is the answer when there is nothing to compare with, and a NaN distance never
    // replaces it because the comparison fails. The result is a squared distance, so callers
    // compare it with a squared cutoff.
    double best = std::numeric_limits<double>::infinity();
    for (const std::size_t a : atoms) {
        const Lengths3 p = scaled(chunk, f, a, scale);
        for (const std::size_t m : members)
            for (const std::size_t b : lipids[m].atoms) {
                const Lengths3 q = scaled(chunk, f, b, scale);
                const double dx = wrap_delta(q.x - p.x, box.x), dy = wrap_delta(q.y - p.y, box.y),
                             dz = wrap_delta(q.z - p.z, box.z);
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (d2 < best) best = d2;
            }
    }
    return best;
}

executor::PlanOutput matrix_output(std::string kind, std::span<const float> values, std::size_t n_items,
                                   std::size_t n_frames, std::span<const ResidueGroup> lipids) {
    executor::LipidMatrixOutput out;
    out.kind = std::move(kind);
    out.rows = n_items;
    out.cols = n_frames;
    out.values = nan_values(n_items * n_frames);
    // If the number of values does not fit the shape, nothing is copied and the matrix stays NaN,
    // which avoids reading past the end.
    if (values.size() == n_items * n_frames)
        for (std::size_t t = 0; t < n_frames; ++t)
            for (std::size_t i = 0; i < n_items; ++i) out.values[i * n_frames + t] = values[t * n_items + i];
    for (const ResidueGroup& g : lipids) out.residue_ids.push_back(g.resid);
    // Frames are numbered from 0 in the order they were processed.
    for (std::size_t t = 0; t < n_frames; ++t) out.frames.push_back(t);
    return out;
}

executor::PlanOutput explicit_matrix_output(std::string kind, std::vector<float> values, std::size_t rows,
                                            std::size_t cols, std::vector<std::int32_t> residue_ids) {
    // Unlike matrix_output, this takes values already laid out row by row. The ids need not match
    // the row count: LipidNeighbourMatrixPlan passes n ids for n * n rows.
    executor::LipidMatrixOutput out;
    out.kind = std::move(kind);
    out.values = std::move(values);
    out.rows = rows;
    out.cols = cols;
    out.residue_ids = std::move(residue_ids);
    for (std::size_t t = 0; t < cols; ++t) out.frames.push_back(t);
    return out;
}

// ---- Leaflets ------------------------------------------------------------------------------------

LipidLeafletPlan LipidLeafletPlan::with_midplane(quor_core::Selection midplane, double cutoff) && {
    // Has to be called before init, which turns the selection into groups. The cutoff is compared
    // with scaled heights, so it is in the units after length_scale, and a value of zero or less
    // switches the midplane pass off.
    midplane_selection_ = std::move(midplane);
    midplane_cutoff_ = cutoff;
    return std::move(*this);
}

LipidLeafletPlan LipidLeafletPlan::with_bins(std::size_t bins) && {
    // Zero bins becomes one, a single cell over the whole box, which makes the reference height
    // one flat mean.
    bins_ = std::max<std::size_t>(bins, 1);
    return std::move(*this);
}

void LipidLeafletPlan::init(const System& system, const executor::Device&) {
    // Drops the groups held from an earlier run, which would otherwise be applied to the new
    // system's atoms.
    view_.reset();
    if (!std::isfinite(length_scale) || !(length_scale > 0.0))
        throw TrajError::parse("lipid_leaflets length_scale must be > 0");
    check_bins(bins_, "lipid_leaflets");
    lipids_ = groups_for_selection(system, selection_);
    midplane_lipids_ = groups_or_empty(system, midplane_selection_);
    values_.clear();
    n_frames_ = 0;
}

void LipidLeafletPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    const std::span<const ResidueGroup> lists[] = {lipids_, midplane_lipids_};
    // Heights are only comparable once the bilayer sits in the middle of the cell, so the view is
    // centred on the lipids before a grid is built. The midplane groups are listed too, so that
    // they are made whole.
    const FrameChunk& chunk = view_.prepare(raw, system, lists, lipids_, true);
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = box_lengths(chunk.box, f);
        const double lx = box.x * s, ly = box.y * s;
        // The grid takes the raw edges and scales them itself, while the lookups below use the
        // scaled lx and ly.
        const std::vector<double> grid = midpoint_grid(chunk, f, lipids_, bins_, s, box.x, box.y);
        // Remembers where this frame starts in values_, so that the midplane pass can overwrite
        // entries that have just been written.
        const std::size_t base = values_.size();
        for (const ResidueGroup& lipid : lipids_) {
            const Lengths3 c = centroid(chunk, f, lipid, s);
            // A lipid is upper when its centre is at or above the middle height of the cell that
            // holds it; a tie goes to the upper leaflet.
            values_.push_back(c.z >= grid[lateral_cell(c.x, c.y, lx, ly, bins_)] ? 1.0f : -1.0f);
        }
        if (midplane_cutoff_ > 0.0) {
            for (const ResidueGroup& mid : midplane_lipids_) {
                // One atom is enough to keep a lipid in its leaflet: with a cutoff of 1, an atom
                // 1.5 from the middle height of its own cell makes the test fail and the value
                // stays 1 or -1.
                const bool inside = std::all_of(mid.atoms.begin(), mid.atoms.end(), [&](std::size_t a) {
                    const Lengths3 p = scaled(chunk, f, a, s);
                    return std::fabs(p.z - grid[lateral_cell(p.x, p.y, lx, ly, bins_)]) <= midplane_cutoff_;
                });
                if (!inside) continue;
                // The two selections may hold different atoms of the same lipid, so lipids are
                // matched by run. A midplane lipid that is not in the main selection changes
                // nothing.
                for (std::size_t i = 0; i < lipids_.size(); ++i)
                    if (lipids_[i].run == mid.run) {
                        values_[base + i] = 0.0f;
                        break;
                    }
            }
        }
        ++n_frames_;
    }
}

executor::PlanOutput LipidLeafletPlan::finalize() {
    auto out = matrix_output("leaflets", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

// ---- Flip-flops ----------------------------------------------------------------------------------

LipidFlipFlopPlan::LipidFlipFlopPlan(std::vector<std::int8_t> leaflets, std::size_t n_residues, std::size_t n_frames,
                                     std::vector<std::int32_t> residue_ids, std::size_t frame_cutoff)
    : leaflets_(std::move(leaflets)),
      n_residues_(n_residues),
      n_frames_(n_frames),
      residue_ids_(std::move(residue_ids)),
      frame_cutoff_(std::max<std::size_t>(frame_cutoff, 1)) {
    // Without given ids the rows are labelled by their index, from 0.
    if (residue_ids_.empty())
        for (std::size_t r = 0; r < n_residues_; ++r) residue_ids_.push_back(static_cast<std::int32_t>(r));
}

void LipidFlipFlopPlan::init(const System&, const executor::Device&) {
    // finalize cuts a row of n_frames_ codes out of the flat data for each residue, so a product
    // that differs from the data length would send it past the end.
    if (n_residues_ * n_frames_ != leaflets_.size())
        throw TrajError::mismatch("leaflets matrix shape does not match data length");
}

// Follows one lipid through a small state machine: it sits in `cur`, departs after w frames in a
// row elsewhere, and the event closes after w frames in a row back in `cur` or in the opposite
// leaflet. For codes 1, 1, 0, -1, -1 and w = 2 it departs at frame 3, closes at frame 4 and
// records a Success from 1 to 3.
std::vector<FlipEvent> LipidFlipFlopPlan::events_of(std::span<const std::int8_t> x, std::size_t w) {
    std::vector<FlipEvent> events;
    w = std::max<std::size_t>(w, 1);
    const std::size_t t_len = x.size();
    bool changes = false;
    for (std::size_t i = 1; i < t_len && !changes; ++i) changes = x[i] != x[i - 1];
    // Also covers an empty series, for which `changes` stays false, so that x[0] below is not
    // read.
    if (!changes) return events;

    std::int8_t cur = x[0];
    std::int8_t tgt = static_cast<std::int8_t>(-cur);  // wraps for -128, as the codes are 8-bit
    std::size_t in_tgt = 0, away = 0, back = 0, start = 0;
    bool departed = false;
    for (std::size_t i = 1; i < t_len; ++i) {
        // Counted before departure as well, because the frames that prove the departure may
        // already lie in the target. For 1, 1, -1, -1 and w = 2, departure and arrival are both
        // settled at frame 3, giving an event from 1 to 2.
        in_tgt = x[i] == tgt ? in_tgt + 1 : 0;
        if (!departed) {
            // Any code other than `cur` counts as away, the midplane code 0 included, and one
            // frame back resets the count. Excursions shorter than w frames therefore leave no
            // event.
            away = x[i] == cur ? 0 : away + 1;
            if (away < w) continue;
            departed = true;
            // The run of w frames away ends at i, so i - w is the last frame at home before it.
            start = i - w;
            away = 0;
        }
        back = x[i] == cur ? back + 1 : 0;
        std::optional<bool> success;
        if (back == w) {
            // Both counters reach w in the same frame only when `cur` and `tgt` are the same code,
            // as for a series that starts at 0; the return is then recorded as a Success.
            success = in_tgt == w;
        } else if (in_tgt == w) {
            success = true;
        }
        if (!success) continue;
        if (*success) std::swap(cur, tgt);
        // The swap comes first, so `cur` names the leaflet the lipid is in when the event closes:
        // the new one after a Success, the old one after a Fail. The end is the first frame of the
        // run that decided it.
        events.push_back({*success ? "Success" : "Fail", start, i + 1 - w, cur});
        in_tgt = away = back = 0;
        departed = false;
    }
    // A departure still undecided at the last frame is reported with the last code seen, which may
    // be 0.
    if (departed) events.push_back({"Ongoing", start, t_len - 1, x[t_len - 1]});
    return events;
}

executor::PlanOutput LipidFlipFlopPlan::finalize() {
    executor::LipidFlipFlopOutput out;
    out.residue_ids = residue_ids_;
    out.cols = 4;
    for (std::size_t r = 0; r < n_residues_; ++r) {
        const std::span<const std::int8_t> row(leaflets_.data() + r * n_frames_, n_frames_);
        const std::int32_t id = r < residue_ids_.size() ? residue_ids_[r] : static_cast<std::int32_t>(r);
        for (FlipEvent& e : events_of(row, frame_cutoff_)) {
            // Each event fills one row of four numbers, with its label at the same index in
            // `success`. The rows count events, so a lipid may have several or none.
            out.events.insert(out.events.end(), {id, static_cast<std::int32_t>(e.start),
                                                 static_cast<std::int32_t>(e.end), e.to_leaflet});
            out.success.push_back(std::move(e.label));
        }
    }
    out.rows = out.success.size();
    return out;
}

// ---- Heights and thickness -----------------------------------------------------------------------

LipidZPositionPlan LipidZPositionPlan::with_bins(std::size_t bins) && {
    bins_ = std::max<std::size_t>(bins, 1);
    return std::move(*this);
}

void LipidZPositionPlan::init(const System& system, const executor::Device&) {
    view_.reset();
    check_bins(bins_, "lipid_z_positions");
    membrane_lipids_ = groups_for_selection(system, membrane_);
    height_lipids_ = groups_for_selection(system, height_);
    values_.clear();
    n_frames_ = 0;
}

void LipidZPositionPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    const std::span<const ResidueGroup> lists[] = {membrane_lipids_, height_lipids_};
    // Centring and the middle heights follow the membrane selection alone, so the choice of atoms
    // for the heights does not shift the reference.
    const FrameChunk& chunk = view_.prepare(raw, system, lists, membrane_lipids_, true);
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = box_lengths(chunk.box, f);
        const std::vector<double> grid = midpoint_grid(chunk, f, membrane_lipids_, bins_, s, box.x, box.y);
        for (const ResidueGroup& lipid : height_lipids_) {
            const Lengths3 c = centroid(chunk, f, lipid, s);
            // A signed height: a centre at 7 over a local middle of 5 gives 2, and lipids of the
            // lower leaflet come out negative.
            values_.push_back(static_cast<float>(c.z - grid[lateral_cell(c.x, c.y, box.x * s, box.y * s, bins_)]));
        }
        ++n_frames_;
    }
}

executor::PlanOutput LipidZPositionPlan::finalize() {
    auto out = matrix_output("z_positions", values_, height_lipids_.size(), n_frames_, height_lipids_);
    values_.clear();
    return out;
}

void LipidZThicknessPlan::init(const System& system, const executor::Device&) {
    view_.reset();
    lipids_ = groups_for_selection(system, selection_);
    values_.clear();
    n_frames_ = 0;
}

void LipidZThicknessPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    const std::span<const ResidueGroup> lists[] = {lipids_};
    const FrameChunk& chunk = view_.prepare(raw, system, lists, lipids_, true);
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const double lz = box_lengths(chunk.box, f).z * s;
        for (const ResidueGroup& lipid : lipids_) {
            // Starting from reversed infinities lets the first height that is read set both ends.
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (const std::size_t a : lipid.atoms) {
                const double z = scaled(chunk, f, a, s).z;
                if (std::isnan(z)) continue;
                lo = std::min(lo, z);
                hi = std::max(hi, z);
            }
            const double extent = hi - lo;
            // An extent of more than half the cell height is replaced by what is left of the cell:
            // with lz = 10, an extent of 7 is recorded as 3.
            values_.push_back(static_cast<float>(extent > lz / 2.0 ? lz - extent : extent));
        }
        ++n_frames_;
    }
}

executor::PlanOutput LipidZThicknessPlan::finalize() {
    auto out = matrix_output("z_thickness", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

// ---- Tilt ----------------------------------------------------------------------------------------

void LipidZAnglePlan::init(const System& system, const executor::Device&) {
    view_.reset();
    if (atom_a_.size() != atom_b_.size())
        throw TrajError::mismatch("lipid_z_angles atom selections must have equal length");
    lipids_ = groups_for_selection(system, atom_a_);
    pairs_.clear();
    const auto a = atom_a_.view(), b = atom_b_.view();
    for (std::size_t k = 0; k < a.size(); ++k) {
        // The first selection is checked for bounds by groups_for_selection above; the second does
        // not pass through it, so it is checked here before process_chunk indexes coordinates with
        // it. Atoms are paired by their position in the two selections.
        if (b[k] >= system.n_atoms()) throw TrajError::mismatch("lipid analysis selection index out of bounds");
        pairs_.emplace_back(a[k], b[k]);
    }
    values_.clear();
    n_frames_ = 0;
}

void LipidZAnglePlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    // No groups are passed, so no lipid is made whole and x and y stay as read; only the heights
    // are centred. That is why dx and dy are wrapped below, while dz is a plain difference that
    // relies on the centring.
    const FrameChunk& chunk = view_.prepare(raw, system, {}, lipids_, true);
    const double s = length_scale;
    // Moves a difference by one box length at most, which is enough for two atoms that both lie
    // inside the cell: with l = 10, 9 becomes -1.
    auto half_box = [](double d, double l) { return d > l / 2.0 ? d - l : (d < -l / 2.0 ? d + l : d); };
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = box_lengths(chunk.box, f);
        for (const auto& [ia, ib] : pairs_) {
            const Lengths3 pa = scaled(chunk, f, ia, s), pb = scaled(chunk, f, ib, s);
            const double dx = half_box(pa.x - pb.x, box.x * s), dy = half_box(pa.y - pb.y, box.y * s),
                         dz = pa.z - pb.z;
            const double r2 = dx * dx + dy * dy + dz * dz;
            double angle = kNaN;
            // Two atoms at the same point have no direction, and the angle stays NaN.
            if (r2 > 0.0) {
                // Rounding can carry the ratio just past 1, where acos would return NaN, hence the
                // clamp. The vector runs from the second atom to the first, so a first atom
                // straight above gives 0 and one straight below gives pi, or 180 in degrees.
                angle = std::acos(std::clamp(dz / std::sqrt(r2), -1.0, 1.0));
                if (degrees_) angle *= quor_core::kRadToDeg<double>;
            }
            values_.push_back(static_cast<float>(angle));
        }
        ++n_frames_;
    }
}

executor::PlanOutput LipidZAnglePlan::finalize() {
    const std::size_t n = pairs_.size();
    // Residue ids can label the rows only when there are as many pairs as lipids. Otherwise, as
    // with two pairs per lipid, the rows are numbered from 0 below.
    auto out = matrix_output("z_angles", values_, n, n_frames_, lipids_.size() == n ? std::span(lipids_)
                                                                                     : std::span<const ResidueGroup>());
    auto& m = std::get<executor::LipidMatrixOutput>(out);
    if (lipids_.size() != n) {
        m.residue_ids.clear();
        for (std::size_t k = 0; k < n; ++k) m.residue_ids.push_back(static_cast<std::int32_t>(k));
    }
    values_.clear();
    return out;
}

// ---- Membrane thickness --------------------------------------------------------------------------

LipidMembraneThicknessPlan LipidMembraneThicknessPlan::with_bins(std::size_t bins) && {
    bins_ = std::max<std::size_t>(bins, 1);
    return std::move(*this);
}

void LipidMembraneThicknessPlan::init(const System& system, const executor::Device&) {
    view_.reset();
    check_bins(bins_, "lipid_membrane_thickness");
    lipids_ = groups_for_selection(system, selection_);
    check_leaflet_rows(leaflets_, lipids_.size(), "lipid_membrane_thickness");
    values_.clear();
    n_frames_ = 0;
}

void LipidMembraneThicknessPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    const std::span<const ResidueGroup> lists[] = {lipids_};
    const FrameChunk& chunk = view_.prepare(raw, system, lists, lipids_, true);
    const double s = length_scale;
    const std::size_t cells = bins_ * bins_;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = box_lengths(chunk.box, f);
        std::vector<double> up(cells, 0.0), up_n(cells, 0.0), lo(cells, 0.0), lo_n(cells, 0.0);
        for (std::size_t j = 0; j < lipids_.size(); ++j) {
            // The column is n_frames_, the running count over all chunks, and not f, which starts
            // again at 0 in each chunk. With f, the second chunk would read the leaflets of the
            // first.
            const std::int8_t code = leaflet_value(leaflets_.data, leaflets_.rows, leaflets_.cols, j, n_frames_);
            // Midplane lipids belong to neither side and would pull a leaflet's mean height
            // towards the middle.
            if (code == 0) continue;
            auto& sum = code > 0 ? up : lo;
            auto& count = code > 0 ? up_n : lo_n;
            for (const std::size_t a : lipids_[j].atoms) {
                const Lengths3 p = scaled(chunk, f, a, s);
                const std::size_t c = lateral_cell(p.x, p.y, box.x * s, box.y * s, bins_);
                sum[c] += p.z;
                count[c] += 1.0;
            }
        }
        double total = 0.0;
        std::size_t used = 0;
        for (std::size_t c = 0; c < cells; ++c) {
            // Only cells with atoms of both leaflets have a thickness. Cells of 4.0 and 3.8
            // average to 3.9, and a third cell without lower atoms is left out rather than counted
            // as zero. Finer bins leave more cells out.
            if (!(up_n[c] > 0.0 && lo_n[c] > 0.0)) continue;
            total += up[c] / up_n[c] - lo[c] / lo_n[c];
            ++used;
        }
        // A frame in which no cell has both leaflets gives NaN, which keeps it distinct from a
        // true thickness of 0.
        values_.push_back(used ? static_cast<float>(total / static_cast<double>(used))
                               : std::numeric_limits<float>::quiet_NaN());
        ++n_frames_;
    }
}

executor::PlanOutput LipidMembraneThicknessPlan::finalize() {
    // The result is a single row for the whole membrane, so its id 0 names no residue. Clearing
    // afterwards puts the moved-from vector into a known state.
    auto out = explicit_matrix_output("membrane_thickness", std::move(values_), 1, n_frames_, {0});
    values_.clear();
    return out;
}

// ---- Registration --------------------------------------------------------------------------------

LipidRegistrationPlan LipidRegistrationPlan::with_bins(std::size_t bins) && {
    bins_ = std::max<std::size_t>(bins, 1);
    return std::move(*this);
}

void LipidRegistrationPlan::init(const System& system, const executor::Device&) {
    view_.reset();
    check_bins(bins_, "lipid_registration");
    upper_lipids_ = groups_for_selection(system, upper_);
    lower_lipids_ = groups_for_selection(system, lower_);
    // Both selections must give one group per lipid, with the leaflet rows in the same order,
    // because process_chunk uses one index for all three.
    if (upper_lipids_.size() != lower_lipids_.size() || !leaflet_shape_ok(leaflets_, upper_lipids_.size())) {
        std::string text = "lipid_registration selections and leaflets must cover the same residues";
        // The text about rows is added only when the row count is what fails; after a mismatch
        // between the two selections it would mislead.
        if (upper_lipids_.size() == lower_lipids_.size() && leaflets_.rows != upper_lipids_.size() &&
            leaflets_.rows != 0) {
            text += ':';
            text += leaflet_rows_text(leaflets_.rows, upper_lipids_.size());
        }
        throw TrajError::mismatch(text);
    }
    // Equal counts do not prove that the lipids are the same, so each pair is compared by run.
    for (std::size_t i = 0; i < upper_lipids_.size(); ++i)
        if (upper_lipids_[i].run != lower_lipids_[i].run)
            throw TrajError::mismatch("lipid_registration upper/lower selections must have matching residue order");
    values_.clear();
    n_frames_ = 0;
}

void LipidRegistrationPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    const std::span<const ResidueGroup> lists[] = {upper_lipids_, lower_lipids_};
    // Only the lateral position of the centres is used, so the heights need no centring; the
    // lipids still have to be whole for their centres to be right.
    const FrameChunk& chunk = view_.prepare(raw, system, lists, upper_lipids_, false);
    const double s = length_scale;
    const std::size_t cells = bins_ * bins_;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = box_lengths(chunk.box, f);
        const double lx = box.x * s, ly = box.y * s;
        std::vector<double> up(cells, 0.0), lo(cells, 0.0);
        for (std::size_t v = 0; v < upper_lipids_.size(); ++v) {
            const std::int8_t code = leaflet_value(leaflets_.data, leaflets_.rows, leaflets_.cols, v, n_frames_);
            if (code == 0) continue;
            // The leaflet code decides which selection stands for the lipid in this frame, so a
            // lipid that changes sides is followed through the other set of atoms.
            const Lengths3 c = centroid(chunk, f, code > 0 ? upper_lipids_[v] : lower_lipids_[v], s);
            (code > 0 ? up : lo)[lateral_cell(c.x, c.y, lx, ly, bins_)] += 1.0;
        }
        const double width = lx / static_cast<double>(bins_);
        // smooth_grid counts sigma in cells, so the length is divided by the cell width: a
        // deviation of 3 with cells 2 wide gives 1.5.
        const double sigma = width > 0.0 ? gaussian_sd_ / width : 0.0;
        up = smooth_grid(up, bins_, sigma);
        lo = smooth_grid(lo, bins_, sigma);
        double value = kNaN;
        // The value is the correlation of the two smoothed density maps over the cells: 1 when
        // they rise and fall together, -1 when one is dense where the other is thin. A single cell
        // has no spread to correlate.
        if (cells > 1) {
            double mu = 0.0, ml = 0.0;
            for (std::size_t c = 0; c < cells; ++c) {
                mu += up[c];
                ml += lo[c];
            }
            mu /= static_cast<double>(cells);
            ml /= static_cast<double>(cells);
            double cov = 0.0, vu = 0.0, vl = 0.0;
            for (std::size_t c = 0; c < cells; ++c) {
                cov += (up[c] - mu) * (lo[c] - ml);
                vu += (up[c] - mu) * (up[c] - mu);
                vl += (lo[c] - ml) * (lo[c] - ml);
            }
            // A leaflet that is empty or perfectly even has zero variance, and the frame stays
            // NaN. The roots are taken one by one, so the product of the variances cannot
            // overflow.
            if (vu > 0.0 && vl > 0.0) value = cov / (std::sqrt(vl) * std::sqrt(vu));
        }
        values_.push_back(static_cast<float>(value));
        ++n_frames_;
    }
}

executor::PlanOutput LipidRegistrationPlan::finalize() {
    auto out = explicit_matrix_output("registration", std::move(values_), 1, n_frames_, {0});
    values_.clear();
    return out;
}

// ---- Contacts ------------------------------------------------------------------------------------

void LipidContactPlanBase::init(const System& system, const executor::Device&) {
    if (!std::isfinite(cutoff_) || !(cutoff_ > 0.0))
        throw TrajError::parse(std::string(tag_) + " cutoff must be > 0");
    lipids_ = groups_for_selection(system, selection_);
    values_.clear();
    n_frames_ = 0;
}

// Works on the coordinates as read, without a MembraneView: the search wraps each atom pair, so
// lipids cut by a face are still found. The cutoff is in scaled units, like the positions and the
// box.
std::vector<std::pair<std::size_t, std::size_t>> LipidContactPlanBase::contacts(const FrameChunk& chunk,
                                                                                std::size_t f) const {
    return linked_pairs(chunk, f, lipids_, all_positions(lipids_.size()), length_scale, scaled_box(chunk, f, length_scale),
                        cutoff_);
}

void LipidNeighbourPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        std::vector<float> counts(lipids_.size(), 0.0f);
        // A lipid pair appears once however many of its atoms touch, so the count is of
        // neighbouring lipids and not of atom contacts.
        for (const auto& [i, j] : contacts(chunk, f)) {
            counts[i] += 1.0f;
            counts[j] += 1.0f;
        }
        values_.insert(values_.end(), counts.begin(), counts.end());
        ++n_frames_;
    }
}

executor::PlanOutput LipidNeighbourPlan::finalize() {
    auto out = matrix_output("neighbour_counts", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

void LipidNeighbourMatrixPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const std::size_t n = lipids_.size();
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        // One full n x n matrix is kept per frame until finalize: 1000 lipids take a million
        // floats, about 4 MB, for each frame. The diagonal stays 0, since a lipid is not paired
        // with itself.
        std::vector<float> m(n * n, 0.0f);
        for (const auto& [i, j] : contacts(chunk, f)) m[i * n + j] = m[j * n + i] = 1.0f;
        values_.insert(values_.end(), m.begin(), m.end());
        ++n_frames_;
    }
}

executor::PlanOutput LipidNeighbourMatrixPlan::finalize() {
    const std::size_t n2 = lipids_.size() * lipids_.size();
    std::vector<float> out = nan_values(n2 * n_frames_);
    for (std::size_t t = 0; t < n_frames_; ++t)
        for (std::size_t e = 0; e < n2; ++e) out[e * n_frames_ + t] = values_[t * n2 + e];
    std::vector<std::int32_t> ids;
    for (const ResidueGroup& g : lipids_) ids.push_back(g.resid);
    values_.clear();
    return explicit_matrix_output("neighbour_matrix", std::move(out), n2, n_frames_, std::move(ids));
}

void LipidLargestClusterPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        std::size_t largest = 0;
        // Clusters are chains of contacts, so lipids that do not touch each other can share one:
        // links 0-1 and 1-2 among five lipids give 3. Without any contact the answer is 1.
        for (const auto& comp : components(lipids_.size(), contacts(chunk, f))) largest = std::max(largest, comp.size());
        values_.push_back(static_cast<float>(largest));
        ++n_frames_;
    }
}

executor::PlanOutput LipidLargestClusterPlan::finalize() {
    auto out = explicit_matrix_output("largest_cluster", std::move(values_), 1, n_frames_, {0});
    values_.clear();
    return out;
}

// ---- Lateral diffusion ---------------------------------------------------------------------------

LipidMsdPlan LipidMsdPlan::with_com_removal(quor_core::Selection reference) && {
    reference_selection_ = std::move(reference);
    return std::move(*this);
}

void LipidMsdPlan::init(const System& system, const executor::Device&) {
    lipids_ = groups_for_selection(system, selection_);
    reference_.clear();
    if (reference_selection_) {
        const auto v = reference_selection_->view();
        // The reference atoms do not go through groups_for_selection, so their bounds are checked
        // here.
        for (const std::uint32_t a : v)
            if (a >= system.n_atoms()) throw TrajError::mismatch("lipid analysis selection index out of bounds");
        reference_.assign(v.begin(), v.end());
    }
    paths_.assign(lipids_.size(), {});
    read_paths_.assign(lipids_.size(), {});
    whole_ = {};
    whole_ready_ = false;
    // The lipids and the reference atoms are tracked separately, since each track follows its own
    // list of points from frame to frame.
    track_ = plans::NoJumpTrack(unwrap);
    ref_track_ = plans::NoJumpTrack(unwrap);
    unwrapped_.clear();
    ref_unwrapped_.clear();
}

void LipidMsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const executor::Device&) {
    const double s = length_scale;
    if (!whole_ready_ && chunk.n_frames > 0) {
        std::vector<std::vector<std::size_t>> members;
        for (const ResidueGroup& g : lipids_) members.push_back(g.atoms);
        if (chunk.n_atoms == system.n_atoms()) whole_ = plans::WholeGroups(system, members, chunk.frame(0), chunk.box_of(0));
        whole_ready_ = true;
    }
    std::vector<Vec3d> centres(lipids_.size());
    std::vector<Vec3d> placed;
    std::vector<Vec3d> ref_now(reference_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const FrameBox box = chunk.box_of(f);
        const plans::FrameCell cell(box, s);
        // Judged by the stored paths and not by f == 0, so the first frame of a later chunk
        // continues the tracks and does not restart them.
        const bool first = paths_.empty() || paths_[0].empty();
        const std::span<const quor_core::Row4> rows = chunk.frame(f);
        double rx = 0.0, ry = 0.0, read_rx = 0.0, read_ry = 0.0;
        if (!reference_.empty()) {
            for (std::size_t r = 0; r < reference_.size(); ++r) {
                const Lengths3 p = scaled(chunk, f, reference_[r], s);
                ref_now[r] = {p.x, p.y, p.z};
                read_rx += p.x;
                read_ry += p.y;
            }
            ref_unwrapped_.resize(reference_.size());
            // The reference atoms are unwrapped one by one before they are averaged. In a mean of
            // wrapped positions, each atom that crosses a face would make the centre jump: by 0.1
            // for 100 atoms in a cell of 10.
            ref_track_.step(ref_now, cell, first, ref_unwrapped_);
            for (const Vec3d& p : ref_unwrapped_) {
                rx += p[0];
                ry += p[1];
            }
            const double n_ref = static_cast<double>(reference_.size());
            rx /= n_ref;
            ry /= n_ref;
            read_rx /= n_ref;
            read_ry /= n_ref;
        }
        for (std::size_t i = 0; i < lipids_.size(); ++i) {
            // The lipid's unweighted centre, taken from the lipid made whole.
            Vec3d c{0.0, 0.0, 0.0};
            if (!whole_.empty() && i < whole_.size()) {
                // The cell was built with the same scale, so positions and cell lengths agree.
                // Averaging atoms of a cut lipid would put its centre in the middle of the box and
                // read as a large false step.
                whole_.positions(i, rows, cell, s, placed);
                for (const Vec3d& p : placed)
                    for (int k = 0; k < 3; ++k) c[k] += p[k];
                for (double& v : c) v /= static_cast<double>(std::max<std::size_t>(placed.size(), 1));
            } else {
                for (const std::size_t a : lipids_[i].atoms) {
                    const Lengths3 p = scaled(chunk, f, a, s);
                    c[0] += p.x;
                    c[1] += p.y;
                    c[2] += p.z;
                }
                for (double& v : c) v /= static_cast<double>(lipids_[i].atoms.size());
            }
            centres[i] = c;
        }
        unwrapped_.resize(lipids_.size());
        // Called once per frame, in order, after all centres are known, because each step builds
        // on the one before.
        track_.step(centres, cell, first, unwrapped_);
        for (std::size_t i = 0; i < lipids_.size(); ++i) {
            // Two versions of every path are kept, one unwrapped and one as read, each with the
            // reference centre of its own kind taken off. Which of them counts is settled only in
            // finalize, once the tracks have seen all the frames.
            paths_[i].push_back({unwrapped_[i][0] - rx, unwrapped_[i][1] - ry});
            read_paths_[i].push_back({centres[i][0] - read_rx, centres[i][1] - read_ry});
        }
    }
}

executor::PlanOutput LipidMsdPlan::finalize() {
    const std::size_t t_len = paths_.empty() ? 0 : paths_[0].size();
    std::vector<float> values(lipids_.size() * t_len, 0.0f);
    // A run that took positions as read at any frame takes them so at every frame.
    if (track_.as_read() || ref_track_.as_read()) paths_.swap(read_paths_);
    // Every lag over every origin: time squared per lipid, so Ctrl-C is heeded inside it.
    quor_core::CancelPoll poll(1 << 16);
    for (std::size_t i = 0; i < lipids_.size(); ++i) {
        const auto& p = paths_[i];
        // Lag 0 keeps the 0 it was filled with. For x positions 0, 1, 3 with y fixed, lag 1
        // averages 1 and 4 to 2.5, and lag 2 has the single value 9, so long lags rest on few
        // samples.
        for (std::size_t lag = 1; lag < t_len; ++lag) {
            poll.tick(t_len - lag);
            double sum = 0.0;
            for (std::size_t k = 0; k + lag < t_len; ++k) {
                const double dx = p[k + lag][0] - p[k][0], dy = p[k + lag][1] - p[k][1];
                sum += dx * dx + dy * dy;
            }
            values[i * t_len + lag] = static_cast<float>(sum / static_cast<double>(t_len - lag));
        }
    }
    std::vector<std::int32_t> ids;
    for (const ResidueGroup& g : lipids_) ids.push_back(g.resid);
    // Leaves one empty path per lipid, the state that init sets up and that process_chunk takes as
    // the start of a run.
    paths_.assign(lipids_.size(), {});
    read_paths_.assign(lipids_.size(), {});
    return explicit_matrix_output("lateral_msd", std::move(values), lipids_.size(), t_len, std::move(ids));
}

// ---- Chain order ---------------------------------------------------------------------------------

LipidSccPlan LipidSccPlan::with_normals(std::vector<float> normals, std::size_t n_residues, std::size_t n_frames) && {
    // The flat data runs over residues, then frames, then x, y, z, which is how process_chunk
    // indexes it. The shape is checked in init, when the number of lipids is known.
    normals_ = std::move(normals);
    normal_residues_ = n_residues;
    normal_frames_ = n_frames;
    return std::move(*this);
}

void LipidSccPlan::init(const System& system, const executor::Device&) {
    lipids_ = groups_for_selection(system, selection_);
    if (normals_ && (normal_residues_ != lipids_.size() || normal_frames_ == 0 ||
                     normal_residues_ * normal_frames_ * 3 != normals_->size()))
        throw TrajError::mismatch("lipid_scc normals must have shape (n_residues, n_frames, 3) or (n_residues, 1, 3)");
    values_.clear();
    n_frames_ = 0;
}

void LipidSccPlan::process_chunk(const FrameChunk& chunk, const System&, const executor::Device&) {
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = scaled_box(chunk, f, s);
        for (std::size_t j = 0; j < lipids_.size(); ++j) {
            const auto& atoms = lipids_[j].atoms;
            double value = kNaN;
            if (atoms.size() >= 2) {
                // Without given normals the membrane is taken as flat, with its normal along z.
                Lengths3 n{0, 0, 1};
                if (normals_) {
                    // As with leaflets, one column serves all frames; otherwise the running count
                    // over chunks picks it, and running out of columns throws.
                    const std::size_t col = normal_frames_ == 1 ? 0 : n_frames_;
                    if (col >= normal_frames_)
                        throw TrajError::mismatch("lipid_scc processed more frames than provided in normals");
                    const float* v = normals_->data() + (j * normal_frames_ + col) * 3;
                    n = {v[0], v[1], v[2]};
                }
                const double nn = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
                // A normal of zero length, or one that is not finite, gives no angle, so the
                // lipid's value stays NaN for this frame.
                if (std::isfinite(nn) && nn != 0.0) {
                    double sum = 0.0;
                    std::size_t bonds = 0;
                    // Successive atoms of the group are taken as bonded, in the order of the
                    // selection, so that order has to follow the chain. Nothing here checks that
                    // two neighbours in the list are in fact bonded.
                    for (std::size_t k = 0; k + 1 < atoms.size(); ++k) {
                        const Lengths3 a = scaled(chunk, f, atoms[k], s), b = scaled(chunk, f, atoms[k + 1], s);
                        // The chunk is used as read, so a bond across a face is wrapped here
                        // instead of being made whole beforehand.
                        const double vx = wrap_delta(b.x - a.x, box.x), vy = wrap_delta(b.y - a.y, box.y),
                                     vz = wrap_delta(b.z - a.z, box.z);
                        const double vv = std::sqrt(vx * vx + vy * vy + vz * vz);
                        if (!std::isfinite(vv) || vv == 0.0) continue;
                        // Dividing by both lengths gives the cosine, so the normals need not be
                        // unit vectors. A bond along the normal scores 1 and one across it -0.5,
                        // so a chain with one of each averages 0.25. The sign of the normal drops
                        // out in the square.
                        const double c = (vx * n.x + vy * n.y + vz * n.z) / (vv * nn);
                        sum += (3.0 * c * c - 1.0) / 2.0;
                        ++bonds;
                    }
                    if (bonds > 0) value = sum / static_cast<double>(bonds);
                }
            }
            values_.push_back(static_cast<float>(value));
        }
        ++n_frames_;
    }
}

executor::PlanOutput LipidSccPlan::finalize() {
    auto out = matrix_output("scc", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

// ---- Curved membranes ----------------------------------------------------------------------------

// Smallest difference between the two largest clusters' mean distances from the box centre, as a
// fraction of their mean, that makes the farther one the outer leaflet. The two leaflets of a
// vesicle of radius R and bilayer thickness d differ by about d / R (far above this up to radii of
// several hundred angstroms); the leaflets of a flat bilayer near the box centre by a few percent.
constexpr double kCurvedRadiusSeparation = 0.1;

LipidCurvedLeafletPlan LipidCurvedLeafletPlan::with_midplane(quor_core::Selection midplane, double cutoff) && {
    midplane_selection_ = std::move(midplane);
    midplane_cutoff_ = cutoff;
    return std::move(*this);
}

void LipidCurvedLeafletPlan::init(const System& system, const executor::Device&) {
    if (!std::isfinite(cutoff_) || !(cutoff_ > 0.0)) throw TrajError::parse("lipid_curved_leaflets cutoff must be > 0");
    // Zero is allowed here, unlike for the contact cutoff: it switches the midplane pass off and
    // leaves those lipids at 0.
    if (!std::isfinite(midplane_cutoff_) || midplane_cutoff_ < 0.0)
        throw TrajError::parse("lipid_curved_leaflets midplane_cutoff must be >= 0");
    view_.reset();
    lipids_ = groups_for_selection(system, selection_);
    midplane_resids_.clear();
    // Despite its name the set holds run values, and it is tested against lipids_[i].run, so
    // repeated residue numbers do not clash.
    for (const ResidueGroup& g : groups_or_empty(system, midplane_selection_)) midplane_resids_.insert(g.run);
    values_.clear();
    n_frames_ = 0;
}

// Shifts all atoms of one frame so that the middle between the given parts lands at half the cell
// height. It edits the chunk in place, so heights read before the call no longer hold after it.
void LipidCurvedLeafletPlan::centre_heights(FrameChunk& chunk, std::size_t f,
                                            const std::vector<std::vector<std::size_t>>& parts) const {
    const FrameBox& box = chunk.box[f];
    if (box.kind != FrameBox::Kind::Orthorhombic) return;
    const double l = static_cast<double>(box.lengths[2]);
    if (!std::isfinite(l) || !(l > 0.0)) return;
    quor_core::Row4* rows = chunk.coords.data() + f * chunk.n_atoms;
    // Each part's circular mean height as a unit vector; the centre is the direction of their sum.
    double c = 0.0, sn = 0.0;
    for (const auto& part : parts) {
        double pc = 0.0, ps = 0.0;
        for (const std::size_t i : part)
            for (const std::size_t a : lipids_[i].atoms) {
                const double t = 2.0 * std::numbers::pi * static_cast<double>(rows[a][2]) / l;
                if (!std::isfinite(t)) continue;
                pc += std::cos(t);
                ps += std::sin(t);
            }
        const double norm = std::hypot(pc, ps);
        if (norm > 0.0) {
            // Dividing by the norm gives each part the same weight whatever its size. In a cell of
            // 10, parts of 300 atoms at height 4 and 100 at height 6 give a centre of 5, where
            // pooling the atoms would give about 4.4.
            c += pc / norm;
            sn += ps / norm;
        }
    }
    if (c == 0.0 && sn == 0.0) return;
    const double middle = std::atan2(sn, c) / (2.0 * std::numbers::pi) * l;
    const double shift = l / 2.0 - middle;
    for (std::size_t a = 0; a < chunk.n_atoms; ++a) {
        double z = static_cast<double>(rows[a][2]) + shift;
        if (!std::isfinite(z)) continue;
        z -= l * std::floor(z / l);
        rows[a][2] = static_cast<float>(z);
    }
}

void LipidCurvedLeafletPlan::process_chunk(const FrameChunk& raw, const System& system, const executor::Device&) {
    // Lipids whole; heights are then taken about the membrane's own centre along z, brought to the
    // box centre (the point radii are taken about), so that a bilayer split across the z faces reads
    // as one. The centre is the circular mean of the two leaflets' heights where there are two
    // clusters (lipids outside them, sterols or stragglers, do not pull it to either side), else of
    // every lipid's.
    const std::span<const ResidueGroup> lists[] = {lipids_};
    // Held as an object and not as a reference, since centre_heights needs a chunk it can change.
    // Centring is switched off in prepare because the right centre depends on the clusters found
    // below.
    FrameChunk chunk = view_.prepare(raw, system, lists, lipids_, false);
    const double s = length_scale;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        const Lengths3 box = scaled_box(chunk, f, s);
        const Lengths3 centre{box.x / 2, box.y / 2, box.z / 2};
        std::vector<std::size_t> candidates;
        // Midplane lipids stay out of the clustering: lying between the leaflets, they could link
        // the two into one cluster.
        for (std::size_t i = 0; i < lipids_.size(); ++i)
            if (!midplane_resids_.contains(lipids_[i].run)) candidates.push_back(i);
        if (candidates.empty()) throw TrajError::mismatch("lipid_curved_leaflets static selection is empty");
        // The clusters are found before the heights are centred. Their links rest on wrapped
        // distances, which a common shift along z does not change.
        auto clusters = components(candidates.size(), linked_pairs(chunk, f, lipids_, candidates, s, box, cutoff_));
        for (auto& comp : clusters)
            for (std::size_t& v : comp) v = candidates[v];  // positions into the lipid list
        // A stable sort keeps clusters of equal size in the order they were found, by lowest lipid
        // index, so ties are settled the same way on each run.
        std::stable_sort(clusters.begin(), clusters.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        centre_heights(chunk, f, clusters.size() < 2 ? std::vector<std::vector<std::size_t>>{candidates}
                                                     : std::vector<std::vector<std::size_t>>{clusters[0], clusters[1]});
        std::vector<float> values(lipids_.size(), 0.0f);
        auto height = [&](std::size_t i) { return centroid(chunk, f, lipids_[i], s).z; };
        // If all candidates hang together in one cluster, the links cannot tell the leaflets
        // apart, and the lipids are split at their mean height. Midplane lipids keep 0 in this
        // branch, whatever their cutoff.
        if (clusters.size() < 2) {
            double mean = 0.0;
            for (const std::size_t i : candidates) mean += height(i);
            mean /= static_cast<double>(candidates.size());
            for (const std::size_t i : candidates) values[i] = height(i) >= mean ? 1.0f : -1.0f;
        } else {
            const auto& a = clusters[0];
            const auto& b = clusters[1];
            const double ra = mean_component_radius(chunk, f, lipids_, a, s, centre, box);
            const double rb = mean_component_radius(chunk, f, lipids_, b, s, centre, box);
            auto mean_height = [&](const std::vector<std::size_t>& c) {
                double z = 0.0;
                for (const std::size_t i : c) z += height(i);
                return z / static_cast<double>(c.size());
            };
            // The farther cluster from the box centre is the outer leaflet only when the radii tell
            // the leaflets apart (a vesicle, a tube). On a flat bilayer they differ by noise, so the
            // flat rule decides: the higher leaflet is the upper one, the same in every frame.
            const double separation = std::max(1e-6, kCurvedRadiusSeparation * 0.5 * (ra + rb));
            // Mean radii of 100 and 60 need a gap above 0.1 * 80 = 8, and 40 passes, so the
            // farther cluster is outer. Radii of 50 and 48 need 4.9, and 2 fails, so the heights
            // decide. The floor of 1e-6 keeps the threshold above zero when both radii are 0.
            const bool a_outer = std::fabs(ra - rb) > separation ? ra > rb : mean_height(a) >= mean_height(b);
            const auto& upper = a_outer ? a : b;
            const auto& lower = a_outer ? b : a;
            for (const std::size_t i : upper) values[i] = 1.0f;
            for (const std::size_t i : lower) values[i] = -1.0f;
            // Each lipid left over is measured against every atom of both leaflets.
            const auto atoms_of = [&](const std::vector<std::size_t>& c) {
                std::size_t n = 0;
                for (const std::size_t i : c) n += lipids_[i].atoms.size();
                return n;
            };
            const std::size_t leaflet_atoms = atoms_of(upper) + atoms_of(lower);
            quor_core::CancelPoll poll(stats::kPairsPerCancelPoll);
            auto distances = [&](std::size_t i) {
                // Counts the atom pairs of both searches before they run, since one call goes
                // through every atom of the two leaflets.
                poll.tick(lipids_[i].atoms.size() * leaflet_atoms + 1);
                return std::pair{min_group_component_distance2(chunk, f, lipids_[i].atoms, lipids_, s, upper, box),
                                 min_group_component_distance2(chunk, f, lipids_[i].atoms, lipids_, s, lower, box)};
            };
            for (std::size_t c = 2; c < clusters.size(); ++c)
                for (const std::size_t i : clusters[c]) {
                    // Leftover lipids are compared with the two main clusters only, not with other
                    // leftovers already assigned, so the order of the loop does not affect the
                    // result. A tie goes to the upper leaflet.
                    const auto [up, down] = distances(i);
                    values[i] = up <= down ? 1.0f : -1.0f;
                }
            if (midplane_cutoff_ > 0.0) {
                const double m2 = midplane_cutoff_ * midplane_cutoff_;
                for (std::size_t i = 0; i < lipids_.size(); ++i) {
                    if (!midplane_resids_.contains(lipids_[i].run)) continue;
                    const auto [up, down] = distances(i);
                    const bool near_up = up <= m2, near_down = down <= m2;
                    // A midplane lipid joins a leaflet only when it is close to that one alone.
                    // With a cutoff of 2, squared distances of 3 and 9 against 4 put it in the
                    // upper leaflet; near both or near neither it stays 0.
                    values[i] = near_up == near_down ? 0.0f : (near_up ? 1.0f : -1.0f);
                }
            }
        }
        values_.insert(values_.end(), values.begin(), values.end());
        ++n_frames_;
    }
}

executor::PlanOutput LipidCurvedLeafletPlan::finalize() {
    auto out = matrix_output("curved_leaflets", values_, lipids_.size(), n_frames_, lipids_);
    values_.clear();
    return out;
}

}  // namespace quor_engine::plans::lipid
