/*
 * Exercises the string interner and the state a System builds around its atom table: bonds and
 * molecule ids, data derived from them, radii, positions and the selection cache. A recurring
 * theme is what a failed call leaves behind and what copies share with their source. Results are
 * compared by value where only the content matters and by list pointer where the cache must hand
 * out the very same list.
 */
#include <memory>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_core/interner.hpp"
#include "quor_core/system.hpp"

namespace system_test {

using quor_core::AtomTable;
using quor_core::Row4;
using quor_core::StringInterner;
using quor_core::System;
using quor_core::TrajError;

namespace {

// n atoms named A<i>; element texts as given (interned exactly as written, to show trimming).
System make_system(std::size_t n, std::vector<std::string> elements = {}) {
    // Local to the call and moved into the system at the end, so each test system starts with an
    // interner of its own.
    StringInterner interner;
    AtomTable t;
    for (std::size_t i = 0; i < n; ++i) {
        t.atom_name_ids.push_back(interner.intern_upper(std::string("A").append(std::to_string(i))));
        t.residue_name_ids.push_back(interner.intern_upper("RES"));
        t.residue_numbers.push_back(static_cast<std::int32_t>(i));
        t.chain_ids.push_back(interner.intern_upper("A"));
        // Not raised to upper case or trimmed, unlike the other texts, so that atom_symbol has
        // something to clean up. Atoms beyond the given list become carbon.
        t.element_ids.push_back(interner.intern(i < elements.size() ? elements[i] : "C"));
        t.masses.push_back(12.0f);
    }
    return System::with_atoms(std::move(t), std::move(interner), std::nullopt);
}

// Runs f and returns the message of the error it throws, checking on the way that its kind is
// Mismatch. Other exception types pass through and fail the test.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Mismatch);
        return e.what();
    }
    // A marker instead of an empty text, so that a call which should have failed shows up clearly
    // in the comparison.
    return "<no error>";
}

using Bonds = std::vector<std::pair<std::size_t, std::size_t>>;
using StoredBonds = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace

// One interner raises ASCII letters before the lookup, the other keeps texts exact. The same three
// spellings therefore give one id in the first and three ids in the second.
TEST(StringInterner, ExactAndUpperCasing) {
    StringInterner in;
    EXPECT_EQ(in.intern_upper("ca"), 0u);
    EXPECT_EQ(in.intern_upper("CA"), 0u);
    EXPECT_EQ(in.intern_upper("Ca"), 0u);
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(in.resolve(0), "CA");

    StringInterner exact;
    EXPECT_EQ(exact.intern("ca"), 0u);
    EXPECT_EQ(exact.intern("CA"), 1u);
    EXPECT_EQ(exact.intern("Ca"), 2u);
    EXPECT_EQ(exact.intern("CA"), 1u);
    // An id that was not handed out gives no value instead of an error.
    EXPECT_EQ(exact.resolve(3), std::nullopt);

    // Only ASCII letters change; nothing is trimmed.
    EXPECT_EQ(in.resolve(in.intern_upper(" ca ")), " CA ");
    EXPECT_EQ(in.resolve(in.intern_upper("\u00e9a1_b")), "\u00e9A1_B");
    EXPECT_EQ(in.resolve(in.intern("")), "");
}

TEST(StringInterner, ResolvedTextsOutliveGrowthAndCopiesAreIndependent) {
    StringInterner in;
    // A view into the interner's own storage. It must still read the same after ten thousand more
    // texts, so growth may not move stored characters.
    const std::string_view first = *in.resolve(in.intern("OW"));
    for (int i = 0; i < 10000; ++i) in.intern(std::string("T").append(std::to_string(i)));
    EXPECT_EQ(first, "OW");

    StringInterner copy = in;
    // OW took id 0 and T0 took id 1, so T9999 has id 10000 and the next new text gets 10001.
    EXPECT_EQ(copy.intern("T9999"), 10000u);
    EXPECT_EQ(copy.intern("NEW"), 10001u);
    EXPECT_EQ(in.resolve(10001), std::nullopt);
    // Both interners now use id 10001, for different texts. Ids may be exchanged between copies
    // only if they were issued before the copy.
    EXPECT_EQ(in.intern("OTHER"), 10001u);
    EXPECT_EQ(copy.resolve(10001), "NEW");

    StringInterner moved = std::move(copy);
    // Looking up by text must still work after the move, not only resolving by id.
    EXPECT_EQ(moved.intern("OW"), 0u);
    EXPECT_EQ(moved.resolve(10001), "NEW");
}

TEST(System, TopologyMetadataNormalisesBondsAndDerivesMolecules) {
    System s = make_system(4);
    // Each pair is stored with the lower index first, duplicates collapse, the self-bond 2-2 is
    // dropped and the result is sorted. Four given pairs leave two bonds.
    s.set_topology_metadata({{3, 1}, {1, 3}, {2, 2}, {0, 1}}, {});
    EXPECT_EQ(s.bonds(), (StoredBonds{{0, 1}, {1, 3}}));
    // Numbering starts at 1, and an atom without bonds forms a molecule of its own: atom 2 gets id
    // 2.
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 2, 1}));

    // Molecules are numbered by their lowest atom, whatever the bond order.
    System t = make_system(6);
    t.set_topology_metadata({{5, 4}, {4, 1}, {3, 2}}, {});
    // Atom 0 is alone and gets 1, the group 1, 4, 5 gets 2 and the group 2, 3 gets 3, although the
    // bond 5-4 was given first.
    EXPECT_EQ(t.molecule_id(), (std::vector<std::int32_t>{1, 2, 3, 3, 2, 2}));

    // No bonds and no ids: the ids become empty.
    t.set_topology_metadata({}, {});
    EXPECT_TRUE(t.bonds().empty());
    EXPECT_TRUE(t.molecule_id().empty());

    // Given ids are stored as they are.
    t.set_topology_metadata({{0, 1}}, {7, 7, 8, 9, 9, 9});
    EXPECT_EQ(t.molecule_id(), (std::vector<std::int32_t>{7, 7, 8, 9, 9, 9}));
}

TEST(System, TopologyMetadataFailures) {
    System s = make_system(4);
    s.set_topology_metadata({{0, 1}}, {});
    // The first pair is valid and the second is not. Nothing of the new list may be stored, as the
    // next two checks confirm.
    EXPECT_EQ(error_text([&] { s.set_topology_metadata({{2, 3}, {0, 4}}, {}); }),
              "mismatch: bond index outside system atom count");
    EXPECT_EQ(s.bonds(), (StoredBonds{{0, 1}}));
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 2, 3}));

    // A wrong molecule-id count fails after the new bonds were stored; the old ids stay.
    EXPECT_EQ(error_text([&] { s.set_topology_metadata({{2, 3}}, {1, 2, 3}); }),
              "mismatch: molecule_id length does not match atom count");
    EXPECT_EQ(s.bonds(), (StoredBonds{{2, 3}}));
    EXPECT_EQ(s.molecule_id(), (std::vector<std::int32_t>{1, 1, 2, 3}));
    // The counts follow the newly stored bonds although the call failed: atom 3 has gained a
    // neighbour and atom 0 has lost its own.
    EXPECT_EQ(s.bonded_neighbor_count(3, false), 1u);
    EXPECT_EQ(s.bonded_neighbor_count(0, false), 0u);

    System empty = make_system(0);
    // Without atoms even index 0 is out of range, and a self-bond is range-checked before it would
    // be dropped.
    EXPECT_EQ(error_text([&] { empty.set_topology_metadata({{0, 0}}, {}); }),
              "mismatch: bond index outside system atom count");

    // The chained form applies the same rules to a temporary: 2-0 is turned round, and atoms 0 and
    // 2 share molecule 1.
    System built = make_system(3).with_topology_metadata({{2, 0}}, {});
    EXPECT_EQ(built.bonds(), (StoredBonds{{0, 2}}));
    EXPECT_EQ(built.molecule_id(), (std::vector<std::int32_t>{1, 2, 1}));
    EXPECT_THROW(make_system(3).with_topology_metadata({{3, 0}}, {}), TrajError);
}

TEST(System, DerivedDataIsKeptPerKeyUntilTheTopologyChangesAndNotTakenOverByAssignment) {
    // Data derived under a key (here the bond count, or the bond count plus 10) is built once and
    // kept; a new topology, or another system assigned over this one, builds it afresh.
    static char first_key, second_key;
    // Counts how often a builder really runs. The keys are told apart by address: both static
    // chars hold the same zero value.
    int builds = 0;
    const auto bonds_of = [&](const System& sys, const char* key, int plus) {
        return *sys.derived<int>(key, [&] {
            ++builds;
            return static_cast<int>(sys.bonds().size()) + plus;
        });
    };
    System s = make_system(4);
    s.set_topology_metadata({{0, 1}}, {});
    EXPECT_EQ(bonds_of(s, &first_key, 0), 1);
    EXPECT_EQ(bonds_of(s, &second_key, 10), 11);
    EXPECT_EQ(bonds_of(s, &first_key, 0), 1);
    // Three requests but two builds: the repeated request for the first key was answered from the
    // kept value.
    EXPECT_EQ(builds, 2);
    s.set_topology_metadata({{0, 1}, {2, 3}}, {});
    EXPECT_EQ(bonds_of(s, &first_key, 0), 2);

    System t = make_system(4);
    // Builds a value in t before the assignment. If it survived, the next check would see 0
    // instead of the 2 bonds copied from s.
    EXPECT_EQ(bonds_of(t, &first_key, 0), 0);
    t = s;
    EXPECT_EQ(bonds_of(t, &first_key, 0), 2);
    System u = make_system(4);
    EXPECT_EQ(bonds_of(u, &first_key, 0), 0);
    // The same trap for move assignment, with u having built its own 0 just before.
    u = std::move(t);
    EXPECT_EQ(bonds_of(u, &first_key, 0), 2);
}

// Runs the three setters through one table. A list must have one value per atom, each finite and
// not negative; negative zero passes because it does not compare below zero.
TEST(System, RadiiSetters) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        // A pointer to the member function, so that each case names the setter it tests.
        void (System::*setter)(std::vector<float>);
        std::vector<float> values;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {&System::set_vdw_radii, {1.0f, 2.0f, 0.0f}, nullptr},
        {&System::set_vdw_radii, {1.0f, -0.0f, 3.0f}, nullptr},
        {&System::set_vdw_radii, {1.0f, nan, 3.0f}, "mismatch: vdw_radius values must be finite and non-negative"},
        {&System::set_vdw_radii, {1.0f, inf, 3.0f}, "mismatch: vdw_radius values must be finite and non-negative"},
        {&System::set_vdw_radii, {-1.0f, 1.0f, 3.0f}, "mismatch: vdw_radius values must be finite and non-negative"},
        {&System::set_gb_radii, {1.0f, 2.0f}, "mismatch: gb_radius length does not match atom count"},
        {&System::set_gb_radii, {1.0f, 2.0f, 3.0f, 4.0f}, "mismatch: gb_radius length does not match atom count"},
        {&System::set_parse_radii, {-inf, 1.0f, 1.0f}, "mismatch: parse_radius values must be finite and non-negative"},
        {&System::set_parse_radii, {1.0f}, "mismatch: parse_radius length does not match atom count"},
        {&System::set_gb_radii, {0.5f, 0.5f, 0.5f}, nullptr},
    };
    for (const auto& c : cases) {
        System s = make_system(3);
        // Stored first as a recognisable old value, so that a rejected list can be shown to have
        // changed nothing.
        const std::vector<float> before = {9.0f, 9.0f, 9.0f};
        (s.*c.setter)(before);
        // Picks the getter that belongs to the setter under test. The explicit return type keeps
        // it a reference, so each call reads the current contents.
        const auto stored = [&]() -> const std::vector<float>& {
            if (c.setter == &System::set_vdw_radii) return s.vdw_radius();
            if (c.setter == &System::set_gb_radii) return s.gb_radius();
            return s.parse_radius();
        };
        if (c.error == nullptr) {
            (s.*c.setter)(c.values);
            EXPECT_EQ(stored(), c.values);
        } else {
            EXPECT_EQ(error_text([&] { (s.*c.setter)(c.values); }), c.error);
            EXPECT_EQ(stored(), before) << c.error;
        }
        // An empty list clears, even on a non-empty system.
        (s.*c.setter)({});
        // An empty list is exempt from the length check and means that no radii are set.
        EXPECT_TRUE(stored().empty());
    }
}

TEST(System, Positions0) {
    System none = make_system(2);
    // Positions are optional, and a system without them is valid.
    EXPECT_NO_THROW(none.validate_positions0());
    AtomTable t;
    t.atom_name_ids = {0, 0};
    // One row for two atoms is accepted on construction; the mismatch comes to light only in
    // validate_positions0. The table is copied here because the next system uses it again.
    System bad = System::with_atoms(t, StringInterner(), std::vector<Row4>{{1.0f, 2.0f, 3.0f, 1.0f}});
    EXPECT_EQ(error_text([&] { bad.validate_positions0(); }), "mismatch: positions0 length does not match atom count");
    System good = System::with_atoms(t, StringInterner(), std::vector<Row4>(2, Row4{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_NO_THROW(good.validate_positions0());
}

TEST(System, AtomSymbolsAndNeighbourCounts) {
    // 0 C - 1 " h " - 2 "\tcl\u00a0" ; 0 - 3 (empty element) ; 0 - 4 "H"
    System s = make_system(5, {"C", " h ", "\tcl\u00a0", "", "H"});
    // Blanks around the element are trimmed and letters raised. The next atom shows that a tab and
    // a no-break space are trimmed as well.
    EXPECT_EQ(s.atom_symbol(1), "H");
    EXPECT_EQ(s.atom_symbol(2), "CL");
    EXPECT_EQ(s.atom_symbol(3), "");
    // An index past the last atom gives an empty symbol, the same answer as for an atom without an
    // element.
    EXPECT_EQ(s.atom_symbol(99), "");
    // Before any bonds are set the count is unknown, which is kept apart from a known count of
    // zero.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.bonded_neighbor_count(i, false), std::nullopt);

    s.set_topology_metadata({{0, 1}, {1, 2}, {0, 3}, {4, 0}}, {});
    EXPECT_EQ(s.bonded_neighbor_count(0, false), 3u);
    EXPECT_EQ(s.bonded_neighbor_count(0, true), 1u);  // 1 and 4 are hydrogens; 3 (no element) is heavy
    EXPECT_EQ(s.bonded_neighbor_count(1, false), 2u);
    // With the flag set, hydrogens among the neighbours are left out; the atom itself may be one.
    // Atom 1 is a hydrogen bonded to C and CL, so both count.
    EXPECT_EQ(s.bonded_neighbor_count(1, true), 2u);
    // The only neighbour of atom 2 is the hydrogen 1, so the answer is zero and not unknown.
    EXPECT_EQ(s.bonded_neighbor_count(2, true), 0u);
    EXPECT_EQ(s.bonded_neighbor_count(5, false), std::nullopt);
}

TEST(System, SelectCachesByExactText) {
    System s = make_system(4);
    const auto a = s.select("name A1 A3");
    const auto b = s.select("name A1 A3");
    // Compares the list pointers, not the contents: the second call must return the cached list.
    EXPECT_EQ(a.indices, b.indices);  // one shared list
    EXPECT_EQ(a.view().size(), 2u);
    EXPECT_EQ(s.selection_cache_size(), 1u);

    const auto c = s.select("name A1 A3 ");
    // The trailing blank makes this a different cache key, so the text is compiled again into a
    // separate list with equal contents.
    EXPECT_NE(c.indices, a.indices);
    EXPECT_EQ(*c.indices, *a.indices);
    EXPECT_EQ(c.expr, "name A1 A3 ");
    EXPECT_EQ(s.selection_cache_size(), 2u);

    // Failing texts are not cached and fail the same way again.
    for (int i = 0; i < 2; ++i) {
        try {
            s.select("name A1 and");
            FAIL() << "no error";
        } catch (const TrajError& e) {
            EXPECT_EQ(e.kind(), TrajError::Kind::InvalidSelection);
            EXPECT_STREQ(e.what(), "invalid selection: unexpected end of selection");
        }
    }
    // Still two entries after two failures.
    EXPECT_EQ(s.selection_cache_size(), 2u);

    // Copies carry the cache, sharing its lists, and grow their own interner and cache.
    System copy = s;
    EXPECT_EQ(copy.select("name A1 A3").indices, a.indices);
    EXPECT_EQ(copy.select("name NEWNAME").size(), 0u);
    // The copy has the two inherited entries and its new one, while the original stays at two.
    EXPECT_EQ(copy.selection_cache_size(), 3u);
    EXPECT_EQ(s.selection_cache_size(), 2u);
    // NEWNAME was interned by the copy alone, even though it matched nothing.
    EXPECT_EQ(copy.interner().size(), s.interner().size() + 1);
    s.set_topology_metadata({{0, 1}}, {});
    s.set_vdw_radii({1.0f, 1.0f, 1.0f, 1.0f});
    // Setting bonds or radii does not drop cached selections.
    EXPECT_EQ(s.select("name A1 A3").indices, a.indices);
}

TEST(System, SelectionCacheKeepsTheRecentTextsAndTheHeldOnes) {
    // Thousands of texts made once and dropped (a selection per residue or per window): the cache
    // keeps the most recent ones only, while a text whose selection a caller still holds keeps
    // giving that one list however many texts came after it.
    System s = make_system(4);
    // Holding this object is what keeps its cache entry alive through the flood of texts below.
    const quor_core::Selection held = s.select("name A1 A3");
    const std::size_t n = 3 * System::kSelectionCacheEntries;
    // Residue numbers here run from 0 to 3, so the second part matches nothing. Each text is a
    // distinct key, yet all of them select atom 1.
    const auto text = [](std::size_t i) { return "name A1 or resid " + std::to_string(100000 + i); };
    for (std::size_t i = 0; i < n; ++i) s.select(text(i));
    // The extra one allows for the held text, which stays in addition to the recent ones.
    EXPECT_LE(s.selection_cache_size(), System::kSelectionCacheEntries + 1);
    EXPECT_EQ(s.select("name A1 A3").indices, held.indices);
    const auto recent = s.select(text(n - 1)).indices;
    EXPECT_EQ(s.select(text(n - 1)).indices, recent);
    // The first text may have been dropped and compiled again, so only contents are compared.
    EXPECT_EQ(*s.select(text(0)).indices, *s.select("name A1").indices);
}

TEST(System, HeldSelectionsBeyondTheBoundStayAndACopiedSystemKeepsItsOwnCache) {
    // More texts held than the cache keeps: each keeps its one list; dropped ones are forgotten in
    // sweeps, so the cache holds the held texts and the recent ones, not every text ever made.
    System s = make_system(4);
    const std::size_t n = 3 * System::kSelectionCacheEntries;
    const auto text = [](std::size_t i) { return "name A1 or resid " + std::to_string(100000 + i); };
    std::vector<quor_core::Selection> held;
    // Keeps three times as many selections alive as the bound, so none of them may be forgotten.
    for (std::size_t i = 0; i < n; ++i) held.push_back(s.select(text(i)));
    // A step of 97 samples the whole range, from the oldest text to the recent ones.
    for (std::size_t i = 0; i < n; i += 97) EXPECT_EQ(s.select(text(i)).indices, held[i].indices);
    held.clear();
    // The texts start at n, so all are new. Released entries go only as later texts arrive, which
    // is why so many are made before the size is checked.
    for (std::size_t i = 0; i < 4 * n; ++i) s.select(text(n + i));
    EXPECT_LE(s.selection_cache_size(), System::kSelectionCacheEntries + 1);

    // A copy answers from its own entries once the original is gone.
    auto original = std::make_unique<System>(make_system(4));
    // Held across the destruction of the original below, so the list must not depend on the system
    // that made it.
    const auto kept = original->select("name A3");
    System copy = *original;
    original.reset();
    EXPECT_EQ(copy.select("name A3").indices, kept.indices);
    // Twice the bound of new texts puts the copy's own eviction to work after the original is
    // gone.
    for (std::size_t i = 0; i < 2 * System::kSelectionCacheEntries; ++i) copy.select(text(i));
    EXPECT_EQ(*copy.select("name A3").indices, *kept.indices);
}

}  // namespace system_test
