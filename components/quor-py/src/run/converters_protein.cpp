// Result converters of the helix, helix-orientation and bundle analyses, and the split of the
// Ramachandran matrix into phi and psi.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "run/converters.hpp"
#include "run/py_arrays.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;

namespace quor_py {

namespace {
// Copies the texts into a Python list in their order. The length is passed with the pointer, so a
// null character inside a text does not cut it short, and an empty vector gives an empty list.
nb::list str_list(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts)
        out.append(nb::str(t.c_str(), t.size()));
    return out;
}
}  // namespace

nb::dict helix_to_py(ex::HelixOutput&& h) {
    // The counts are copied out first and serve both as array shapes and as the "frames" and
    // "residues" entries.
    const std::size_t F = h.frames, R = h.residues;
    // The two tables with a row per frame and a column per residue are shaped before the
    // dictionary is started, and each message names the table it guards. With F = 2 and R = 3 each
    // needs six values.
    nb::object mask = bool_array(std::move(h.fragment_mask), {F, R}, "invalid helix fragment mask shape");
    nb::object residue_rmsd = shaped_array(std::move(h.residue_rmsd), {F, R}, "invalid helix residue rmsd shape");
    nb::dict d;
    d["labels"] = str_list(h.labels);
    // The flat arrays keep the length they have in the record; nothing in this function compares
    // them with F or R.
    d["time"] = flat_array(std::move(h.time));
    d["fragment_start"] = flat_array(std::move(h.fragment_start));
    d["fragment_end"] = flat_array(std::move(h.fragment_end));
    d["radius"] = flat_array(std::move(h.radius));
    d["twist"] = flat_array(std::move(h.twist));
    d["rise"] = flat_array(std::move(h.rise));
    d["length"] = flat_array(std::move(h.length));
    d["dipole"] = flat_array(std::move(h.dipole));
    d["rmsd"] = flat_array(std::move(h.rmsd));
    d["ca_phi"] = flat_array(std::move(h.ca_phi));
    d["phi"] = flat_array(std::move(h.phi));
    d["psi"] = flat_array(std::move(h.psi));
    d["hb3"] = flat_array(std::move(h.hb3));
    d["hb4"] = flat_array(std::move(h.hb4));
    d["hb5"] = flat_array(std::move(h.hb5));
    d["ellipticity"] = flat_array(std::move(h.ellipticity));
    d["fragment_mask"] = mask;
    d["residue_rmsd"] = residue_rmsd;
    d["helicity_fraction"] = flat_array(std::move(h.helicity_fraction));
    d["jca_ha"] = flat_array(std::move(h.jca_ha));
    d["frames"] = F;
    d["residues"] = R;
    d["fit"] = h.fit;
    d["check_each_frame"] = h.check_each_frame;
    // Python floats are doubles, so the scale is widened without rounding. A float nearest to 0.1
    // therefore shows up as 0.10000000149011612 in Python.
    d["length_scale"] = static_cast<double>(h.length_scale);
    d["used_box"] = h.used_box;
    return d;
}

nb::dict helix_orientation_to_py(ex::HelixOrientOutput&& h) {
    const std::size_t F = h.frames, R = h.residues;
    // Vector quantities carry a last dimension of 3, scalar ones stop at {F, R}. For F = 10 and R
    // = 5 the axis needs 150 values and the rise 50. Keep the pairing of field, shape and message
    // when adding an array.
    nb::object axis = shaped_array(std::move(h.axis), {F, R, 3}, "invalid helixorient axis shape");
    nb::object center = shaped_array(std::move(h.center), {F, R, 3}, "invalid helixorient center shape");
    nb::object residue_vector =
        shaped_array(std::move(h.residue_vector), {F, R, 3}, "invalid helixorient residue vector shape");
    nb::object normal = shaped_array(std::move(h.normal), {F, R, 3}, "invalid helixorient normal shape");
    nb::object rise = shaped_array(std::move(h.rise), {F, R}, "invalid helixorient rise shape");
    nb::object radius = shaped_array(std::move(h.radius), {F, R}, "invalid helixorient radius shape");
    nb::object twist = shaped_array(std::move(h.twist), {F, R}, "invalid helixorient twist shape");
    nb::object bending = shaped_array(std::move(h.bending), {F, R}, "invalid helixorient bending shape");
    nb::object tilt = shaped_array(std::move(h.tilt), {F, R}, "invalid helixorient tilt shape");
    nb::object rotation = shaped_array(std::move(h.rotation), {F, R}, "invalid helixorient rotation shape");
    nb::object theta1 = shaped_array(std::move(h.theta1), {F, R}, "invalid helixorient theta1 shape");
    nb::object theta2 = shaped_array(std::move(h.theta2), {F, R}, "invalid helixorient theta2 shape");
    nb::object theta3 = shaped_array(std::move(h.theta3), {F, R}, "invalid helixorient theta3 shape");
    // The shaped arrays were made above as locals, so the dictionary is filled only after their
    // conversions have returned. From here on the shaped vectors of the record have been moved
    // from and must not be read again.
    nb::dict d;
    d["labels"] = str_list(h.labels);
    d["time"] = flat_array(std::move(h.time));
    d["axis"] = axis;
    d["center"] = center;
    d["residue_vector"] = residue_vector;
    d["normal"] = normal;
    d["rise"] = rise;
    d["radius"] = radius;
    d["twist"] = twist;
    d["bending"] = bending;
    d["tilt"] = tilt;
    d["rotation"] = rotation;
    d["theta1"] = theta1;
    d["theta2"] = theta2;
    d["theta3"] = theta3;
    d["frames"] = F;
    d["residues"] = R;
    d["use_sidechain"] = h.use_sidechain;
    d["incremental"] = h.incremental;
    d["used_box"] = h.used_box;
    d["length_scale"] = static_cast<double>(h.length_scale);
    return d;
}

nb::dict bundle_to_py(ex::BundleOutput&& b) {
    const std::size_t F = b.frames, A = b.axes;
    // The reference axis is one vector per frame shared by the whole bundle, hence {F, 3} without
    // the axis dimension that the arrays below have.
    nb::object reference_axis = shaped_array(std::move(b.reference_axis), {F, 3}, "invalid bundle reference-axis shape");
    // The positions and directions hold three coordinates per axis and frame: F = 10 and A = 4
    // need 120 values. The scalar quantities from length onwards need 40.
    nb::object top = shaped_array(std::move(b.top), {F, A, 3}, "invalid bundle top shape");
    nb::object bottom = shaped_array(std::move(b.bottom), {F, A, 3}, "invalid bundle bottom shape");
    nb::object mid = shaped_array(std::move(b.mid), {F, A, 3}, "invalid bundle mid shape");
    nb::object direction = shaped_array(std::move(b.direction), {F, A, 3}, "invalid bundle direction shape");
    nb::object length = shaped_array(std::move(b.length), {F, A}, "invalid bundle length shape");
    nb::object distance = shaped_array(std::move(b.distance), {F, A}, "invalid bundle distance shape");
    nb::object z_shift = shaped_array(std::move(b.z_shift), {F, A}, "invalid bundle z-shift shape");
    nb::object tilt = shaped_array(std::move(b.tilt), {F, A}, "invalid bundle tilt shape");
    nb::object radial_tilt = shaped_array(std::move(b.radial_tilt), {F, A}, "invalid bundle radial-tilt shape");
    nb::object lateral_tilt = shaped_array(std::move(b.lateral_tilt), {F, A}, "invalid bundle lateral-tilt shape");
    nb::dict d;
    d["labels"] = str_list(b.labels);
    d["time"] = flat_array(std::move(b.time));
    d["reference_axis"] = reference_axis;
    d["top"] = top;
    d["bottom"] = bottom;
    d["mid"] = mid;
    d["direction"] = direction;
    d["length"] = length;
    d["distance"] = distance;
    d["z_shift"] = z_shift;
    d["tilt"] = tilt;
    d["radial_tilt"] = radial_tilt;
    d["lateral_tilt"] = lateral_tilt;
    // The kink vectors are looked at only when the record says it has them, so a run without kinks
    // may leave them empty without failing a shape check.
    if (b.has_kink) {
        nb::object kink = shaped_array(std::move(b.kink), {F, A, 3}, "invalid bundle kink shape");
        nb::object angle = shaped_array(std::move(b.kink_angle), {F, A}, "invalid bundle kink-angle shape");
        nb::object radial = shaped_array(std::move(b.kink_radial), {F, A}, "invalid bundle kink-radial shape");
        nb::object lateral = shaped_array(std::move(b.kink_lateral), {F, A}, "invalid bundle kink-lateral shape");
        d["kink"] = kink;
        d["kink_angle"] = angle;
        d["kink_radial"] = radial;
        d["kink_lateral"] = lateral;
    } else {
        // The keys exist without kinks too and hold None, so Python code can look them up in
        // either case without a KeyError.
        d["kink"] = nb::none();
        d["kink_angle"] = nb::none();
        d["kink_radial"] = nb::none();
        d["kink_lateral"] = nb::none();
    }
    d["frames"] = F;
    d["axes"] = A;
    // The flag is returned as well, which lets a caller tell the two cases apart without testing
    // the kink entries for None.
    d["has_kink"] = b.has_kink;
    d["use_z_reference"] = b.use_z_reference;
    d["mass_weighted"] = b.mass_weighted;
    d["used_box"] = b.used_box;
    d["length_scale"] = static_cast<double>(b.length_scale);
    return d;
}

RamaSplit split_rama_phi_psi(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
    // This check has to come first: the loop below indexes values without bounds checks and relies
    // on there being rows times cols of them.
    require_count({rows, cols}, values.size(), "rama output shape mismatch");
    // Each phi column is followed by its psi column, so an odd count would leave a phi without a
    // partner. Zero columns pass and give zero pairs and two empty vectors.
    if (cols % 2 != 0)
        throw std::runtime_error("rama output must have even column count");
    RamaSplit out;
    out.pairs = cols / 2;
    // The loops push exactly rows times pairs values into each vector, so reserving that many
    // avoids any reallocation.
    out.phi.reserve(rows * out.pairs);
    out.psi.reserve(rows * out.pairs);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t p = 0; p < out.pairs; ++p) {
            // Both outputs are filled row by row, which keeps them row-major. With cols = 4, row 1
            // reads phi from 4 and 6 and psi from 5 and 7; after two rows phi holds elements 0, 2,
            // 4, 6 and psi holds 1, 3, 5, 7.
            out.phi.push_back(values[r * cols + 2 * p]);
            out.psi.push_back(values[r * cols + 2 * p + 1]);
        }
    return out;
}

}  // namespace quor_py
