#pragma once
// Ten one-atom molecules of one structure in a 40 A box, each where `at(m)` puts it, for the tests
// of the pass that moves the worst-placed molecules: its records, poses, hash grid and index, and
// the state the pass runs on. A test sets the box's periodicity and the template's diameter itself.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "movebad.hpp"
#include "quor_core/pbc.hpp"
#include "quor_core/chacha.hpp"
#include "quor_core/spatial_hash_grid.hpp"

namespace movebad_fixture {

using namespace vorn_pack;

struct MovebadFixture {
    PackConfig cfg;
    std::vector<TemplateEntry> templates{1};
    std::vector<AtomRecord> atoms;
    std::vector<Row3> positions;
    std::vector<AtomParams> params;
    std::vector<Pose> poses;
    std::vector<std::size_t> structures;
    Row3 size{40, 40, 40};
    Row3 origin{0, 0, 0};
    std::optional<quor_core::PbcBox> pbc;
    quor_core::SpatialHashGrid grid;
    quor_core::ChaChaRng rng = quor_core::ChaChaRng::seed_from_u64(1);
    MovebadIndex index;

    // `lo` and `hi` bound the hash grid.
    MovebadFixture(const std::function<Row3(int)>& at, Row3 lo, Row3 hi) : grid{lo, hi, 3.5f} {
        cfg.structures.resize(1);
        cfg.structures[0].count = 10;
        templates[0].templ.atoms.resize(1);
        templates[0].atom_params.resize(1);
        templates[0].maxmove = 10;
        for (int m = 0; m < 10; ++m) {
            const Row3 p = at(m);
            AtomRecord a;
            a.mol_id = m + 1;
            a.position = p;
            atoms.push_back(a);
            positions.push_back(p);
            params.push_back(AtomParams{});
            poses.push_back({p[0], p[1], p[2], 0, 0, 0});
            structures.push_back(0);
            grid.insert(static_cast<std::size_t>(m), p);
        }
        index = build_movebad_index(atoms, structures, 10, 1);
    }
    MovebadState state() {
        return MovebadState{cfg, templates, atoms, positions, params, grid, poses, size, origin, pbc, rng, structures, index};
    }
};

}  // namespace movebad_fixture
