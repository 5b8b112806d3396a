#pragma once
// The unit cell of a PDB-format CRYST1 record that stands for "no cell".

namespace quor_core {

// Whether a unit cell (edges in ångström, angles in degrees) is the 1 x 1 x 1 Å cell with right
// angles that PDB-format files carry as the placeholder for "no cell" (NMR and cryo-EM entries, and
// writers of structures without a box). Such a cell describes no periodic box.
bool is_placeholder_cell(double a, double b, double c, double alpha, double beta, double gamma);

}  // namespace quor_core
