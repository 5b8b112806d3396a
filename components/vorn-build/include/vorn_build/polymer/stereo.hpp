#pragma once
// Backbone stereocentres of a built chain and the tacticity they are given.
//
// A backbone stereocentre is a four-bonded atom on the path between a residue's head and tail
// junction atoms that carries two side groups that close inside its residue: a hydrogen and a
// heavy side group (CH(R), as in polystyrene), or two heavy side groups that differ (C(R)(R'), as
// in poly(methyl methacrylate); the smaller group then takes the hydrogen's place below). Groups
// are told apart by their bonded structure, so two of one formula bonded differently (the ester
// and the carboxymethyl of poly(1-methyl itaconate)) differ too. Its sense
// is the sign of the signed volume of (previous backbone atom, next backbone atom, substituent,
// hydrogen), the backbone read from the residue's incoming junction to its outgoing one. A centre
// is inverted by mirroring both side groups through the plane of the centre and its two backbone
// neighbours, which keeps every bond length and the backbone untouched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_build/polymer/graph.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_build::polymer {

inline constexpr std::uint64_t kStereoSeedConstant = 0x57E2E057E2E0ull;

struct StereoCentre {
    std::size_t centre = 0, prev = 0, next = 0, substituent = 0, hydrogen = 0;
    std::vector<std::size_t> mirrored;  // the atoms of both side groups
    int sense = 1;                      // the sense the build gives the centre: +1 or -1

    bool operator==(const StereoCentre&) const = default;
};

// +1 or -1 from the signed volume of (prev, next, substituent, hydrogen); 0 when it is flat.
int stereo_sense(const vorn_structure::PackOutput& out, const StereoCentre& c);

// The backbone stereocentres of a built graph, in node order and, within a residue, from its head
// junction to its tail junction. `node_atoms` lists each node's atoms; the attach indices are the
// driver's per-edge junction atoms. Each centre's `sense` is its sense as built. `unset`, when
// given, receives the backbone atoms that are stereocentres but cannot be given a sense: a side
// group bonded back into the chain (a ring through the backbone) cannot be mirrored on its own.
std::vector<StereoCentre> backbone_stereo_centres(const vorn_structure::PackOutput& out,
                                                  const std::vector<std::vector<std::size_t>>& node_atoms,
                                                  const std::vector<GraphEdgeSpec>& edges,
                                                  const std::vector<std::optional<std::size_t>>& parent_attach,
                                                  const std::vector<std::optional<std::size_t>>& child_attach,
                                                  std::vector<std::size_t>* unset = nullptr);

// Every other tetrahedral centre of the built graph that carries at most one hydrogen (centres of
// the chain ends, backbone atoms whose side groups do not close, side-group centres), with the
// sense the placed template copies give it. Each is held by mirroring its two smallest branches
// that close inside its residue through the plane of its other two bonds; centres without two
// such branches, and flat ones, are left out. `backbone` lists the centres already taken.
std::vector<StereoCentre> held_stereo_centres(const vorn_structure::PackOutput& out,
                                              const std::vector<std::vector<std::size_t>>& node_atoms,
                                              const std::vector<StereoCentre>& backbone);

// Whether the centre's atoms lie in `out` and it does not have its `sense` there (a flat centre
// counts).
bool stereo_centre_off_sense(const vorn_structure::PackOutput& out, const StereoCentre& c);

// How many centres do not have their `sense` in `out` (a flat centre counts).
std::size_t stereo_centres_off_sense(const vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres);

// Sets each centre's `sense` for the tacticity: "isotactic", "default" and "training" give every
// centre the sense of the first, "syndiotactic" alternates from it, and "atactic" draws each sense
// from a generator seeded with `seed`. Unknown texts leave the senses as they are.
void assign_tacticity(std::vector<StereoCentre>& centres, std::string_view tacticity, std::uint64_t seed);

// Mirrors every centre whose measured sense differs from its `sense`; returns how many moved.
std::size_t enforce_stereo_centres(vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres);

// `enforce_stereo_centres` until no centre moves (a few rounds at most): returns how many moves.
std::size_t enforce_all_stereo_centres(vorn_structure::PackOutput& out, const std::vector<StereoCentre>& centres);

}  // namespace vorn_build::polymer
