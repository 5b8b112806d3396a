// The format registry: each format's names, extensions, reader, writer and capabilities.

#include "quor_io/formats.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "quor_core/compressed_input.hpp"
#include "quor_io/amber.hpp"
#include "quor_io/cpt.hpp"
#include "quor_io/dcd.hpp"
#include "quor_io/gro_traj.hpp"
#include "quor_io/gromos96_traj.hpp"
#include "quor_io/h5md.hpp"
#include "quor_io/pdb_traj.hpp"
#include "quor_io/tng.hpp"
#include "quor_io/trr.hpp"
#include "quor_io/xtc.hpp"
#include "quor_io/xyz_traj.hpp"

namespace quor_io {

namespace {

// Adapts a reader whose `open` takes only the path to the signature that the registry's `open`
// entries share. The options are dropped here, so a reader that needs one of them needs an opener
// of its own, as DCD and mdcrd have.
template <class R>
std::unique_ptr<TrajReader> open_plain(const std::filesystem::path& path, const ReaderOptions&) {
    return R::open(path);
}

// Of the options only `dcd_length_scale` reaches the reader; the mdcrd fields have no effect on a
// DCD file.
std::unique_ptr<TrajReader> open_dcd(const std::filesystem::path& path, const ReaderOptions& options) {
    return DcdReader::open(path, options.dcd_length_scale);
}

// The atom count has to come from the caller, which the registry announces with `needs_atom_count`
// in `kMdcrdRead`.
std::unique_ptr<TrajReader> open_mdcrd(const std::filesystem::path& path, const ReaderOptions& options) {
    // Zero stands for a count that was not given. It is refused before the file is opened, so this
    // error comes first even when the path does not exist.
    if (options.mdcrd_atoms == 0)
        throw TrajError::invalid(path.string() + ": an mdcrd file is read with the atom count of its system");
    return MdcrdReader::open(path, options.mdcrd_atoms, options.mdcrd_cell_angles);
}

// The writers' counterpart of `open_plain`: the options are ignored, and the atom count is fixed
// when the writer is created.
template <class W>
std::unique_ptr<TrajWriter> create_plain(const std::filesystem::path& path, std::size_t n_atoms, const WriterOptions&) {
    return W::create(path, n_atoms);
}

std::unique_ptr<TrajWriter> create_dcd(const std::filesystem::path& path, std::size_t n_atoms,
                                       const WriterOptions& options) {
    return DcdWriter::create(path, n_atoms, options.dcd_frames);
}

// Both options are passed by name into the writer's own options, so precision and container are
// chosen independently of each other.
std::unique_ptr<TrajWriter> create_netcdf(const std::filesystem::path& path, std::size_t n_atoms,
                                          const WriterOptions& options) {
    return AmberNetcdfWriter::create(path, n_atoms,
                                     {.double_precision = options.netcdf_double, .hdf5 = options.netcdf_hdf5});
}

using Names = std::string_view[];

// The registry's entries refer to these arrays instead of copying them, so they need static
// storage. Extensions are spelled in lower case without the dot, and lookups compare them exactly.
constexpr Names kDcd = {"dcd"}, kXtc = {"xtc"}, kGro = {"gro"}, kG96 = {"g96"}, kGromos96 = {"gromos96"},
                kCpt = {"cpt"}, kH5md = {"h5md"}, kTng = {"tng"}, kTrr = {"trr"}, kPdb = {"pdb"},
                kPdbOlder = {"ent", "brk"}, kPdbqt = {"pdbqt"}, kNetcdf = {"netcdf", "nc", "ncdf"}, kNetcdfRestart = {"ncrst"},
                kMdcrd = {"mdcrd"}, kXyz = {"xyz"};

// What each reader hands over and offers, and what each writer holds (GRO and GROMOS96 alike, H5MD
// and TNG alike, PDB and PDBQT one reader).
constexpr ReadCaps kDcdRead = {.box = true, .frame_count = true, .flat = true, .position = true};
constexpr ReadCaps kXtcRead = {.box = true, .time = true, .step = true, .flat = true};
// `compressed_input` is more than a description: `open_reader` refuses compressed files for every
// format that leaves it unset. Set it only for a reader that decompresses its input itself.
constexpr ReadCaps kGromacsTextRead = {
    .box = true, .time = true, .step = true, .velocities = true, .compressed_input = true};
constexpr ReadCaps kCptRead = {.box = true, .time = true, .velocities = true, .lambda = true, .frame_count = true};
constexpr ReadCaps kForcesRead = {
    .box = true, .time = true, .step = true, .velocities = true, .forces = true, .frame_count = true};
constexpr ReadCaps kTrrRead = {.box = true, .time = true, .step = true, .velocities = true, .forces = true,
                               .lambda = true, .frame_count = true};
constexpr ReadCaps kPdbRead = {.box = true, .frame_count = true, .compressed_input = true};
constexpr ReadCaps kNetcdfRead = {.box = true, .time = true, .velocities = true, .forces = true,
                                  .frame_count = true, .flat = true, .flat_with_cells = true};
constexpr ReadCaps kMdcrdRead = {.box = true, .compressed_input = true, .needs_atom_count = true};
constexpr ReadCaps kXyzRead = {.frame_count = true, .compressed_input = true};

// These flags describe what a writer stores; whether a format has a writer at all is decided by
// its `create` entry. DCD, for instance, has `create` but names no write flags, and so keeps the
// defaults of `WriteCaps`.
constexpr WriteCaps kXtcWrite = {.step = true, .time = true};
constexpr WriteCaps kGromacsTextWrite = {.step = true, .time = true, .velocities = true};
constexpr WriteCaps kCptWrite = {.step = true, .time = true, .velocities = true, .lambda = true};
constexpr WriteCaps kForcesWrite = {.step = true, .time = true, .velocities = true, .forces = true};
constexpr WriteCaps kTrrWrite = {.step = true, .time = true, .velocities = true, .forces = true, .lambda = true};
constexpr WriteCaps kNetcdfWrite = {.time = true, .velocities = true, .forces = true};

// The registry's order is the order in which the module lists the formats.
constexpr Format kFormats[] = {
    {.name = "dcd", .extensions = kDcd, .open = open_dcd, .read = kDcdRead, .create = create_dcd},
    {.name = "xtc", .extensions = kXtc, .open = open_plain<XtcReader>, .read = kXtcRead,
     .create = create_plain<XtcWriter>, .write = kXtcWrite},
    {.name = "gro", .extensions = kGro, .open = open_plain<GroTrajReader>, .read = kGromacsTextRead,
     .create = create_plain<GroTrajWriter>, .write = kGromacsTextWrite},
    {.name = "g96", .aliases = kGromos96, .extensions = kG96, .open = open_plain<Gromos96TrajReader>,
     .read = kGromacsTextRead, .create = create_plain<Gromos96TrajWriter>, .write = kGromacsTextWrite},
    {.name = "cpt", .extensions = kCpt, .open = open_plain<CptReader>, .read = kCptRead,
     .create = create_plain<CptWriter>, .write = kCptWrite},
    {.name = "h5md", .extensions = kH5md, .open = open_plain<H5mdReader>, .read = kForcesRead,
     .create = create_plain<H5mdWriter>, .write = kForcesWrite},
    {.name = "tng", .extensions = kTng, .open = open_plain<TngReader>, .read = kForcesRead,
     .create = create_plain<TngWriter>, .write = kForcesWrite},
    {.name = "trr", .extensions = kTrr, .open = open_plain<TrrReader>, .read = kTrrRead,
     .create = create_plain<TrrWriter>, .write = kTrrWrite},
    {.name = "pdb", .extensions = kPdb, .unlisted_extensions = kPdbOlder, .open = open_plain<PdbTrajReader>,
     .read = kPdbRead},
    {.name = "pdbqt", .extensions = kPdbqt, .open = open_plain<PdbTrajReader>, .read = kPdbRead},
    {.name = "netcdf", .extensions = kNetcdf, .unlisted_extensions = kNetcdfRestart, .open = open_plain<AmberNetcdfReader>, .read = kNetcdfRead,
     .create = create_netcdf, .write = kNetcdfWrite},
    {.name = "mdcrd", .extensions = kMdcrd, .open = open_mdcrd, .read = kMdcrdRead},
    {.name = "xyz", .extensions = kXyz, .offered = false, .open = open_plain<XyzTrajReader>, .read = kXyzRead},
};

// Exact, case-sensitive comparison. An empty list matches nothing, so formats without aliases or
// unlisted extensions need no special case.
bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every name of the formats that `has`, in the registry's order.
template <class Has>
std::vector<std::string_view> names_where(Has has) {
    std::vector<std::string_view> names;
    for (const Format& f : kFormats) {
        if (!has(f))
            continue;
        names.push_back(f.name);
        names.insert(names.end(), f.aliases.begin(), f.aliases.end());
    }
    return names;
}

}  // namespace

// Unlisted extensions count as well: "ent" belongs to pdb and "ncrst" to netcdf, although neither
// is in `extensions`.
bool Format::has_extension(std::string_view ext) const {
    return contains(extensions, ext) || contains(unlisted_extensions, ext);
}

// The span covers a static table, so it and the pointers returned by the lookups below stay valid
// for the whole run.
std::span<const Format> formats() { return kFormats; }

// Looks at names and aliases, not at extensions: "gromos96" finds the g96 entry, while "nc" gives
// null. Callers have to check for null.
const Format* find_format(std::string_view name) {
    for (const Format& f : kFormats)
        if (f.name == name || contains(f.aliases, name))
            return &f;
    return nullptr;
}

// Looks at extensions only: "nc" finds netcdf here, while the alias "gromos96" gives null. The
// first match in registry order wins, so an extension shared by two formats would always go to the
// earlier one.
const Format* format_by_extension(std::string_view extension) {
    for (const Format& f : kFormats)
        if (f.has_extension(extension))
            return &f;
    return nullptr;
}

// An unknown name and a known format without an opener both give false, the same two cases in
// which `open_reader` throws.
bool has_reader(std::string_view format) {
    const Format* f = find_format(format);
    return f && f->open;
}

// Only the `open` entry counts. `offered` is not consulted, so xyz is in the list too.
std::vector<std::string_view> reader_formats() {
    return names_where([](const Format& f) { return f.open != nullptr; });
}

std::vector<std::string_view> writer_formats() {
    return names_where([](const Format& f) { return f.create != nullptr; });
}

// An unknown format gives a `std::runtime_error`, not a `TrajError`, so callers that catch only
// the latter miss it.
std::unique_ptr<TrajReader> open_reader(std::string_view format, const std::filesystem::path& path,
                                        const ReaderOptions& options) {
    const Format* f = find_format(format);
    if (!f || !f->open)
        throw std::runtime_error("unknown reader format: " + std::string(format));
    // This runs before the reader opens the file, so compressed input is reported as such and not
    // as a malformed file of the format.
    if (!f->read.compressed_input)
        quor_core::refuse_compressed_input(path, std::string(format) + " data");
    return f->open(path, options);
}

bool has_writer(std::string_view format) {
    const Format* f = find_format(format);
    return f && f->create;
}

// `options` is handed on whole and each creator picks its own fields, so settings meant for
// another format are silently ignored.
std::unique_ptr<TrajWriter> create_writer(std::string_view format, const std::filesystem::path& path,
                                          std::size_t n_atoms, const WriterOptions& options) {
    const Format* f = find_format(format);
    if (!f || !f->create)
        throw std::runtime_error("unknown writer format: " + std::string(format));
    return f->create(path, n_atoms, options);
}

}  // namespace quor_io
