// The xTB reference pipeline.

#include "vorn_cg/fitting/xtb.hpp"

#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/RWMol.h>
#include <GraphMol/SmilesParse/SmilesParse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>

#include "quor_core/cancel.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_common/process.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/model/molecule.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vorn_cg {

namespace fs = std::filesystem;

namespace {

// Fixed notation with six decimals, so 298.15 becomes "298.150000" and no exponent can appear in
// the xTB input.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered text, so a write that fails only at that point still sets the
    // stream state tested on the next line.
    if (out) out.close();
    if (!out) throw CgError(path.string() + ": " + std::strerror(errno));
}

// The two lists run in parallel: entry i of each describes the same atom.
struct Embedded {
    std::vector<int> atomic_numbers;
    std::vector<std::array<double, 3>> coordinates;
};

// Turns SMILES into atoms with 3D positions. A parse that returns null, a parse that throws and a
// failed embedding all end in the same CgError.
Embedded embed(std::string_view smiles, std::uint64_t seed) {
    const std::string failure = "RDKit failed to embed SMILES: " + std::string(smiles);
    std::unique_ptr<RDKit::RWMol> mol;
    try {
        mol.reset(RDKit::SmilesToMol(std::string(smiles)));
    } catch (const std::exception&) {
        mol.reset();
    }
    if (!mol) throw CgError(failure);
    // SMILES usually leaves hydrogens implicit, and xTB needs every atom: "O" is one atom before
    // this step and three after it. It has to happen before embedding so that the hydrogens get
    // positions too.
    RDKit::MolOps::addHs(*mol);
    RDKit::DGeomHelpers::EmbedParameters params = RDKit::DGeomHelpers::ETKDGv3;
    // RDKit takes a signed int in which -1 asks for a random seed, so the mask keeps the low 31
    // bits and the result non-negative. Seeds that differ only in higher bits coincide: 0x80000005
    // becomes 5.
    params.randomSeed = static_cast<int>(seed & 0x7fffffff);
    int conformer = -1;
    try {
        conformer = RDKit::DGeomHelpers::EmbedMolecule(*mol, params);
    } catch (const std::exception&) {
        conformer = -1;
    }
    if (conformer < 0 || mol->getNumConformers() == 0 || mol->getNumAtoms() == 0) throw CgError(failure);
    const auto& conf = mol->getConformer(conformer);
    Embedded out;
    for (unsigned i = 0; i < mol->getNumAtoms(); ++i) {
        out.atomic_numbers.push_back(mol->getAtomWithIdx(i)->getAtomicNum());
        const auto& p = conf.getAtomPos(i);
        out.coordinates.push_back({p.x, p.y, p.z});
    }
    return out;
}

// Copies this process's environment but replaces the two OpenMP settings. Inherited entries are
// dropped first so that neither name occurs twice; the "=" in the prefix keeps longer variable
// names from matching.
std::vector<std::string> xtb_child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("OMP_NUM_THREADS=") || entry.starts_with("OMP_STACKSIZE=")) continue;
        out.emplace_back(entry);
    }
    out.emplace_back("OMP_NUM_THREADS=1");
    out.emplace_back("OMP_STACKSIZE=2G");
    return out;
}

// Runs xTB in `directory` with this process's standard input, output and error, and waits for
// it. The exit status, 128 + the signal number after a signal; a program that cannot be started
// throws the system error. A stop that the caller asks for meanwhile ends xTB as well and comes
// back as quor_core::Cancelled.
int run_xtb(const std::vector<std::string>& argv, const fs::path& directory) {
    return vorn_common::process::run_inheriting(argv, directory.string(), xtb_child_environment());
}

// Optimises the geometry, then runs dynamics from the result. Any failure up to and including the
// optimisation throws, while a failed dynamics run is recorded in the output next to the optimised
// structure.
XtbPipelineOutput run_xtb_in(const fs::path& directory, const Embedded& molecule, const XtbRunConfig& config) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw CgError(directory.string() + ": " + ec.message());
    // Later commands name this file without a path, which works because xTB is started with this
    // directory as its working directory.
    write_file(directory / "initial.xyz", xtb_xyz_text(molecule.atomic_numbers, molecule.coordinates));

    const auto xtb = vorn_common::process::find_executable("xtb");
    if (!xtb) throw CgError("xtb executable not found in PATH");

    // endl flushes the message before the child writes to the same standard output, which keeps
    // the two in order.
    std::cout << "Running xtb optimization..." << std::endl;
    std::vector<std::string> optimise{*xtb, "initial.xyz"};
    add_gfn_args(optimise, config.gfn);
    optimise.insert(optimise.end(), {"--opt", "normal"});
    if (run_xtb(optimise, directory) != 0) throw CgError("xtb optimization failed");
    const fs::path optimized = directory / "xtbopt.xyz";
    // An exit status of 0 is not taken as enough, because the dynamics run needs this file as its
    // starting geometry.
    if (!fs::exists(optimized, ec)) throw CgError("xtbopt.xyz not found after optimization");

    // Must be written before the dynamics run, which reads it through --input.
    write_file(directory / "md.inp", xtb_md_input(config));
    std::cout << "Running xtb MD..." << std::endl;
    std::vector<std::string> dynamics{*xtb, "xtbopt.xyz"};
    add_gfn_args(dynamics, config.gfn);
    dynamics.insert(dynamics.end(), {"--input", "md.inp", "--md"});
    std::optional<std::string> failure;
    try {
        const int status = run_xtb(dynamics, directory);
        // Undoes the 128 + signal encoding of run_xtb: 137 gives 137 - 128 = 9, reported as
        // SIGKILL. A status of exactly 128 counts as an ordinary exit.
        if (status > 128) {
            const int signal = status - 128;
            const char* name = signal == SIGINT ? " (SIGINT)" : signal == SIGTERM ? " (SIGTERM)" : signal == SIGKILL ? " (SIGKILL)" : "";
            failure = "xtb --md ended on signal " + std::to_string(signal) + name;
        } else if (status != 0) {
            failure = "xtb --md exited with status " + std::to_string(status);
        }
    } catch (const std::system_error& e) {
        // A start failure becomes a recorded reason here; the same error in the optimisation step
        // is not caught in this function.
        failure = std::string("xtb --md could not run: ") + e.what();
    }
    const fs::path trajectory = directory / "xtb.trj";
    XtbPipelineOutput out{optimized, std::nullopt, std::nullopt};
    // Checked only if nothing failed before, so the earlier and more precise reason is kept.
    if (!failure && !fs::exists(trajectory, ec)) failure = "xtb --md wrote no xtb.trj";
    if (!failure) out.trajectory = trajectory;
    else {
        out.dynamics_failure = failure;
        std::cout << "Warning: xTB MD failed or was skipped. Only optimization result available." << std::endl;
    }
    return out;
}

}  // namespace

// Case and surrounding blanks do not matter, so " GFN2-xTB " gives --gfn 2. Empty text selects the
// force field, and an unknown name is passed on, trimmed and in lower case, for xTB to judge.
void add_gfn_args(std::vector<std::string>& command, std::string_view gfn) {
    std::string text = quor_core::ascii_lower(quor_core::trim_ascii(gfn));
    if (text == "2" || text == "gfn2" || text == "gfn2-xtb") command.insert(command.end(), {"--gfn", "2"});
    else if (text == "1" || text == "gfn1" || text == "gfn1-xtb") command.insert(command.end(), {"--gfn", "1"});
    else if (text == "0" || text == "gfn0" || text == "gfn0-xtb") command.insert(command.end(), {"--gfn", "0"});
    else if (text == "gfnff" || text.empty()) command.emplace_back("--gfnff");
    else command.insert(command.end(), {"--gfn", text});
}

// XYZ layout: the atom count, an empty comment line, then one line per atom. The coordinates are
// indexed by atom without a check, so there must be at least as many as atomic numbers.
std::string xtb_xyz_text(const std::vector<int>& atomic_numbers, const std::vector<std::array<double, 3>>& coordinates) {
    std::string out = std::to_string(atomic_numbers.size()) + "\n\n";
    char buf[128];
    for (std::size_t i = 0; i < atomic_numbers.size(); ++i) {
        const auto& p = coordinates[i];
        std::snprintf(buf, sizeof buf, "%s %10.6f %10.6f %10.6f\n", atomic_number_to_symbol(atomic_numbers[i]).c_str(), p[0], p[1], p[2]);
        out += buf;
    }
    return out;
}

std::string xtb_md_input(const XtbRunConfig& config) {
    return "$md\n  temp=" + fixed6(config.temperature_k) + "\n  time=" + fixed6(config.time_ps) + "\n  dump=" +
           fixed6(config.dump_fs) + "\n  step=" + fixed6(config.timestep_fs) + "\n  nvt=true\n$end\n";
}

// Embedding comes before any file work, so unusable SMILES leaves no directory behind. The label
// becomes part of the directory name: "a" gives "a_xtb_work". The cleanup object is set up before
// run_xtb_in creates anything, so that it can tell what the run added.
XtbPipelineOutput run_xtb_pipeline_with_config(std::string_view label, std::string_view smiles, const fs::path& work_dir,
                                               const XtbRunConfig& config) {
    const Embedded molecule = embed(smiles, config.seed);
    const fs::path directory = work_dir / (std::string(label) + "_xtb_work");
    // Files written before a failure stay for a later run to look at; a run the caller stopped
    // takes back what it added.
    const vorn_common::process::CancelledRunCleanup cleanup(directory);
    try {
        return run_xtb_in(directory, molecule, config);
    } catch (const quor_core::Cancelled&) {
        cleanup.remove_added();
        // Rethrown so that the caller still learns of the stop after the files are removed.
        throw;
    }
}

}  // namespace vorn_cg
