// Atom-level records of the topology graph: atoms, bonded terms, exclusions, branch points,
// inter-residue bonds and non-bonded typing.

#include "vorn_topology/graph_json.hpp"

namespace vorn_topology::json_record {

namespace {

using P = Presence;

// Apart from index, name, element, resid, resname, charge_e and position, the fields are ones
// derive_atom_terms overwrites from the element text and the bond list.
const auto atom_desc = record<Atom>(
    "Atom", field("index", &Atom::index), field("name", &Atom::name), field("element", &Atom::element),
    field("resid", &Atom::resid), field("resname", &Atom::resname), field("charge_e", &Atom::charge_e),
    field("mass", &Atom::mass), field("atom_type_index", &Atom::atom_type_index),
    field("amber_atom_type", &Atom::amber_atom_type), field("lj_class", &Atom::lj_class),
    field("position", &Atom::position), field("neighbors", &Atom::neighbors));

// Both members have the same kind of name and role, so the order a, b is carried by the field
// names alone.
const auto pair_desc = record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b));

// A bond without `order` (a graph written before orders were kept) is single.
const auto bond_desc = record<Bond>("Bond", field("a", &Bond::a), field("b", &Bond::b),
                                    field("order", &Bond::order, P::Default, +[] { return std::uint8_t{1}; }));

// In the angles that derive_atom_terms builds, b is the centre atom and a is less than c.
const auto angle_desc = record<Angle>("Angle", field("a", &Angle::a), field("b", &Angle::b), field("c", &Angle::c));

// Serves two meanings: in a dihedral b-c is the central bond, while in an improper b is the centre
// bonded to a, c and d.
const auto torsion_desc = record<Torsion>("Torsion", field("a", &Torsion::a), field("b", &Torsion::b),
                                          field("c", &Torsion::c), field("d", &Torsion::d));

// As derived, excluded_atoms is ascending, has no repeats and leaves out atom_index itself; an
// unbonded atom has an empty list.
const auto exclusion_desc = record<Exclusion>("Exclusion", field("atom_index", &Exclusion::atom_index),
                                              field("excluded_atoms", &Exclusion::excluded_atoms));

// A derived entry has a degree of at least 3, counted over distinct neighbours.
const auto branch_point_desc = record<BranchPoint>(
    "BranchPoint", field("atom_index", &BranchPoint::atom_index), field("degree", &BranchPoint::degree),
    field("resid", &BranchPoint::resid, P::Default), field("atom_name", &BranchPoint::atom_name, P::Default));

// resid_a belongs to atom a and resid_b to atom b, so the two pairs must be swapped together or
// not at all.
const auto inter_residue_bond_desc = record<InterResidueBond>(
    "InterResidueBond", field("a", &InterResidueBond::a), field("b", &InterResidueBond::b),
    field("resid_a", &InterResidueBond::resid_a), field("resid_b", &InterResidueBond::resid_b));

// Three parallel lists: entry i in each describes atom i + 1, so they must keep equal lengths.
const auto nonbonded_typing_desc = record<NonbondedTyping>(
    "NonbondedTyping", field("atom_type_indices", &NonbondedTyping::atom_type_indices),
    field("amber_atom_types", &NonbondedTyping::amber_atom_types),
    field("lj_classes", &NonbondedTyping::lj_classes));

}  // namespace

// These lines stand outside the unnamed namespace but inside json_record, the namespace through
// which graph.cpp names its Codec types.
VORN_JSON_RECORD_CODEC(Atom, atom_desc)
VORN_JSON_RECORD_CODEC(Pair, pair_desc)
VORN_JSON_RECORD_CODEC(Bond, bond_desc)
VORN_JSON_RECORD_CODEC(Angle, angle_desc)
VORN_JSON_RECORD_CODEC(Torsion, torsion_desc)
VORN_JSON_RECORD_CODEC(Exclusion, exclusion_desc)
VORN_JSON_RECORD_CODEC(BranchPoint, branch_point_desc)
VORN_JSON_RECORD_CODEC(InterResidueBond, inter_residue_bond_desc)
VORN_JSON_RECORD_CODEC(NonbondedTyping, nonbonded_typing_desc)

}  // namespace vorn_topology::json_record
