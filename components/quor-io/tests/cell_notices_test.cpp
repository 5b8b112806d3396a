// The cells a reader reads as no cell stay with that reader: several readers read at once on their
// own threads each hand over exactly the notices of their own reads, to whichever thread takes
// them, none lost and none left over from another reader's reads.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor_core/unit_cell.hpp"
#include "quor_io/amber.hpp"
#include "quor_io/pdb_traj.hpp"
#include "text_traj_fixtures.hpp"

namespace cell_notices_test {

using namespace quor_io;
using namespace traj_fixtures;
using quor_core::CellsReadAsNone;

namespace {

constexpr int kFrames = 40;

// An mdcrd of two atoms whose frame k has the box line of edges 30 + k.
std::string mdcrd_text() {
    std::string text = "title\n";
    for (int k = 0; k < kFrames; ++k) {
        char box[64];
        std::snprintf(box, sizeof box, "%8.3f%8.3f%8.3f\n", 30.0 + k, 30.0 + k, 30.0 + k);
        text += "   1.000   2.000   3.000   4.000   5.000   6.000\n" + std::string(box);
    }
    return text;
}

// A PDB of one atom per model whose model k has the CRYST1 of edges 10 + k with angles
// (alpha, beta, gamma).
std::string pdb_text(double alpha, double beta, double gamma) {
    std::string text;
    for (int k = 0; k < kFrames; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "CRYST1%9.3f%9.3f%9.3f%7.2f%7.2f%7.2f P 1           1\n", 10.0 + k,
                      10.0 + k, 10.0 + k, alpha, beta, gamma);
        text += "MODEL     " + std::to_string(k + 1) + "\n" + line +
                "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00  0.00\nENDMDL\n";
    }
    return text;
}

std::string refusal(double a, double alpha, double beta, double gamma) {
    return quor_core::cell_from_parameters(a, a, a, alpha, beta, gamma).refusal;
}

}  // namespace

TEST(CellNotices, EachReaderHandsOverItsOwnReadsToTheThreadThatTakesThem) {
    TempDir dir;
    const auto mdcrd = dir.file("cells.mdcrd", mdcrd_text());
    const auto flat = dir.file("flat.pdb", pdb_text(150, 30, 90));    // every model's cell makes none
    const auto good = dir.file("good.pdb", pdb_text(90, 90, 120));    // every model's cell makes one
    const auto placeholder = dir.file("none.pdb", [] {
        std::string text = pdb_text(90, 90, 90);
        for (std::size_t at = text.find("CRYST1"); at != std::string::npos; at = text.find("CRYST1", at + 1))
            text.replace(at, 33, "CRYST1    1.000    1.000    1.000");  // the placeholder: no cell, and none refused
        return text;
    }());
    const std::array<float, 3> wide{150, 150, 150};  // with any edges: no volume
    const std::array<float, 3> right{90, 90, 90};

    for (int round = 0; round < 5; ++round) {
        // Each reader is opened and read on a thread of its own, all at once; the mdcrd readers read
        // their cells frame by frame as they go, the PDB readers all of theirs when they open.
        std::vector<std::unique_ptr<TrajReader>> readers(5);
        std::vector<std::thread> threads;
        const auto read_on_a_thread = [&](std::size_t slot, auto open) {
            threads.emplace_back([&, slot, open] {
                readers[slot] = open();
                FrameChunkBuilder b(readers[slot]->n_atoms(), 1);
                for (int k = 0; k < kFrames / 2; ++k) ASSERT_EQ(readers[slot]->read_chunk(1, b), 1u);
            });
        };
        read_on_a_thread(0, [&]() -> std::unique_ptr<TrajReader> { return MdcrdReader::open(mdcrd, 2, wide); });
        read_on_a_thread(1, [&]() -> std::unique_ptr<TrajReader> { return MdcrdReader::open(mdcrd, 2, right); });
        read_on_a_thread(2, [&]() -> std::unique_ptr<TrajReader> { return PdbTrajReader::open(flat); });
        read_on_a_thread(3, [&]() -> std::unique_ptr<TrajReader> { return PdbTrajReader::open(good); });
        read_on_a_thread(4, [&]() -> std::unique_ptr<TrajReader> { return PdbTrajReader::open(placeholder); });
        for (std::thread& t : threads) t.join();

        // Taken here, on another thread than the reads': the mdcrd's first half (the first frame
        // read when it opened), the flat PDB's every model.
        const CellsReadAsNone first_half = readers[0]->take_cells_read_as_none();
        EXPECT_EQ(first_half.count, std::size_t{kFrames / 2});
        EXPECT_EQ(first_half.first, refusal(30, 150, 150, 150));
        const CellsReadAsNone models = readers[2]->take_cells_read_as_none();
        EXPECT_EQ(models.count, std::size_t{kFrames});
        EXPECT_EQ(models.first, refusal(10, 150, 30, 90));
        for (std::size_t slot : {1u, 3u, 4u}) EXPECT_EQ(readers[slot]->take_cells_read_as_none(), CellsReadAsNone{});
        // A take leaves nothing behind; the reads after it are noted anew, from where they start.
        EXPECT_EQ(readers[0]->take_cells_read_as_none(), CellsReadAsNone{});
        EXPECT_EQ(readers[2]->take_cells_read_as_none(), CellsReadAsNone{});
        std::thread rest([&] {
            FrameChunkBuilder b(2, kFrames);
            EXPECT_EQ(readers[0]->read_chunk(kFrames, b), std::size_t{kFrames / 2});
            EXPECT_EQ(readers[1]->read_chunk(kFrames, b), std::size_t{kFrames / 2});
        });
        rest.join();
        const CellsReadAsNone second_half = readers[0]->take_cells_read_as_none();
        EXPECT_EQ(second_half.count, std::size_t{kFrames / 2});
        EXPECT_EQ(second_half.first, refusal(30 + kFrames / 2, 150, 150, 150));
        EXPECT_EQ(readers[1]->take_cells_read_as_none(), CellsReadAsNone{});
    }
}

}  // namespace cell_notices_test
