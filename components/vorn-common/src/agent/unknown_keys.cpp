/*
 * Walks a JSON document side by side with its JSON schema and lists the object keys the schema
 * does not describe, each with its pointer and the closest known key. The walk recurses through
 * `value`, which follows local references, gathers the object schemas that may apply, and keeps
 * those whose fixed values fit the object. A key with a schema of its own, or one covered by an
 * "additionalProperties" schema, is descended into; the others are recorded. The findings build up
 * in one list shared by the whole recursion, and a separate function words each as a message.
 */
#include "vorn_common/agent/unknown_keys.hpp"

#include <algorithm>
#include <set>

namespace vorn_common::agent {

namespace {

using nlohmann::json;

// Levenshtein distance over bytes.
std::size_t edits(const std::string& a, const std::string& b) {
    // One row of the distance table is enough: before pass i, `row[j]` is the distance from the
    // first i - 1 bytes of `a` to the first j bytes of `b`. For "ab" and "b" the row goes from 0 1
    // to 1 1 to 2 1, so the distance is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the old value is the diagonal neighbour of
            // the next column.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "~" and "/" of a key as a JSON pointer writes them.
std::string escaped(const std::string& key) {
    // Each character is replaced in a single pass, so the "~" of a new "~1" is not escaped again:
    // `a/b~` becomes `a~1b~0`.
    std::string out;
    for (const char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// `root` stays the whole schema while the walk goes down, since references are looked up from the
// top. It is held by reference, so the schema must outlive the walk.
struct Walk {
    const json& root;
    std::vector<UnknownKey> found;

    // The schema a local "$ref" names (followed a bounded number of times).
    const json& resolved(const json& schema) const {
        const json* at = &schema;
        // The hop limit ends a cycle of references; the schema reached by then is returned as it
        // is, still holding its "$ref".
        for (int hops = 0; hops < 32 && at->is_object() && at->contains("$ref") && (*at)["$ref"].is_string(); ++hops) {
            const std::string ref = (*at)["$ref"].get<std::string>();
            // Only references into this same schema can be followed; with another form the schema
            // holding it is returned.
            if (ref.rfind("#/", 0) != 0) break;
            const json* next = &root;
            std::size_t from = 2;
            // For `#/$defs/A` the parts are `$defs` (from 2) and `A` (from 8); `from` then becomes
            // 10, past the length of 9, which ends the loop. A part that is not found makes `next`
            // null, and the last schema reached stands.
            while (next && from <= ref.size()) {
                const std::size_t slash = std::min(ref.find('/', from), ref.size());
                const std::string part = ref.substr(from, slash - from);
                next = next->is_object() && next->contains(part) ? &(*next)[part] : nullptr;
                from = slash + 1;
            }
            if (!next) break;
            at = next;
        }
        return *at;
    }

    // The object schemas `schema` allows, its "oneOf"/"anyOf" branches opened; of several, those
    // whose fixed values ("enum", "const") agree with the object's.
    void branches(const json& schema, const json& value, std::vector<const json*>& out, int depth = 0) const {
        const json& s = resolved(schema);
        // The depth limit stops a schema whose branches lead back to itself.
        if (!s.is_object() || depth > 16) return;
        bool split = false;
        for (const char* key : {"oneOf", "anyOf", "allOf"}) {
            if (!s.contains(key) || !s[key].is_array()) continue;
            split = true;
            for (const json& branch : s[key]) branches(branch, value, out, depth + 1);
        }
        // A schema without "properties" adds nothing, and an empty list is how `value` recognises
        // a map.
        if (!split && s.contains("properties")) out.push_back(&s);
    }

    // Only keys present in the object can rule a branch out: `{"kind": "a"}` disagrees with a
    // branch fixing `kind` to "b", but a missing `kind` disagrees with none.
    static bool agrees(const json& schema, const json& value) {
        const auto& properties = schema["properties"];
        if (!properties.is_object()) return true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto p = properties.find(it.key());
            if (p == properties.end() || !p->is_object()) continue;
            if (p->contains("const") && (*p)["const"] != it.value()) return false;
            if (p->contains("enum") && (*p)["enum"].is_array()) {
                const auto& choices = (*p)["enum"];
                if (std::find(choices.begin(), choices.end(), it.value()) == choices.end()) return false;
            }
        }
        return true;
    }

    void value(const json& v, const json& schema, const std::string& pointer, int depth) {
        // Bounds the recursion on deeply nested documents; whatever lies below this depth is not
        // reported.
        if (depth > 64) return;
        const json& s = resolved(schema);
        if (!s.is_object()) return;
        if (v.is_array()) {
            std::vector<const json*> item_schemas;
            if (s.contains("items")) item_schemas.push_back(&s["items"]);
            for (const char* key : {"oneOf", "anyOf"})
                if (s.contains(key) && s[key].is_array())
                    for (const json& branch : s[key])
                        if (const json& b = resolved(branch); b.is_object() && b.contains("items")) item_schemas.push_back(&b["items"]);
            if (item_schemas.empty()) return;
            for (std::size_t k = 0; k < v.size(); ++k) {
                const json& items = *item_schemas.front();
                // "items" may be a list with one schema per position. Elements past its end get a
                // null schema, which `value` leaves at once, so nothing in them is reported. The
                // conditional yields a temporary, kept alive by the reference until the recursive
                // call returns.
                const json& item = items.is_array() ? (k < items.size() ? items[k] : json()) : items;
                value(v[k], item, pointer + "/" + std::to_string(k), depth + 1);
            }
            return;
        }
        if (!v.is_object()) return;
        std::vector<const json*> candidates;
        branches(s, v, candidates);
        if (candidates.empty()) {
            // A map: its values under "additionalProperties".
            if (s.contains("additionalProperties") && s["additionalProperties"].is_object())
                for (auto it = v.begin(); it != v.end(); ++it)
                    value(it.value(), s["additionalProperties"], pointer + "/" + escaped(it.key()), depth + 1);
            return;
        }
        std::vector<const json*> agreeing;
        for (const json* c : candidates)
            if (agrees(*c, v)) agreeing.push_back(c);
        if (agreeing.empty()) agreeing = candidates;  // the validation names the branch mismatch itself
        // Keys of all agreeing branches count as known, and the sorted order makes the suggestion
        // below repeatable.
        std::set<std::string> known;
        for (const json* c : agreeing)
            for (auto it = (*c)["properties"].begin(); it != (*c)["properties"].end(); ++it) known.insert(it.key());
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string at = pointer + "/" + escaped(it.key());
            // Where several branches describe the key, the first one decides how its value is
            // walked.
            const json* sub = nullptr;
            for (const json* c : agreeing)
                if ((*c)["properties"].contains(it.key())) {
                    sub = &(*c)["properties"][it.key()];
                    break;
                }
            if (sub) {
                value(it.value(), *sub, at, depth + 1);
                continue;
            }
            // Only an "additionalProperties" that is a schema object covers the key; a boolean
            // there does not keep it from being reported.
            const json* extra = nullptr;
            for (const json* c : agreeing)
                if (c->contains("additionalProperties") && (*c)["additionalProperties"].is_object()) extra = &(*c)["additionalProperties"];
            if (extra) {
                value(it.value(), *extra, at, depth + 1);
                continue;
            }
            std::string nearest;
            std::size_t best = 0;
            for (const std::string& k : known) {
                const std::size_t d = edits(it.key(), k);
                // The strict comparison keeps the earlier key on a tie, which is the first in
                // sorted order.
                if (nearest.empty() || d < best) nearest = k, best = d;
            }
            found.push_back({at, it.key(), nearest});
        }
    }
};

}  // namespace

std::vector<UnknownKey> unknown_keys(const nlohmann::json& document, const nlohmann::json& schema) {
    Walk walk{schema, {}};
    // The empty pointer names the document itself, so a top-level key `a` is reported at `/a`.
    walk.value(document, schema, "", 0);
    // The explicit move is needed: a member of a local object is not moved on return by itself,
    // and the list would be copied.
    return std::move(walk.found);
}

std::string unknown_key_message(const UnknownKey& key) {
    std::string message = "unknown key `" + key.key + "` is ignored";
    // `nearest` is empty when the schemas in question list no keys, and the hint is then left out.
    if (!key.nearest.empty()) message += " (the nearest known key: `" + key.nearest + "`)";
    return message;
}

}  // namespace vorn_common::agent
