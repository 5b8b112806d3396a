/*
 * Reads and writes GROMACS checkpoint files, which hold one simulation state, through the xdrfile
 * library. XdrHandle owns the open file and turns short or failed transfers into TrajError; the
 * functions above it decode the header, then the body, then the footer. The format is a bare
 * sequence of values, so the version and flag words read from the header decide which values
 * follow, and a block that is not kept must still be read to reach the next one. CptReader loads
 * the whole file when opened, closes it, and then hands out the stored frame once until reset.
 * CptWriter emits one frame in a fixed version whose layout the same reading code accepts. Lengths
 * are scaled by ten on reading and by a tenth on writing.
 */
#include "quor_io/cpt.hpp"

#include <xdrfile.h>
#include <xdrfile_extras.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "format_support.hpp"
#include "quor_core/text_scan.hpp"

namespace quor_io {

using quor_core::Row4;

namespace {

// Joins the parts into a new string, so the views need to stay valid only until the call returns.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

std::string num(std::int64_t v) { return std::to_string(v); }
std::string unum(std::uint64_t v) { return std::to_string(v); }

// Builds the name of a sub-field for error messages: "box" and "count" give "box count".
std::string label_str(std::string_view label, std::string_view suffix) { return cat({label, " ", suffix}); }

// A write the file system refused, with its reason where the system gave one that a write meets
// (a full disk, a limit on file size, a failing device).
TrajError write_error(std::string what) {
    // errno is copied first, because the string building and library calls below may change it.
    const int err = errno;
    if (err == ENOSPC || err == EFBIG || err == EDQUOT || err == EIO)
        return TrajError::io(what + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
    return TrajError::io(std::move(what));
}

}  // namespace

// ---- XdrHandle ----

XdrHandle::XdrHandle(XdrHandle&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), file_size_(other.file_size_) {}

// Closes the file already held before taking the other one, and leaves the source with a null
// handle so that its destructor closes nothing. The self-check matters: without it, assigning a
// handle to itself would close the file it keeps.
XdrHandle& XdrHandle::operator=(XdrHandle&& other) noexcept {
    if (this != &other) {
        if (file_) xdrfile_close(file_);
        file_ = std::exchange(other.file_, nullptr);
        file_size_ = other.file_size_;
    }
    return *this;
}

XdrHandle::~XdrHandle() {
    if (file_) xdrfile_close(file_);
}

// Checks the path and mode before touching the file system. xdrfile takes C strings, so an
// embedded NUL would silently cut the text short and open a different name or mode.
XdrHandle XdrHandle::open(const std::filesystem::path& path, std::string_view mode, std::string_view label) {
    const std::string& native = path.native();
    if (!quor_core::valid_utf8(native)) throw TrajError::invalid(cat({label, " path is not valid UTF-8"}));
    if (native.find('\0') != std::string::npos) throw TrajError::invalid(cat({label, " path contains interior NUL"}));
    const std::string mode_text(mode);
    if (mode_text.find('\0') != std::string::npos)
        throw TrajError::invalid(cat({label, " mode contains interior NUL"}));
    XdrHandle h;
    h.file_ = xdrfile_open(native.c_str(), mode_text.c_str());
    if (!h.file_) throw TrajError::io(cat({"failed to open ", label, " file: ", native}));
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // An unknown size becomes the largest 64-bit value, which switches off the checks that compare
    // a stored length with the file size. For a file opened with "w" the size is that of the file
    // just emptied or created, and the write methods do not consult it.
    h.file_size_ = ec ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size);
    return h;
}

// xdrfile returns the number of items transferred, so anything but 1 means the file ended or the
// read failed. The label serves only the error text; it is not matched against the file.
std::int32_t XdrHandle::read_i32(std::string_view label) {
    int v = 0;
    if (xdrfile_read_int(&v, 1, file_) != 1) throw TrajError::parse(cat({"failed to read checkpoint ", label, " as i32"}));
    return v;
}

// Reads eight raw bytes and assembles them with the most significant first, whatever the byte
// order of the machine. Bytes 0,0,0,0,0,0,1,2 give (1 << 8) | 2 = 258. Working in an unsigned
// value keeps the shifts well defined for negative numbers.
std::int64_t XdrHandle::read_i64(std::string_view label) {
    unsigned char buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (xdrfile_read_opaque(reinterpret_cast<char*>(buf), 8, file_) != 8)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " opaque payload"}));
    std::uint64_t u = 0;
    for (unsigned char b : buf) u = (u << 8) | b;
    return static_cast<std::int64_t>(u);
}

double XdrHandle::read_f64(std::string_view label) {
    double v = 0.0;
    if (xdrfile_read_double(&v, 1, file_) != 1)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as f64"}));
    return v;
}

float XdrHandle::read_f32(std::string_view label) {
    float v = 0.0f;
    if (xdrfile_read_float(&v, 1, file_) != 1)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as f32"}));
    return v;
}

char XdrHandle::read_char(std::string_view label) {
    char v = 0;
    if (xdrfile_read_char(&v, 1, file_) != 1)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as char"}));
    return v;
}

unsigned char XdrHandle::read_u8(std::string_view label) {
    unsigned char v = 0;
    if (xdrfile_read_uchar(&v, 1, file_) != 1)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as u8"}));
    return v;
}

// Reads the whole span in one call; fewer elements than asked for is an error, and the span may
// then be partly filled. The size is passed as an int, so it must not exceed the int range;
// callers here take it from a 32-bit count.
void XdrHandle::read_f32s(std::span<float> out, std::string_view label) {
    if (out.empty()) return;
    if (xdrfile_read_float(out.data(), static_cast<int>(out.size()), file_) != static_cast<int>(out.size()))
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as f32"}));
}

void XdrHandle::read_f64s(std::span<double> out, std::string_view label) {
    if (out.empty()) return;
    if (xdrfile_read_double(out.data(), static_cast<int>(out.size()), file_) != static_cast<int>(out.size()))
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as f64"}));
}

// The data pointer is handed to xdrfile as int*, which relies on std::int32_t being the same type
// as int.
void XdrHandle::read_i32s(std::span<std::int32_t> out, std::string_view label) {
    if (out.empty()) return;
    if (xdrfile_read_int(out.data(), static_cast<int>(out.size()), file_) != static_cast<int>(out.size()))
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " as i32"}));
}

// Reads a string of at most max_len characters and returns it with invalid UTF-8 replaced, so the
// result may differ in length from the stored bytes.
std::string XdrHandle::read_header_string(std::size_t max_len, std::string_view label) {
    const auto fail = [&] { return TrajError::parse(cat({"failed to read checkpoint ", label, " string"})); };
    // xdrfile takes the limit as an int, so a larger value would change in the cast below.
    if (max_len > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw fail();
    // One byte more than the limit leaves room for the terminating NUL.
    std::string buf(max_len + 1, '\0');
    if (xdrfile_read_string(buf.data(), static_cast<int>(max_len), file_) <= 0) throw fail();
    // Cuts the buffer at the first NUL. If none were found, find returns npos and min keeps the
    // full size.
    buf.resize(std::min(buf.find('\0'), buf.size()));
    return quor_core::utf8_lossy(buf);
}

// Key-value-tree strings carry an extra length ahead of the ordinary XDR string, so two items are
// consumed here. The length serves as the limit for the second read, and zero or a negative length
// is refused.
std::string XdrHandle::read_serializer_string(std::string_view label) {
    const std::int32_t n = read_i32(label_str(label, "length"));
    if (n <= 0) throw TrajError::parse(cat({"invalid checkpoint ", label, " string length ", num(n)}));
    // A string longer than the whole file cannot be read; refuse it before making room for it.
    if (static_cast<std::uint64_t>(n) > file_size_)
        throw TrajError::parse(cat({"failed to read checkpoint ", label, " string"}));
    return read_header_string(static_cast<std::size_t>(n), label);
}

void XdrHandle::write_i32(std::int32_t value, std::string_view label) {
    int v = value;
    if (xdrfile_write_int(&v, 1, file_) != 1) throw write_error(cat({"failed to write checkpoint ", label, " as i32"}));
}

// Mirror of read_i64: fills the buffer from the last byte backwards, so the most significant byte
// comes first in the file. For 258, buf[7] gets 2, buf[6] gets 1 and the rest get 0.
void XdrHandle::write_i64(std::int64_t value) {
    char buf[8];
    auto u = static_cast<std::uint64_t>(value);
    for (int k = 7; k >= 0; --k, u >>= 8) buf[k] = static_cast<char>(u & 0xFF);
    if (xdrfile_write_opaque(buf, 8, file_) != 8) throw write_error("failed to write checkpoint step opaque payload");
}

void XdrHandle::write_f64(double value) {
    if (xdrfile_write_double(&value, 1, file_) != 1) throw write_error("failed to write checkpoint time as f64");
}

// The text is stored as a C string, so an inner NUL would drop everything after it; such text is
// refused. The copy exists because xdrfile takes a non-const pointer and needs a terminated
// string, which a string_view does not promise.
void XdrHandle::write_header_string(std::string_view text, std::string_view label) {
    if (text.find('\0') != std::string_view::npos)
        throw TrajError::invalid(cat({"checkpoint ", label, " contains interior NUL"}));
    std::string copy(text);
    if (xdrfile_write_string(copy.data(), file_) <= 0)
        throw write_error(cat({"failed to write checkpoint ", label, " string"}));
}

void XdrHandle::write_f32s(std::span<const float> values, std::string_view label) {
    if (values.empty()) return;
    // xdrfile takes a non-const pointer but only reads when encoding.
    if (xdrfile_write_float(const_cast<float*>(values.data()), static_cast<int>(values.size()), file_) !=
        static_cast<int>(values.size()))
        throw write_error(cat({"failed to write checkpoint ", label, " as f32"}));
}

// The destructor ignores the result of closing the file, so a failure to push out buffered data is
// reported through this call.
void XdrHandle::flush(std::string_view label) {
    if (quor_xdr_flush(file_) != 0) throw write_error(cat({"failed to flush ", label, " file"}));
}

// ---- header and footer ----

CptHeader read_cpt_header(XdrHandle& h) {
    CptHeader hd;
    // The magic number is checked before anything else, so that a file of another kind is refused
    // before its bytes are taken as lengths and counts.
    const std::int32_t magic = h.read_i32("header magic");
    if (magic != kCptHeaderMagic)
        throw TrajError::parse(cat({"invalid checkpoint header magic ", num(magic), "; expected ", num(kCptHeaderMagic)}));
    // These six strings are read only to move past them; their values are dropped.
    for (const char* label : {"GROMACS version", "GROMACS build time UNUSED", "GROMACS build user UNUSED",
                              "GROMACS build host UNUSED", "generating program", "generation time"})
        h.read_header_string(1024, label);
    // The version must be known before the fields below, since each "v >=" test decides whether a
    // field is present in the file. Reading a field that is absent, or missing one that is
    // present, would shift all later values. A version 12 file, for instance, has a generating
    // host but no precision field, which then keeps its default in CptHeader.
    const std::int32_t v = h.read_i32("checkpoint file version");
    if (v < 2) throw TrajError::invalid(cat({"checkpoint version ", num(v), " is too old"}));
    hd.file_version = v;
    if (v >= 13) hd.double_precision = h.read_i32("GROMACS double precision");
    if (v >= 12) h.read_header_string(1024, "generating host");
    const std::int32_t n_atoms = h.read_i32("#atoms");
    // A positive count is required because it later fixes the expected length of the coordinate
    // and velocity vectors.
    if (n_atoms < 1) throw TrajError::parse(cat({"checkpoint atom count must be > 0, got ", num(n_atoms)}));
    hd.n_atoms = static_cast<std::uint64_t>(n_atoms);
    hd.n_temperature_groups = h.read_i32("#T-coupling groups");
    if (v >= 10) hd.nose_hoover_chain_length = h.read_i32("#Nose-Hoover T-chains");
    if (v >= 11) hd.n_barostat_chains = h.read_i32("#Nose-Hoover T-chains for barostat");
    if (v >= 14) hd.n_lambda_states = h.read_i32("# of total lambda states");
    hd.integrator = h.read_i32("integrator");
    if (v >= 3) hd.simulation_part = h.read_i32("simulation part");
    // From version 5 on the step takes eight bytes, before that four; both end up in the same
    // 64-bit field.
    hd.step = v >= 5 ? h.read_i64("step") : static_cast<std::int64_t>(h.read_i32("legacy step"));
    hd.time_ps = h.read_f64("time");
    hd.n_pp_ranks = h.read_i32("#PP-ranks");
    hd.dd_cells[0] = h.read_i32("dd_nc[x]");
    hd.dd_cells[1] = h.read_i32("dd_nc[y]");
    hd.dd_cells[2] = h.read_i32("dd_nc[z]");
    hd.n_pme_ranks = h.read_i32("#PME-only ranks");
    // Flag words are stored as signed integers. The cast to unsigned keeps the bit pattern, so
    // bits can be tested by shifting even when the top one is set.
    hd.state_flags = static_cast<std::uint32_t>(h.read_i32("state flags"));
    if (v >= 4) {
        hd.ekin_flags = static_cast<std::uint32_t>(h.read_i32("ekin data flags"));
        hd.energy_history_flags = static_cast<std::uint32_t>(h.read_i32("energy history flags"));
    }
    if (v >= 14) hd.df_history_flags = static_cast<std::uint32_t>(h.read_i32("df history flags"));
    if (v >= 15) hd.n_ed_sets = h.read_i32("ED data sets");
    if (v >= 16) hd.swap_state = h.read_i32("swap state");
    if (v >= 17) hd.awh_history_flags = static_cast<std::uint32_t>(h.read_i32("AWH history flags"));
    if (v >= 18) hd.pull_history_flags = static_cast<std::uint32_t>(h.read_i32("pull history flags"));
    if (v >= 22) hd.is_modular_simulator = h.read_i32("is modular simulator checkpoint") != 0;
    return hd;
}

// Reads the closing magic number. Finding it where expected also shows that the preceding blocks
// consumed the right number of bytes. Headers accepted by read_cpt_header have version 2 or later,
// so for them the footer is always read.
void read_cpt_footer(XdrHandle& h, std::int32_t file_version) {
    if (file_version <= 1) return;
    const std::int32_t magic = h.read_i32("footer magic");
    if (magic != kCptFooterMagic)
        throw TrajError::parse(cat({"invalid checkpoint footer magic ", num(magic), "; expected ", num(kCptFooterMagic)}));
}

// ---- body ----

namespace {

// The values are the type codes stored in the file, so their order must not change, and the range
// check in read_checkpoint_vector_header must match the last one.
enum class XdrDataType : std::int32_t { Int = 0, Float, Double, Int64, Char, String };

const char* type_name(XdrDataType t) {
    switch (t) {
        case XdrDataType::Int: return "Int";
        case XdrDataType::Float: return "Float";
        case XdrDataType::Double: return "Double";
        case XdrDataType::Int64: return "Int64";
        case XdrDataType::Char: return "Char";
        case XdrDataType::String: return "String";
    }
    return "?";
}

// Nesting of key-value-tree objects and arrays followed before a file is taken as corrupt.
constexpr int kMaxKvtDepth = 64;

struct VectorHeader {
    std::int32_t count;
    XdrDataType type;
};

// Vectors start with an element count and a type code, in that order. The code is checked to lie
// in 0 to 5 before the cast, so callers receive a named enumerator and a count that is not
// negative.
VectorHeader read_checkpoint_vector_header(XdrHandle& h, std::string_view label) {
    const std::int32_t count = h.read_i32(label_str(label, "count"));
    if (count < 0) throw TrajError::parse(cat({"negative checkpoint vector count ", num(count), " for ", label}));
    const std::int32_t code = h.read_i32(label_str(label, "type"));
    if (code < 0 || code > 5) throw TrajError::parse(cat({"unsupported checkpoint XDR data type ", num(code)}));
    return {count, static_cast<XdrDataType>(code)};
}

// Room for a kept vector: its full count when the file can hold it, else only what the file can
// hold, so that a corrupt count cannot claim memory; such a vector then fails when its elements run
// past the end of the file.
template <class T>
void read_kept_elements(XdrHandle& h, std::string_view label, std::int32_t count, std::uint64_t element_bytes,
                        std::vector<T>& out,
                        void (XdrHandle::*read)(std::span<T>, std::string_view)) {
    const auto wanted = static_cast<std::uint64_t>(count);
    const std::uint64_t room = std::min(wanted, h.file_size() / element_bytes);
    out.clear();
    out.reserve(static_cast<std::size_t>(room));
    // A vector that fits is read in one call. Otherwise it grows in blocks of 65536 elements, so
    // memory rises only as data really arrives, and the read that meets the end of the file
    // throws.
    const std::uint64_t step = room >= wanted ? wanted : std::uint64_t(1) << 16;
    std::uint64_t done = 0;
    while (done < wanted) {
        const std::uint64_t k = std::min(step, wanted - done);
        out.resize(static_cast<std::size_t>(done + k));
        (h.*read)(std::span<T>(out.data() + done, static_cast<std::size_t>(k)), label);
        done += k;
    }
}

// Moves past a vector without storing it. Elements are read one at a time, so a corrupt count
// takes no memory and ends at the first failed read. An empty expected accepts any count;
// otherwise a different count is refused before any element is read. Int64, Char and String
// vectors are refused.
void skip_checkpoint_vector(XdrHandle& h, std::string_view label, std::optional<std::int64_t> expected) {
    const VectorHeader vh = read_checkpoint_vector_header(h, label);
    if (expected && *expected != vh.count)
        throw TrajError::parse(cat({"checkpoint vector length mismatch for ", label, ": expected ", num(*expected),
                                    ", got ", num(vh.count)}));
    switch (vh.type) {
        case XdrDataType::Int:
            for (std::int32_t i = 0; i < vh.count; ++i) h.read_i32(label);
            return;
        case XdrDataType::Float:
            for (std::int32_t i = 0; i < vh.count; ++i) h.read_f32(label);
            return;
        case XdrDataType::Double:
            for (std::int32_t i = 0; i < vh.count; ++i) h.read_f64(label);
            return;
        default:
            throw TrajError::invalid(cat({"unsupported checkpoint vector type ", type_name(vh.type), " for ", label}));
    }
}

// Returns exactly expected values, so callers may index the result up to that length. The expected
// length is 64-bit because three times a 32-bit atom count can exceed the 32-bit range.
std::vector<float> read_checkpoint_real_vector_as_f32(XdrHandle& h, std::string_view label, std::int64_t expected) {
    const VectorHeader vh = read_checkpoint_vector_header(h, label);
    if (vh.count != expected)
        throw TrajError::parse(cat({"checkpoint real-vector length mismatch for ", label, ": expected ", num(expected),
                                    ", got ", num(vh.count)}));
    if (vh.type != XdrDataType::Float && vh.type != XdrDataType::Double)
        throw TrajError::parse(cat({"checkpoint ", label, " expected float/double vector, got ", type_name(vh.type)}));
    std::vector<float> out;
    // The stored type of each vector decides its width, not the precision field of the header.
    // Doubles are read in full and then narrowed, which loses digits beyond float precision.
    if (vh.type == XdrDataType::Double) {
        std::vector<double> wide;
        read_kept_elements(h, label, vh.count, 8, wide, &XdrHandle::read_f64s);
        out.resize(wide.size());
        std::transform(wide.begin(), wide.end(), out.begin(), [](double d) { return static_cast<float>(d); });
    } else {
        read_kept_elements(h, label, vh.count, 4, out, &XdrHandle::read_f32s);
    }
    return out;
}

// With exactly_one set, the result has one element, which is what lets callers take [0] without a
// check. Otherwise the vector may be empty.
std::vector<std::int32_t> read_checkpoint_int_vector(XdrHandle& h, std::string_view label, bool exactly_one) {
    const VectorHeader vh = read_checkpoint_vector_header(h, label);
    if (exactly_one && vh.count != 1)
        throw TrajError::parse(cat({"checkpoint int-vector length mismatch for ", label, ": expected 1, got ",
                                    num(vh.count)}));
    if (vh.type != XdrDataType::Int)
        throw TrajError::parse(cat({"checkpoint ", label, " expected int vector, got ", type_name(vh.type)}));
    std::vector<std::int32_t> out;
    read_kept_elements(h, label, vh.count, 4, out, &XdrHandle::read_i32s);
    return out;
}

// These values have no count or type in front of them, so their width comes from the header's
// precision field: 1 means doubles, anything else floats. For n = 5, 15 values are passed over,
// 120 bytes as doubles or 60 as floats.
void skip_native_real_triplets(XdrHandle& h, std::string_view label, std::int64_t n, std::int32_t double_precision) {
    for (std::int64_t i = 0; i < 3 * n; ++i) {
        if (double_precision == 1) {
            h.read_f64(label);
        } else {
            h.read_f32(label);
        }
    }
}

void skip_kvt_object(XdrHandle& h, int depth);

// Reads a one-byte tag and then passes over the value it announces, recursing for objects ('O')
// and arrays ('A'). An unknown tag must stop the read, since the size of its value cannot be
// known. The depth check keeps a corrupt file from exhausting the call stack.
void skip_kvt_value(XdrHandle& h, int depth) {
    if (depth > kMaxKvtDepth)
        throw TrajError::parse("checkpoint key-value tree nested deeper than " + num(kMaxKvtDepth) + " levels");
    const unsigned char tag = h.read_u8("KVT type tag");
    switch (tag) {
        case 'O': skip_kvt_object(h, depth + 1); return;
        case 'A': {
            const std::int32_t n = h.read_i32("KVT array count");
            if (n < 0) throw TrajError::parse("negative key-value-tree array count " + num(n));
            for (std::int32_t i = 0; i < n; ++i) skip_kvt_value(h, depth + 1);
            return;
        }
        case 's': h.read_serializer_string("KVT string"); return;
        case 'b': h.read_i32("KVT bool"); return;
        case 'c': h.read_char("KVT char"); return;
        case 'u': h.read_u8("KVT uchar"); return;
        case 'i': h.read_i32("KVT int"); return;
        case 'l': h.read_i64("KVT int64"); return;
        case 'f': h.read_f32("KVT float"); return;
        case 'd': h.read_f64("KVT double"); return;
        default: {
            // The tag byte shown as the character of that code (U+0000 to U+00FF).
            std::string ch;
            if (tag < 0x80) {
                ch = static_cast<char>(tag);
            } else {
                // Codes from 0x80 up need two bytes in UTF-8: 0xE9 becomes 0xC0 | 3 = 0xC3
                // followed by 0x80 | 0x29 = 0xA9. This keeps the message valid text.
                ch += static_cast<char>(0xC0 | (tag >> 6));
                ch += static_cast<char>(0x80 | (tag & 0x3F));
            }
            throw TrajError::invalid("unsupported key-value-tree type tag '" + ch + "'");
        }
    }
}

// An object is a property count followed by that many key and value pairs. The values are read at
// the object's own depth; skip_kvt_value adds a level when it enters a nested object or array, so
// each nesting counts once.
void skip_kvt_object(XdrHandle& h, int depth) {
    if (depth > kMaxKvtDepth)
        throw TrajError::parse("checkpoint key-value tree nested deeper than " + num(kMaxKvtDepth) + " levels");
    const std::int32_t n = h.read_i32("KVT object property count");
    if (n < 0) throw TrajError::parse("negative key-value-tree property count " + num(n));
    for (std::int32_t i = 0; i < n; ++i) {
        h.read_serializer_string("KVT key");
        skip_kvt_value(h, depth);
    }
}

// Groups a flat x, y, z sequence into rows and converts nanometres to ångströms: 0.15 becomes 1.5.
// Callers pass a length that is a multiple of three; leftover values would be dropped.
std::vector<Row3> rows_times_ten(const std::vector<float>& flat) {
    std::vector<Row3> rows(flat.size() / 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = Row3{flat[3 * i] * 10.0f, flat[3 * i + 1] * 10.0f, flat[3 * i + 2] * 10.0f};
    return rows;
}

// Takes nine row-major values in nanometres; the caller guarantees the length. The box is
// orthorhombic when the off-diagonal elements are all below 1e-6 after scaling. The negated
// comparison makes a NaN count as non-zero, so such a box is treated as triclinic.
FrameBox box_from_nm(const std::vector<float>& b) {
    quor_core::Mat3f m;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = b[i * 3 + j] * 10.0f;
    bool diagonal = true;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            if (i != j && !(std::abs(m[i][j]) < 1e-6f)) diagonal = false;
    if (diagonal) return FrameBox::orthorhombic(m[0][0], m[1][1], m[2][2]);
    return FrameBox::triclinic(m);
}

std::string state_label(const char* prefix, int bit) { return std::string(prefix) + " " + std::to_string(bit); }

bool has_bit(std::uint32_t flags, int bit) { return (flags >> bit) & 1u; }

// The file holds one entry for each set flag bit, in rising bit order, so the loop must go upwards
// and each set bit must consume its entry. Box, coordinates, velocities, the first lambda and
// fep_state are kept; the others are passed over with a length check where the length is fixed.
void read_state_entries(XdrHandle& h, const CptHeader& hd, CptFrame& fr, bool& have_coords) {
    const std::int64_t n3 = 3 * static_cast<std::int64_t>(hd.n_atoms);
    for (int bit = 0; bit <= 28; ++bit) {
        if (!has_bit(hd.state_flags, bit)) continue;
        switch (bit) {
            // Seven lambda values are stored, and the length check makes [0] valid; only that
            // first one is kept.
            case 0: fr.lambda = read_checkpoint_real_vector_as_f32(h, "FE-lambda", 7)[0]; break;
            case 1: fr.box = box_from_nm(read_checkpoint_real_vector_as_f32(h, "box", 9)); break;
            case 2: case 3: case 4: case 17: case 23:
                skip_checkpoint_vector(h, state_label("state entry", bit), 9);
                break;
            case 5: case 6: case 10: case 14: case 16: case 18: case 21: case 22: case 28:
                skip_checkpoint_vector(h, state_label("state entry", bit), std::nullopt);
                break;
            case 7:
                fr.coords = rows_times_ten(read_checkpoint_real_vector_as_f32(h, "coordinates", n3));
                have_coords = true;
                break;
            case 8: fr.velocities = rows_times_ten(read_checkpoint_real_vector_as_f32(h, "velocities", n3)); break;
            case 9: case 11: case 12: case 25: case 26:
                skip_checkpoint_vector(h, state_label("legacy state entry", bit), std::nullopt);
                break;
            case 13: case 15: case 19: case 20:
                skip_checkpoint_vector(h, state_label("state entry", bit), 1);
                break;
            case 24: fr.fep_state = read_checkpoint_int_vector(h, "fep_state", true)[0]; break;
            case 27: skip_checkpoint_vector(h, "barostat integral", 1); break;
            default: break;
        }
    }
}

// Bit 0 supplies the number of matrices that the entries at bits 1, 4 and 5 are checked against.
// If that number is absent or not positive, k stays 0 and any count that is not negative is
// accepted.
void read_ekin_entries(XdrHandle& h, std::uint32_t flags) {
    std::int64_t k = 0;
    for (int bit = 0; bit <= 9; ++bit) {
        if (!has_bit(flags, bit)) continue;
        switch (bit) {
            case 0: k = std::max(read_checkpoint_int_vector(h, "ekin_n", true)[0], 0); break;
            case 1: case 4: case 5: {
                const std::int32_t c = h.read_i32("ekin matrix count");
                if (c < 0) throw TrajError::parse("negative checkpoint ekin matrix count");
                if (k != 0 && c != k)
                    throw TrajError::parse("checkpoint ekin matrix count mismatch: expected " + num(k) + ", got " +
                                           num(c));
                // The count read above stands before the vector's own header, which must then
                // announce nine values per matrix: a count of 2 calls for 18.
                skip_checkpoint_vector(h, "ekin matrices", 9 * static_cast<std::int64_t>(c));
                break;
            }
            case 2: case 3: skip_checkpoint_vector(h, "ekin scalar real", 1); break;
            case 6: case 7: case 8: skip_checkpoint_vector(h, "ekin scale vector", std::nullopt); break;
            case 9: skip_checkpoint_vector(h, "ekin total matrix", 9); break;
            default: break;
        }
    }
}

// Consumes the history without keeping it. The entry at bit 8 gives the number of lists that bit 9
// passes over, so the two must be handled in this order; a negative number is taken as zero.
void read_energy_history(XdrHandle& h, std::uint32_t flags) {
    std::int64_t d = 0;
    for (int bit = 0; bit <= 11; ++bit) {
        if (!has_bit(flags, bit)) continue;
        switch (bit) {
            case 0: read_checkpoint_int_vector(h, "energy history count", true); break;
            case 1: case 2: case 4: skip_checkpoint_vector(h, "energy history vector", std::nullopt); break;
            // The step counters are plain eight-byte integers with no count or type in front,
            // unlike the vectors around them.
            case 3: case 5: case 6: case 7: h.read_i64("energy history step counter"); break;
            case 8: d = std::max(read_checkpoint_int_vector(h, "delta_h count", true)[0], 0); break;
            case 9:
                for (std::int64_t i = 0; i < d; ++i) skip_checkpoint_vector(h, "delta_h list", std::nullopt);
                break;
            case 10: case 11: skip_checkpoint_vector(h, "delta_h scalar", 1); break;
            default: break;
        }
    }
}

// Up to four scalars come first, then the per-coordinate and per-group data they describe. Scalars
// whose bit is clear stay 0.
void read_pull_history(XdrHandle& h, std::uint32_t flags) {
    std::int32_t values[4] = {0, 0, 0, 0};
    for (int bit = 0; bit <= 3; ++bit) {
        if (!has_bit(flags, bit)) continue;
        const std::int32_t v = h.read_i32("pull history scalar");
        values[bit] = bit <= 1 ? std::max(v, 0) : v;
    }
    // Per-item data is read only if one of the last two scalars is positive. With values 2, 3, 1,
    // 0 the loops pass over 2 * 14 + 3 * 3 = 37 one-element vectors.
    if (values[2] <= 0 && values[3] <= 0) return;
    for (std::int32_t c = 0; c < values[0]; ++c)
        for (int k = 0; k < 14; ++k) skip_checkpoint_vector(h, "pull coordinate scalar", 1);
    for (std::int32_t g = 0; g < values[1]; ++g)
        for (int k = 0; k < 3; ++k) skip_checkpoint_vector(h, "pull group scalar", 1);
}

void read_df_history(XdrHandle& h, std::uint32_t flags) {
    for (int bit = 0; bit <= 14; ++bit) {
        if (!has_bit(flags, bit)) continue;
        switch (bit) {
            case 0: read_checkpoint_int_vector(h, "df history bool", true); break;
            case 1: case 2: read_checkpoint_int_vector(h, "df history int vector", false); break;
            case 4: skip_checkpoint_vector(h, "df history scalar", 1); break;
            // Handles bit 3 and bits 5 to 14, whose vectors may have any length.
            default: skip_checkpoint_vector(h, "df history real vector", std::nullopt); break;
        }
    }
}

// Each set holds a reference block and an average block, each with its own atom count. Negative
// counts are taken as zero, so nothing is passed over for them.
void read_ed_blocks(XdrHandle& h, const CptHeader& hd) {
    for (std::int32_t i = 0; i < hd.n_ed_sets; ++i) {
        const std::int32_t r = std::max(h.read_i32("ED reference atom count"), 0);
        skip_native_real_triplets(h, "ED reference coords", r, hd.double_precision);
        const std::int32_t a = std::max(h.read_i32("ED average atom count"), 0);
        skip_native_real_triplets(h, "ED average coords", a, hd.double_precision);
    }
}

void read_output_files(XdrHandle& h, std::int32_t file_version) {
    const std::int32_t n = h.read_i32("number of output files");
    if (n < 0) throw TrajError::parse("negative checkpoint output-file count " + num(n));
    for (std::int32_t i = 0; i < n; ++i) {
        // The inner error does not say which entry failed, so it is wrapped with the index,
        // counted from zero, and the total.
        try {
            h.read_header_string(1024, "output filename");
        } catch (const TrajError& e) {
            throw TrajError::parse("failed to read checkpoint output filename " + num(i) + "/" + num(n) + ": " +
                                   e.what());
        }
        h.read_i32("output offset high");
        h.read_i32("output offset low");
        // From version 8 on, a size and sixteen checksum bytes follow each entry; all sixteen are
        // read whatever the size says.
        if (file_version >= 8) {
            h.read_i32("output checksum size");
            for (int k = 0; k < 16; ++k) h.read_u8("output checksum");
        }
    }
}

}  // namespace

// Decodes the body in file order, so the calls below must not be rearranged. The header must come
// from read_cpt_header on the same handle, which leaves the file positioned at the first state
// entry.
CptFrame read_cpt_frame(XdrHandle& h, const CptHeader& hd) {
    CptFrame fr;
    bool have_coords = false;
    read_state_entries(h, hd, fr, have_coords);
    read_ekin_entries(h, hd.ekin_flags);
    read_energy_history(h, hd.energy_history_flags);
    read_pull_history(h, hd.pull_history_flags);
    read_df_history(h, hd.df_history_flags);
    read_ed_blocks(h, hd);
    // These blocks would lie before the output-file list. Their layout is not decoded here, so
    // reading on would take their bytes for something else; the file is refused instead.
    if (hd.awh_history_flags != 0) throw TrajError::invalid("AWH checkpoint history is not supported yet");
    if (hd.swap_state != 0) throw TrajError::invalid("swap-state checkpoints are not supported yet");
    read_output_files(h, hd.file_version);
    // Version 21 added one key-value tree after the output files, and version 22 a second one.
    if (hd.file_version >= 21) skip_kvt_object(h, 0);
    if (hd.file_version >= 22) {
        skip_kvt_object(h, 0);
        if (hd.is_modular_simulator) throw TrajError::invalid("modular simulator checkpoints are not supported yet");
    }
    read_cpt_footer(h, hd.file_version);
    // Coordinates are optional in the flag word but required of a frame, and CptReader takes its
    // atom count from them.
    if (!have_coords) throw TrajError::parse("checkpoint did not contain coordinate state");
    fr.time_ps = static_cast<float>(hd.time_ps);
    fr.step = hd.step;
    fr.simulation_part = hd.simulation_part;
    return fr;
}

// ---- reader ----

namespace {

CptFrame read_whole_checkpoint(const std::filesystem::path& path) {
    XdrHandle h = XdrHandle::open(path, "r", "CPT");
    const CptHeader hd = read_cpt_header(h);
    return read_cpt_frame(h, hd);
}  // the file closes here, whether or not the reads succeeded

}  // namespace

// Reads and checks the whole file at once, so a corrupt checkpoint fails here and not at the first
// read_chunk. The reader keeps no file open afterwards.
std::unique_ptr<CptReader> CptReader::open(const std::filesystem::path& path) {
    std::unique_ptr<CptReader> r(new CptReader());
    // reset() reads the file again: by the name it has now, whatever the working directory becomes.
    r->path_ = detail::absolute_or_given(path);
    // Errors name the file.
    r->frame_ = detail::naming_errors(path.string(), [&] { return read_whole_checkpoint(path); });
    r->delivered_ = false;
    return r;
}

std::size_t CptReader::n_atoms() const { return frame_.coords.size(); }
std::optional<std::size_t> CptReader::n_frames_hint() const { return 1; }

// Reads the file again and makes its frame available once more. The new frame is complete before
// the old one is replaced, so if reading throws, the reader keeps its earlier frame and delivered
// state.
void CptReader::reset() {
    const std::filesystem::path path = path_;
    CptFrame fresh = read_whole_checkpoint(path);
    frame_ = std::move(fresh);
    delivered_ = false;
}

// Delivers the stored frame on the first call and returns 0 afterwards until reset. The builder is
// reset even when nothing is left, so it does not keep rows from an earlier chunk. A request for 0
// frames is handled as a request for 1.
std::size_t CptReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
    const std::size_t n = frame_.coords.size();
    out.reset(n, std::max<std::size_t>(max_frames, 1));
    if (delivered_) return 0;
    const FrameBox box = out.include_box ? frame_.box : FrameBox::none();
    const std::optional<float> time = out.include_time ? frame_.time_ps : std::nullopt;
    std::span<Row4> rows = out.start_frame(box, time);
    // Coordinates take the first three columns; the fourth is filled with 1.
    for (std::size_t a = 0; a < n; ++a) rows[a] = Row4{frame_.coords[a][0], frame_.coords[a][1], frame_.coords[a][2], 1.0f};
    std::optional<std::span<const Row3>> vel;
    if (frame_.velocities && out.include_velocities) vel = std::span<const Row3>(*frame_.velocities);
    const std::optional<float> lambda = out.include_lambda ? frame_.lambda : std::nullopt;
    out.set_frame_extras(vel, std::nullopt, lambda);
    delivered_ = true;
    return 1;
}

// ---- writer ----

namespace {

// "#atoms" and the coordinate count (3 per atom) are 32-bit fields of the file.
constexpr std::size_t kMaxCptAtoms = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 3;

// Reverse of rows_times_ten. Because 0.1f is not exactly a tenth, a value written and read back
// can differ in its last digits.
std::vector<float> triplets_to_real_nm(std::span<const Row3> rows) {
    std::vector<float> flat(rows.size() * 3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) flat[3 * i + k] = rows[i][k] * 0.1f;
    return flat;
}

// Writes the count, type and elements in the order read_checkpoint_vector_header expects. The cast
// of the size is within range because create limits the number of atoms.
void write_checkpoint_f32_vector(XdrHandle& h, std::string_view label, std::span<const float> values) {
    h.write_i32(static_cast<std::int32_t>(values.size()), label_str(label, "count"));
    h.write_i32(static_cast<std::int32_t>(XdrDataType::Float), label_str(label, "type"));
    h.write_f32s(values, label);
}

}  // namespace

std::unique_ptr<CptWriter> CptWriter::create(const std::filesystem::path& path, std::size_t n_atoms) {
    // Both limits are checked before the file is opened, since mode "w" empties an existing file.
    if (n_atoms == 0) throw TrajError::invalid("CPT writer requires at least one atom");
    // At the limit of 715827882 atoms the coordinate vector has 2147483646 elements, just within a
    // signed 32-bit count.
    if (n_atoms > kMaxCptAtoms)
        throw TrajError::invalid("CPT writer atom count " + unum(n_atoms) + " exceeds the checkpoint limit of " +
                                 unum(kMaxCptAtoms));
    return std::unique_ptr<CptWriter>(new CptWriter(XdrHandle::open(path, "w", "CPT"), n_atoms));
}

// Writes a complete checkpoint from header to footer. The argument checks come before the first
// write, so a rejected call leaves the file as it was and the writer can still be used.
void CptWriter::write_frame(std::span<const Row3> coords, const FrameBox& box, std::uint64_t step,
                            std::optional<float> time, std::optional<std::span<const Row3>> velocities,
                            std::optional<float> lambda) {
    if (written_) throw TrajError::invalid("CPT writer supports exactly one frame");
    detail::check_writer_atom_counts("frame", coords, velocities, std::nullopt, n_atoms_);
    if (step > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw TrajError::invalid("CPT step does not fit in i64");

    XdrHandle& h = handle_;
    const bool has_box = box.kind != FrameBox::Kind::None;
    // Without a time, the step number itself is stored as the time.
    const float t = time ? *time : static_cast<float>(step);
    // The flag values are bits that read_state_entries tests: 128 is bit 7 (coordinates), 2 is bit
    // 1 (box), 256 is bit 8 (velocities), and 16777217 is bit 24 plus bit 0 (fep_state and
    // FE-lambda). No bit occurs twice, so adding sets them just as a bitwise or would. Coordinates
    // and velocities alone give 384.
    std::uint32_t state_flags = 128u;
    if (has_box) state_flags += 2u;
    if (velocities) state_flags += 256u;
    if (lambda) state_flags += 16777217u;

    h.write_i32(kCptHeaderMagic, "header magic");
    h.write_header_string("vorn-md", "GROMACS version");
    h.write_header_string("", "GROMACS build time UNUSED");
    h.write_header_string("", "GROMACS build user UNUSED");
    h.write_header_string("", "GROMACS build host UNUSED");
    h.write_header_string("vorn-md", "generating program");
    h.write_header_string("", "generation time");
    // The version fixes which fields must be written. At 20 the header includes the precision,
    // host, AWH and pull fields, but not the modular-simulator field, and the body has no
    // key-value trees. Changing the number means changing the fields written below to match the
    // tests in read_cpt_header and read_cpt_frame.
    h.write_i32(20, "checkpoint file version");
    h.write_i32(0, "GROMACS double precision");
    h.write_header_string("vorn-md", "generating host");
    h.write_i32(static_cast<std::int32_t>(n_atoms_), "#atoms");
    h.write_i32(0, "#T-coupling groups");
    h.write_i32(1, "#Nose-Hoover T-chains");
    h.write_i32(0, "#Nose-Hoover T-chains for barostat");
    h.write_i32(lambda ? 7 : 0, "# of total lambda states");
    h.write_i32(0, "integrator");
    h.write_i32(1, "simulation part");
    h.write_i64(static_cast<std::int64_t>(step));
    h.write_f64(static_cast<double>(t));
    h.write_i32(1, "#PP-ranks");
    h.write_i32(1, "dd_nc[x]");
    h.write_i32(1, "dd_nc[y]");
    h.write_i32(1, "dd_nc[z]");
    h.write_i32(0, "#PME-only ranks");
    h.write_i32(static_cast<std::int32_t>(state_flags), "state flags");
    // Zero in these words tells the reader that the matching blocks are absent, so nothing is
    // written for them after the state entries.
    h.write_i32(0, "ekin data flags");
    h.write_i32(0, "energy history flags");
    h.write_i32(0, "df history flags");
    h.write_i32(0, "ED data sets");
    h.write_i32(0, "swap state");
    h.write_i32(0, "AWH history flags");
    h.write_i32(0, "pull history flags");

    // State entries must follow in rising bit order: FE-lambda (0), box (1), coordinates (7),
    // velocities (8), fep_state (24). The conditions must match those used for state_flags, or the
    // reader would look for entries that are not there.
    if (lambda) {
        const float fe[7] = {*lambda, 0, 0, 0, 0, 0, 0};
        write_checkpoint_f32_vector(h, "FE-lambda", fe);
    }
    if (has_box) {
        float b[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (box.kind == FrameBox::Kind::Orthorhombic) {
            // Indices 0, 4 and 8 are the diagonal of the row-major matrix; the other elements stay
            // zero, which makes box_from_nm return an orthorhombic box.
            b[0] = box.lengths[0] * 0.1f;
            b[4] = box.lengths[1] * 0.1f;
            b[8] = box.lengths[2] * 0.1f;
        } else {
            for (std::size_t i = 0; i < 3; ++i)
                for (std::size_t j = 0; j < 3; ++j) b[i * 3 + j] = box.matrix[i][j] * 0.1f;
        }
        write_checkpoint_f32_vector(h, "box", b);
    }
    write_checkpoint_f32_vector(h, "coordinates", triplets_to_real_nm(coords));
    if (velocities) write_checkpoint_f32_vector(h, "velocities", triplets_to_real_nm(*velocities));
    if (lambda) {
        h.write_i32(1, "fep_state count");
        h.write_i32(static_cast<std::int32_t>(XdrDataType::Int), "fep_state type");
        h.write_i32(0, "fep_state");
    }
    // With no output files listed and no trees in version 20, the footer follows directly.
    h.write_i32(0, "number of output files");
    h.write_i32(kCptFooterMagic, "footer magic");
    written_ = true;
}

void CptWriter::flush() { handle_.flush("CPT"); }

}  // namespace quor_io
