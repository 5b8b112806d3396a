// GROMACS checkpoints: header versions, body blocks, the exact bytes the writer produces, round
// trips and malformed files. Fixtures are built byte by byte in XDR (big-endian) encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quor_core/error.hpp"
#include "quor_io/cpt.hpp"
#include "quor_test_support.hpp"

namespace cpt_test {

using namespace quor_io;
using quor_core::Row3;
using quor_core::Row4;
using quor_core::TrajError;
namespace fs = std::filesystem;

namespace {

using quor_test::scratch_file;

template <class F>
TrajError expect_error(F&& f) {
    return quor_test::caught<TrajError>(f).value_or(TrajError::invalid("none"));
}

// XDR stream builder.
struct Xdr {
    // The encoded bytes so far. Each append method leaves the length a multiple of 4, which str()
    // relies on when it pads.
    std::string b;
    Xdr& u32(std::uint32_t v) {
        // Shifts by 24, 16, 8 and 0 put the most significant byte first whatever the byte order of
        // the host: 171817, which is 0x00029F29, becomes 00 02 9F 29.
        for (int k = 3; k >= 0; --k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
        return *this;
    }
    Xdr& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Xdr& i64(std::int64_t v) {
        const auto u = static_cast<std::uint64_t>(v);
        // A 64-bit value goes out as two 32-bit words, high word first, so 1 << 40 is written as
        // 0x00000100 and then 0. The cast to unsigned above makes the shift fill with zeros for
        // negative steps.
        return u32(static_cast<std::uint32_t>(u >> 32)).u32(static_cast<std::uint32_t>(u));
    }
    Xdr& f32(float v) {
        std::uint32_t u;
        // Copies the bit pattern; a cast would convert the number, turning 1.5f into 1.
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    Xdr& f64(double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        return u32(static_cast<std::uint32_t>(u >> 32)).u32(static_cast<std::uint32_t>(u));
    }
    // Writes a length word, the characters, then zeros up to the next multiple of 4. The padding
    // is counted from the start of the whole buffer, which works because what came before is
    // already aligned. "2022.5" takes 4 + 6 + 2 = 12 bytes, and an empty string takes just its
    // length word.
    Xdr& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        b += s;
        while (b.size() % 4) b += '\0';
        return *this;
    }
    // The string form used inside key-value trees: the length is written twice, once here and once
    // by str(). The key "key" becomes 3, 3 and "key" with one zero, 12 bytes in all.
    Xdr& sstr(std::string_view s) { return i32(static_cast<std::int32_t>(s.size())).str(s); }
    // A state vector starts with its element count and a type code: 1 for float here, 2 for double
    // in vd(), 0 for int in vi(). The count is in elements, not atoms, so two atoms of coordinates
    // have the count 6.
    Xdr& vf(std::vector<float> v) {
        i32(static_cast<std::int32_t>(v.size())).i32(1);
        for (float x : v) f32(x);
        return *this;
    }
    Xdr& vd(std::vector<double> v) {
        i32(static_cast<std::int32_t>(v.size())).i32(2);
        for (double x : v) f64(x);
        return *this;
    }
    Xdr& vi(std::vector<std::int32_t> v) {
        i32(static_cast<std::int32_t>(v.size())).i32(0);
        for (std::int32_t x : v) i32(x);
        return *this;
    }
    Xdr& raw(const Xdr& other) {
        b += other.b;
        return *this;
    }
};

// Values for the header fields that the tests vary. Version 20 is below the versions where
// header() adds the modular flag and tail() adds key-value trees, so the default file stays short.
// The flag words say which blocks the body must hold; setting a bit without adding its block to
// the body shifts everything read after it.
struct Hdr {
    std::int32_t version = 20;
    std::int32_t n_atoms = 2;
    std::int32_t dp = 0;
    std::int32_t sim_part = 3;
    std::int64_t step = 5;
    double time = 1.5;
    // One bit per state entry. 128 is bit 7, the coordinates, without which the reader refuses the
    // file. The tests below also use bit 0 for lambda, bit 1 for the box, bit 8 for velocities and
    // bit 24 for fep_state.
    std::uint32_t state = 128;
    std::uint32_t ekin = 0, energy = 0, df = 0;
    std::int32_t ed = 0, swap = 0;
    std::uint32_t awh = 0, pull = 0;
    std::int32_t modular = 0;
};

// Writes the items in the order the reader takes them. There are no field tags, so the version
// tests here have to agree with those of read_cpt_header; one item too many or too few would move
// all later ones. A field set in Hdr but newer than h.version is silently left out, which the
// version tests use on purpose.
Xdr header(const Hdr& h) {
    Xdr x;
    x.i32(171817).str("2022.5").str("").str("").str("").str("gmx").str("today").i32(h.version);
    if (h.version >= 13) x.i32(h.dp);
    if (h.version >= 12) x.str("host");
    x.i32(h.n_atoms).i32(1);
    if (h.version >= 10) x.i32(2);
    if (h.version >= 11) x.i32(0);
    if (h.version >= 14) x.i32(0);
    x.i32(0);
    if (h.version >= 3) x.i32(h.sim_part);
    // The step is 4 bytes wide before version 5 and 8 bytes from then on, so the offset of the
    // time after it depends on the version too.
    if (h.version >= 5) x.i64(h.step);
    else x.i32(static_cast<std::int32_t>(h.step));
    x.f64(h.time).i32(1).i32(1).i32(1).i32(1).i32(0).u32(h.state);
    if (h.version >= 4) x.u32(h.ekin).u32(h.energy);
    if (h.version >= 14) x.u32(h.df);
    if (h.version >= 15) x.i32(h.ed);
    if (h.version >= 16) x.i32(h.swap);
    if (h.version >= 17) x.u32(h.awh);
    if (h.version >= 18) x.u32(h.pull);
    if (h.version >= 22) x.i32(h.modular);
    return x;
}

// Coordinates (1,2,3), (4,5,6) nm for two atoms.
Xdr coords2() { return Xdr().vf({1, 2, 3, 4, 5, 6}); }

// Output files (none), the key-value trees the version needs (empty), the footer.
Xdr tail(std::int32_t version) {
    Xdr x;
    x.i32(0);
    // Each zero is a tree with no properties. The tail is therefore 8 bytes up to version 20, 12
    // bytes for version 21 and 16 from version 22 on.
    if (version >= 21) x.i32(0);
    if (version >= 22) x.i32(0);
    return x.i32(171819);
}

fs::path write_bytes(const std::string& name, const std::string& bytes) {
    const fs::path p = scratch_file(name);
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is handed to a reader.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
}

// Calls read_cpt_header on the handle directly, so the bytes need neither a body nor a footer. The
// calls share one file name, and each call replaces the content of the one before.
CptHeader header_of(const std::string& bytes) {
    const fs::path p = write_bytes("header.cpt", bytes);
    XdrHandle h = XdrHandle::open(p, "r", "CPT");
    return read_cpt_header(h);
}

// Rows that differ from atom to atom and mostly from axis to axis, so that swapped atoms or axes
// show up. rows(3, 1.0f) gives (1, 2, 0), (2, 1, 0.5) and (3, 0, 1).
std::vector<Row3> rows(std::size_t n, float base) {
    std::vector<Row3> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = {base + float(i), base * 2 - float(i), 0.5f * float(i)};
    return r;
}

}  // namespace

// ---- header ----

TEST(CptHeader, VersionsDecideWhichItemsArePresent) {
    Hdr h12;
    h12.version = 12;
    CptHeader hd = header_of(header(h12).b);
    // Version 12 is one short of the version that carries the precision flag; -1 tells "not
    // stored" apart from a stored 0.
    EXPECT_EQ(hd.double_precision, -1);
    EXPECT_EQ(hd.n_atoms, 2u);
    EXPECT_EQ(hd.nose_hoover_chain_length, 2);
    EXPECT_EQ(hd.n_lambda_states, 0);

    Hdr h2;
    h2.version = 2;
    // A negative step checks that the 4-byte form of old versions is sign-extended; read as
    // unsigned, it would come out as 4294967291.
    h2.step = -5;
    h2.ekin = 7;  // not in a version-2 file
    hd = header_of(header(h2).b);
    // The file stores neither a simulation part, which starts at version 3, nor a Nose-Hoover
    // chain length, which starts at version 10. The expected 1s are the reader's defaults, not
    // values from the fixture.
    EXPECT_EQ(hd.simulation_part, 1);
    EXPECT_EQ(hd.step, -5);
    EXPECT_EQ(hd.nose_hoover_chain_length, 1);
    EXPECT_EQ(hd.ekin_flags, 0u);
    EXPECT_EQ(hd.energy_history_flags, 0u);

    Hdr h17;
    h17.version = 17;
    h17.awh = 4;
    // header() writes the pull flags from version 18 on, so this 9 does not reach the file and 0
    // is expected below, while the AWH flags of version 17 do.
    h17.pull = 9;
    hd = header_of(header(h17).b);
    EXPECT_EQ(hd.awh_history_flags, 4u);
    EXPECT_EQ(hd.pull_history_flags, 0u);

    Hdr h30;
    h30.version = 30;
    h30.modular = 5;
    h30.pull = 3;
    // Needs more than 32 bits, so a reader that dropped the high word would return 0.
    h30.step = 1ll << 40;
    hd = header_of(header(h30).b);
    EXPECT_TRUE(hd.is_modular_simulator);
    EXPECT_EQ(hd.pull_history_flags, 3u);
    EXPECT_EQ(hd.step, 1ll << 40);
    EXPECT_EQ(hd.simulation_part, 3);
    EXPECT_DOUBLE_EQ(hd.time_ps, 1.5);
}

TEST(CptHeader, Failures) {
    struct Case {
        std::string name;
        std::string bytes;
        TrajError::Kind kind;
        std::string message;
    };
    Hdr h;
    const std::string full = header(h).b;
    Hdr v1;
    v1.version = 1;
    Hdr zero;
    zero.n_atoms = 0;
    // The offset adds up as magic 4, six strings 44, version 4, precision 4, "host" 8 and seven
    // 4-byte items 28, together 92. Keeping 4 bytes more leaves half of the step. The whole header
    // is 160 bytes, so dropping 4 * 8 ends it at offset 128, right where the state flags would
    // start. A new item before the step in header() changes this number.
    const std::size_t step_at = 92;  // the 64-bit step of this fixture's header
    // Several cases pin which check comes first. The shortened version-1 header lacks its last six
    // 4-byte items, yet the version is still what gets reported. The 1025-character string is
    // complete in the file, so its failure comes from its length and not from the end of the data.
    const std::vector<Case> cases{
        {"footer_magic_first", Xdr().i32(171819).b, TrajError::Kind::Parse,
         "invalid checkpoint header magic 171819; expected 171817"},
        {"version_1", header(v1).b, TrajError::Kind::Invalid, "checkpoint version 1 is too old"},
        {"version_1_cut_after_strings", header(v1).b.substr(0, header(v1).b.size() - 4 * 6), TrajError::Kind::Invalid,
         "checkpoint version 1 is too old"},
        {"zero_atoms", header(zero).b, TrajError::Kind::Parse, "checkpoint atom count must be > 0, got 0"},
        {"cut_in_step", full.substr(0, step_at + 4), TrajError::Kind::Parse,
         "failed to read checkpoint step opaque payload"},
        {"cut_before_state_flags", full.substr(0, full.size() - 4 * 8), TrajError::Kind::Parse,
         "failed to read checkpoint state flags as i32"},
        {"cut_in_string", full.substr(0, 10), TrajError::Kind::Parse,
         "failed to read checkpoint GROMACS version string"},
        {"empty", "", TrajError::Kind::Parse, "failed to read checkpoint header magic as i32"},
        {"string_too_long", Xdr().i32(171817).str(std::string(1025, 'a')).b, TrajError::Kind::Parse,
         "failed to read checkpoint GROMACS version string"},
    };
    for (const auto& c : cases) {
        const TrajError e = expect_error([&] { header_of(c.bytes); });
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
    }
}

TEST(CptHeader, OpeningChecksThePath) {
    // The explicit length 7 keeps the NUL and the text after it; built from the literal alone, the
    // string would stop at "a". The same holds for the mode "w\0" with length 2 below.
    TrajError e = expect_error([] { XdrHandle::open(fs::path(std::string("a\0b.cpt", 7)), "r", "CPT"); });
    EXPECT_EQ(e.kind(), TrajError::Kind::Invalid);
    EXPECT_EQ(e.message(), "CPT path contains interior NUL");
    e = expect_error([] { XdrHandle::open(fs::path("bad\xFF.cpt"), "r", "CPT"); });
    EXPECT_EQ(e.message(), "CPT path is not valid UTF-8");
    e = expect_error([] { XdrHandle::open(scratch_file("x.cpt"), std::string_view("w\0", 2), "CPT"); });
    EXPECT_EQ(e.message(), "CPT mode contains interior NUL");
    // The mode is checked before the file is opened, so the refused call must not leave an empty
    // file behind.
    EXPECT_FALSE(fs::exists(scratch_file("x.cpt")));
    const fs::path missing = scratch_file("missing.cpt");
    e = expect_error([&] { CptReader::open(missing); });
    EXPECT_EQ(e.kind(), TrajError::Kind::Io);
    EXPECT_EQ(e.message(), "failed to open CPT file: " + missing.string());
}

// ---- writer bytes ----

TEST(CptWriter, HeaderAndBodyBytes) {
    const fs::path p = scratch_file("bytes.cpt");
    {
        // The inner block ends the writer's life before the file is read. There is no flush()
        // here, so this also checks that destroying the writer gets the frame to disk; the second
        // file below calls flush() itself.
        auto w = CptWriter::create(p, 3);
        w->write_frame(rows(3, 1.0f), FrameBox::orthorhombic(30, 40, 50), 7, std::nullopt, std::nullopt,
                       std::nullopt);
    }
    const std::string b = quor_test::read_text(p);
    // The terms are the header, the box (count, type and 9 floats), the head of the coordinates,
    // their 9 floats, the output-file count and the footer, 256 bytes together.
    ASSERT_EQ(b.size(), 160u + 44u + 8u + 36u + 4u + 4u);
    Hdr expect;
    expect.n_atoms = 3;
    const auto be32 = [&](std::size_t off) {
        // Each byte goes through unsigned char because plain char may be signed: the 0x9F in the
        // magic would otherwise be extended to 0xFFFFFF9F and overwrite the higher bytes in the
        // OR.
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[off + k]);
        return v;
    };
    EXPECT_EQ(be32(0), 171817u);
    EXPECT_EQ(b.substr(4, 12), std::string("\0\0\0\7vorn-md\0", 12));
    EXPECT_EQ(b.substr(28, 12), std::string("\0\0\0\7vorn-md\0", 12));
    EXPECT_EQ(be32(44), 20u);
    EXPECT_EQ(be32(48), 0u);
    EXPECT_EQ(be32(64), 3u);
    EXPECT_EQ(be32(80), 0u);
    EXPECT_EQ(b.substr(92, 8), std::string("\0\0\0\0\0\0\0\7", 8));
    // No time was passed to write_frame, so the step 7 is stored as the time as well.
    EXPECT_EQ(b.substr(100, 8), Xdr().f64(7.0).b);
    EXPECT_EQ(be32(108), 1u);
    // 130 is 128 + 2, coordinates and box. The flags must match the blocks that follow, here the
    // box at offset 160 and the coordinates at 204.
    EXPECT_EQ(be32(128), 130u);
    EXPECT_EQ(be32(156), 0u);
    // The box entry: 9 floats of type Float, lengths in nm.
    EXPECT_EQ(b.substr(160, 44), Xdr().vf({3.0f, 0, 0, 0, 4.0f, 0, 0, 0, 5.0f}).b);
    EXPECT_EQ(b.substr(204, 8), Xdr().i32(9).i32(1).b);
    EXPECT_EQ(b.substr(b.size() - 8), Xdr().i32(0).i32(171819).b);

    const fs::path p2 = scratch_file("bytes2.cpt");
    {
        auto w = CptWriter::create(p2, 2);
        w->write_frame(rows(2, 1.0f), FrameBox::none(), 0, 2.5f, std::nullopt, std::nullopt);
        w->flush();
    }
    const std::string b2 = quor_test::read_text(p2);
    // Without a box its 44 bytes are gone: 160 for the header, 8 + 24 for two atoms, 4 + 4 for the
    // tail. The last word, 0x00029F2B, is the footer magic 171819.
    EXPECT_EQ(b2.size(), 200u);
    EXPECT_EQ(b2.substr(192), std::string("\0\0\0\0\0\x02\x9F\x2B", 8));
}

TEST(CptWriter, RejectsBeforeWriting) {
    const fs::path none = scratch_file("zero_atoms.cpt");
    TrajError e = expect_error([&] { CptWriter::create(none, 0); });
    EXPECT_EQ(e.message(), "CPT writer requires at least one atom");
    EXPECT_FALSE(fs::exists(none));

    const fs::path p = scratch_file("reject.cpt");
    auto w = CptWriter::create(p, 2);
    struct Case {
        std::function<void()> call;
        TrajError::Kind kind;
        std::string message;
    };
    const auto two = rows(2, 1.0f), three = rows(3, 1.0f);
    // The bad calls share one writer, so each must leave it usable for the next. The step 1 << 63
    // is one more than the largest signed 64-bit value, 9223372036854775807.
    const std::vector<Case> cases{
        {[&] { w->write_frame(three, FrameBox::none(), 0, std::nullopt, std::nullopt, std::nullopt); },
         TrajError::Kind::Mismatch, "frame atom count 3 does not match writer atom count 2"},
        {[&] { w->write_frame(two, FrameBox::none(), 0, std::nullopt, three, std::nullopt); },
         TrajError::Kind::Mismatch, "velocity atom count 3 does not match writer atom count 2"},
        {[&] { w->write_frame(two, FrameBox::none(), 1ull << 63, std::nullopt, std::nullopt, std::nullopt); },
         TrajError::Kind::Invalid, "CPT step does not fit in i64"},
    };
    for (const auto& c : cases) {
        e = expect_error(c.call);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
    }
    w->flush();
    // The file exists since create() but has no bytes, so the refused frames were checked before
    // the header went out. They also did not use up the writer's single frame, as the valid write
    // below succeeds.
    EXPECT_EQ(fs::file_size(p), 0u);
    w->write_frame(two, FrameBox::none(), 3, std::nullopt, std::nullopt, std::nullopt);
    w->flush();
    const std::string before = quor_test::read_text(p);
    e = expect_error([&] { w->write_frame(two, FrameBox::none(), 4, std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(e.message(), "CPT writer supports exactly one frame");
    w->flush();
    // The refused second frame must leave the finished file as it was, even after another flush.
    EXPECT_EQ(quor_test::read_text(p), before);
}

// ---- reader ----

TEST(CptReader, RoundTripAndDelivery) {
    const fs::path p = scratch_file("roundtrip.cpt");
    quor_core::Mat3f tric{{{30.0f, 0.0f, 0.0f}, {4.0f, 40.0f, 0.0f}, {-3.0f, 2.0f, 50.0f}}};
    const auto coords = rows(4, 1.5f), vel = rows(4, -0.25f);
    {
        auto w = CptWriter::create(p, 4);
        w->write_frame(coords, FrameBox::triclinic(tric), 1234, 2.5f, vel, 0.75f);
    }
    auto r = CptReader::open(p);
    EXPECT_EQ(r->n_atoms(), 4u);
    EXPECT_EQ(r->n_frames_hint(), 1u);
    EXPECT_EQ(r->frame().step, 1234);
    EXPECT_EQ(r->frame().fep_state, 0);
    EXPECT_EQ(r->frame().simulation_part, 1);

    // The builder is made for 0 atoms although the file has 4; the read has to size it for the
    // reader. Velocities and lambda are asked for explicitly here.
    FrameChunkBuilder b(0, 1);
    b.include_velocities = b.include_lambda = true;
    ASSERT_EQ(r->read_chunk(0, b), 1u);  // a request for 0 frames still delivers the frame
    FrameChunk c = b.finish_take();
    for (std::size_t a = 0; a < 4; ++a)
        for (int k = 0; k < 3; ++k) {
            // The values go from Å to nm and back, which can change the last bits of a float, so
            // they are compared within a tolerance.
            EXPECT_NEAR(c.coords[a][k], coords[a][k], 1e-5f);
            EXPECT_NEAR((*c.velocities)[a][k], vel[a][k], 1e-6f);
        }
    EXPECT_EQ(c.coords[0][3], 1.0f);
    EXPECT_EQ(*c.time_ps, std::vector<float>{2.5f});
    EXPECT_EQ(*c.lambda_value, std::vector<float>{0.75f});
    ASSERT_EQ(c.box[0].kind, FrameBox::Kind::Triclinic);
    EXPECT_NEAR(c.box[0].matrix[2][0], -3.0f, 1e-6f);
    EXPECT_NEAR(c.box[0].matrix[1][1], 40.0f, 1e-5f);

    // The single frame is delivered once; later reads return 0 until reset(). The hint stays 1
    // because it counts the frames of the file, not those left.
    EXPECT_EQ(r->read_chunk(5, b), 0u);
    EXPECT_EQ(r->n_frames_hint(), 1u);
    r->reset();
    // Unwanted items are not delivered.
    b.include_box = b.include_time = b.include_velocities = b.include_lambda = false;
    ASSERT_EQ(r->read_chunk(1, b), 1u);
    c = b.finish_take();
    EXPECT_TRUE(c.box.empty());
    EXPECT_FALSE(c.time_ps || c.velocities || c.lambda_value);
    // The frame was just read, so there is none to skip; after a reset one is skipped, although 3
    // were asked for. That skip uses up the frame, which is the state the failed reset below has
    // to keep.
    EXPECT_EQ(r->skip_frames(3), 0u);
    r->reset();
    EXPECT_EQ(r->skip_frames(3), 1u);

    // A failed reset keeps the previous frame and the delivered state.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "garbage";
    EXPECT_EQ(expect_error([&] { r->reset(); }).kind(), TrajError::Kind::Parse);
    EXPECT_EQ(r->read_chunk(1, b), 0u);
    EXPECT_EQ(r->frame().step, 1234);

    // A frame without time gets its step as time; an orthorhombic box comes back orthorhombic.
    {
        auto w = CptWriter::create(p, 4);
        w->write_frame(coords, FrameBox::orthorhombic(10, 20, 30), 7, std::nullopt, std::nullopt, std::nullopt);
    }
    // Reads the file again from its path, so the reader now sees the frame just written in place
    // of the garbage.
    r->reset();
    b.include_box = b.include_time = true;
    ASSERT_EQ(r->read_chunk(1, b), 1u);
    c = b.finish_take();
    EXPECT_EQ(*c.time_ps, std::vector<float>{7.0f});
    ASSERT_EQ(c.box[0].kind, FrameBox::Kind::Orthorhombic);
    EXPECT_NEAR(c.box[0].lengths[2], 30.0f, 1e-5f);
    // These look at the frame the reader holds, not at the chunk: the builder still has velocities
    // and lambda switched off, so their absence from the chunk would prove nothing.
    EXPECT_FALSE(r->frame().velocities);
    EXPECT_FALSE(r->frame().lambda);
}

TEST(CptReader, BodyBlocks) {
    struct Case {
        std::string name;
        Hdr hdr;
        Xdr body;  // between the header and the tail
        std::function<void(const CptFrame&)> check;
    };
    const auto with = [](std::function<void(Hdr&)> f) {
        Hdr h;
        f(h);
        return h;
    };
    // Blocks stand in rising order of their flag bits. lambda_and_fep sets bits 0, 7, 8 and 24, so
    // its body is lambda, coordinates, velocities, fep_state. The two box cases differ in one
    // off-diagonal element: 5e-8 nm still counts as zero and gives an orthorhombic box, 1e-6 nm
    // gives a triclinic one.
    const std::vector<Case> cases{
        {"double_coordinates", with([](Hdr& h) { h.dp = 1; }), Xdr().vd({0.1, 0.2, 0.3, 1.0 / 3.0, 0.5, 0.6}),
         [](const CptFrame& f) {
             // Exact equality holds only if the reader narrows to float first and multiplies by 10
             // afterwards; scaling in double could round to a different float.
             EXPECT_EQ(f.coords[1][0], static_cast<float>(1.0 / 3.0) * 10.0f);
         }},
        {"box_orthorhombic", with([](Hdr& h) { h.state = 128 | 2; }),
         Xdr().vf({3, 0, 0, 0, 4, 0, 0, 5e-8f, 5}).raw(coords2()),
         [](const CptFrame& f) { EXPECT_EQ(f.box, FrameBox::orthorhombic(30, 40, 50)); }},
        {"box_triclinic", with([](Hdr& h) { h.state = 128 | 2; }),
         Xdr().vf({3, 0, 0, 0, 4, 0, 0, 1e-6f, 5}).raw(coords2()),
         [](const CptFrame& f) { EXPECT_EQ(f.box.kind, FrameBox::Kind::Triclinic); }},
        {"skipped_state_entries", with([](Hdr& h) { h.state = 128 | (1u << 2) | (1u << 5) | (1u << 9) | (1u << 13) | (1u << 27) | (1u << 30); }),
         Xdr().vf(std::vector<float>(9, 1.0f)).vi({1, 2, 3}).raw(coords2()).vd({1.0}).vf({4.0f}).vd({2.0}),
         [](const CptFrame& f) { EXPECT_EQ(f.coords[1], (Row3{40, 50, 60})); }},
        {"lambda_and_fep", with([](Hdr& h) { h.state = 1 | 128 | (1u << 24) | (1u << 8); }),
         Xdr().vf({0.25f, 0, 0, 0, 0, 0, 0}).raw(coords2()).vf({1, 1, 1, 2, 2, 2}).vi({3}),
         [](const CptFrame& f) {
             // The lambda entry holds seven floats and the first is the one reported. Velocities
             // are scaled by 10 like the coordinates, so 2 becomes 20. Time, step and simulation
             // part come from the defaults of Hdr.
             EXPECT_EQ(f.lambda, 0.25f);
             EXPECT_EQ(f.fep_state, 3);
             EXPECT_EQ((*f.velocities)[1], (Row3{20, 20, 20}));
             EXPECT_EQ(f.time_ps, 1.5f);
             EXPECT_EQ(f.step, 5);
             EXPECT_EQ(f.simulation_part, 3);
         }},
        {"ekin_energy_df_history",
         with([](Hdr& h) {
             // The ekin blocks come first, then energy, then df. The integer 2 of the first ekin
             // block must equal the matrix count after it, and 18 floats are two 3x3 matrices. In
             // the energy part 99 is a bare 64-bit integer without count or type, and the vector
             // holding 2 announces the two vectors that follow under flag 512, one float and one
             // double.
             h.ekin = 1 | 2 | 4 | 64 | 512;
             h.energy = 1 | 2 | 8 | 256 | 512 | 1024;
             h.df = 1 | 2 | 16 | 32;
         }),
         Xdr()
             .raw(coords2())
             .vi({2})
             .i32(2)
             .vf(std::vector<float>(18, 0.0f))
             .vd({1.0})
             .vf({1, 2})
             .vf(std::vector<float>(9, 0.0f))
             .vi({4})
             .vd({1, 2, 3})
             .i64(99)
             .vi({2})
             .vf({1})
             .vd({1, 2})
             .vf({0})
             .vi({1})
             .vi({1, 2, 3})
             .vd({0.5})
             .vf({1, 2, 3}),
         [](const CptFrame& f) { EXPECT_EQ(f.coords.size(), 2u); }},
        {"pull_counts_only", with([](Hdr& h) { h.pull = 3; }), Xdr().raw(coords2()).i32(2).i32(5), nullptr},
        {"pull_sums", with([](Hdr& h) { h.pull = 7; }),
         [] {
             // With all three low flags set, three bare integers are followed by 20 vectors of one
             // double, each with its own count and type word and so 16 bytes long. In the case
             // above, flags 1 and 2 alone bring just two integers.
             Xdr x = coords2();
             x.i32(1).i32(2).i32(1);
             for (int k = 0; k < 14 + 6; ++k) x.vd({0.0});
             return x;
         }(),
         nullptr},
        {"ed_blocks_single", with([](Hdr& h) { h.ed = 2; }),
         Xdr().raw(coords2()).i32(1).f32(0).f32(0).f32(0).i32(-4).i32(0).i32(0), nullptr},
        {"ed_blocks_double", with([](Hdr& h) {
             // ED coordinates have no type word, so the precision flag of the header decides their
             // width: 8 bytes here, 4 in the case above. Each ED block is a reference count with
             // its coordinates, then an average count with its own. The -4 above is an average
             // count taken as no atoms, and its second block is 0, 0.
             h.ed = 1;
             h.dp = 1;
         }),
         Xdr().raw(coords2()).i32(0).i32(1).f64(0).f64(0).f64(0), nullptr},
        {"version_21_kvt", with([](Hdr& h) { h.version = 21; }), coords2(), nullptr},
        {"version_22_kvts", with([](Hdr& h) { h.version = 22; }), coords2(), nullptr},
    };
    for (const auto& c : cases) {
        const std::string bytes = header(c.hdr).b + c.body.b + tail(c.hdr.version).b;
        const fs::path p = write_bytes("body_" + c.name + ".cpt", bytes);
        try {
            auto r = CptReader::open(p);
            // A case without a check passes when the file opens, which already requires the blocks
            // to have used exactly the bytes up to a valid footer.
            if (c.check) c.check(r->frame());
        } catch (const TrajError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST(CptReader, OutputFilesAndKeyValueTrees) {
    // Version 7: name and offsets only; version 8 adds a checksum size and 16 checksum bytes.
    Hdr h7;
    h7.version = 7;
    Xdr files7 = Xdr().i32(1).str("traj.xtc").i32(0).i32(1234);
    // The footer is added by hand because tail() would write a second file count, 0, in front of
    // it.
    EXPECT_NO_THROW(CptReader::open(write_bytes("files7.cpt", header(h7).b + coords2().b + files7.b + Xdr().i32(171819).b)));
    Hdr h8;
    h8.version = 8;
    Xdr files8 = Xdr().i32(1).str("traj.xtc").i32(0).i32(1234).i32(16);
    // Each checksum byte takes a full 4-byte word, so the 16 bytes fill 64 bytes of the file.
    for (int k = 0; k < 16; ++k) files8.i32(k);
    EXPECT_NO_THROW(CptReader::open(write_bytes("files8.cpt", header(h8).b + coords2().b + files8.b + Xdr().i32(171819).b)));

    // A tree of every value kind.
    Hdr h21;
    h21.version = 21;
    Xdr tree;
    // The number of top-level properties, which must match the keys o, a, s, c, u, l, d, i, b and
    // f below. Adding a property without raising it would make the reader look for the footer too
    // early.
    tree.i32(10);
    tree.sstr("o").i32('O').i32(1).sstr("inner").i32('i').i32(3);
    // Array elements carry a type tag and a value but no key, unlike the properties of an object
    // such as "inner" above.
    tree.sstr("a").i32('A').i32(2).i32('b').i32(1).i32('f').f32(1.0f);
    tree.sstr("s").i32('s').sstr("text");
    tree.sstr("c").i32('c').i32('x');
    tree.sstr("u").i32('u').i32(200);
    tree.sstr("l").i32('l').i64(-1);
    tree.sstr("d").i32('d').f64(2.0);
    tree.sstr("i").i32('i').i32(-7);
    tree.sstr("b").i32('b').i32(0);
    tree.sstr("f").i32('f').f32(0.5f);
    auto r = CptReader::open(write_bytes("kvt.cpt", header(h21).b + coords2().b + Xdr().i32(0).b + tree.b +
                                                         Xdr().i32(171819).b));
    EXPECT_EQ(r->n_atoms(), 2u);
}

TEST(CptReader, BodyFailures) {
    struct Case {
        std::string name;
        std::string bytes;
        TrajError::Kind kind;
        std::string message;
    };
    const auto with = [](std::function<void(Hdr&)> f) {
        Hdr h;
        f(h);
        return h;
    };
    // Ends the file properly, so the failure comes from the body and not from running out of data.
    // Cases about cut files join header and body themselves and leave the tail out.
    const auto file = [](const Hdr& h, const Xdr& body) { return header(h).b + body.b + tail(h.version).b; };
    Hdr plain;
    Hdr v22 = with([](Hdr& h) {
        h.version = 22;
        h.modular = 1;
    });
    Hdr v21 = with([](Hdr& h) { h.version = 21; });
    // 100 objects nested in one another, each with a single property. The data ends inside the
    // innermost one, so the expected message shows that the depth limit of 64 stops the reader
    // before it gets there.
    Xdr deep;
    for (int k = 0; k < 100; ++k) deep.i32(1).sstr("k").i32('O');
    // Where a file has two faults, the message shows which is found first: without coordinates, a
    // bad footer is reported before the missing state. In huge_coordinates the count 2100000000 is
    // exactly 3 * 700000000 and still fits a signed 32-bit integer, so the length check passes and
    // the failure comes from reading the values.
    const std::vector<Case> cases{
        {"no_coordinates", file(with([](Hdr& h) { h.state = 0; }), Xdr()), TrajError::Kind::Parse,
         "checkpoint did not contain coordinate state"},
        {"no_coordinates_bad_footer", header(with([](Hdr& h) { h.state = 0; })).b + Xdr().i32(0).i32(5).b,
         TrajError::Kind::Parse, "invalid checkpoint footer magic 5; expected 171819"},
        {"coordinates_too_long", file(plain, Xdr().vf(std::vector<float>(9, 0.0f))), TrajError::Kind::Parse,
         "checkpoint real-vector length mismatch for coordinates: expected 6, got 9"},
        {"coordinates_of_ints", file(plain, Xdr().vi({1, 2, 3, 4, 5, 6})), TrajError::Kind::Parse,
         "checkpoint coordinates expected float/double vector, got Int"},
        {"state_5_int64", file(with([](Hdr& h) { h.state = 32 | 128; }), Xdr().i32(1).i32(3).i64(0)),
         TrajError::Kind::Invalid, "unsupported checkpoint vector type Int64 for state entry 5"},
        {"state_5_empty_string", file(with([](Hdr& h) { h.state = 32 | 128; }), Xdr().i32(0).i32(5)),
         TrajError::Kind::Invalid, "unsupported checkpoint vector type String for state entry 5"},
        {"type_code_6", file(with([](Hdr& h) { h.state = 32 | 128; }), Xdr().i32(1).i32(6)), TrajError::Kind::Parse,
         "unsupported checkpoint XDR data type 6"},
        {"negative_count", file(plain, Xdr().i32(-1).i32(1)), TrajError::Kind::Parse,
         "negative checkpoint vector count -1 for coordinates"},
        {"cut_in_state_5_count", header(with([](Hdr& h) { h.state = 32 | 128; })).b + "\0\0", TrajError::Kind::Parse,
         "failed to read checkpoint state entry 5 count as i32"},
        {"cut_in_coordinates", header(plain).b + Xdr().i32(6).i32(1).f32(1).b, TrajError::Kind::Parse,
         "failed to read checkpoint coordinates as f32"},
        {"fixed_length_mismatch", file(with([](Hdr& h) { h.state = 4 | 128; }), Xdr().vf({1, 2})),
         TrajError::Kind::Parse, "checkpoint vector length mismatch for state entry 2: expected 9, got 2"},
        {"fep_two_values", file(with([](Hdr& h) { h.state = 128 | (1u << 24); }), coords2().vi({1, 2})),
         TrajError::Kind::Parse, "checkpoint int-vector length mismatch for fep_state: expected 1, got 2"},
        {"fep_floats", file(with([](Hdr& h) { h.state = 128 | (1u << 24); }), coords2().vf({1})),
         TrajError::Kind::Parse, "checkpoint fep_state expected int vector, got Float"},
        {"ekin_negative", file(with([](Hdr& h) { h.ekin = 2; }), coords2().i32(-1)), TrajError::Kind::Parse,
         "negative checkpoint ekin matrix count"},
        {"ekin_mismatch", file(with([](Hdr& h) { h.ekin = 3; }), coords2().vi({2}).i32(3)), TrajError::Kind::Parse,
         "checkpoint ekin matrix count mismatch: expected 2, got 3"},
        {"ekin_count_cut", header(with([](Hdr& h) { h.ekin = 2; })).b + coords2().b, TrajError::Kind::Parse,
         "failed to read checkpoint ekin matrix count as i32"},
        {"pull_cut", header(with([](Hdr& h) { h.pull = 1; })).b + coords2().b, TrajError::Kind::Parse,
         "failed to read checkpoint pull history scalar as i32"},
        {"ed_cut", header(with([](Hdr& h) { h.ed = 1; })).b + coords2().i32(0).b, TrajError::Kind::Parse,
         "failed to read checkpoint ED average atom count as i32"},
        {"awh_after_ed", header(with([](Hdr& h) {
                             // With both flags set, the ED block is read first and the AWH refusal
                             // follows. The two zeros are a complete ED block with no atoms.
                             h.awh = 1;
                             h.ed = 1;
                         })).b + coords2().i32(0).i32(0).b,
         TrajError::Kind::Invalid, "AWH checkpoint history is not supported yet"},
        {"awh_ed_cut", header(with([](Hdr& h) {
                           // The same flags with the second ED count missing: the cut is reported
                           // instead of AWH, which fixes the order of the two steps.
                           h.awh = 1;
                           h.ed = 1;
                       })).b + coords2().i32(0).b,
         TrajError::Kind::Parse, "failed to read checkpoint ED average atom count as i32"},
        {"swap", file(with([](Hdr& h) { h.swap = 1; }), coords2()), TrajError::Kind::Invalid,
         "swap-state checkpoints are not supported yet"},
        {"negative_files", header(plain).b + coords2().i32(-2).b, TrajError::Kind::Parse,
         "negative checkpoint output-file count -2"},
        {"filename_cut", header(plain).b + coords2().i32(2).str("a").i32(0).i32(0).i32(16).b, TrajError::Kind::Parse,
         "failed to read checkpoint output checksum as u8"},
        {"filename_bad", header(plain).b + coords2().i32(2).i32(5000).b, TrajError::Kind::Parse,
         "failed to read checkpoint output filename 0/2: parse error: failed to read checkpoint output filename "
         "string"},
        {"modular", file(v22, coords2()), TrajError::Kind::Invalid,
         "modular simulator checkpoints are not supported yet"},
        {"kvt_tag_x", header(v21).b + coords2().i32(0).i32(1).sstr("key").i32('x').b, TrajError::Kind::Invalid,
         "unsupported key-value-tree type tag 'x'"},
        {"kvt_key_length_0", header(v21).b + coords2().i32(0).i32(1).i32(0).b, TrajError::Kind::Parse,
         "invalid checkpoint KVT key string length 0"},
        {"kvt_negative_properties", header(v21).b + coords2().i32(0).i32(-1).b, TrajError::Kind::Parse,
         "negative key-value-tree property count -1"},
        {"kvt_negative_array", header(v21).b + coords2().i32(0).i32(1).sstr("k").i32('A').i32(-3).b,
         TrajError::Kind::Parse, "negative key-value-tree array count -3"},
        {"kvt_cut_tag", header(v21).b + coords2().i32(0).i32(1).sstr("k").b, TrajError::Kind::Parse,
         "failed to read checkpoint KVT type tag as u8"},
        {"kvt_cut_int64", header(v21).b + coords2().i32(0).i32(1).sstr("k").i32('l').i32(0).b,
         TrajError::Kind::Parse, "failed to read checkpoint KVT int64 opaque payload"},
        {"kvt_cut_char", header(v21).b + coords2().i32(0).i32(1).sstr("k").i32('c').b, TrajError::Kind::Parse,
         "failed to read checkpoint KVT char as char"},
        // Counts far beyond the file claim no memory for themselves; the reads fail at its end.
        {"kvt_huge_string", header(v21).b + coords2().i32(0).i32(1).i32(2000000000).b, TrajError::Kind::Parse,
         "failed to read checkpoint KVT key string"},
        {"huge_coordinates", header(with([](Hdr& h) { h.n_atoms = 700000000; })).b + Xdr().i32(2100000000).i32(1).b,
         TrajError::Kind::Parse, "failed to read checkpoint coordinates as f32"},
        {"huge_int_vector", header(with([](Hdr& h) { h.df = 2; })).b + coords2().i32(2000000000).i32(0).i32(1).b,
         TrajError::Kind::Parse, "failed to read checkpoint df history int vector as i32"},
        {"kvt_too_deep", header(v21).b + coords2().i32(0).b + deep.b, TrajError::Kind::Parse,
         "checkpoint key-value tree nested deeper than 64 levels"},
        {"footer", header(plain).b + coords2().i32(0).i32(171817).b, TrajError::Kind::Parse,
         "invalid checkpoint footer magic 171817; expected 171819"},
    };
    for (const auto& c : cases) {
        const fs::path p = write_bytes("fail_" + c.name + ".cpt", c.bytes);
        // A file that opens without an error yields the message "none" here, so the message check
        // below fails and prints the case name.
        const TrajError e = expect_error([&] { CptReader::open(p); });
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_TRUE(quor_test::message_naming_file(e.message(), c.message)) << c.name << ": " << e.message();
    }
}

TEST(CptReader, TruncatedWrittenFilesNeverCrash) {
    const fs::path p = scratch_file("full.cpt");
    {
        // Box, velocities and lambda are all given so that the cuts also fall inside the optional
        // blocks.
        auto w = CptWriter::create(p, 5);
        w->write_frame(rows(5, 1.0f), FrameBox::orthorhombic(1, 2, 3), 1, 1.0f, rows(5, 2.0f), 0.5f);
    }
    const std::string bytes = quor_test::read_text(p);
    // Steps of 3 against 4-byte words make the cuts fall at each position within a word. The full
    // length is left out, so each file lacks at least part of the footer and has to be refused
    // with a TrajError; another exception type fails the test as well.
    for (std::size_t keep = 0; keep < bytes.size(); keep += 3) {
        const fs::path cut = write_bytes("cut.cpt", bytes.substr(0, keep));
        EXPECT_THROW(CptReader::open(cut), TrajError) << keep;
    }
}

}  // namespace cpt_test
