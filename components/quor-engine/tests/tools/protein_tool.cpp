// quor_protein_tool: a test-only command-line front end to the protein structure plans, used by
// the Python tests that compare them with peer libraries and by the protein benchmark.
//
//   quor_protein_tool <request.json> <out-prefix>
//   quor_protein_tool <request.json> --time      prints {"seconds": S, "frames": F}
//
// The request names the trajectory ("format", "path"), the topology ("names", "resnames",
// "resids", "chains": one entry per atom), the plan ("plan", "args"; selections are atom index
// lists) and optionally "chunk" (frames per read) and "device" ("cpu" or "host", the test-only
// host backend of the GPU runtime).
//
// Output: <out-prefix>.json with {"kind", "rows", "cols", "labels", "time"} and <out-prefix>.bin
// with the float32 data (Matrix or TimeSeries), little-endian; for kabsch_sander the JSON also
// holds "frames", "offsets", "acceptor" and "donor", the rows of each frame and their pairs. Helix and HelixOrient results are
// written into the JSON alone, under "fields" (NaN as null); their .bin is empty.

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_backend.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"
#include "quor_engine/executor/executor.hpp"
#include "quor_engine/plans/protein/docking.hpp"
#include "quor_engine/plans/protein/dssp.hpp"
#include "quor_engine/plans/protein/hbond.hpp"
#include "quor_engine/plans/protein/helix.hpp"
#include "quor_engine/plans/protein/helix_orientation.hpp"
#include "quor_engine/plans/protein/kabsch_sander.hpp"
#include "quor_engine/plans/protein/rama.hpp"
#include "quor_engine/plans/protein/salt_bridge.hpp"
#include "tool_requests.hpp"
#include "trajectory_formats.hpp"

namespace {

using nlohmann::json;
using tool_requests::sel;
using quor_core::Selection;
using quor_core::System;
using namespace quor_engine;
using namespace quor_engine::plans;

// Builds the topology from parallel per-atom lists. The length of "names" sets the atom count, and
// the other lists are indexed by the same `i`, so they need one entry per atom: three names call
// for three resnames, chains and resids.
System make_system(const json& req) {
    const auto names = req.at("names").get<std::vector<std::string>>();
    const auto resnames = req.at("resnames").get<std::vector<std::string>>();
    const auto chains = req.at("chains").get<std::vector<std::string>>();
    const auto elements = req.value("elements", std::vector<std::string>{});
    quor_core::AtomTable atoms;
    quor_core::StringInterner interner;
    // Copied as a whole rather than in the loop, so its length comes from the request and not from
    // `names`.
    atoms.residue_numbers = req.at("resids").get<std::vector<std::int32_t>>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        atoms.atom_name_ids.push_back(interner.intern_upper(names[i]));
        atoms.residue_name_ids.push_back(interner.intern_upper(resnames[i]));
        atoms.chain_ids.push_back(interner.intern_upper(chains[i]));
        // "elements" may be absent or empty, in which case it is never indexed; if sent, it must
        // cover every atom.
        atoms.element_ids.push_back(interner.intern_upper(elements.empty() ? "" : elements[i]));
        // Requests carry no masses, so every atom weighs the same and a mass-weighted mean equals
        // the plain one: atoms at 0 and 4 average to 2.
        atoms.masses.push_back(1.0f);
    }
    // The ids stored in `atoms` have meaning only with the interner that issued them, so both move
    // into the System together.
    return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

// Carries what `main` needs after the plan object is gone: the output, column labels read from the
// plan, and extra JSON keys. An empty `labels` is written as an empty list unless the output
// brings its own labels.
struct Result {
    executor::PlanOutput out;
    std::vector<std::string> labels;
    json extra = json::object();  // merged into the JSON as is
};

// Builds the plan from "args", runs it and, where the plan offers labels, reads them after the
// run. That is why those branches keep the plan in a named variable and store the output first.
// Errors are thrown and end in `main`.
Result dispatch(const json& req, const executor::Executor& ex, quor_io::TrajReader& reader) {
    const std::string name = req.at("plan");
    // value() returns a temporary, whose lifetime the const reference extends to the end of the
    // function. Without "args" this is an empty object, and the first required key then throws.
    const json& a = req.value("args", json::object());
    if (name == "dssp") {
        DsspPlan plan(sel(a.at("selection")));
        auto out = ex.run_plan(plan, reader);
        return {std::move(out), plan.labels()};
    }
    if (name == "kabsch_sander") {
        KabschSanderPlan plan(sel(a.at("selection")));
        auto out = ex.run_plan(plan, reader);
        // A reference into `plan`, read after the run. The JSON object built from it holds copies,
        // so it can outlive the plan.
        const auto& layout = plan.layout();
        json pairs = {{"frames", layout.frames}, {"offsets", layout.offsets}, {"acceptor", layout.acceptor},
                      {"donor", layout.donor}};
        return {std::move(out), plan.model().labels, std::move(pairs)};
    }
    if (name == "rama") {
        RamaPlan plan(sel(a.at("selection")), a.value("range360", false));
        auto out = ex.run_plan(plan, reader);
        return {std::move(out), plan.labels()};
    }
    if (name == "hbond") {
        HbondPlan plan(sel(a.at("donors")), sel(a.at("acceptors")), a.at("dist_cutoff").get<double>());
        // "angle_cutoff" becomes required once hydrogens are sent, and is not read otherwise. The
        // returned value is dropped, so this relies on the call changing `plan` itself.
        if (a.contains("hydrogens")) plan.with_hydrogens(sel(a["hydrogens"]), a.at("angle_cutoff").get<double>());
        return {ex.run_plan(plan, reader), {}};
    }
    if (name == "salt_bridge") {
        SaltBridgeOptions o;
        o.charges = a.at("charges").get<std::vector<double>>();
        o.group_by = GroupBy::parse(a.value("group_by", std::string("atom")));
        if (a.contains("truncate")) o.truncate = a["truncate"].get<double>();
        if (a.contains("contact_cutoff")) o.contact_cutoff = a["contact_cutoff"].get<double>();
        o.length_scale = a.value("length_scale", 1.0);
        SaltBridgePlan plan(sel(a.at("selection")), std::move(o));
        auto out = ex.run_plan(plan, reader);
        std::vector<std::string> labels;
        // One label per pair, in the order of the plan's pair list, collected after the run.
        for (const auto& p : plan.pairs()) labels.push_back(p.label);
        return {std::move(out), std::move(labels)};
    }
    if (name == "helix") {
        HelixOptions o;
        o.fit = a.value("fit", true);
        o.check_each_frame = a.value("check_each_frame", false);
        // The two ends are independent: a request may limit only the start or only the end.
        if (a.contains("residue_start")) o.residue_start = a["residue_start"].get<std::int32_t>();
        if (a.contains("residue_end")) o.residue_end = a["residue_end"].get<std::int32_t>();
        HelixPlan plan(sel(a.at("selection")), o);
        // No labels are returned here because the helix output holds its own, which `main` takes
        // from there.
        return {ex.run_plan(plan, reader), {}};
    }
    if (name == "helix_orientation") {
        HelixOrientationPlan plan(sel(a.at("ca_selection")), a.value("incremental", false));
        if (a.contains("sidechain_selection")) plan.with_sidechain_selection(sel(a["sidechain_selection"]));
        return {ex.run_plan(plan, reader), {}};
    }
    if (name == "docking") {
        // Four cutoffs of the same type are passed by position, in the order close contact,
        // hydrophobic, hydrogen bond, clash. A swapped pair would still compile.
        DockingAnalysisPlan plan(sel(a.at("receptor")), sel(a.at("ligand")), a.value("close_contact_cutoff", 4.0),
                                 a.value("hydrophobic_cutoff", 4.0), a.value("hydrogen_bond_cutoff", 3.5),
                                 a.value("clash_cutoff", 2.5));
        plan.allow_missing_hydrogen = a.value("allow_missing_hydrogen", true);
        return {ex.run_plan(plan, reader), {}};
    }
    throw std::runtime_error("unknown plan: " + name);
}

}  // namespace

// Exit codes are 2 for a wrong argument count, 1 for an exception and 0 on success. The second
// argument is either the literal --time or the prefix of the two output files.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: quor_protein_tool <request.json> <out-prefix>|--time\n";
        return 2;
    }
    try {
        // A file that cannot be opened reads as empty input, so it shows up as a JSON parse error
        // and exit code 1.
        const json req = json::parse(std::ifstream(argv[1]));
        auto reader = quor_test::open_trajectory(req.at("format"), req.at("path"));
        // Declared before `device` and `ex` so that it is destroyed after them: the device is made
        // from `host->context`. It stays empty unless the host backend is requested.
        std::optional<quor_gpu::testing::HostDevice> host;
        executor::Device device;
        // Only the exact text "host" switches backend; other text keeps the default-constructed
        // device.
        if (req.value("device", std::string("cpu")) == "host") {
            host.emplace(quor_gpu::testing::open_host_device());
            device = executor::Device::cuda(host->context);
        }
        const executor::Executor ex = executor::Executor(make_system(req))
                                          .with_chunk_frames(req.value("chunk", std::size_t{128}))
                                          .with_device(device);
        // Starts after the trajectory is opened and the System is built, so the time covers plan
        // construction, frame reading and the computation.
        const auto t0 = std::chrono::steady_clock::now();
        const Result res = dispatch(req, ex, *reader);
        json meta;
        // Points into `res.out` for matrix and time series results, and stays null for the two
        // helix kinds, whose numbers go into the JSON.
        const std::vector<float>* values = nullptr;
        if (const auto* m = std::get_if<executor::Matrix>(&res.out)) {
            meta = {{"kind", "Matrix"}, {"rows", m->rows}, {"cols", m->cols}};
            values = &m->data;
        } else if (const auto* t = std::get_if<executor::TimeSeries>(&res.out)) {
            meta = {{"kind", "TimeSeries"}, {"rows", t->rows}, {"cols", t->cols}, {"time", t->time}};
            values = &t->data;
        } else if (const auto* h = std::get_if<executor::HelixOutput>(&res.out)) {
            // "cols" is 0 because the fields have no single common width; the data sits under
            // "fields".
            meta = {{"kind", "Helix"}, {"rows", h->frames}, {"cols", 0}, {"labels", h->labels}};
            meta["fields"] = {{"time", h->time}, {"fragment_start", h->fragment_start},
                              {"fragment_end", h->fragment_end}, {"radius", h->radius}, {"twist", h->twist},
                              {"rise", h->rise}, {"length", h->length}, {"dipole", h->dipole}, {"rmsd", h->rmsd},
                              {"ca_phi", h->ca_phi}, {"phi", h->phi}, {"psi", h->psi}, {"hb3", h->hb3},
                              {"hb4", h->hb4}, {"hb5", h->hb5}, {"ellipticity", h->ellipticity},
                              {"residue_rmsd", h->residue_rmsd}, {"helicity_fraction", h->helicity_fraction},
                              {"jca_ha", h->jca_ha}};
        } else if (const auto* o = std::get_if<executor::HelixOrientOutput>(&res.out)) {
            meta = {{"kind", "HelixOrient"}, {"rows", o->frames}, {"cols", o->residues}, {"labels", o->labels}};
            meta["fields"] = {{"time", o->time}, {"axis", o->axis}, {"center", o->center},
                              {"residue_vector", o->residue_vector}, {"normal", o->normal}, {"rise", o->rise},
                              {"radius", o->radius}, {"twist", o->twist}, {"bending", o->bending},
                              {"tilt", o->tilt}, {"rotation", o->rotation}};
        } else {
            // Reached before the --time check, so an output kind without a branch above fails in
            // timing mode too.
            throw std::runtime_error("unexpected output");
        }
        if (std::string(argv[2]) == "--time") {
            // The clock is read after `meta` is filled, so the conversion of helix fields to JSON
            // is part of the reported time.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::cout << json{{"seconds", seconds}, {"frames", meta["rows"]}}.dump() << "\n";
            return 0;
        }
        // Helix results have already set labels from their output, and these must not be replaced
        // by the empty list from `dispatch`.
        if (!meta.contains("labels")) meta["labels"] = res.labels;
        // Keys in `extra` win over equal keys in `meta`. For plans other than kabsch_sander it is
        // an empty object and changes nothing.
        meta.update(res.extra);
        std::ofstream(std::string(argv[2]) + ".json") << meta.dump();
        // Opened even when there are no values, so the .bin file exists for every kind of result.
        std::ofstream bin(std::string(argv[2]) + ".bin", std::ios::binary);
        // Writes the floats as they lie in memory, 4 bytes each and without a header: a 2 by 3
        // matrix gives 24 bytes. A reader needs "rows" and "cols" from the JSON to restore the
        // shape.
        if (values)
            bin.write(reinterpret_cast<const char*>(values->data()), static_cast<std::streamsize>(values->size() * 4));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
