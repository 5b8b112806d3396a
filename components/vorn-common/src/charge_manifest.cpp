// Reading the builder charge manifest. The JSON text is first turned into a small document tree
// that keeps repeated keys and the end offset of every key and value, so that duplicate keys can
// be refused and every error can name its line and column; the record is then filled from that
// tree through one table of its fields.

#include "vorn_common/charge_manifest.hpp"
#include "vorn_common/record.hpp"

#include <array>
#include <iterator>

namespace vorn_common {

namespace {

using json = nlohmann::json;

// Nesting deeper than this is refused rather than risking the stack on hostile input.
constexpr std::size_t kMaxDepth = 128;

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Scalar, Object, Array };
    Kind kind = Kind::Scalar;
    json scalar;                  // null, boolean, number or string
    std::vector<Member> members;  // objects, in document order, repeated keys kept
    std::vector<Node> items;      // arrays
    std::size_t end = 0;          // byte offset just after the value
    std::string number_text;      // a number written as a float: its text, on which integers are judged
};

struct Member {
    std::string key;
    std::size_t key_end = 0;
    Node value;
};

// Position of a byte offset as " at line {} column {}" (the column counts bytes of that line).
std::string position_suffix(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Character iterator that publishes how far the JSON lexer has read.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        *cursor = ++p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

// SAX handler that builds the document tree.
class TreeBuilder {
public:
    TreeBuilder(std::string_view text, const char* const* cursor) : text_(text), cursor_(cursor) {}

    Node root;

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return number(v); }
    bool number_unsigned(json::number_unsigned_t v) { return number(v); }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        number(v);
        slot_written_->number_text = text;
        return true;
    }
    bool string(json::string_t& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t&) { return true; }  // never produced by the text parser
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        stack_.back()->members.push_back(Member{std::move(k), offset(), Node{}});
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Keep the parser's own description; replace its position prefix with ours.
        std::string_view what = ex.what();
        if (const auto at = what.find("parse error"); at != std::string_view::npos) {
            if (const auto colon = what.find(": ", at); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        throw ChargeError(std::string(what) + position_suffix(text_, offset()));
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

    // The node that receives the next value.
    Node& slot() {
        if (stack_.empty()) return root;
        Node& top = *stack_.back();
        if (top.kind == Node::Kind::Object) return top.members.back().value;
        return top.items.emplace_back();
    }
    Node& put(json v) {
        Node& n = slot();
        n.scalar = std::move(v);
        n.end = offset();
        slot_written_ = &n;
        return n;
    }
    bool scalar(json v) {
        put(std::move(v));
        return true;
    }
    // The lexer has read one character past a number unless the text ended; a number always
    // ends in a digit, so the position is moved back over anything else.
    bool number(json v) {
        Node& n = put(std::move(v));
        if (n.end > 0 && (text_[n.end - 1] < '0' || text_[n.end - 1] > '9')) --n.end;
        return true;
    }
    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) throw ChargeError("recursion limit exceeded" + position_suffix(text_, offset()));
        Node& n = slot();
        n.kind = kind;
        stack_.push_back(&n);
        return true;
    }
    bool close() {
        stack_.back()->end = offset();
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const char* const* cursor_;
    std::vector<Node*> stack_;
    Node* slot_written_ = nullptr;  // the node of the last scalar
};

Node parse_tree(std::string_view text) {
    // The lexer takes a NUL byte for the end of the text: the rest would go unread.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw ChargeError("NUL byte in the document" + position_suffix(text, nul));
    const char* cursor = text.data();
    TreeBuilder builder(text, &cursor);
    const TrackingIterator first{text.data(), &cursor};
    const TrackingIterator last{text.data() + text.size(), &cursor};
    json::sax_parse(first, last, &builder);
    return std::move(builder.root);
}

json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Scalar: return node.scalar;
        case Node::Kind::Array: {
            json out = json::array();
            for (const Node& item : node.items) out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::Object: {
            json out = json::object();
            for (const Member& m : node.members) out[m.key] = to_json(m.value);  // a repeated key: the last wins
            return out;
        }
    }
    return nullptr;
}

// How a value met where something else was wanted is named in messages.
std::string found(const Node& node) {
    if (node.kind == Node::Kind::Object) return "map";
    if (node.kind == Node::Kind::Array) return "sequence";
    const json& v = node.scalar;
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return (v.is_number_float() ? "floating point `" : "integer `") + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        default: return "value";
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& message, std::size_t offset) const {
        throw ChargeError(message + position_suffix(text_, offset));
    }
    [[noreturn]] void invalid_type(const Node& node, std::string_view expected) const {
        fail("invalid type: " + found(node) + ", expected " + std::string(expected), node.end);
    }

    static const std::string* number_text(const Node& n) { return n.number_text.empty() ? nullptr : &n.number_text; }
    static bool is_null(const Node& n) { return n.kind == Node::Kind::Scalar && n.scalar.is_null(); }

    std::string string(const Node& n) const {
        if (n.kind != Node::Kind::Scalar || !n.scalar.is_string()) invalid_type(n, "a string");
        return n.scalar.get<std::string>();
    }
    float f32(const Node& n) const {
        if (n.kind != Node::Kind::Scalar || !n.scalar.is_number()) invalid_type(n, "f32");
        if (n.scalar.is_number_unsigned()) return static_cast<float>(n.scalar.get<std::uint64_t>());
        if (n.scalar.is_number_integer()) return static_cast<float>(n.scalar.get<std::int64_t>());
        return static_cast<float>(n.scalar.get<double>());
    }
    std::uint64_t u64(const Node& n) const {
        if (n.kind == Node::Kind::Scalar)
            if (const auto value = json_unsigned(n.scalar, number_text(n))) return *value;
        if (n.kind == Node::Kind::Scalar && json_is_integer(n.scalar, number_text(n))) {
            fail("invalid value: " + found(n) + ", expected u64", n.end);
        }
        invalid_type(n, "u64");
    }
    std::optional<std::string> opt_string(const Node& n) const {
        if (is_null(n)) return std::nullopt;
        return string(n);
    }
    std::optional<float> opt_f32(const Node& n) const {
        if (is_null(n)) return std::nullopt;
        return f32(n);
    }
    std::optional<std::uint64_t> opt_u64(const Node& n) const {
        if (is_null(n)) return std::nullopt;
        return u64(n);
    }

    ChargeAtom atom(const Node& n) const;
    std::optional<std::vector<ChargeAtom>> opt_atoms(const Node& n) const {
        if (is_null(n)) return std::nullopt;
        if (n.kind != Node::Kind::Array) invalid_type(n, "a sequence");
        std::vector<ChargeAtom> atoms;
        atoms.reserve(n.items.size());
        for (const Node& item : n.items) atoms.push_back(atom(item));
        return atoms;
    }

private:
    std::string_view text_;
};

// ---------------------------------------------------------------------------------------------
// The records' fields, each described once; both the object and the array form read through
// these tables.

template <class Record>
struct FieldDesc {
    std::string_view key;
    void (*read)(const Reader&, const Node&, Record&);
};

constexpr std::array<FieldDesc<ChargeAtom>, 2> kAtomFields{{
    {"index", [](const Reader& r, const Node& n, ChargeAtom& a) { a.index = r.u64(n); }},
    {"charge_e", [](const Reader& r, const Node& n, ChargeAtom& a) { a.charge_e = r.f32(n); }},
}};

constexpr std::array<FieldDesc<ChargeManifest>, 14> kManifestFields{{
    {"schema_version", [](const Reader& r, const Node& n, ChargeManifest& m) { m.schema_version = r.string(n); }},
    {"solute_path", [](const Reader& r, const Node& n, ChargeManifest& m) { m.solute_path = r.opt_string(n); }},
    {"topology_ref", [](const Reader& r, const Node& n, ChargeManifest& m) { m.topology_ref = r.opt_string(n); }},
    {"source_topology_ref",
     [](const Reader& r, const Node& n, ChargeManifest& m) { m.source_topology_ref = r.opt_string(n); }},
    {"target_topology_ref",
     [](const Reader& r, const Node& n, ChargeManifest& m) { m.target_topology_ref = r.opt_string(n); }},
    {"forcefield_ref", [](const Reader& r, const Node& n, ChargeManifest& m) { m.forcefield_ref = r.opt_string(n); }},
    {"charge_derivation",
     [](const Reader& r, const Node& n, ChargeManifest& m) { m.charge_derivation = r.opt_string(n); }},
    {"net_charge_e", [](const Reader& r, const Node& n, ChargeManifest& m) { m.net_charge_e = r.opt_f32(n); }},
    {"atom_count", [](const Reader& r, const Node& n, ChargeManifest& m) { m.atom_count = r.opt_u64(n); }},
    {"partial_charges",
     [](const Reader&, const Node& n, ChargeManifest& m) {
         if (!Reader::is_null(n)) m.partial_charges = to_json(n);
     }},
    {"atom_charges", [](const Reader& r, const Node& n, ChargeManifest& m) { m.atom_charges = r.opt_atoms(n); }},
    {"head_charge_e", [](const Reader& r, const Node& n, ChargeManifest& m) { m.head_charge_e = r.opt_f32(n); }},
    {"repeat_charge_e", [](const Reader& r, const Node& n, ChargeManifest& m) { m.repeat_charge_e = r.opt_f32(n); }},
    {"tail_charge_e", [](const Reader& r, const Node& n, ChargeManifest& m) { m.tail_charge_e = r.opt_f32(n); }},
}};

// Field index of a key, N when the record does not know it. "version" is the manifest's other
// name for `schema_version`.
template <class Record, std::size_t N>
std::size_t field_index(const std::array<FieldDesc<Record>, N>& fields, std::string_view key) {
    if constexpr (std::is_same_v<Record, ChargeManifest>) {
        if (key == "version") return 0;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return i;
    }
    return N;
}

// Reads an object into `record`; returns which fields were given.
template <class Record, std::size_t N>
std::array<bool, N> read_members(const Reader& r, const Node& object, const std::array<FieldDesc<Record>, N>& fields,
                                 Record& record) {
    std::array<bool, N> seen{};
    for (const Member& m : object.members) {
        const std::size_t i = field_index(fields, m.key);
        if (i == N) continue;
        if (seen[i]) r.fail("duplicate field `" + std::string(fields[i].key) + "`", m.key_end);
        seen[i] = true;
        fields[i].read(r, m.value, record);
    }
    return seen;
}

// Reads the elements of an array form in field order; returns how many were given.
template <class Record, std::size_t N>
std::size_t read_elements(const Reader& r, const Node& array, const std::array<FieldDesc<Record>, N>& fields,
                          Record& record) {
    const std::size_t n = std::min(array.items.size(), N);
    for (std::size_t i = 0; i < n; ++i) fields[i].read(r, array.items[i], record);
    if (array.items.size() > N) {
        r.fail("invalid length " + std::to_string(array.items.size()) + ", expected fewer elements in array",
               array.end);
    }
    return n;
}

ChargeAtom Reader::atom(const Node& n) const {
    ChargeAtom a;
    if (n.kind == Node::Kind::Object) {
        const auto seen = read_members(*this, n, kAtomFields, a);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!seen[i]) fail("missing field `" + std::string(kAtomFields[i].key) + "`", n.end);
        }
        return a;
    }
    if (n.kind == Node::Kind::Array) {
        if (n.items.size() < kAtomFields.size()) {
            fail("invalid length " + std::to_string(n.items.size()) + ", expected struct ChargeAtom with 2 elements",
                 n.end);
        }
        read_elements(*this, n, kAtomFields, a);
        return a;
    }
    invalid_type(n, "struct ChargeAtom");
}

}  // namespace

std::string default_charge_manifest_version() { return "vorn-build.charge-manifest.v1"; }

ChargeManifest charge_manifest_from_json_text(std::string_view text) {
    const Node root = parse_tree(text);
    const Reader reader(text);
    ChargeManifest manifest;
    if (root.kind == Node::Kind::Object) {
        read_members(reader, root, kManifestFields, manifest);
    } else if (root.kind == Node::Kind::Array) {
        read_elements(reader, root, kManifestFields, manifest);
    } else {
        reader.invalid_type(root, "struct ChargeManifest");
    }
    return manifest;
}

std::vector<std::string> charge_manifest_field_kinds(const ChargeManifest& manifest) {
    std::vector<std::string> kinds;
    if (manifest.net_charge_e) kinds.emplace_back("net_charge_e");
    if (manifest.atom_charges) kinds.emplace_back("atom_charges");
    if (manifest.head_charge_e || manifest.repeat_charge_e || manifest.tail_charge_e) {
        kinds.emplace_back("repeat_scalars");
    }
    return kinds;
}

}  // namespace vorn_common
