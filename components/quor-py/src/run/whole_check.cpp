// The first-frame look of the plans that need whole molecules (whole_check.hpp).
#include "run/whole_check.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "quor_core/pbc_math.hpp"
#include "quor_engine/plans/geometry/molecules.hpp"

namespace quor_py {

namespace {

thread_local WholeCheck* current = nullptr;

}  // namespace

WholeCheck::WholeCheck(const char* plan, const quor_core::System& system, std::vector<std::uint32_t> atoms,
                       bool every_atom)
    : plan_(plan), system_(system), atoms_(std::move(atoms)), outer_(current), whole_frame_(every_atom) {
    std::sort(atoms_.begin(), atoms_.end());
    atoms_.erase(std::unique(atoms_.begin(), atoms_.end()), atoms_.end());
    current = this;
}

WholeCheck::~WholeCheck() { current = outer_; }

WholeCheck* pending_whole_check() noexcept { return current; }

namespace {

// Half the smallest distance between opposite faces of the cell.
double half_width(const quor_engine::plans::FrameCell& cell) {
    if (cell.kind() == quor_core::FrameBox::Kind::Orthorhombic)
        return 0.5 * std::min({cell.lengths()[0], cell.lengths()[1], cell.lengths()[2]});
    const quor_core::Vec3d heights = quor_core::cell_heights(cell.cell());
    return 0.5 * std::min({heights[0], heights[1], heights[2]});
}

}  // namespace

void WholeCheck::look(std::span<const quor_core::Row4> rows, std::span<const std::uint32_t> indices,
                      const quor_core::FrameBox& box) {
    const quor_engine::plans::FrameCell cell(box);
    const std::size_t n_atoms = system_.n_atoms();
    if (!cell.periodic() || atoms_.empty() || atoms_.back() >= n_atoms)
        return;
    // Where each atom's row is: its own index in whole frames, its place in the list otherwise.
    std::vector<std::int64_t> row(n_atoms, -1);
    if (indices.empty()) {
        for (std::size_t a = 0; a < std::min(rows.size(), n_atoms); ++a)
            row[a] = static_cast<std::int64_t>(a);
    } else {
        for (std::size_t k = 0; k < std::min(indices.size(), rows.size()); ++k)
            if (indices[k] < n_atoms)
                row[indices[k]] = static_cast<std::int64_t>(k);
    }
    // The links of every molecule that holds a selected atom, by the rule the system knows without
    // positions. From each selected atom the walk along them stops at the first selected atoms it
    // meets: neighbours along the molecule, which lie close together in a whole molecule. When the
    // step between two such atoms is not its own nearest image and that image is short (under a
    // quarter of the cell's width), the frame has put them in different images: it cuts the
    // molecule between them.
    const std::shared_ptr<const quor_engine::plans::SystemMolecules> molecules =
        quor_engine::plans::system_molecules(system_);
    const std::vector<std::uint32_t>& molecule = molecules->molecule;
    std::vector<std::uint8_t> chosen(n_atoms, 0), wanted_molecule(n_atoms, 0);
    for (const std::uint32_t a : atoms_) {
        chosen[a] = row[a] >= 0 ? 1 : 0;  // atoms the read left out are walked through
        wanted_molecule[molecule[a]] = 1;
    }
    std::vector<std::uint32_t> starts = atoms_;
    if (whole_frame_ && indices.empty()) {
        starts.clear();
        for (std::size_t a = 0; a < n_atoms; ++a)
            if (wanted_molecule[molecule[a]]) {
                chosen[a] = row[a] >= 0 ? 1 : 0;
                starts.push_back(static_cast<std::uint32_t>(a));
            }
    }
    // Every partner of a member of the selection's molecules is a member.
    const auto& offsets = molecules->offsets;
    const auto& partners = molecules->partners;
    const double half = half_width(cell);
    const double short_step = 0.5 * half;
    std::vector<std::uint32_t> seen(n_atoms, UINT32_MAX), front, further;
    for (const std::uint32_t s : starts) {
        if (row[s] < 0)
            continue;
        front.assign(1, s);
        seen[s] = s;
        while (!front.empty()) {
            further.clear();
            for (const std::uint32_t u : front)
                for (std::uint32_t k = offsets[u]; k < offsets[u + 1]; ++k) {
                    const std::uint32_t v = partners[k];
                    if (seen[v] == s)
                        continue;
                    seen[v] = s;
                    if (!chosen[v]) {
                        further.push_back(v);
                        continue;
                    }
                    if (v < s)
                        continue;
                    const quor_core::Row4& p = rows[static_cast<std::size_t>(row[s])];
                    const quor_core::Row4& q = rows[static_cast<std::size_t>(row[v])];
                    const quor_core::Vec3d d{static_cast<double>(q[0]) - p[0], static_cast<double>(q[1]) - p[1],
                                             static_cast<double>(q[2]) - p[2]};
                    // A step under half the cell's smallest height is its own nearest image.
                    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < half * half)
                        continue;
                    const quor_core::Vec3d n = cell.nearest(d);
                    const double off =
                        (d[0] - n[0]) * (d[0] - n[0]) + (d[1] - n[1]) * (d[1] - n[1]) + (d[2] - n[2]) * (d[2] - n[2]);
                    if (off < 1e-2 || !(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] < short_step * short_step))
                        continue;
                    const std::string text =
                        std::string(plan_) + ": the first frame read cuts a molecule of the selection at the cell's "
                        "faces (atoms " + std::to_string(s) + " and " + std::to_string(v) +
                        " lie in different images); this plan takes positions as read, so the molecules must be "
                        "whole: make them whole first, as the guide's recipe does (Analyses on periodic frames: "
                        "traj.add_transforms([PyFixImageBondsTransform(...)], system), then run on the trajectory)";
                    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                        throw nanobind::python_error();
                    return;
                }
            front.swap(further);
        }
    }
}

}  // namespace quor_py
