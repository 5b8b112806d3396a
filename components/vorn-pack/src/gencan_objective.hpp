#pragma once
// The function GENCAN minimises: the overlap penalty between atoms of different molecules, and in
// a periodic box between a molecule's atoms and its own images (minimum image, on a cell grid),
// plus the packing-constraint penalties of the moving molecules, with its gradient; and the
// mapping between the optimisation variables (centre and Euler angles of each active molecule)
// and atom positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atom_params.hpp"
#include "pack_ops.hpp"
#include "quor_core/constraints.hpp"
#include "quor_core/pbc.hpp"

namespace vorn_pack {

struct MolInfo {
    std::vector<std::size_t> atom_indices;
    std::vector<Row3> local_coords;
    std::vector<quor_core::ConstraintSpec> constraints;
    std::vector<std::pair<std::size_t, quor_core::ConstraintSpec>> atom_constraints;
    std::optional<RotBounds> rot_bounds;
    bool active = false;
    bool movable = false;
    bool rotate = false;
};

struct Evaluation {
    float value = 0.0f;
    float max_overlap = 0.0f;
    float max_constraint = 0.0f;
};

// One considered atom, copied into its cell-sorted slot so that the pair loops read memory in
// order.
struct PairSlot {
    float x, y, z;
    float radius, fscale, short_radius, short_radius_scale;
    std::int32_t mol;  // -1: no molecule record
    std::uint8_t movable;
    std::uint8_t use_short;
    std::uint8_t self_image;  // the molecule is long enough to meet its own periodic images
};

// Per-axis extent of the atoms of one cell run.
struct RunExtent {
    Row3 lo;
    Row3 hi;
};

struct GridShape {
    Row3 origin{};
    Row3 lengths{};
    std::array<std::size_t, 3> counts{1, 1, 1};
    bool periodic = false;
    float cell = 1e-6f;
    Row3 width{1e-6f, 1e-6f, 1e-6f};  // cell width per axis: the cell size, or L / count when periodic
};

struct ObjectiveBuffer {
    struct Bucket {
        std::int64_t cell = 0;
        std::vector<std::size_t> atoms;
    };
    std::vector<Row3> grad_pos;
    std::vector<std::uint32_t> cell_counts;
    std::vector<std::int64_t> atom_cells;
    std::vector<std::size_t> atom_ids;
    std::vector<std::size_t> occupied_cells;
    std::vector<std::size_t> cell_starts;
    std::vector<std::size_t> cell_cursor;
    std::vector<std::size_t> cell_atoms;
    std::vector<std::size_t> bucket_order;
    std::vector<Bucket> buckets;
    std::unordered_map<std::int64_t, std::size_t> cell_map;
    std::vector<PairSlot> slots;      // considered atoms in cell order
    std::vector<Row3> slot_grad;
    std::vector<RunExtent> run_extents;  // per run, in run order
    std::vector<std::uint32_t> cell_run;  // dense grid: run of each occupied cell        // pair gradient per slot, added to grad_pos at the end
    std::vector<std::int64_t> neighbor_table;  // dense grid: 13 neighbour ids per cell, -1 for none
    std::array<std::size_t, 4> neighbor_key{};  // the grid shape the table belongs to
    std::vector<std::int64_t> atom_mol;
    std::vector<std::uint8_t> atom_movable;
    std::vector<float> mol_reach;      // per molecule: the largest distance of an atom from its centre
    std::vector<std::uint8_t> mol_self;  // per molecule: whether it may meet its own images in this box
    // Kept pair list (slot indices in `cell_atoms` order) and what it was listed for.
    std::vector<std::uint32_t> list_first;
    std::vector<std::uint32_t> list_second;
    std::vector<Row3> list_ref;  // positions when listed, in `cell_atoms` order
    // Slot coordinates and molecule keys, one array each, for listing the pairs on a dense grid.
    std::vector<float> list_x, list_y, list_z;
    std::vector<std::int32_t> list_mol;
    std::vector<std::int32_t> list_movable;
    std::vector<std::int32_t> list_keep;  // scratch: which candidates of one atom are listed
    // Scratch: the neighbour-cell candidates of one cell, gathered.
    struct CandidatePool {
        std::vector<float> x, y, z;
        std::vector<std::int32_t> mol, movable;
        std::vector<std::uint32_t> index;
    };
    CandidatePool pool;
    std::vector<std::size_t> list_considered;
    std::optional<quor_core::PbcBox> list_pbc;
    // Listing again only the atoms that moved too far: the grid the list was made on (dense, every
    // periodic axis at least three cells), the slots moved past the margin, and the slots sorted
    // by the cell of their listing position.
    GridShape list_grid;
    bool list_patchable = false;
    std::size_t list_patched = 0;  // slots listed again since the whole list was made
    std::vector<std::uint32_t> moved_slots;
    std::vector<std::uint8_t> moved_flag;
    std::vector<std::uint32_t> ref_head;   // per cell: its last slot, or none
    std::vector<std::uint32_t> ref_next;   // per slot: the next slot of its cell
    std::vector<std::uint32_t> ref_cells;  // per slot: its cell
    // Set by a caller that changes no atom parameter while it keeps the buffer (the optimiser
    // within one call): the slots then keep the parameters they were filled with.
    bool params_fixed = false;
    // The parameter list the slots were filled from.
    const void* slot_params = nullptr;
    std::size_t slot_params_len = 0;
    std::size_t list_count = 0;
    std::size_t list_atoms_len = 0;
    float list_reach = 0.0f;
    bool list_valid = false;
    bool list_all = false;
    bool list_short = false;
    const void* key_atoms = nullptr;
    std::size_t key_atoms_len = 0;
    const void* key_mols = nullptr;
    std::size_t key_mols_len = 0;
};

std::int64_t position_to_cell_id(const Row3& p, const GridShape& g);

// What one evaluation of the objective reads. The buffer keeps tables and the pair list from call to
// call keyed on the atom and molecule lists' storage, so a caller passes the same containers while
// they stand for the same system.
struct PenaltyInputs {
    std::span<const AtomRecord> atoms;
    std::span<const Row3> positions;
    std::span<const AtomParams> params;
    float fbins;
    float max_radius;
    const std::vector<MolInfo>& mols;
    const std::vector<std::size_t>* considered;  // the atoms to examine; all atoms when null
    const std::optional<quor_core::PbcBox>& pbc;
    bool use_short_tol;
    bool include_overlap;
};

Evaluation compute_penalty(const PenaltyInputs& in, ObjectiveBuffer& buf, bool with_gradient);

// Variables and bounds.
inline constexpr float kUnbounded = 1e20f;

struct Bounds {
    std::vector<float> lower;
    std::vector<float> upper;
};

std::vector<float> pack_variables(std::span<const Pose> poses, const std::vector<MolInfo>& mols);
Bounds build_bounds(const std::vector<MolInfo>& mols, std::span<const Pose> poses);
std::vector<float> project_step(std::span<const float> x, std::span<const float> d, const Bounds& b, float t);
void project_step_into(std::span<const float> x, std::span<const float> d, const Bounds& b, float t,
                       std::vector<float>& y);
// Sines and cosines of the Euler angles of each active molecule, kept by `update_positions` from
// call to call (an entry is computed again only when its angles change), so that neither it nor
// the gradient at the same variables computes them twice.
struct RotationTrig {
    struct Entry {
        float angles[3];
        float cos[3];
        float sin[3];
    };
    std::vector<Entry> entries;  // per active molecule, in variable order
};

// Empty `atoms` leaves the atom records as they are (see `copy_positions_to_records`).
void update_positions(std::span<const float> x, std::span<Pose> poses, const std::vector<MolInfo>& mols,
                      std::span<AtomRecord> atoms, std::span<Row3> positions, RotationTrig* trig = nullptr);
// The positions of the active molecules' atoms into their records.
void copy_positions_to_records(const std::vector<MolInfo>& mols, std::span<const Row3> positions,
                               std::span<AtomRecord> atoms);
// With `trig`, an entry whose angles equal the molecule's variables bit for bit is used in place of
// computing the sines and cosines again.
void compute_gradient_from_grad_pos_into(std::span<const Row3> grad_pos, std::span<const float> x,
                                         const std::vector<MolInfo>& mols, std::vector<float>& out,
                                         const RotationTrig* trig = nullptr);

// The packer's Euler rotation matrix (rows x, y, z).
std::array<Row3, 3> euler_matrix(float a, float b, float c);

}  // namespace vorn_pack
