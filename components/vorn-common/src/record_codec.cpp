// The routines every record shares: its fields' calls, reading its object and array forms,
// writing it and describing its schema. A record's own code (`RecordCodec<R>`) only builds the
// record and names where its members sit.

#include "vorn_common/record.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vorn_common::detail {

FieldCore::FieldCore() = default;
FieldCore::FieldCore(const FieldCore&) = default;
FieldCore::FieldCore(FieldCore&&) noexcept = default;
FieldCore& FieldCore::operator=(const FieldCore&) = default;
FieldCore& FieldCore::operator=(FieldCore&&) noexcept = default;
FieldCore::~FieldCore() = default;

// ops is the field's table of typed routines, and locate turns the untyped record pointer into the
// one they work on. A field whose table or routine is missing throws, as an empty std::function
// would. The other calls below follow the same pattern.
void FieldCore::read_into(JsonReader& r, void* record) const {
    if (!ops || !ops->read) throw std::bad_function_call();
    ops->read(*this, r, locate(*this, record));
}

void FieldCore::apply_default_to(void* record) const {
    if (!has_default()) throw std::bad_function_call();
    ops->apply_default(*this, locate(*this, record));
}

void FieldCore::write_from(const void* record, OrderedJson& out) const {
    if (!ops || !ops->write) throw std::bad_function_call();
    // The cast is there because locate takes a mutable pointer. The routine gets the whole output
    // object, not a slot for one value.
    ops->write(*this, locate(*this, const_cast<void*>(record)), out);
}

void FieldCore::emit_from(JsonTextWriter& w, const void* record) const {
    if (!ops || !ops->emit) throw std::bad_function_call();
    ops->emit(*this, w, locate(*this, const_cast<void*>(record)));
}

void FieldCore::emit_tree_from(JsonTreeWriter& w, const void* record) const {
    if (!ops || !ops->emit_tree) throw std::bad_function_call();
    ops->emit_tree(*this, w, locate(*this, const_cast<void*>(record)));
}

OrderedJson FieldCore::field_schema(SchemaGenerator& g) const {
    if (!ops || !ops->schema) throw std::bad_function_call();
    return ops->schema(*this, g);
}

OrderedJson FieldCore::written_default() const {
    if (!has_default_json()) throw std::bad_function_call();
    return ops->default_json(*this);
}

// A locate function for fields that work on the record as a whole instead of one member.
void* record_itself(const FieldCore&, void* record) { return record; }

void init_field(FieldCore& f, std::string key, FieldCore::Presence presence, WriteWhen when, const FieldOps* ops,
                void* (*locate)(const FieldCore&, void*), const void* member, std::size_t member_size,
                std::shared_ptr<const void> state) {
    f.key = std::move(key);
    f.presence = presence;
    f.when = when;
    f.ops = ops;
    f.locate = locate;
    // The member's bytes are copied into f.member, so member_size must not exceed that buffer. A
    // size of 0 skips the copy, which lets member be null; memcpy() must not be given a null
    // pointer.
    if (member_size) std::memcpy(f.member.data(), member, member_size);
    f.state = std::move(state);
}

namespace {

// The fields of one record met so far (no allocation for records of up to 64 fields).
class FieldSet {
public:
    explicit FieldSet(std::size_t size) {
        // An empty more_ means the bits are in use: 64 fields fit in bits_, 65 switch to the
        // vector. Indexes must stay below the size given here, as a shift by 64 or more is
        // undefined.
        if (size > 64) more_.assign(size, false);
    }
    bool test(std::size_t k) const { return more_.empty() ? (bits_ >> k) & 1u : more_[k]; }
    void set(std::size_t k) {
        if (more_.empty()) bits_ |= std::uint64_t{1} << k;
        else more_[k] = true;
    }

private:
    std::uint64_t bits_ = 0;
    std::vector<bool> more_;
};

}  // namespace

void read_record_object(JsonReader& r, const RecordView& d, void* record, JsonMap* extra) {
    FieldSet seen(d.count);
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
        std::size_t index = d.count;
        for (std::size_t k = 0; k < d.count; ++k) {
            // The first readable field that matches wins. A key that belongs only to an unreadable
            // field is treated as unknown, and index then stays at d.count.
            if (d.field(k).readable() && d.field(k).matches(key)) {
                index = k;
                break;
            }
        }
        if (index < d.count) {
            const auto& f = d.field(index);
            // Tracked by field and not by spelling, so two different keys that match the same
            // field also count as a duplicate.
            if (seen.test(index)) r.fail_at_key("duplicate field `" + f.key + "`");
            seen.set(index);
            // Error paths name the field's own key unless the options ask for the key as it was
            // met.
            if (r.options().paths_name_aliases && key != f.key) r.push(key);
            else r.push_key(f.key);
            f.read_into(r, record);
            r.pop();
            continue;
        }
        switch (d.unknown_keys) {
        // This case has no break: it relies on fail_at_key() not returning.
        case UnknownKeys::Refuse: {
            std::vector<std::string> keys;
            for (std::size_t k = 0; k < d.count; ++k)
                if (d.field(k).readable()) keys.push_back(d.field(k).key);
            r.push(key);
            r.fail_at_key("unknown field `" + key + "`, expected " + backquoted_list(keys));
        }
        case UnknownKeys::Keep:
            if (!extra) {  // a description without its map keeps nothing
                r.skip_value();
                break;
            }
            r.push(key);
            {
                nlohmann::json value = r.read_value();
                // An unknown key met twice keeps its last value.
                extra->insert_or_assign(key, std::move(value));
            }
            r.pop();
            break;
        case UnknownKeys::Skip:
            if (r.options().name_skipped_keys) {
                r.push(key);
                r.skip_value();
                r.pop();
            } else {
                r.skip_value();
            }
            break;
        }
    }
    // Defaults wait until the object has ended, since a key may come in any order. An optional
    // field without a default keeps whatever the record already held.
    for (std::size_t k = 0; k < d.count; ++k) {
        const auto& f = d.field(k);
        if (seen.test(k) || !f.readable()) continue;
        if (f.presence == FieldCore::Presence::Required) r.fail("missing field `" + f.key + "`");
        if (f.has_default()) f.apply_default_to(record);
    }
}

void read_record_array(JsonReader& r, const RecordView& d, void* record) {
    r.begin_array();
    std::size_t position = 0;
    for (std::size_t k = 0; k < d.count; ++k) {
        const auto& f = d.field(k);
        // Unreadable fields take up no array position, which is why position is counted apart from
        // k.
        if (!f.readable()) continue;
        if (!r.next_element()) {
            // The array ended: the rest take their defaults, or the first required one fails.
            std::size_t missing_position = position;
            // The reported length counts the optional fields passed on the way. If one element was
            // read and an optional and then a required field remain, the message says length 2.
            // The array has already ended, so this path returns without end_array_exact().
            for (std::size_t j = k; j < d.count; ++j) {
                const auto& rest = d.field(j);
                if (!rest.readable()) continue;
                if (!rest.can_be_left_out()) r.fail("invalid length " + std::to_string(missing_position) + ", " + expected_record_array(d));
                if (rest.has_default()) rest.apply_default_to(record);
                ++missing_position;
            }
            return;
        }
        r.push(position);
        f.read_into(r, record);
        r.pop();
        ++position;
    }
    switch (r.options().excess_elements) {
    case ExcessElements::ByRecord: break;
    case ExcessElements::FewerElements:
    case ExcessElements::InSequence: {
        std::size_t length = position;
        // Reads the surplus to the end so that the message can give the true length: 5 elements
        // for 2 fields report 5. Pushing the index lets an error inside a skipped element name its
        // place.
        while (r.next_element()) {
            r.push(length);
            r.skip_value();
            r.pop();
            ++length;
        }
        // Nothing was left over, and the loop has already met the end of the array.
        if (length == position) return;
        if (r.options().excess_elements == ExcessElements::FewerElements)
            r.fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
        r.fail("invalid length " + std::to_string(length) + ", expected " + std::to_string(position) + " elements in sequence");
    }
    }
    if (d.array_excess == ArrayExcess::Counted) {
        // Stops at the first surplus element, so 5 elements for 2 fields report length 3 here.
        if (r.next_element()) r.fail("invalid length " + std::to_string(position + 1) + ", " + expected_record_array(d));
        return;
    }
    r.end_array_exact();
}

std::string expected_record_array(const RecordView& d) {
    std::ptrdiff_t count = 0;
    for (std::size_t k = 0; k < d.count; ++k)
        if (d.field(k).readable()) ++count;
    return "expected struct " + *d.name + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Returns field indexes for the writers below to follow. Sorting by bytes puts "Z" before "a";
// fields with equal keys keep their declared order.
std::vector<std::size_t> record_write_order(const RecordView& d) {
    std::vector<std::size_t> out(d.count);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = k;
    if (d.key_order == KeyOrder::Bytes)
        std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return d.field(a).key < d.field(b).key; });
    return out;
}

OrderedJson write_record(const RecordView& d, const std::vector<std::size_t>& order, const void* record, const JsonMap* extra) {
    OrderedJson out = OrderedJson::object();
    for (const std::size_t k : order) d.field(k).write_from(record, out);
    if (extra)
        for (const auto& [key, value] : *extra) out[key] = to_ordered_json(value);
    return out;
}

namespace {

// Shared by the text and tree writers, which both offer key() and value().
template <class W>
void emit_extra(W& w, const JsonMap& extra) {
    for (const auto& [key, value] : extra) {
        w.key(key);
        w.value(value);
    }
}

}  // namespace

// Writes member by member without building an object first. The indexes in order must be below
// d.count, as those from record_write_order() are.
void emit_record(JsonTextWriter& w, const RecordView& d, const std::vector<std::size_t>& order, const void* record,
                 const JsonMap* extra) {
    w.begin_object();
    for (const std::size_t k : order) d.field(k).emit_from(w, record);
    if (extra) emit_extra(w, *extra);
    w.end_object();
}

void emit_record(JsonTreeWriter& w, const RecordView& d, const std::vector<std::size_t>& order, const void* record,
                 const JsonMap* extra) {
    w.begin_object();
    for (const std::size_t k : order) d.field(k).emit_tree_from(w, record);
    if (extra) emit_extra(w, *extra);
    w.end_object();
}

OrderedJson record_definition(SchemaGenerator& g, const RecordView& d) {
    OrderedJson properties = OrderedJson::object();
    std::vector<std::string> required;
    for (std::size_t k = 0; k < d.count; ++k) {
        const auto& f = d.field(k);
        if (!f.readable() || !f.in_schema) continue;
        properties[f.key] = f.field_schema(g);
        // Taken anew for each field: an ordered object keeps its members in a vector, so adding
        // the next property can move the earlier ones.
        auto& p = properties[f.key];
        if (d.optional_default_null && f.presence == FieldCore::Presence::Optional) {
            // A boolean schema has no room for keywords, so it becomes the equivalent object
            // first: true turns into {} and false into {"not": {}}.
            if (p.is_boolean()) p = p.get<bool>() ? OrderedJson::object() : OrderedJson{{"not", OrderedJson::object()}};
            p["default"] = nullptr;
        }
        // Runs after the null default above, so an optional field marked there keeps null, and a
        // default that came with the field's own schema is kept too.
        if (d.defaults_always_shown && f.has_default_json() && p.is_object() && !p.contains("default")) p["default"] = f.written_default();
        if (!f.description.empty() && p.is_object()) p["description"] = f.description;
        if (f.presence == FieldCore::Presence::Required) required.push_back(f.key);
    }
    // The list is in byte order, whatever the order in which the fields are declared.
    std::sort(required.begin(), required.end());
    OrderedJson schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!d.description->empty()) schema["description"] = *d.description;
    if (!required.empty()) schema["required"] = required;
    // With Skip neither line applies and the keyword is left out; under JSON Schema that accepts
    // other members, as true does.
    if (d.unknown_keys == UnknownKeys::Refuse) schema["additionalProperties"] = false;
    if (d.unknown_keys == UnknownKeys::Keep) schema["additionalProperties"] = true;
    return schema;
}

}  // namespace vorn_common::detail
