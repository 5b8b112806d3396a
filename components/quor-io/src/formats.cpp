// The readers and writers by format name.

#include "quor_io/formats.hpp"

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

using ReaderOpener = std::unique_ptr<TrajReader> (*)(const std::filesystem::path&, const ReaderOptions&);

template <class R>
std::unique_ptr<TrajReader> open_plain(const std::filesystem::path& path, const ReaderOptions&) {
    return R::open(path);
}

std::unique_ptr<TrajReader> open_dcd(const std::filesystem::path& path, const ReaderOptions& options) {
    return DcdReader::open(path, options.dcd_length_scale);
}

std::unique_ptr<TrajReader> open_mdcrd(const std::filesystem::path& path, const ReaderOptions& options) {
    if (options.mdcrd_atoms == 0)
        throw TrajError::invalid(path.string() + ": an mdcrd file is read with the atom count of its system");
    return MdcrdReader::open(path, options.mdcrd_atoms, options.mdcrd_cell_angles);
}

struct ReaderEntry {
    std::string_view name;
    ReaderOpener open;
    // Text formats read gzip-compressed files (the line reader); binary ones take none.
    bool text = false;
};

constexpr ReaderEntry kReaders[] = {
    {"dcd", open_dcd},
    {"xtc", open_plain<XtcReader>},
    {"trr", open_plain<TrrReader>},
    {"tng", open_plain<TngReader>},
    {"h5md", open_plain<H5mdReader>},
    {"gro", open_plain<GroTrajReader>, true},
    {"g96", open_plain<Gromos96TrajReader>, true},
    {"gromos96", open_plain<Gromos96TrajReader>, true},
    {"cpt", open_plain<CptReader>},
    {"pdb", open_plain<PdbTrajReader>, true},
    {"pdbqt", open_plain<PdbTrajReader>, true},
    {"xyz", open_plain<XyzTrajReader>, true},
    {"netcdf", open_plain<AmberNetcdfReader>},
    {"mdcrd", open_mdcrd, true},
};

const ReaderEntry* find_reader(std::string_view format) {
    for (const auto& entry : kReaders)
        if (entry.name == format)
            return &entry;
    return nullptr;
}

// Each writer class behind the one interface; `put` hands it the fields its format holds.
template <class W, class Put>
class Adapter final : public TrajWriter {
public:
    explicit Adapter(std::unique_ptr<W> writer) : writer_(std::move(writer)) {}
    void write_frame(const WriterFrame& frame) override { Put{}(*writer_, frame); }
    void flush() override { writer_->flush(); }

private:
    std::unique_ptr<W> writer_;
};

struct PutDcd {
    void operator()(DcdWriter& w, const WriterFrame& f) const {
        if (f.dcd_noted_step)
            w.note_step(*f.dcd_noted_step);
        if (f.time)
            w.note_time(*f.time);
        w.write_frame(f.coords, f.box);
    }
};
struct PutXtc {
    void operator()(XtcWriter& w, const WriterFrame& f) const { w.write_frame(f.coords, f.box, f.step, f.time); }
};
struct PutTrr {
    void operator()(TrrWriter& w, const WriterFrame& f) const {
        w.write_frame(f.coords, f.box, f.step, f.time, f.lambda, f.velocities, f.forces);
    }
};
struct PutCpt {
    void operator()(CptWriter& w, const WriterFrame& f) const {
        w.write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.lambda);
    }
};
// GRO and GROMOS96: velocities.
struct PutWithVelocities {
    template <class W>
    void operator()(W& w, const WriterFrame& f) const {
        w.write_frame(f.coords, f.box, f.step, f.time, f.velocities);
    }
};
// H5MD, TNG and NetCDF: velocities and forces.
struct PutWithVelocitiesForces {
    template <class W>
    void operator()(W& w, const WriterFrame& f) const {
        w.write_frame(f.coords, f.box, f.step, f.time, f.velocities, f.forces);
    }
};

template <class W, class Put>
std::unique_ptr<TrajWriter> adapt(std::unique_ptr<W> writer) {
    return std::make_unique<Adapter<W, Put>>(std::move(writer));
}

using WriterCreator = std::unique_ptr<TrajWriter> (*)(const std::filesystem::path&, std::size_t, const WriterOptions&);

template <class W, class Put>
std::unique_ptr<TrajWriter> create_plain(const std::filesystem::path& path, std::size_t n_atoms, const WriterOptions&) {
    return adapt<W, Put>(W::create(path, n_atoms));
}

std::unique_ptr<TrajWriter> create_dcd(const std::filesystem::path& path, std::size_t n_atoms,
                                       const WriterOptions& options) {
    return adapt<DcdWriter, PutDcd>(DcdWriter::create(path, n_atoms, options.dcd_frames));
}

std::unique_ptr<TrajWriter> create_netcdf(const std::filesystem::path& path, std::size_t n_atoms,
                                          const WriterOptions& options) {
    return adapt<AmberNetcdfWriter, PutWithVelocitiesForces>(
        AmberNetcdfWriter::create(path, n_atoms, {.double_precision = options.netcdf_double, .hdf5 = options.netcdf_hdf5}));
}

struct WriterEntry {
    std::string_view name;
    WriterCreator create;
};

constexpr WriterEntry kWriters[] = {
    {"dcd", create_dcd},
    {"xtc", create_plain<XtcWriter, PutXtc>},
    {"trr", create_plain<TrrWriter, PutTrr>},
    {"tng", create_plain<TngWriter, PutWithVelocitiesForces>},
    {"h5md", create_plain<H5mdWriter, PutWithVelocitiesForces>},
    {"gro", create_plain<GroTrajWriter, PutWithVelocities>},
    {"g96", create_plain<Gromos96TrajWriter, PutWithVelocities>},
    {"gromos96", create_plain<Gromos96TrajWriter, PutWithVelocities>},
    {"cpt", create_plain<CptWriter, PutCpt>},
    {"netcdf", create_netcdf},
};

const WriterEntry* find_writer(std::string_view format) {
    for (const auto& entry : kWriters)
        if (entry.name == format)
            return &entry;
    return nullptr;
}

}  // namespace

bool has_reader(std::string_view format) { return find_reader(format) != nullptr; }

std::vector<std::string_view> reader_formats() {
    std::vector<std::string_view> names;
    for (const auto& entry : kReaders)
        names.push_back(entry.name);
    return names;
}

std::vector<std::string_view> writer_formats() {
    std::vector<std::string_view> names;
    for (const auto& entry : kWriters)
        names.push_back(entry.name);
    return names;
}

std::unique_ptr<TrajReader> open_reader(std::string_view format, const std::filesystem::path& path,
                                        const ReaderOptions& options) {
    const ReaderEntry* entry = find_reader(format);
    if (!entry)
        throw std::runtime_error("unknown reader format: " + std::string(format));
    if (!entry->text)
        quor_core::refuse_compressed_input(path, std::string(format) + " data");
    return entry->open(path, options);
}

bool has_writer(std::string_view format) { return find_writer(format) != nullptr; }

std::unique_ptr<TrajWriter> create_writer(std::string_view format, const std::filesystem::path& path,
                                          std::size_t n_atoms, const WriterOptions& options) {
    const WriterEntry* entry = find_writer(format);
    if (!entry)
        throw std::runtime_error("unknown writer format: " + std::string(format));
    return entry->create(path, n_atoms, options);
}

}  // namespace quor_io
