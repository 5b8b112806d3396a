#pragma once
// Shared pieces of the transport-plan tests: seeded random walks stored wrapped into a box, and a
// direct all-origins MSD of the continuous positions.

#include <random>

#include "../plan_test_support.hpp"

namespace quor_engine::plans::testing {

using namespace quor_engine::plans::testing;

struct Walk {
    std::vector<std::vector<std::array<double, 3>>> positions;  // frame x atom, continuous
    std::vector<Frame> frames;                                   // as read: wrapped into the box
};

// n_atoms walkers over n_frames frames, steps of up to `step` Å per axis, times t0 + f * dt; the
// frames hold positions wrapped into an orthorhombic box of edge `box` (no box when box <= 0).
inline Walk random_walk(std::size_t n_atoms, std::size_t n_frames, double step, double box, double dt = 0.5,
                        unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Walk w;
    std::vector<std::array<double, 3>> p(n_atoms);
    for (auto& a : p) a = {5 + 4 * u(rng), 5 + 4 * u(rng), 5 + 4 * u(rng)};
    for (std::size_t f = 0; f < n_frames; ++f) {
        if (f > 0)
            for (auto& a : p)
                for (auto& c : a) c += step * u(rng);
        w.positions.push_back(p);
        Frame fr;
        for (const auto& a : p) {
            std::array<double, 3> q = a;
            if (box > 0)
                for (auto& c : q) c -= std::floor(c / box) * box;
            fr.rows.push_back(row(q[0], q[1], q[2]));
        }
        fr.box = box > 0 ? FrameBox::orthorhombic(float(box), float(box), float(box)) : FrameBox::none();
        fr.time = static_cast<float>(static_cast<double>(f) * dt);
        w.frames.push_back(std::move(fr));
    }
    return w;
}

// Mean over origins and atoms of the squared displacement along `axis` (0, 1, 2) or in total (3)
// at `lag`, for the atoms listed.
inline double direct_msd(const Walk& w, std::size_t lag, int axis, const std::vector<std::size_t>& atoms) {
    const std::size_t n = w.positions.size();
    double sum = 0.0;
    for (std::size_t t = 0; t + lag < n; ++t)
        for (const std::size_t a : atoms)
            for (int c = 0; c < 3; ++c) {
                if (axis != 3 && axis != c) continue;
                const double d = w.positions[t + lag][a][c] - w.positions[t][a][c];
                sum += d * d;
            }
    return sum / static_cast<double>((n - lag) * atoms.size());
}

// A System whose atoms carry the given residue numbers and masses (one chain, unnamed).
inline System residue_system(std::vector<std::int32_t> resids, std::vector<float> masses) {
    quor_core::AtomTable atoms;
    const std::size_t n = resids.size();
    atoms.residue_numbers = std::move(resids);
    atoms.masses = std::move(masses);
    atoms.atom_name_ids.assign(n, 0);
    atoms.residue_name_ids.assign(n, 0);
    atoms.chain_ids.assign(n, 0);
    atoms.element_ids.assign(n, 0);
    return System::with_atoms(std::move(atoms), quor_core::StringInterner(), std::nullopt);
}

inline executor::TimeSeries time_series(const executor::PlanOutput& out) { return std::get<executor::TimeSeries>(out); }

}  // namespace quor_engine::plans::testing
