#include "quor_io/h5md.hpp"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format_support.hpp"
#include "quor_core/error.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_io {

using quor_core::Mat3f;
using quor_core::Row4;

static_assert(sizeof(Row3) == 3 * sizeof(float), "rows are read and written as packed floats");

namespace {

// Owns one HDF5 identifier of any kind (file, group, dataset, dataspace, type, attribute, list).
class H5Id {
public:
    H5Id() = default;
    explicit H5Id(hid_t id) noexcept : id_(id) {}
    H5Id(H5Id&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
    H5Id& operator=(H5Id&& other) noexcept {
        if (this != &other) {
            release();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    H5Id(const H5Id&) = delete;
    H5Id& operator=(const H5Id&) = delete;
    ~H5Id() { release(); }

    hid_t get() const noexcept { return id_; }
    bool valid() const noexcept { return id_ >= 0; }

private:
    void release() noexcept {
        if (id_ >= 0) H5Idec_ref(id_);
        id_ = H5I_INVALID_HID;
    }
    hid_t id_ = H5I_INVALID_HID;
};

struct ErrorWalk {
    std::string api;
    std::string api_desc;
    std::string deepest;
};

herr_t collect_error(unsigned n, const H5E_error2_t* err, void* data) {
    auto* walk = static_cast<ErrorWalk*>(data);
    const std::string desc = err->desc ? err->desc : "";
    if (n == 0) {
        walk->api = std::string(err->func_name ? err->func_name : "?") + "(): " + desc;
        walk->api_desc = desc;
    }
    walk->deepest = desc;
    return 0;
}

// Converts the failure of the HDF5 call just made into a TrajError carrying the library's own
// description: the failing API call and, when there is one, the innermost cause.
TrajError map_h5_err(std::string_view call) {
    ErrorWalk walk;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &walk);
    H5Eclear2(H5E_DEFAULT);
    std::string text;
    if (walk.api.empty()) {
        text = std::string(call) + " failed";
    } else {
        text = walk.api;
        if (!walk.deepest.empty() && walk.deepest != walk.api_desc) text += " (" + walk.deepest + ")";
        std::replace(text.begin(), text.end(), '\n', ' ');
    }
    return TrajError::parse("H5MD error: " + text);
}

H5Id checked(hid_t id, std::string_view call) {
    if (id < 0) throw map_h5_err(call);
    return H5Id(id);
}

void check(herr_t status, std::string_view call) {
    if (status < 0) throw map_h5_err(call);
}

// Reads the block of `dataset` that starts at `offset` and spans `count` (one entry per dimension)
// into `dest`, as `type`.
void read_slab(hid_t dataset, hid_t type, std::span<const hsize_t> offset, std::span<const hsize_t> count, void* dest) {
    H5Id file_space = checked(H5Dget_space(dataset), "H5Dget_space");
    check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr),
          "H5Sselect_hyperslab");
    H5Id mem_space = checked(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), "H5Screate_simple");
    check(H5Dread(dataset, type, mem_space.get(), file_space.get(), H5P_DEFAULT, dest), "H5Dread");
}

// HDF5 prints its error stack by default; failures reach callers only as TrajErrors.
// Also keeps the library from closing, at process exit, what it still holds open: after a write
// that the file system refused (a full disk, a limit on file size), the datasets of that file
// can be neither flushed nor closed, and the library's own clean-up at exit crashes on them. Every
// handle of this module is closed by its owner before then; the call has to come before any other.
void silence_hdf5_errors() {
    static const bool no_exit_cleanup = [] {
        H5dont_atexit();
        return true;
    }();
    (void)no_exit_cleanup;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

std::string native_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.find('\0') != std::string::npos) throw TrajError::invalid("H5MD path contains interior NUL");
    return s;
}

std::string shape_text(const std::vector<hsize_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    return out + "]";
}

std::vector<hsize_t> dataset_shape(hid_t dataset) {
    H5Id space = checked(H5Dget_space(dataset), "H5Dget_space");
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) throw map_h5_err("H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0) check(H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr), "H5Sget_simple_extent_dims");
    return dims;
}

std::string object_name(hid_t id) {
    const ssize_t len = H5Iget_name(id, nullptr, 0);
    if (len <= 0) return "?";
    std::string name(static_cast<std::size_t>(len) + 1, '\0');
    H5Iget_name(id, name.data(), name.size());
    name.resize(static_cast<std::size_t>(len));
    return name;
}

// Whether every link along an absolute path exists (each step is tested, so a missing group on
// the way answers "no" rather than failing).
bool link_exists(hid_t file, const std::string& path) {
    std::size_t pos = 1;
    while (true) {
        const std::size_t next = path.find('/', pos);
        const std::string prefix = path.substr(0, next);
        const htri_t exists = H5Lexists(file, prefix.c_str(), H5P_DEFAULT);
        if (exists < 0) throw map_h5_err("H5Lexists");
        if (exists == 0) return false;
        if (next == std::string::npos) return true;
        pos = next + 1;
    }
}

// ---- unit texts ----

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

using UnitFn = std::optional<float> (*)(std::string_view);

std::optional<float> lookup(std::string_view unit, std::initializer_list<std::pair<std::string_view, float>> table) {
    const std::string norm = normalize_unit(unit);
    for (const auto& [text, factor] : table)
        if (norm == text) return factor;
    return std::nullopt;
}

// ---- variable-length unit strings ----
//
// HDF5 reads a variable-length string from the file's global heap inside H5Aread and trusts the
// heap reference and the heap collection it finds: an object index past the collection's objects
// or an object size past its end has the 1.10 library read out of bounds. Before such a read the
// reference is looked up in the dataset's object header and checked against its collection. Only
// layouts this check knows (version 1 object headers, 8-byte addresses and sizes, the attribute in
// the header itself) are checked; others are left to HDF5.

class FileBytes {
public:
    explicit FileBytes(const std::string& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            size_ = static_cast<std::uint64_t>(in_.tellg());
        }
    }
    bool ok() const { return static_cast<bool>(in_); }
    std::uint64_t size() const { return size_; }
    // `n` bytes at `at`, or nothing when they lie past the end of the file.
    std::optional<std::string> read(std::uint64_t at, std::uint64_t n) {
        if (at > size_ || n > size_ - at) return std::nullopt;
        std::string out(static_cast<std::size_t>(n), '\0');
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        if (!in_.read(out.data(), static_cast<std::streamsize>(n))) return std::nullopt;
        return out;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

std::uint64_t le(std::string_view b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

struct HeapReference {
    std::uint64_t length = 0, collection = 0, index = 0;
};

// Calls `f(type, body)` for every message of the version 1 object header at file address
// `header` (continuation blocks followed). False when the header is of another kind or cannot be
// walked; the caller then leaves the object to HDF5.
template <class F>
bool for_each_message(FileBytes& file, std::uint64_t base, std::uint64_t header, F f) {
    const auto head = file.read(base + header, 16);
    if (!head || (*head)[0] != 1) return false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks{{base + header + 16, le(*head, 8, 4)}};
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        if (c == 64) return false;
        const auto bytes = file.read(chunks[c].first, chunks[c].second);
        if (!bytes) return false;
        const std::string_view b(*bytes);
        for (std::size_t p = 0; p + 8 <= b.size();) {
            const std::uint64_t type = le(b, p, 2), size = le(b, p + 2, 2);
            p += 8;
            if (size > b.size() - p) return false;
            const std::string_view body = b.substr(p, static_cast<std::size_t>(size));
            p += static_cast<std::size_t>(size);
            if (type == 0x10 && body.size() >= 16) chunks.emplace_back(base + le(body, 0, 8), le(body, 8, 8));
            f(type, body);
        }
    }
    return true;
}

// The heap references of the variable-length "unit" attribute in the object header at `header`;
// nothing when the header is of another kind or holds no such attribute.
std::vector<HeapReference> unit_references(FileBytes& file, std::uint64_t base, std::uint64_t header) {
    std::vector<HeapReference> refs;
    const bool walked = for_each_message(file, base, header, [&](std::uint64_t type, std::string_view body) {
        if (type != 0x0C || body.size() < 8) return;
        const unsigned version = static_cast<unsigned char>(body[0]);
        const std::uint64_t name = le(body, 2, 2), dtype = le(body, 4, 2), space = le(body, 6, 2);
        const auto pad = [&](std::uint64_t n) { return version == 1 ? (n + 7) / 8 * 8 : n; };
        std::uint64_t q = version == 3 ? 9 : 8;
        if (version < 1 || version > 3 || name == 0 || dtype == 0 || q + pad(name) + pad(dtype) + pad(space) > body.size())
            return;
        if (body.substr(static_cast<std::size_t>(q), static_cast<std::size_t>(name - 1)) != "unit") return;
        q += pad(name);
        if ((static_cast<unsigned char>(body[static_cast<std::size_t>(q)]) & 0x0F) != 9) return;  // not variable-length
        q += pad(dtype) + pad(space);
        for (; q + 16 <= body.size(); q += 16)
            refs.push_back({le(body, static_cast<std::size_t>(q), 4), le(body, static_cast<std::size_t>(q) + 4, 8),
                            le(body, static_cast<std::size_t>(q) + 12, 4)});
    });
    return walked ? refs : std::vector<HeapReference>{};
}

// Whether a layout message declares chunks of which one dimension is 0 (HDF5 1.10 divides by
// the chunk dimensions when it opens the dataset).
bool chunk_dimension_zero(std::string_view body) {
    if (body.size() < 2) return false;
    const unsigned version = static_cast<unsigned char>(body[0]);
    std::size_t at = 0, rank = 0, width = 4;
    if (version == 1 || version == 2) {
        if (body.size() < 8 || body[2] != 2) return false;
        rank = static_cast<unsigned char>(body[1]);
        at = 8 + 8;
    } else if (version == 3) {
        if (body[1] != 2 || body.size() < 3) return false;
        rank = static_cast<unsigned char>(body[2]);
        at = 3 + 8;
    } else if (version == 4) {
        if (body[1] != 2 || body.size() < 5) return false;
        rank = static_cast<unsigned char>(body[3]);
        width = static_cast<unsigned char>(body[4]);
        at = 5;
        if (width < 1 || width > 8) return true;
    } else {
        return false;
    }
    if (rank == 0) return true;
    for (std::size_t i = 0; i < rank; ++i) {
        if (at + width > body.size()) return false;
        if (le(body, at, width) == 0) return true;
        at += width;
    }
    return false;
}

struct FileLayout {
    std::uint64_t base = 0;
    std::string name;
};

// The file's base address and name, when it uses 8-byte addresses and sizes (the layouts the
// checks below know).
std::optional<FileLayout> checkable_file(hid_t obj) {
    H5Id file_id(H5Iget_file_id(obj));
    H5Id fcpl(file_id.valid() ? H5Fget_create_plist(file_id.get()) : H5I_INVALID_HID);
    std::size_t addr_size = 0, len_size = 0;
    hsize_t userblock = 0;
    if (!fcpl.valid() || H5Pget_sizes(fcpl.get(), &addr_size, &len_size) < 0 ||
        H5Pget_userblock(fcpl.get(), &userblock) < 0 || addr_size != 8 || len_size != 8) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    const ssize_t n = H5Fget_name(obj, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::string name(static_cast<std::size_t>(n) + 1, '\0');
    H5Fget_name(obj, name.data(), name.size());
    name.resize(static_cast<std::size_t>(n));
    return FileLayout{userblock, std::move(name)};
}

// Refuses the dataset at `path` before HDF5 opens it when its layout declares a chunk dimension
// of 0.
void check_chunk_layout(hid_t file, const std::string& path) {
    H5O_info_t info{};
    if (H5Oget_info_by_name2(file, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;  // HDF5 reports the missing or unreadable object itself
    }
    const auto layout = checkable_file(file);
    if (!layout) return;
    FileBytes bytes(layout->name);
    if (!bytes.ok()) return;
    bool zero = false;
    for_each_message(bytes, layout->base, info.addr, [&](std::uint64_t type, std::string_view body) {
        if (type == 0x08 && chunk_dimension_zero(body)) zero = true;
    });
    if (zero) throw TrajError::parse("damaged H5MD dataset layout of " + path + ": a chunk dimension of 0");
}

// Whether the heap object a reference names exists in a well-formed collection and holds the
// reference's length.
bool heap_object_sound(FileBytes& file, std::uint64_t base, const HeapReference& ref) {
    const auto head = file.read(base + ref.collection, 16);
    if (!head || head->compare(0, 4, "GCOL") != 0 || (*head)[4] != 1) return false;
    const std::uint64_t size = le(*head, 8, 8);
    if (size < 16) return false;
    const auto bytes = file.read(base + ref.collection, size);
    if (!bytes) return false;
    const std::string_view b(*bytes);
    // The walk HDF5 makes when it loads the collection: every object, the free space (index 0,
    // whose size covers its own header) included, must end inside the collection and move on.
    std::optional<std::uint64_t> found;
    for (std::size_t p = 16; p + 16 <= b.size();) {
        const std::uint64_t index = le(b, p, 2), length = le(b, p + 8, 8);
        std::uint64_t need;
        if (index == 0) {
            need = length;
            if (need < 16) return false;
        } else {
            if (length > b.size() - p - 16) return false;
            need = 16 + (length + 7) / 8 * 8;
        }
        if (need > b.size() - p) return false;
        if (index == ref.index && index != 0) found = length;
        p += static_cast<std::size_t>(need);
    }
    return found && *found == ref.length;
}

void check_unit_heap_references(hid_t dataset) {
    H5O_info_t info{};
    if (H5Oget_info2(dataset, &info, H5O_INFO_BASIC) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    const auto layout = checkable_file(dataset);
    if (!layout) return;
    FileBytes file(layout->name);
    if (!file.ok()) return;
    for (const HeapReference& ref : unit_references(file, layout->base, info.addr))
        if (!heap_object_sound(file, layout->base, ref))
            throw TrajError::parse("damaged H5MD unit attribute on " + object_name(dataset) +
                                   ": its string lies outside the file's global heap");
}

// Reads the dataset's `unit` attribute as text: a single variable-length or fixed-length string,
// or else an array of bytes up to the first zero. Absent when there is no readable attribute.
std::optional<std::string> read_unit_text(hid_t dataset) {
    H5Id attr(H5Aopen(dataset, "unit", H5P_DEFAULT));
    if (!attr.valid()) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    const auto representation_error = [&] {
        H5Eclear2(H5E_DEFAULT);
        return TrajError::parse("unsupported H5MD unit attribute representation on " + object_name(dataset));
    };
    H5Id type(H5Aget_type(attr.get()));
    H5Id space(H5Aget_space(attr.get()));
    if (!type.valid() || !space.valid()) throw representation_error();
    const hssize_t npoints = H5Sget_simple_extent_npoints(space.get());
    if (npoints < 0) throw representation_error();

    if (H5Tget_class(type.get()) == H5T_STRING && npoints == 1) {
        if (H5Tis_variable_str(type.get()) > 0) {
            check_unit_heap_references(dataset);
            H5Id mem(H5Tcopy(H5T_C_S1));
            H5Tset_size(mem.get(), H5T_VARIABLE);
            H5T_cset_t cset = H5Tget_cset(type.get());
            H5Tset_cset(mem.get(), cset == H5T_CSET_ASCII ? H5T_CSET_ASCII : H5T_CSET_UTF8);
            char* value = nullptr;
            if (H5Aread(attr.get(), mem.get(), &value) >= 0) {
                std::string text = value ? value : "";
                if (value) H5free_memory(value);
                if (!quor_core::valid_utf8(text)) throw representation_error();
                return text;
            }
        } else {
            const std::size_t size = H5Tget_size(type.get());
            // The stored value must hold the string the type announces before HDF5 copies it out.
            if (size > 0 && H5Aget_storage_size(attr.get()) < size) throw representation_error();
            if (size > 0) {
                H5Id mem(H5Tcopy(type.get()));
                std::string bytes(size, '\0');
                if (mem.valid() && H5Aread(attr.get(), mem.get(), bytes.data()) >= 0) {
                    bytes.resize(std::min(bytes.find('\0'), bytes.size()));
                    if (!quor_core::valid_utf8(bytes)) throw representation_error();
                    return bytes;
                }
            }
        }
        H5Eclear2(H5E_DEFAULT);
    }
    // Byte-array fallback; an attribute never holds more elements than its storage has bytes.
    const hsize_t storage = H5Aget_storage_size(attr.get());
    if (static_cast<hsize_t>(npoints) > storage) throw representation_error();
    std::string bytes(static_cast<std::size_t>(npoints), '\0');
    if (npoints > 0 && H5Aread(attr.get(), H5T_NATIVE_UINT8, bytes.data()) < 0) throw representation_error();
    bytes.resize(std::min(bytes.find('\0'), bytes.size()));
    if (!quor_core::valid_utf8(bytes)) throw representation_error();
    return bytes;
}

float read_dataset_scale(hid_t dataset, float default_factor, UnitFn unit_fn) {
    const std::optional<std::string> text = read_unit_text(dataset);
    if (!text) return default_factor;
    const std::optional<float> factor = unit_fn(*text);
    if (!factor)
        throw TrajError::unsupported("unsupported H5MD unit '" + *text + "' for dataset " + object_name(dataset));
    return *factor;
}

// ---- reader datasets ----

// Opens a dataset for reading. Through its chunk cache, HDF5 reads an unfiltered chunk into a
// buffer of the size that the chunk's index record gives and copies it out at the chunk's full
// size, so a damaged index (a record with a short size, keys out of order) has it read past that
// buffer. Without a chunk cache it reads the selected values of unfiltered chunks straight from
// the file, which is as fast; filtered chunks keep the cache, without which a chunk holding several
// frames would be decoded again for every read.
H5Id open_dataset(hid_t file, const std::string& path) {
    check_chunk_layout(file, path);
    H5Id dataset = checked(H5Dopen2(file, path.c_str(), H5P_DEFAULT), "H5Dopen2");
    H5Id dcpl = checked(H5Dget_create_plist(dataset.get()), "H5Dget_create_plist");
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED || H5Pget_nfilters(dcpl.get()) != 0) return dataset;
    H5Id dapl = checked(H5Pcreate(H5P_DATASET_ACCESS), "H5Pcreate");
    check(H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0), "H5Pset_chunk_cache");
    dataset = H5Id();
    return checked(H5Dopen2(file, path.c_str(), dapl.get()), "H5Dopen2");
}

struct ParticleFrameDataset {
    H5Id dataset;
    std::size_t n_frames = 0;
    std::size_t n_atoms = 0;
    float scale = 1.0f;

    // Frames [start, min(end, n_frames)) as rows of x, y, z, in one read; times `scale` unless the
    // caller applies it while copying the rows on.
    void read_frames(std::size_t start, std::size_t end, std::vector<Row3>& out, bool apply_scale = true) const {
        out.clear();
        end = std::min(end, n_frames);
        if (start >= end) return;
        const hsize_t count[3] = {end - start, n_atoms, 3};
        const hsize_t offset[3] = {start, 0, 0};
        out.resize((end - start) * n_atoms);
        read_slab(dataset.get(), H5T_NATIVE_FLOAT, offset, count, out.data());
        if (apply_scale && scale != 1.0f)
            for (Row3& r : out)
                for (float& v : r) v *= scale;
    }
};

struct ScalarFrameDataset {
    H5Id dataset;
    std::size_t n_frames = 0;
    float scale = 1.0f;
};

enum class BoxLayout { FixedEdges, FixedMatrix, EdgesPerFrame, MatrixPerFrame };

struct BoxDataset {
    BoxLayout layout = BoxLayout::FixedEdges;
    std::size_t n_frames = 0;
    H5Id dataset;
    float scale = 1.0f;
};

// Reads rows [start, start + count) of a dataset whose other dimensions are `inner`, as floats.
void read_float_rows(hid_t dataset, std::size_t start, std::size_t count, std::span<const hsize_t> inner,
                     std::vector<float>& out) {
    std::array<hsize_t, 3> offset{start, 0, 0};
    std::array<hsize_t, 3> counts{count, 0, 0};
    std::size_t per_row = 1;
    for (std::size_t k = 0; k < inner.size(); ++k) {
        counts[k + 1] = inner[k];
        per_row *= inner[k];
    }
    const std::size_t rank = inner.size() + 1;
    out.resize(count * per_row);
    read_slab(dataset, H5T_NATIVE_FLOAT, std::span(offset).first(rank), std::span(counts).first(rank), out.data());
}

void read_all_floats(hid_t dataset, std::size_t n_values, std::vector<float>& out) {
    out.resize(n_values);
    check(H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), "H5Dread");
}

FrameBox box_from_edges(std::span<const float> edges, float scale) {
    if (edges.size() != 3) throw TrajError::parse("unexpected H5MD box vector length: " + std::to_string(edges.size()));
    return FrameBox::orthorhombic(edges[0] * scale, edges[1] * scale, edges[2] * scale);
}

FrameBox box_from_matrix(std::span<const float> values, std::array<std::size_t, 2> shape, float scale) {
    if (shape[0] != 3 || shape[1] != 3 || values.size() != 9)
        throw TrajError::parse("unexpected H5MD box matrix shape: [" + std::to_string(shape[0]) + ", " +
                               std::to_string(shape[1]) + "]");
    Mat3f m;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = values[i * 3 + j] * scale;
    bool diagonal = true;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            if (i != j && !(std::abs(m[i][j]) < 1e-5f)) diagonal = false;
    if (diagonal) return FrameBox::orthorhombic(m[0][0], m[1][1], m[2][2]);
    return FrameBox::triclinic(m);
}

std::optional<ParticleFrameDataset> open_optional_particle_dataset(hid_t file, const std::string& path,
                                                                   std::string_view short_name, float default_factor,
                                                                   std::size_t expected_atoms,
                                                                   std::optional<std::size_t> frame_limit,
                                                                   UnitFn unit_fn) {
    if (!link_exists(file, path)) return std::nullopt;
    H5Id dataset = open_dataset(file, path);
    const std::vector<hsize_t> shape = dataset_shape(dataset.get());
    if (shape.size() != 3 || shape[2] != 3)
        throw TrajError::parse("unexpected H5MD " + std::string(short_name) + " dataset shape: " + shape_text(shape));
    if (expected_atoms != 0 && shape[1] != expected_atoms)
        throw TrajError::mismatch("H5MD " + std::string(short_name) + " atom count " + std::to_string(shape[1]) +
                                  " does not match expected " + std::to_string(expected_atoms));
    if (frame_limit && shape[0] != 0 && shape[0] > *frame_limit)
        throw TrajError::mismatch("H5MD " + std::string(short_name) + " frame count " + std::to_string(shape[0]) +
                                  " exceeds position frames " + std::to_string(*frame_limit));
    if (shape[0] == 0) return std::nullopt;
    ParticleFrameDataset out;
    out.scale = read_dataset_scale(dataset.get(), default_factor, unit_fn);
    out.n_frames = static_cast<std::size_t>(shape[0]);
    out.n_atoms = static_cast<std::size_t>(shape[1]);
    out.dataset = std::move(dataset);
    return out;
}

ParticleFrameDataset open_particle_dataset(hid_t file, const std::string& path, std::string_view short_name,
                                           float default_factor) {
    auto ds = open_optional_particle_dataset(file, path, short_name, default_factor, 0, std::nullopt,
                                             parse_length_scale_to_angstrom);
    if (!ds) throw TrajError::parse("missing H5MD " + std::string(short_name) + " dataset: " + path);
    return std::move(*ds);
}

std::optional<ScalarFrameDataset> open_scalar_dataset(hid_t file, const std::string& path,
                                                      std::string_view short_name, float default_factor,
                                                      UnitFn unit_fn) {
    if (!link_exists(file, path)) return std::nullopt;
    H5Id dataset = open_dataset(file, path);
    const std::vector<hsize_t> shape = dataset_shape(dataset.get());
    if (shape.size() != 1)
        throw TrajError::parse("unexpected H5MD " + std::string(short_name) + " dataset shape: " + shape_text(shape));
    if (shape[0] == 0) return std::nullopt;
    ScalarFrameDataset out;
    out.scale = read_dataset_scale(dataset.get(), default_factor, unit_fn);
    out.n_frames = static_cast<std::size_t>(shape[0]);
    out.dataset = std::move(dataset);
    return out;
}

// The per-frame step dataset of a time-dependent group, where it lists one step per frame (a
// scalar step, the H5MD form for a fixed interval, is not read); it carries no unit.
std::optional<ScalarFrameDataset> open_step_dataset(hid_t file, const std::string& path) {
    if (!link_exists(file, path)) return std::nullopt;
    H5Id dataset = open_dataset(file, path);
    const std::vector<hsize_t> shape = dataset_shape(dataset.get());
    if (shape.size() != 1 || shape[0] == 0) return std::nullopt;
    ScalarFrameDataset out;
    out.n_frames = static_cast<std::size_t>(shape[0]);
    out.dataset = std::move(dataset);
    return out;
}

// `bytes` with every byte outside printable ASCII written as \xNN.
std::string escaped_bytes(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The particles group to read: the one group under /particles, whatever its name (GROMACS and
// our writer name it "system", MDAnalysis "trajectory"); of several, the first in name order that
// holds positions. "/particles/<name>/"; Parse "missing H5MD position dataset: /particles/<group>/
// position/value" when none does.
std::string particles_group(hid_t file) {
    std::vector<std::string> names;
    if (link_exists(file, "/particles")) {
        H5Id group = checked(H5Gopen2(file, "/particles", H5P_DEFAULT), "H5Gopen2");
        H5G_info_t info;
        check(H5Gget_info(group.get(), &info), "H5Gget_info");
        for (hsize_t i = 0; i < info.nlinks; ++i) {
            const ssize_t len =
                H5Lget_name_by_idx(group.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
            if (len < 0) throw map_h5_err("H5Lget_name_by_idx");
            std::string name(static_cast<std::size_t>(len) + 1, '\0');
            if (H5Lget_name_by_idx(group.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(),
                                   H5P_DEFAULT) < 0)
                throw map_h5_err("H5Lget_name_by_idx");
            name.resize(static_cast<std::size_t>(len));
            // Names travel into messages and paths as text: bytes that are no UTF-8 are refused here.
            if (!quor_core::valid_utf8(name))
                throw TrajError::parse("H5MD particles group name is not valid UTF-8: /particles/" +
                                       escaped_bytes(name));
            names.push_back(std::move(name));
        }
    }
    for (const std::string& name : names)
        if (link_exists(file, "/particles/" + name + "/position/value")) return "/particles/" + name + "/";
    const std::string group = names.size() == 1 ? names[0] : std::string("system");
    throw TrajError::parse("missing H5MD position dataset: /particles/" + group + "/position/value");
}

std::optional<BoxDataset> open_box_dataset(hid_t file, const std::string& particles) {
    const std::string path = particles + "box/edges/value";
    if (!link_exists(file, path)) return std::nullopt;
    H5Id dataset = open_dataset(file, path);
    BoxDataset out;
    out.scale = read_dataset_scale(dataset.get(), 10.0f, parse_length_scale_to_angstrom);
    const std::vector<hsize_t> s = dataset_shape(dataset.get());
    if (s.size() == 1 && s[0] == 3) {
        out.layout = BoxLayout::FixedEdges;
    } else if (s.size() == 2 && s[0] == 3 && s[1] == 3) {
        out.layout = BoxLayout::FixedMatrix;
    } else if (s.size() == 2 && s[1] == 3) {
        if (s[0] == 0) return std::nullopt;
        out.layout = BoxLayout::EdgesPerFrame;
        out.n_frames = static_cast<std::size_t>(s[0]);
    } else if (s.size() == 3 && s[1] == 3 && s[2] == 3) {
        if (s[0] == 0) return std::nullopt;
        out.layout = BoxLayout::MatrixPerFrame;
        out.n_frames = static_cast<std::size_t>(s[0]);
    } else {
        throw TrajError::parse("unexpected H5MD box dataset shape: " + shape_text(s));
    }
    out.dataset = std::move(dataset);
    return out;
}

// A position frame is read (and a builder sized) for every atom the dataset declares. Unless the
// data is compressed, one stored frame takes at least that many bytes of the file; deflate, the
// one filter of the system library, shrinks data by at most about 1:1032.
void check_frame_fits_file(hid_t file, const ParticleFrameDataset& position) {
    hsize_t file_size = 0;
    check(H5Fget_filesize(file, &file_size), "H5Fget_filesize");
    H5Id dcpl = checked(H5Dget_create_plist(position.dataset.get()), "H5Dget_create_plist");
    const int n_filters = H5Pget_nfilters(dcpl.get());
    if (n_filters < 0) throw map_h5_err("H5Pget_nfilters");
    const hsize_t ratio = n_filters > 0 ? 1100 : 1;
    const hsize_t limit = file_size > std::numeric_limits<hsize_t>::max() / ratio
                              ? std::numeric_limits<hsize_t>::max()
                              : file_size * ratio;
    const hsize_t frame_bytes_per_atom = 3 * sizeof(float);
    if (position.n_atoms > limit / frame_bytes_per_atom)
        throw TrajError::parse("H5MD position frame of " + std::to_string(position.n_atoms) +
                               " atoms exceeds the file size");
}

// `e` naming the file it concerns.
TrajError in_file(const TrajError& e, const std::filesystem::path& path) {
    return TrajError(e.kind(), e.message() + " (" + path.string() + ")");
}

}  // namespace

// ---- unit functions ----

std::string normalize_unit(std::string_view text) {
    std::string s = quor_core::ascii_lower(text);
    replace_all(s, "\xC3\x85", "a");                           // Å
    replace_all(s, "\xC3\xA5ngstr\xC3\xB6m", "angstrom");     // ångström
    std::string out;
    std::string piece;
    const auto flush_piece = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t w = quor_core::white_space_length(s, i)) {
            flush_piece();
            i += w;
        } else {
            piece += s[i++];
        }
    }
    flush_piece();
    return out;
}

std::optional<float> parse_length_scale_to_angstrom(std::string_view unit) {
    return lookup(unit, {{"a", 1.0f},
                         {"nm", 10.0f},
                         {"pm", 0.01f},
                         {"angstrom", 1.0f},
                         {"nanometer", 10.0f},
                         {"angstroms", 1.0f},
                         {"nanometers", 10.0f}});
}

// MDAnalysis's writer keeps the time unit of its source: "AKMA" (4.888821e-14 s) for CHARMM and
// NAMD trajectories.
constexpr float kAkmaTimePs = 0.04888821f;

std::optional<float> parse_time_scale_to_ps(std::string_view unit) {
    return lookup(unit, {{"ps", 1.0f}, {"fs", 0.001f}, {"ns", 1000.0f}, {"akma", kAkmaTimePs}});
}

std::optional<float> parse_velocity_scale_to_angstrom_per_ps(std::string_view unit) {
    return lookup(unit, {{"a/ps", 1.0f},
                         {"nm/ps", 10.0f},
                         {"a ps-1", 1.0f},
                         {"nm ps-1", 10.0f},
                         {"angstrom/ps", 1.0f},
                         {"angstrom ps-1", 1.0f},
                         {"angstroms ps-1", 1.0f},
                         {"a/akma", 1.0f / kAkmaTimePs},
                         {"angstrom/akma", 1.0f / kAkmaTimePs}});
}

std::optional<float> parse_force_scale_to_native(std::string_view unit) {
    return lookup(unit, {{"kj mol-1 nm-1", 1.0f}, {"kj mol-1 a-1", 10.0f}, {"kj mol-1 angstrom-1", 10.0f}});
}

// ---- reader ----

struct H5mdReader::State {
    std::filesystem::path path;
    H5Id file;  // declared first: closed after every dataset
    std::size_t n_atoms = 0;
    std::size_t n_frames = 0;
    std::size_t cursor = 0;
    ParticleFrameDataset position;
    std::optional<ParticleFrameDataset> velocity;
    std::optional<ParticleFrameDataset> force;
    std::optional<ScalarFrameDataset> time;
    std::optional<ScalarFrameDataset> step;
    std::optional<BoxDataset> box_edges;

    // Per-chunk buffers, kept to reuse their memory.
    std::vector<Row3> positions, velocities, forces;
    std::vector<double> time_values;
    std::vector<float> times;
    std::vector<std::int64_t> steps;
    std::vector<float> box_values;
    std::vector<FrameBox> boxes;
};

H5mdReader::H5mdReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
H5mdReader::~H5mdReader() = default;

std::unique_ptr<H5mdReader> H5mdReader::open(const std::filesystem::path& path) {
    // Errors name the file.
    return detail::naming_errors(path.string(), [&] {
    const std::string native = native_path(path);
    silence_hdf5_errors();
    auto st = std::make_unique<State>();
    try {
        st->file = checked(H5Fopen(native.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen");
        const hid_t file = st->file.get();
        const std::string particles = particles_group(file);
        st->position = open_particle_dataset(file, particles + "position/value", "position", 10.0f);
        check_frame_fits_file(file, st->position);
        st->time =
            open_scalar_dataset(file, particles + "position/time", "position/time", 1.0f, parse_time_scale_to_ps);
        st->step = open_step_dataset(file, particles + "position/step");
        st->box_edges = open_box_dataset(file, particles);
        const std::size_t n = st->position.n_atoms;
        const std::size_t f = st->position.n_frames;
        st->velocity = open_optional_particle_dataset(file, particles + "velocity/value", "velocity", 10.0f, n, f,
                                                      parse_velocity_scale_to_angstrom_per_ps);
        st->force = open_optional_particle_dataset(file, particles + "force/value", "force", 1.0f, n, f,
                                                   parse_force_scale_to_native);
    } catch (const TrajError& e) {
        throw in_file(e, path);
    }
    st->path = path;
    st->n_atoms = st->position.n_atoms;
    st->n_frames = st->position.n_frames;
    st->cursor = 0;
    return std::unique_ptr<H5mdReader>(new H5mdReader(std::move(st)));
    });
}

std::size_t H5mdReader::n_atoms() const { return state_->n_atoms; }
std::optional<std::size_t> H5mdReader::n_frames_hint() const { return state_->n_frames; }
std::size_t H5mdReader::cursor() const noexcept { return state_->cursor; }
void H5mdReader::set_cursor(std::size_t frame) noexcept { state_->cursor = frame; }
const std::filesystem::path& H5mdReader::path() const noexcept { return state_->path; }

std::size_t H5mdReader::skip_frames(std::size_t n) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& st = *state_;
    if (st.cursor >= st.n_frames) return 0;
    const std::size_t k = std::min(n, st.n_frames - st.cursor);
    st.cursor += k;
    return k;
    });
}

std::size_t H5mdReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    // Errors name the file.
    return detail::naming_errors(state_->path.string(), [&]() -> std::size_t {
    State& st = *state_;
    const std::size_t n = st.n_atoms;
    out.reset(n, max_frames);
    const std::size_t start = st.cursor;
    const std::size_t count = detail::chunk_frame_count(start, st.n_frames, max_frames);
    if (count == 0) return 0;
    const std::size_t end = start + count;

    try {
        st.position.read_frames(start, end, st.positions, false);
        const float pos_scale = st.position.scale;

        st.times.clear();
        if (out.include_time && st.time && start < st.time->n_frames) {
            const std::size_t k = std::min(st.time->n_frames, end) - start;
            st.time_values.resize(k);
            const hsize_t offset = start, cnt = k;
            read_slab(st.time->dataset.get(), H5T_NATIVE_DOUBLE, {&offset, 1}, {&cnt, 1}, st.time_values.data());
            st.times.resize(k);
            for (std::size_t i = 0; i < k; ++i) st.times[i] = static_cast<float>(st.time_values[i]) * st.time->scale;
        }

        st.steps.clear();
        if (out.include_step && st.step && start < st.step->n_frames) {
            const std::size_t k = std::min(st.step->n_frames, end) - start;
            st.steps.resize(k);
            const hsize_t offset = start, cnt = k;
            read_slab(st.step->dataset.get(), H5T_NATIVE_INT64, {&offset, 1}, {&cnt, 1}, st.steps.data());
        }

        st.boxes.clear();
        if (out.include_box && st.box_edges) {
            const BoxDataset& b = *st.box_edges;
            const hid_t ds = b.dataset.get();
            switch (b.layout) {
                case BoxLayout::FixedEdges: {
                    read_all_floats(ds, 3, st.box_values);
                    st.boxes.assign(count, box_from_edges(st.box_values, b.scale));
                    break;
                }
                case BoxLayout::FixedMatrix: {
                    read_all_floats(ds, 9, st.box_values);
                    st.boxes.assign(count, box_from_matrix(st.box_values, {3, 3}, b.scale));
                    break;
                }
                case BoxLayout::EdgesPerFrame: {
                    if (start >= b.n_frames) break;
                    const std::size_t k = std::min(b.n_frames, end) - start;
                    const hsize_t inner[1] = {3};
                    read_float_rows(ds, start, k, inner, st.box_values);
                    for (std::size_t i = 0; i < k; ++i)
                        st.boxes.push_back(
                            box_from_edges(std::span<const float>(st.box_values).subspan(i * 3, 3), b.scale));
                    break;
                }
                case BoxLayout::MatrixPerFrame: {
                    if (start >= b.n_frames) break;
                    const std::size_t k = std::min(b.n_frames, end) - start;
                    const hsize_t inner[2] = {3, 3};
                    read_float_rows(ds, start, k, inner, st.box_values);
                    for (std::size_t i = 0; i < k; ++i)
                        st.boxes.push_back(
                            box_from_matrix(std::span<const float>(st.box_values).subspan(i * 9, 9), {3, 3}, b.scale));
                    break;
                }
            }
        }

        st.velocities.clear();
        st.forces.clear();
        if (out.include_velocities && st.velocity) st.velocity->read_frames(start, end, st.velocities);
        if (out.include_forces && st.force) st.force->read_frames(start, end, st.forces);

        for (std::size_t i = 0; i < count; ++i) {
            const FrameBox box = i < st.boxes.size() ? st.boxes[i] : FrameBox::none();
            const std::optional<float> time = i < st.times.size() ? std::optional<float>(st.times[i]) : std::nullopt;
            std::span<Row4> rows = out.start_frame(box, time);
            if (i < st.steps.size()) out.set_frame_step(st.steps[i]);
            const Row3* src = st.positions.data() + i * n;
            for (std::size_t a = 0; a < n; ++a)
                rows[a] = Row4{src[a][0] * pos_scale, src[a][1] * pos_scale, src[a][2] * pos_scale, 1.0f};
            std::optional<std::span<const Row3>> vel, frc;
            if (st.velocities.size() >= (i + 1) * n) vel = std::span<const Row3>(st.velocities).subspan(i * n, n);
            if (st.forces.size() >= (i + 1) * n) frc = std::span<const Row3>(st.forces).subspan(i * n, n);
            out.set_frame_extras(vel, frc, std::nullopt);
        }
    } catch (const TrajError& e) {
        throw in_file(e, st.path);
    }
    st.cursor = end;
    return count;
    });
}

// ---- writer ----

namespace {

H5Id create_group(hid_t loc, const char* name, hid_t lcpl) {
    return checked(H5Gcreate2(loc, name, lcpl, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2");
}

H5Id utf8_string_type() {
    H5Id type = checked(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check(H5Tset_size(type.get(), H5T_VARIABLE), "H5Tset_size");
    check(H5Tset_cset(type.get(), H5T_CSET_UTF8), "H5Tset_cset");
    return type;
}

void write_string_attr(hid_t obj, const char* name, std::span<const char* const> values, bool scalar) {
    H5Id type = utf8_string_type();
    const hsize_t dims = values.size();
    H5Id space = scalar ? checked(H5Screate(H5S_SCALAR), "H5Screate") : checked(H5Screate_simple(1, &dims, nullptr),
                                                                                 "H5Screate_simple");
    H5Id attr = checked(H5Acreate2(obj, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
    check(H5Awrite(attr.get(), type.get(), values.data()), "H5Awrite");
}

void write_int_attr(hid_t obj, const char* name, std::span<const std::int32_t> values, bool scalar) {
    const hsize_t dims = values.size();
    H5Id space = scalar ? checked(H5Screate(H5S_SCALAR), "H5Screate") : checked(H5Screate_simple(1, &dims, nullptr),
                                                                                 "H5Screate_simple");
    H5Id attr = checked(H5Acreate2(obj, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
    check(H5Awrite(attr.get(), H5T_NATIVE_INT32, values.data()), "H5Awrite");
}

void set_group_string_attr(hid_t group, const char* name, const char* text) {
    const char* values[1] = {text};
    write_string_attr(group, name, values, true);
}

void set_dataset_string_attr(hid_t dataset, const char* text) { set_group_string_attr(dataset, "unit", text); }

void setup_h5md_metadata(hid_t file) {
    H5Id h5md = create_group(file, "/h5md", H5P_DEFAULT);
    H5Id author = create_group(file, "/h5md/author", H5P_DEFAULT);
    H5Id creator = create_group(file, "/h5md/creator", H5P_DEFAULT);
    H5Id modules = create_group(file, "/h5md/modules", H5P_DEFAULT);
    H5Id units = create_group(file, "/h5md/modules/units", H5P_DEFAULT);
    const std::int32_t h5md_version[2] = {1, 1};
    write_int_attr(h5md.get(), "version", h5md_version, false);
    set_group_string_attr(author.get(), "name", "vorn-md");
    set_group_string_attr(creator.get(), "name", "vorn-md");
    set_group_string_attr(creator.get(), "version", "0.1.0");
    const std::int32_t units_version[2] = {1, 0};
    write_int_attr(units.get(), "version", units_version, false);
    set_group_string_attr(units.get(), "system", "SI");
}

void setup_box_group_attributes(hid_t box_group) {
    const char* boundary[3] = {"periodic", "periodic", "periodic"};
    write_string_attr(box_group, "boundary", boundary, false);
    const std::int32_t dimension[1] = {3};
    write_int_attr(box_group, "dimension", dimension, true);
}

// A dataset of `type` with an unlimited first dimension (initially 0) and one-row chunks.
H5Id create_extendable(hid_t group, const char* name, hid_t type, std::span<const hsize_t> inner) {
    std::array<hsize_t, 3> dims{0, 0, 0}, max_dims{H5S_UNLIMITED, 0, 0}, chunk{1, 0, 0};
    for (std::size_t k = 0; k < inner.size(); ++k) dims[k + 1] = max_dims[k + 1] = chunk[k + 1] = inner[k];
    const int rank = static_cast<int>(inner.size() + 1);
    H5Id space = checked(H5Screate_simple(rank, dims.data(), max_dims.data()), "H5Screate_simple");
    H5Id dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    check(H5Pset_chunk(dcpl.get(), rank, chunk.data()), "H5Pset_chunk");
    return checked(H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), "H5Dcreate2");
}

H5Id create_particle_dataset(hid_t group, const char* name, std::size_t n_atoms, const char* unit) {
    const hsize_t inner[2] = {n_atoms, 3};
    H5Id ds = create_extendable(group, name, H5T_IEEE_F32LE, inner);
    set_dataset_string_attr(ds.get(), unit);
    return ds;
}

H5Id create_box_dataset(hid_t group, const char* name, const char* unit) {
    const hsize_t inner[2] = {3, 3};
    H5Id ds = create_extendable(group, name, H5T_IEEE_F32LE, inner);
    set_dataset_string_attr(ds.get(), unit);
    return ds;
}

H5Id create_scalar_f64_dataset(hid_t group, const char* name, const char* unit) {
    H5Id ds = create_extendable(group, name, H5T_IEEE_F64LE, {});
    set_dataset_string_attr(ds.get(), unit);
    return ds;
}

H5Id create_scalar_i64_dataset(hid_t group, const char* name) {
    return create_extendable(group, name, H5T_STD_I64LE, {});
}

// Extends the first dimension to m + 1 and writes row m (of `inner` shape) from `values`.
void write_row(hid_t dataset, std::size_t m, std::span<const hsize_t> inner, hid_t mem_type, const void* values) {
    std::array<hsize_t, 3> extent{m + 1, 0, 0}, offset{m, 0, 0}, count{1, 0, 0};
    for (std::size_t k = 0; k < inner.size(); ++k) extent[k + 1] = count[k + 1] = inner[k];
    const int rank = static_cast<int>(inner.size() + 1);
    check(H5Dset_extent(dataset, extent.data()), "H5Dset_extent");
    H5Id file_space = checked(H5Dget_space(dataset), "H5Dget_space");
    check(H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr),
          "H5Sselect_hyperslab");
    H5Id mem_space = checked(H5Screate_simple(rank, count.data(), nullptr), "H5Screate_simple");
    check(H5Dwrite(dataset, mem_type, mem_space.get(), file_space.get(), H5P_DEFAULT, values), "H5Dwrite");
}

void append_scalar_i64(hid_t dataset, std::size_t m, std::int64_t value) {
    write_row(dataset, m, {}, H5T_NATIVE_INT64, &value);
}

void append_scalar_f64(hid_t dataset, std::size_t m, double value) {
    write_row(dataset, m, {}, H5T_NATIVE_DOUBLE, &value);
}

void append_particle_values(hid_t dataset, std::size_t m, std::span<const Row3> rows, float factor,
                            std::vector<Row3>& scratch) {
    const hsize_t inner[2] = {rows.size(), 3};
    if (factor == 1.0f) {
        write_row(dataset, m, inner, H5T_NATIVE_FLOAT, rows.data());
        return;
    }
    scratch.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        scratch[i] = Row3{rows[i][0] * factor, rows[i][1] * factor, rows[i][2] * factor};
    write_row(dataset, m, inner, H5T_NATIVE_FLOAT, scratch.data());
}

void append_box_values(hid_t dataset, std::size_t m, const std::array<float, 9>& values) {
    std::array<float, 9> scaled;
    for (std::size_t k = 0; k < 9; ++k) scaled[k] = values[k] * 0.1f;
    const hsize_t inner[2] = {3, 3};
    write_row(dataset, m, inner, H5T_NATIVE_FLOAT, scaled.data());
}

}  // namespace

// Velocity and force groups and the box's edges group are created when a frame first carries their
// data: readers (MDAnalysis) take a group that is present to hold a value for every frame.
struct H5mdWriter::State {
    H5Id file;  // declared first: closed after every dataset
    std::size_t n_atoms = 0;
    std::size_t frames_written = 0;
    // Position step and time; the box's edges group links to the same datasets.
    H5Id box_step, box_time, position_value, box_value;
    H5Id velocity_step, velocity_time, velocity_value;
    H5Id force_step, force_time, force_value;
    std::vector<Row3> scratch;
    // Steps and times of the frames written, for velocity and force rows that start late.
    std::vector<std::int64_t> steps;
    std::vector<double> times;

    // One velocity or force row per frame once the group exists: the frame's values, or NaN rows
    // for a frame that carries none (as readers deliver such frames), so that the group's frames
    // stay the position frames. A group that starts at frame m gets NaN rows for frames 0 .. m-1.
    void extra_row(const char* name, const char* unit, float factor, H5Id& step, H5Id& time, H5Id& value,
                   std::size_t m, std::optional<std::span<const Row3>> rows) {
        if (!value.valid()) {
            if (!rows) return;
            create_particle_group(name, unit, step, time, value);
            for (std::size_t k = 0; k < m; ++k) write_extra(step, time, value, k, std::nullopt, factor);
        }
        write_extra(step, time, value, m, rows, factor);
    }
    void write_extra(H5Id& step, H5Id& time, H5Id& value, std::size_t k, std::optional<std::span<const Row3>> rows,
                     float factor) {
        append_scalar_i64(step.get(), k, steps[k]);
        append_scalar_f64(time.get(), k, times[k]);
        if (rows) {
            append_particle_values(value.get(), k, *rows, factor, scratch);
        } else {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            const std::vector<Row3> missing(n_atoms, Row3{nan, nan, nan});
            append_particle_values(value.get(), k, missing, 1.0f, scratch);
        }
    }

    void create_box_edges() {
        const hid_t f = file.get();
        H5Id edges = create_group(f, "/particles/system/box/edges", H5P_DEFAULT);
        box_value = create_box_dataset(edges.get(), "value", "nm");
        check(H5Lcreate_hard(f, "/particles/system/position/step", f, "/particles/system/box/edges/step",
                             H5P_DEFAULT, H5P_DEFAULT),
              "H5Lcreate_hard");
        check(H5Lcreate_hard(f, "/particles/system/position/time", f, "/particles/system/box/edges/time",
                             H5P_DEFAULT, H5P_DEFAULT),
              "H5Lcreate_hard");
    }

    // The step, time and value datasets of a particle group such as "velocity".
    void create_particle_group(const char* name, const char* unit, H5Id& step, H5Id& time, H5Id& value) {
        H5Id group = create_group(file.get(), (std::string("/particles/system/") + name).c_str(), H5P_DEFAULT);
        step = create_scalar_i64_dataset(group.get(), "step");
        time = create_scalar_f64_dataset(group.get(), "time", "ps");
        value = create_particle_dataset(group.get(), "value", n_atoms, unit);
    }
};

H5mdWriter::H5mdWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
H5mdWriter::~H5mdWriter() = default;

std::unique_ptr<H5mdWriter> H5mdWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    if (n_atoms == 0) throw TrajError::invalid("H5MD writer requires at least one atom");
    const std::string native = native_path(path);
    silence_hdf5_errors();
    auto st = std::make_unique<State>();
    st->file = checked(H5Fcreate(native.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate");
    const hid_t file = st->file.get();
    setup_h5md_metadata(file);

    H5Id lcpl = checked(H5Pcreate(H5P_LINK_CREATE), "H5Pcreate");
    check(H5Pset_create_intermediate_group(lcpl.get(), 1), "H5Pset_create_intermediate_group");
    H5Id position = create_group(file, "/particles/system/position", lcpl.get());
    H5Id box = create_group(file, "/particles/system/box", lcpl.get());
    st->box_step = create_scalar_i64_dataset(position.get(), "step");
    st->box_time = create_scalar_f64_dataset(position.get(), "time", "ps");
    st->position_value = create_particle_dataset(position.get(), "value", n_atoms, "nm");
    setup_box_group_attributes(box.get());

    st->n_atoms = n_atoms;
    st->frames_written = 0;
    return std::unique_ptr<H5mdWriter>(new H5mdWriter(std::move(st)));
}

std::size_t H5mdWriter::n_atoms() const noexcept { return state_->n_atoms; }
std::size_t H5mdWriter::frames_written() const noexcept { return state_->frames_written; }

void H5mdWriter::write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step,
                             std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                             std::optional<std::span<const Row3>> forces) {
    State& st = *state_;
    detail::check_writer_atom_counts("coordinate", coords, velocities, forces, st.n_atoms);
    if (step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw TrajError::invalid("H5MD step does not fit in i64");

    const float t = time ? *time : static_cast<float>(step);
    const std::size_t m = st.frames_written;
    const auto step64 = static_cast<std::int64_t>(step);

    append_scalar_i64(st.box_step.get(), m, step64);
    append_scalar_f64(st.box_time.get(), m, static_cast<double>(t));
    append_particle_values(st.position_value.get(), m, coords, 0.1f, st.scratch);
    // Once the box group exists every frame has a box row, as its step and time datasets are the
    // positions': a frame without a box (and each frame before the first box) stores zeros, which
    // readers take as no box.
    if (box.kind != FrameBox::Kind::None || st.box_value.valid()) {
        std::array<float, 9> matrix{};
        if (box.kind == FrameBox::Kind::Orthorhombic) {
            matrix[0] = box.lengths[0];
            matrix[4] = box.lengths[1];
            matrix[8] = box.lengths[2];
        } else if (box.kind == FrameBox::Kind::Triclinic) {
            for (std::size_t i = 0; i < 3; ++i)
                for (std::size_t j = 0; j < 3; ++j) matrix[i * 3 + j] = box.matrix[i][j];
        }
        if (!st.box_value.valid()) {
            st.create_box_edges();
            for (std::size_t k = 0; k < m; ++k) append_box_values(st.box_value.get(), k, {});
        }
        append_box_values(st.box_value.get(), m, matrix);
    }
    st.steps.resize(m);
    st.times.resize(m);
    st.steps.push_back(step64);
    st.times.push_back(static_cast<double>(t));
    st.extra_row("velocity", "nm ps-1", 0.1f, st.velocity_step, st.velocity_time, st.velocity_value, m, velocities);
    st.extra_row("force", "kJ mol-1 nm-1", 1.0f, st.force_step, st.force_time, st.force_value, m, forces);
    st.frames_written = m + 1;
}

void H5mdWriter::flush() { check(H5Fflush(state_->file.get(), H5F_SCOPE_LOCAL), "H5Fflush"); }

}  // namespace quor_io
