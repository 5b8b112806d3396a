// The output inspection record, its dispatch and JSON form, and the ORCA, Psi4 and xTB parsers on
// outputs written in those programs' layouts.
#include "quor_test_support.hpp"
#include "vorn_qm/contract.hpp"
#include "vorn_qm/inspection.hpp"
#include "vorn_qm/render.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm_output_parsers_test {

namespace {

using namespace vorn_qm;
using namespace vorn_qm::parsers;
using quor_test::TempDir;

// The default path lies in a directory that does not exist, so no .xyz file can be found beside it
// and the record depends on the text alone.
OutputInspection orca_of(const std::string& text, const std::string& path = "/nonexistent/job.out") { return orca::inspect(path, text); }

TEST(OutputInspection, FirstFloatAfter) {
    struct Case {
        const char* line;
        const char* marker;
        // The text after the marker is read word by word, and the first word that is a whole
        // number in C notation counts. Leading colons and equals signs are stripped, so ":=3.5"
        // reads as 3.5. Fortran's 1.0D-03, the hexadecimal 0x1p3 and the unfinished 1e are skipped
        // as words, not cut to their valid start, so "1.0D-03 2.5" gives 2.5. Infinity is accepted
        // in its spelled forms.
        std::optional<double> value;
    } cases[] = {
        {"FINAL SINGLE POINT ENERGY       -76.026632734", "FINAL SINGLE POINT ENERGY", -76.026632734},
        {"Total Energy =     -76.0266", "=", -76.0266},
        {"| TOTAL ENERGY -5.070544440612 Eh |", "TOTAL ENERGY", -5.070544440612},
        {"x :=3.5", "x", 3.5},
        {"x := 3.5", "x", 3.5},
        {"tol = 1.0D-03 2.5", "=", 2.5},
        {"a = +1e3", "=", 1000.0},
        {"a = .5 ", "=", 0.5},
        {"no marker 1.0", "=", std::nullopt},
        {"E = Eh D", "=", std::nullopt},
        {"E = 1e", "=", std::nullopt},
        {"E = 0x1p3 7", "=", 7.0},
        {"E = inf", "=", INFINITY},
        {"E = -Infinity", "=", -INFINITY},
        {"E =", "=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_float_after(c.line, c.marker), c.value) << c.line;
    // NaN is unequal to itself, so it cannot stand in the table above and is tested by its own
    // check.
    const auto nan = first_float_after("Energy: NaN", "Energy");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(OutputInspection, DispatchAndReadFailures) {
    TempDir dir("qm_inspect");
    const auto path = dir.file("run.out", "").string();
    // Engine names are matched by exact case: "orca" is known and "ORCA" is not.
    EXPECT_EQ(std::get<std::string>(inspect_output(path, "ORCA")), "unsupported engine for inspect-output: ORCA");
    const auto missing = std::get<std::string>(inspect_output((dir / "missing.out").string(), "gaussian"));
    // The engine is unknown as well as the file missing, and the read error is what comes back:
    // the file is read before the engine is looked up.
    EXPECT_EQ(missing, "No such file or directory (os error 2)");
    // The two bytes are not valid UTF-8. The whole output is refused, although the line holds a
    // readable energy, and the message is the same for the three engines below.
    const auto bad = dir.file("bad.out", "FINAL SINGLE POINT ENERGY \xff\xfe -1.0\n").string();
    for (const char* engine : {"orca", "psi4", "xtb"}) {
        EXPECT_EQ(std::get<std::string>(inspect_output(bad, engine)), "stream did not contain valid UTF-8");
    }

    // An empty output holds no job of any engine, which is no success; without that line the
    // record is a fresh one: all lists empty, optionals null, keys sorted.
    for (const auto& [engine, program] : {std::pair{"orca", "ORCA"}, {"psi4", "Psi4"}, {"xtb", "xTB"}}) {
        auto record = std::get<OutputInspection>(inspect_output(path, engine));
        EXPECT_EQ(record.engine, engine);
        // The message names the program in its own spelling, Psi4 or xTB, while the engine field
        // keeps the lower-case key used for the lookup.
        EXPECT_EQ(record.fatal_errors, std::vector<std::string>{std::string(program) + " output holds no finished job; no energy reported"});
        EXPECT_EQ(record.status, "error");
        // The status was set while the error was present, so after clearing the list it has to be
        // worked out again; it then becomes ok.
        record.fatal_errors.clear();
        finish_status(record);
        // The first 25 characters are enough to show two-space indentation and that sorting puts
        // charge_analysis first.
        EXPECT_EQ(pretty_json_text(to_json(record)).substr(0, 25), "{\n  \"charge_analysis\": []");
        // Fields without a value are written as null and not left out, so a reader finds the same
        // keys for any engine and any outcome.
        EXPECT_EQ(to_json(record).dump(),
                  std::string(R"({"charge_analysis":[],"convergence_status":null,"engine":")") + engine +
                      R"(","esp":null,"fatal_errors":[],"final_energy_hartree":null,"frequencies_cm1":[],"imaginary_frequency_count":null,)"
                      R"("nmr_shielding":[],"optimized_geometry":null,"path":")" +
                      path + R"(","schema_version":"vorn-qm.agent.v1","status":"ok","warnings":[]})");
    }
}

TEST(OutputInspection, StatusAndNonFiniteValues) {
    OutputInspection r;
    r.convergence_status = "terminated_normally";
    // A fatal error outweighs a normal termination. The record below shows the other side: a
    // warning alone leaves the status ok.
    r.fatal_errors = {"ERROR"};
    finish_status(r);
    EXPECT_EQ(r.status, "error");
    r = OutputInspection{};
    r.warnings = {"WARNING"};
    finish_status(r);
    EXPECT_EQ(r.status, "ok");

    // Both values parse as numbers: NaN for the energy and infinity for the first frequency. The
    // record keeps them as they are, and the change to null happens when the JSON is written,
    // since JSON has no form for them.
    const auto record = orca_of("FINAL SINGLE POINT ENERGY: NaN\nVIBRATIONAL FREQUENCIES\n0: inf cm**-1\n1: 5.0 cm**-1\n");
    ASSERT_TRUE(record.final_energy_hartree && std::isnan(*record.final_energy_hartree));
    const auto json = to_json(record);
    EXPECT_EQ(json["final_energy_hartree"], nullptr);
    // The infinite value becomes null in its place and is not removed, so the later frequencies
    // keep their mode numbers.
    EXPECT_EQ(json["frequencies_cm1"].dump(), "[null,5.0]");
}

// Each made ORCA output with the fields it must give.
TEST(OrcaOutputParser, EdgeCases) {
    // The last convergence marker decides.
    auto r = orca_of("HURRAY\n****ORCA TERMINATED NORMALLY****\n   SCF CONVERGED AFTER 9 CYCLES\n");
    // Markers are not ranked between lines: an SCF line after the optimisation and termination
    // markers replaces both.
    EXPECT_EQ(r.convergence_status, "scf_converged");
    r = orca_of("SCF CONVERGED\nTHE OPTIMIZATION HAS CONVERGED\n***HURRAY***\n****ORCA TERMINATED NORMALLY****\n");
    EXPECT_EQ(r.convergence_status, "terminated_normally");
    // Within one line there is a rank: HURRAY is preferred to the termination words, so this line
    // gives geometry_optimized.
    r = orca_of("ORCA TERMINATED NORMALLY HURRAY\n");
    EXPECT_EQ(r.convergence_status, "geometry_optimized");

    // An energy line without a number clears the value.
    r = orca_of("FINAL SINGLE POINT ENERGY     -76.0266\nFINAL SINGLE POINT ENERGY   (not available)\n");
    // The stale -76.0266 must not survive, because the later line says that the final energy is
    // not available.
    EXPECT_FALSE(r.final_energy_hartree);
    r = orca_of("FINAL SINGLE POINT ENERGY     -76.0\nFINAL SINGLE POINT ENERGY     -76.5\n");
    EXPECT_EQ(r.final_energy_hartree, -76.5);

    // Warnings on the upper-cased line; ERROR also counts inside a warning.
    r = orca_of("  Warning: the basis set is small  \nWarnings\nWARNINGS\nNote WARNING: watch out\nthe warning: lower\n"
                "WARNING: ERROR in the grid\nerror in lower case\nORCA finished by error termination in SCF\nWARNINGS and more\n");
    // Lines are trimmed but keep their own letter case. A line that is nothing but the word
    // "warnings" is taken as a heading and left out, while the same word followed by more text is
    // kept.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"Warning: the basis set is small", "Note WARNING: watch out", "the warning: lower",
                                                    "WARNING: ERROR in the grid", "WARNINGS and more"}));
    // Upper-case ERROR counts and "error in lower case" does not; the lower-case words "error
    // termination" are accepted as well. The grid line therefore stands in both lists.
    EXPECT_EQ(r.fatal_errors, (std::vector<std::string>{"WARNING: ERROR in the grid", "ORCA finished by error termination in SCF"}));
    EXPECT_EQ(r.status, "error");

    r = orca_of("CHELPG charges\nCHELPG again\n");
    ASSERT_TRUE(r.esp);
    // The mention of CHELPG is enough to create the record, but none of its fields can be filled
    // from such lines; two mentions still give one record.
    EXPECT_FALSE(r.esp->point_count || r.esp->grid_path || r.esp->potential_unit);
}

TEST(OrcaOutputParser, ChargeTables) {
    const std::string mulliken1 =
        "-----------------------\nMULLIKEN ATOMIC CHARGES\n-----------------------\n"
        "   0 O :   -0.400000\n   1 H :    0.200000\n   2 H :    0.200000\nSum of atomic charges:   -0.0000000\n\n";
    // This later table has no sum line, so its total must stay unset and not be taken over from
    // the first Mulliken table.
    const std::string mulliken2 =
        "MULLIKEN ATOMIC CHARGES\n-----------------------\n   0 O :   -0.5\n   1 H :    0.25\n   2 H :    0.25\n\n";
    // The middle row holds x where the charge should be. It is dropped without ending the table,
    // so the result has two charges from three rows.
    const std::string loewdin = "LOEWDIN ATOMIC CHARGES\n----------------------\n   0 O :   -0.3\n   1 H :    x\n   2 H :    0.15\n\n";
    // This layout differs from the other two: rows have no colon, a spin column follows the
    // charge, and blank and total lines stand between the title and the column header.
    const std::string hirshfeld =
        "HIRSHFELD ANALYSIS\n------------------\n\nTotal integrated alpha density =      4.999\n\n"
        "  ATOM     CHARGE      SPIN    \n   0 O   -0.330000    0.000000\n   1 H    0.165000    0.000000\n"
        "   2 H    0.165000    0.000000\n\n  TOTAL  -0.0000  0.0000\n";
    // Tables are recorded in the order of the text, so the Loewdin one lies between the two
    // Mulliken ones, and a repeated model adds an entry instead of replacing the first. The last
    // title has no column header after it and adds nothing, which leaves four.
    const auto r = orca_of(mulliken1 + loewdin + mulliken2 + hirshfeld + "HIRSHFELD ANALYSIS\nno header here\n");
    ASSERT_EQ(r.charge_analysis.size(), 4u);
    EXPECT_EQ(r.charge_analysis[0].model, "mulliken");
    EXPECT_EQ(r.charge_analysis[0].atom_charges_e, (std::vector<double>{-0.4, 0.2, 0.2}));
    // The printed sum is -0.0000000; negative and positive zero compare equal, so the sign is not
    // tested here.
    EXPECT_EQ(r.charge_analysis[0].total_charge_e, -0.0);
    EXPECT_EQ(r.charge_analysis[1].model, "loewdin");
    EXPECT_EQ(r.charge_analysis[1].atom_charges_e, (std::vector<double>{-0.3, 0.15}));
    EXPECT_EQ(r.charge_analysis[2].atom_charges_e, (std::vector<double>{-0.5, 0.25, 0.25}));
    EXPECT_FALSE(r.charge_analysis[2].total_charge_e);
    EXPECT_EQ(r.charge_analysis[3].model, "hirshfeld");
    EXPECT_EQ(r.charge_analysis[3].atom_charges_e, (std::vector<double>{-0.33, 0.165, 0.165}));
    // The expected total is written as the sum of the rows, -0.33 + 0.165 + 0.165, which comes to
    // zero like the table's own TOTAL line.
    EXPECT_DOUBLE_EQ(*r.charge_analysis[3].total_charge_e, -0.33 + 0.165 + 0.165);

    // A Hirshfeld table without its column header records nothing; a total that does not parse is null.
    EXPECT_TRUE(orca_of("HIRSHFELD ANALYSIS\n   0 O   -0.33   0.0\n").charge_analysis.empty());
    // The lines are passed without the title, as parse_charge_table expects them; the first one is
    // blank and is stepped over before the rows begin.
    const std::vector<std::string_view> lines{"", "0 O : -0.1", "Sum of atomic charges: n/a"};
    const auto table = orca::parse_charge_table("mulliken", lines);
    ASSERT_TRUE(table);
    // One row was read, so the table exists, and the unreadable sum costs it only its total.
    EXPECT_FALSE(table->total_charge_e);
    // Without a single row there is no table at all, so the caller gets nullopt and not an entry
    // with an empty list.
    EXPECT_FALSE(orca::parse_charge_table("mulliken", std::vector<std::string_view>{"", "---", ""}));
}

TEST(OrcaOutputParser, FrequenciesAndNmr) {
    std::string freq = "-----------------------\nVIBRATIONAL FREQUENCIES\n-----------------------\n\nScaling factor for frequencies =  1.0\n\n";
    // A non-linear molecule has six modes without vibration, three translations and three
    // rotations, which ORCA prints as zeros. They are kept, so the list index equals ORCA's mode
    // number: 6 zeros and 6 vibrations make 12.
    for (int i = 0; i < 6; ++i) freq += "   " + std::to_string(i) + ":         0.00 cm**-1\n";
    freq += "   6:      -120.50 cm**-1 ***imaginary mode***\n   7:       800.10 cm**-1\n   8:      1600.20 cm**-1\n";
    freq += "   9:      1700.00 cm**-1\n  10:      3600.00 cm**-1\n  11:      3700.00 cm**-1\n\nNORMAL MODES\n";
    // The scaling-factor line holds no colon and is skipped before the first value.
    auto r = orca_of(freq);
    ASSERT_EQ(r.frequencies_cm1.size(), 12u);
    // The value is read from between the colon and the unit, so the note about an imaginary mode
    // behind it does no harm.
    EXPECT_EQ(r.frequencies_cm1[6], -120.5);
    // Imaginary modes are counted as negative values; the six zeros are not among them.
    EXPECT_EQ(r.imaginary_frequency_count, 1u);
    // The second section replaces the first.
    r = orca_of(freq.substr(freq.find("VIBRATIONAL")) + "VIBRATIONAL FREQUENCIES\n 0: 10.0\n 1: 20.0\nend\n");
    EXPECT_EQ(r.frequencies_cm1, (std::vector<double>{10.0, 20.0}));
    // The count belongs to the section that was kept: the -120.5 of the first section no longer
    // shows in it.
    EXPECT_EQ(r.imaginary_frequency_count, 0u);
    r = orca_of("VIBRATIONAL FREQUENCIES\n");
    EXPECT_TRUE(r.frequencies_cm1.empty());
    // The title alone is enough to set the count to 0, whereas a record without any frequency
    // section keeps it null. The two cases tell "no imaginary modes listed" from "no frequencies
    // looked for".
    EXPECT_EQ(r.imaginary_frequency_count, 0u);

    // The table mixes the row faults the parser has to tell apart. A blank line between rows is
    // stepped over, an anisotropy of n/a becomes null, a row whose index is x is skipped, and
    // extra words at the end are ignored. The short row ends the table, so nucleus 3 after it is
    // not read and three rows remain.
    const std::string nmr =
        "CHEMICAL SHIELDING SUMMARY (ppm)\n--------------------------------\n\n"
        "  Nucleus  Element    Isotropic     Anisotropy\n  -------  -------  ------------   ------------\n"
        "      0       O          325.000         50.000\n\n      1       H           30.500        n/a\n"
        "      x       H           30.500        1.0\n      2       H           30.600        19.5  extra\n"
        "  short row\n      3       H           1.0        1.0\n";
    r = orca_of(nmr);
    ASSERT_EQ(r.nmr_shielding.size(), 3u);
    EXPECT_EQ(r.nmr_shielding[0].atom_index, 0u);
    EXPECT_EQ(r.nmr_shielding[0].element, "O");
    EXPECT_EQ(r.nmr_shielding[0].isotropic_ppm, 325.0);
    EXPECT_EQ(r.nmr_shielding[0].anisotropy_ppm, 50.0);
    EXPECT_FALSE(r.nmr_shielding[1].anisotropy_ppm);
    // The list position and the nucleus index agree here only because the skipped row had no
    // number; the index comes from the row and is not counted.
    EXPECT_EQ(r.nmr_shielding[2].atom_index, 2u);
    EXPECT_EQ(to_json(r)["nmr_shielding"][1].dump(), R"({"anisotropy_ppm":null,"atom_index":1,"element":"H","isotropic_ppm":30.5})");
    // The last summary wins, also when it is empty.
    EXPECT_TRUE(orca_of(nmr + "CHEMICAL SHIELDING SUMMARY (ppm)\n").nmr_shielding.empty());
}

TEST(OrcaOutputParser, ChelpgTableAndRunsThatDidNotEnd) {
    // ORCA's CHELPG table: rows between lines of dashes, then the total charge.
    const std::string chelpg = "--------------------------------\nCHELPG Charges            \n--------------------------------\n"
                               "  0   O   :      -0.772620\n  1   H   :       0.386310\n  2   H   :       0.386310\n"
                               "--------------------------------\nTotal charge:    -0.000000\n--------------------------------\n\n";
    // The dashes after the title and after the rows belong to the table: the first set must not
    // end it, and the total stands behind the second.
    auto r = orca_of(chelpg);
    ASSERT_EQ(r.charge_analysis.size(), 1u);
    EXPECT_EQ(r.charge_analysis[0].model, "chelpg");
    EXPECT_EQ(r.charge_analysis[0].atom_charges_e, (std::vector<double>{-0.77262, 0.38631, 0.38631}));
    EXPECT_EQ(r.charge_analysis[0].total_charge_e, -0.0);
    // The title line also creates the ESP record, besides the charge table.
    ASSERT_TRUE(r.esp);

    // An output that shows ORCA's title and no normal termination is of a run that did not end:
    // its last energy is an intermediate one. Only "WITHOUT ERROR" is no error.
    const std::string title = "                                 * O   R   C   A *\n";
    // The second line holds the word ERROR inside "WITHOUT ERROR", which many successful runs
    // print, so it must not make the run a failure.
    const std::string body = "FINAL SINGLE POINT ENERGY      -76.02\n           *** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***\n";
    r = orca_of(title + body);
    // The title marks this as a full output, so the missing termination line is a fatal error, and
    // the energy of -76.02 is withheld from the caller.
    EXPECT_EQ(r.fatal_errors, std::vector<std::string>{"ORCA output ends before the run finished; no energy reported"});
    EXPECT_FALSE(r.final_energy_hartree);
    r = orca_of(title + body + "                             ****ORCA TERMINATED NORMALLY****\n");
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.final_energy_hartree, -76.02);
    r = orca_of(title + "ERROR WITHOUT ERROR\n");
    // Only the phrase "WITHOUT ERROR" is excused; the first ERROR of the line still counts. The
    // note about an unfinished run is not added, because the line already explains the failure.
    EXPECT_EQ(r.fatal_errors, std::vector<std::string>{"ERROR WITHOUT ERROR"});
    // A snippet without the title is judged by its lines alone.
    EXPECT_EQ(orca_of(body).status, "ok");
    // An optimisation out of cycles (ORCA 3.0's words), terminated normally all the same.
    r = orca_of(title + body + "WARNING!!!!!!!\nThe optimization did not converge but reached the maximum number of\n"
                               " optimization cycles.\n                             ****ORCA TERMINATED NORMALLY****\n");
    // Only the line with the key words is recorded: the exclamation line above and the
    // continuation below are not. The later normal termination does not lift the error.
    EXPECT_EQ(r.fatal_errors, std::vector<std::string>{"The optimization did not converge but reached the maximum number of"});
    EXPECT_EQ(r.status, "error");
}

TEST(OrcaOutputParser, GeometryFromXyzBeside) {
    TempDir dir("qm_orca_xyz");
    const auto out = dir.file("job.out", "").string();
    struct Case {
        std::string xyz;
        // The first line gives the atom count, and that many rows must all be readable: one bad
        // coordinate or a missing row discards the whole geometry, not just the atom. Spare
        // columns, spare lines, carriage returns and a plus sign are accepted. A count of 0 gives
        // a geometry that is present but has no atoms, which differs from having none.
        std::optional<std::size_t> atoms;
    } cases[] = {
        {"3\ncomment\nO 0.0 0.0 0.1 extra\nH 0.0 0.7 -0.4\nH 0.0 -0.7 -0.4\nignored line\n", 3},
        {"3\ncomment\nO 0.0 0.0 0.1\nH 0.0 bad -0.4\nH 0.0 -0.7 -0.4\n", std::nullopt},
        {"3\ncomment\nO 0.0 0.0 0.1\nH 0.0 0.7 -0.4\n", std::nullopt},
        {" +2 \r\ncomment\r\nC 1 2 3\r\nN 4 5 6\r\n", 2},
        {"0\n", 0},
        {"two\ncomment\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The same name is written again for each case, because the parser finds the file by
        // swapping the output's extension: job.out leads to job.xyz.
        dir.file("job.xyz", c.xyz);
        // The text is empty, so the geometry is read whether or not the output says that an
        // optimisation converged.
        const auto r = orca::inspect(out, "");
        // This stops the test on a mismatch, which keeps the access below from reading an empty
        // optional.
        ASSERT_EQ(r.optimized_geometry.has_value(), c.atoms.has_value()) << c.xyz;
        if (c.atoms) {
            EXPECT_EQ(r.optimized_geometry->atoms.size(), *c.atoms) << c.xyz;
        }
    }
    dir.file("job.xyz", "3\ncomment\nO 0.0 0.0 0.1 extra\nH 0.0 0.7 -0.4\nH 0.0 -0.7 -0.4\n");
    const auto json = to_json(orca::inspect(out, "HURRAY\n"));
    EXPECT_EQ(json["optimized_geometry"].dump(),
              R"({"atoms":[{"element":"O","x":0.0,"y":0.0,"z":0.1},{"element":"H","x":0.0,"y":0.7,"z":-0.4},)"
              R"({"element":"H","x":0.0,"y":-0.7,"z":-0.4}],"units":"angstrom"})");
    // An output without an extension gets ".xyz" added; no file beside it means no geometry.
    dir.file("plain.xyz", "1\n\nHe 0 0 0\n");
    EXPECT_TRUE(orca::inspect((dir / "plain").string(), "").optimized_geometry);
    // The convergence marker alone does not make a geometry.
    EXPECT_FALSE(orca::inspect((dir / "other.out").string(), "HURRAY\n").optimized_geometry);
}

TEST(Psi4AndXtbParsers, MadeOutputs) {
    // The text holds one complete SCF energy, a later one, a component-scaled total and two table
    // headers that share the words "Total Energy". It has neither an echoed input nor a closing
    // line, so it is judged by its lines alone.
    auto r = psi4::inspect("p.out",
                           "  @DF-RHF Final Energy:   -74.96\n  Total Energy        Delta E     RMS\n"
                           "  Total Energy =   -74.9631\n  Total Energy =   -75.5\n  SCS Total Energy =   -75.6\n"
                           "  Total Energy        Delta E     RMS\n  Warning: mixed case\n"
                           "  WARNING: capital\n  SCF has converged.\n  RESP charges written\n");
    // The last energy block decides (an optimisation's last step); a component total and a header
    // without a number do not.
    EXPECT_EQ(r.final_energy_hartree, -75.5);
    EXPECT_EQ(r.convergence_status, "scf_converged");
    // Psi4 warnings are matched in upper case, so the mixed-case line is left out; the ORCA parser
    // accepts both.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"WARNING: capital"}));
    ASSERT_TRUE(r.esp);
    EXPECT_EQ(r.status, "ok");
    r = psi4::inspect("p.out", "  @DF-RHF Final Energy:   -74.96\nTraceback (most recent call last):\n  Fatal Error: no basis\n");
    // The energy line itself is readable, but a run with a fatal error reports none. Both the
    // traceback's opening line and the Fatal Error line are recorded, trimmed.
    EXPECT_FALSE(r.final_energy_hartree);
    EXPECT_EQ(r.fatal_errors, (std::vector<std::string>{"Traceback (most recent call last):", "Fatal Error: no basis"}));
    EXPECT_EQ(r.status, "error");

    // The reason of a failure: the exception line that ends the traceback, else a Fatal Error line.
    EXPECT_EQ(psi4::error_reason("Traceback (most recent call last):\n  File \"x\", line 1\n    raise E(err)\n\n"
                                 "qcelemental.exceptions.ValidationError: Inconsistent chg/mult\n  Fatal Error: later\n"),
              "qcelemental.exceptions.ValidationError: Inconsistent chg/mult");
    // A line with PSIO_ERROR is not a reason in itself; the search goes on to the Fatal Error
    // line, which is returned without its indentation.
    EXPECT_EQ(psi4::error_reason("  PSIO_ERROR\n  Fatal Error: no basis\n"), "Fatal Error: no basis");
    // An output that ends well has no reason to report, and the result is empty rather than an
    // empty string.
    EXPECT_FALSE(psi4::error_reason("  Total Energy =   -75.5\n*** Psi4 exiting successfully.\n"));

    r = xtb::inspect("x.out", "| TOTAL ENERGY  -5.0 Eh |\n| TOTAL ENERGY  -5.07 Eh |\n normal termination of xtb\n");
    // The last energy counts, as in an optimisation where each step prints its own.
    EXPECT_EQ(r.final_energy_hartree, -5.07);
    EXPECT_EQ(r.convergence_status, "terminated_normally");
    EXPECT_EQ(r.status, "ok");
    r = xtb::inspect("x.out", "| TOTAL ENERGY  -5.0 Eh |\nTOTAL ENERGY n/a\n[WARNING] odd\nabnormal termination of xtb\n");
    EXPECT_FALSE(r.final_energy_hartree);
    // "abnormal termination of xtb" contains the words "normal termination of xtb", so a plain
    // search for the latter would read this failure as a success.
    EXPECT_FALSE(r.convergence_status);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"[WARNING] odd"}));
    EXPECT_EQ(r.fatal_errors, (std::vector<std::string>{"abnormal termination of xtb"}));
    EXPECT_EQ(r.status, "error");
    // An optimisation out of cycles ends normally, and is no success: no energy of a failed run.
    r = xtb::inspect("x.out", "| TOTAL ENERGY  -5.0 Eh |\n   *** FAILED TO CONVERGE GEOMETRY OPTIMIZATION ***\n"
                              "| TOTAL ENERGY  -5.07 Eh |\nnormal termination of xtb\n");
    // Neither the -5.0 before the failure line nor the -5.07 after it is reported, although the
    // run terminated normally.
    EXPECT_FALSE(r.final_energy_hartree);
    EXPECT_EQ(r.fatal_errors, (std::vector<std::string>{"*** FAILED TO CONVERGE GEOMETRY OPTIMIZATION ***"}));
    EXPECT_EQ(r.status, "error");
    const auto json = to_json(r);
    // Lists stay empty arrays and single values become null for results that the xTB parser does
    // not find here.
    EXPECT_EQ(json["frequencies_cm1"], nlohmann::json::array());
    EXPECT_EQ(json["optimized_geometry"], nullptr);
}

TEST(Psi4AndXtbParsers, Psi4JobEnergyFromTheEchoedInput) {
    // The echoed input names the method; the energy lines are those Psi4 prints. Real outputs of
    // correlated, finite-difference, composite, double-hybrid, scaled, extrapolated and n-body
    // jobs are read in the Python tests.
    const auto echo = [](std::string_view calls) {
        // Builds Psi4's echo of its input: a heading, then the input between two lines of dashes.
        // The molecule block comes first so that the calls are searched for among other input
        // text.
        return "  ==> Input File <==\n\n-----------\nmolecule {\nH\n}\n" + std::string(calls) + "\n-----------\n";
    };
    // Wraps one call and its printed lines into a finished run. The closing line matters: without
    // it a text with an echoed input counts as cut off and reports an error.
    const auto job = [&](std::string_view call, std::string_view body) {
        return echo("value = " + std::string(call)) + std::string(body) + "*** Psi4 exiting successfully.\n";
    };
    // Psi4 prints the SCF energy twice, rounded and then in full. The values differ, so an
    // expected -98.5707 shows that the second line was used.
    const std::string scf = "  @RHF Final Energy:   -98.57\n    Total Energy =    -98.5707\n";
    // This text is a warning and leaves the status ok, since the run itself succeeded; the next
    // one is a fatal error.
    const char* no_final = "Psi4 output does not say which energy is final; no energy reported";
    const char* unfinished = "Psi4 output ends before its jobs finished; no energy reported";
    // The interaction energy is the total of row 2 minus that of row 1: -149.928955397740 +
    // 149.926735972670 = -0.002219425070 Eh, the value quoted in the expected warning. The table
    // gives the same number in kcal/mol as -1.3927.
    const std::string cp_table = "   ==> N-Body: Counterpoise Corrected (CP) energies <==\n\n"
                                 "   n-Body     Total Energy [Eh]       I.E. [kcal/mol]      Delta [kcal/mol]\n"
                                 "        1     -149.926735972670        0.000000000000        0.000000000000\n"
                                 "        2     -149.928955397740       -1.392710258207       -1.392710258207\n\n";
    struct Case {
        // The name is more than a label: the loop below treats a case whose name starts with "cut"
        // as an unfinished run, so a new case must use that word only in this sense.
        const char* what;
        // A closing line is demanded where an input was echoed. Python API outputs have neither,
        // so they may end without one; they count as cut when the module named a method, such as
        // CCSD_T, whose total never came.
        std::string text;
        // The method asked for decides which total is final, not the order of printing: mp2 gives
        // -98.588 although a scaled -98.59 follows, and sos-omp2 gives -98.591 although a plain
        // total comes last. For displacements the reference geometry counts, so -98.5707 is taken
        // and the displaced -98.5711 is not. When the text cannot settle the choice, the energy is
        // left unset instead of guessed.
        std::optional<double> energy;
        // Null means that no warning at all may appear. In the counterpoise cases the arguments
        // decide: without return_total_data the result is an interaction energy and is named in
        // the warning, with a literal True the total is reported, and with the variable rtd the
        // outcome cannot be known from the text.
        const char* warning;
    } cases[] = {
        {"SCF job", job("energy('scf')", scf), -98.5707, nullptr},
        {"density functional", job("energy(\"B3LYP\")", scf), -98.5707, nullptr},
        {"CC totals, the last one", job("energy('ccsd(t)')", scf + "* MP2 total energy = -98.58\n* CCSD total energy = -98.59\n"
                                                               "* CCSD(T) total energy = -98.60\n"),
         -98.60, nullptr},
        {"MP totals beside scaled ones", job("energy('mp2')", scf + "MP2 Total Energy (a.u.) : -98.588\n"
                                                                    "SCS-MP2 Total Energy (a.u.) : -98.59\n"),
         -98.588, nullptr},
        {"a scaled method asked for", job("energy('sos-omp2')", scf + "SCS-OMP2 Total Energy (a.u.) : -98.59\n"
                                                                      "SOS-OMP2 Total Energy (a.u.) : -98.591\n"
                                                                      "OMP2 Total Energy (a.u.) : -98.588\n"),
         -98.591, nullptr},
        {"DF-MP2 total after its correlation energy",
         job("energy('mp2')", scf + "Correlation Energy = -0.0173 [Eh]\nTotal Energy = -98.5882 [Eh]\nSCS Total Energy = -98.59 [Eh]\n"),
         -98.5882, nullptr},
        {"double hybrid", job("energy('b2plyp')", scf + "Correlation Energy = -0.04 [Eh]\nTotal Energy = -98.61 [Eh]\n"
                                                        "@Final double-hybrid DFT total energy =   -98.59\n"),
         -98.59, nullptr},
        {"correlated method, SCF energy only", job("optimize('ccsd')", scf), std::nullopt, no_final},
        {"excited states", job("energy('eom-ccsd')", scf + "* CCSD total energy = -98.59\n"), std::nullopt, no_final},
        {"optimisation's closing line", job("optimize('ccsd')", scf + "Final energy is    -98.6033\n"), -98.6033, nullptr},
        {"displacements after the reference", job("frequency('scf')", scf + "//    Loading displacement 1 of 2    //\n"
                                                                          "    Total Energy =    -98.5711\n"),
         -98.5707, nullptr},
        {"reference stated after the displacements",
         job("frequency('scf')", scf + "//    Loading displacement 1 of 2    //\n    Total Energy =    -98.5711\n"
                                       "    Energy without displacement:  -98.5708\n"),
         -98.5708, nullptr},
        {"displacements without a reference", job("frequency('scf')", "//    Loading displacement 1 of 2    //\n" + scf),
         std::nullopt, no_final},
        {"a job after a frequency job by gradients",
         echo("frequency('scf', dertype=1)\nvalue = energy('mp2')") + scf + "//    Loading displacement 1 of 2    //\n" +
             "    Total Energy =    -98.5711\n  Computing second-derivative from gradients using projected,\n" + scf +
             "MP2 Total Energy (a.u.) : -98.588\n*** Psi4 exiting successfully.\n",
         -98.588, nullptr},
        // Psi4 1.0 and 1.1 compute the reference geometry as the last displacement.
        {"reference geometry as the last displacement",
         job("frequencies('scf', dertype='gradient')",
             "\tNumber of geometries (including reference) is 3.\n//    Loading displacement 1 of 3   //\n"
             "    Total Energy =    -98.5711\n  -Total Gradient:\n     1   0.1  0.0  0.0\n\n"
             "//    Loading displacement 2 of 3   //\n    Total Energy =    -98.5712\n"
             "//    Loading displacement 3 of 3   //\n    Total Energy =    -98.5707\n  -Total Gradient:\n     1   0.0  0.0  0.0\n\n"
             "  Computing second-derivative from gradients using projected,\n"),
         -98.5707, nullptr},
        // Psi4 1.3.2's IRC point lines; the SCF begun after the last point reaches none.
        {"IRC: its last point's energy",
         job("optimize('scf')", scf + "@IRC  **** Point  1 on IRC path ****\n@IRC    Final energy:           -98.5712\n" +
                                    "@IRC    Arc path distance:         0.2000\n" + scf),
         -98.5712, nullptr},
        {"comments are no calls", job("energy('scf')  # energy('mp2')\n# energy('ccsd')", scf), -98.5707, nullptr},
        {"extrapolation", job("energy('mp2/cc-pv[dt]z')", scf + "MP2 Total Energy (a.u.) : -98.588\n"
                                                                "  //    CBS Results: mp2/cc-pv[dt]z    //\n"
                                                                "   ==> CBS <==\n      total    CBS    -98.61234567\n"),
         -98.61234567, nullptr},
        {"counterpoise interaction energy", job("energy('scf', bsse_type='cp')", scf + cp_table), std::nullopt,
         "Psi4 returns the CP interaction energy of this job, -0.002219425070 Eh, not a total energy; no energy reported"},
        {"counterpoise total", job("energy('scf', bsse_type=['cp'], return_total_data=True)", scf + cp_table),
         -149.928955397740, nullptr},
        // Psi4 4.0's counterpoise wrapper ends on its results table, in Eh and then in kcal/mol.
        {"Psi4 4.0's counterpoise wrapper",
         job("cp('scf')", scf + "  //      CP Computation: Results.     //\n\n============= Hartree =============\n"
                                "   Complex -113.0249689677\n Monomer 1  -56.5101493815\n Monomer 2  -56.5101493815\n"
                                "Interaction   -0.0046702048\n\n=========== kcal*mol^-1 ===========\nInteraction   -2.93\n"),
         std::nullopt, "Psi4 returns the CP interaction energy of this job, -0.004670204800 Eh, not a total energy; no energy reported"},
        {"a finished run that computes no energy", job("mol.print_out()", ""), std::nullopt,
         "Psi4 output holds no energy computation; no energy reported"},
        {"a finished run whose module prints no total",
         job("energy('scf')", "*** tstart() called on host\n*** tstop() called on host\n"), std::nullopt, no_final},
        {"cut inside a number", echo("energy('ccsd')") + scf + "* CCSD total energy = -98.5", std::nullopt, nullptr},
        {"no echoed input: the last block", scf + "    Total Energy =    -98.6\n", -98.6, nullptr},
        // Outputs of Psi4's Python API: no echo, no closing line; the modules say what was asked.
        {"Python API: the options table names the scaled total",
         scf + "  DO_SCS      => (empty)\n  DO_SOS     => TRUE   !\n  SOS_TYPE    => SOS   !\n  WFN_TYPE   => OMP2  !\n" +
             "OMP2 (OO-MP2)\nSCS-OMP2 Total Energy (a.u.) : -98.59\nSOS-OMP2 Total Energy (a.u.) : -98.591\n"
             "OMP2 Total Energy (a.u.) : -98.588\n",
         -98.591, nullptr},
        {"Python API: scaled totals, none told",
         scf + "OMP3 (OO-MP3)\nSCS-OMP3 Total Energy (a.u.) : -98.59\nOMP3 Total Energy (a.u.) : -98.588\n", std::nullopt,
         no_final},
        {"Python API: the wave function's own total", scf + "Wave function   =     CCSD_T\n* CCSD total energy = -98.59\n"
                                                          "* CCSD(T) total energy = -98.60\n",
         -98.60, nullptr},
        {"cut during (T), Python API", scf + "Wave function   =     CCSD_T\n* CCSD total energy = -98.59\n", std::nullopt, nullptr},
        {"Python API: which n-body table, and how, is not told", scf + cp_table, std::nullopt, no_final},
        {"a call over several lines", job("energy('scf',\n       bsse_type='cp',\n       return_total_data=True)", scf + cp_table),
         -149.928955397740, nullptr},
        {"a call continued by a backslash", job("energy('scf', bsse_type='cp', \\\n return_total_data=True)", scf + cp_table),
         -149.928955397740, nullptr},
        {"an argument that is no literal", job("energy('scf', bsse_type='cp', return_total_data=rtd)", scf + cp_table),
         std::nullopt, no_final},
        {"a method that is no literal", job("energy(name)", scf + "Wave function = CCSD\n* CCSD total energy = -98.59\n"),
         -98.59, nullptr},
    };
    for (const Case& c : cases) {
        const auto r = psi4::inspect("p.out", c.text);
        EXPECT_EQ(r.final_energy_hartree, c.energy) << c.what;
        // The whole list is compared, so an extra warning fails the case as much as a missing one.
        EXPECT_EQ(r.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << c.what;
        // A run that did not end is no success, whatever it printed.
        const bool cut = std::string_view(c.what).starts_with("cut");
        EXPECT_EQ(r.status, cut ? "error" : "ok") << c.what;
        // In the cut cases the warning list is empty as well: the missing end is reported once, as
        // an error, and not again as an undecided energy.
        EXPECT_EQ(r.fatal_errors, cut ? std::vector<std::string>{unfinished} : std::vector<std::string>{}) << c.what;
    }
}

TEST(OutputInspection, RegisteredForInspectOutput) {
    TempDir dir("qm_inspect_cli");
    // The lines end in CRLF, which must not hinder the number or the termination words from being
    // read.
    const auto path = dir.file("x.out", "| TOTAL ENERGY  -5.07 Eh |\r\nnormal termination of xtb\r\n").string();
    // This call comes before the requests through contract, which is the route tested here; the
    // tests above call inspect_output directly.
    register_output_parsers();
    const auto [code, doc] = contract::inspect_output_json(path, "xtb");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(doc["final_energy_hartree"], -5.07);
    const auto [bad_code, bad] = contract::inspect_output_json(path, "gaussian");
    // An unknown engine gives exit code 2 and a document whose errors list carries the same
    // message that inspect_output returns, instead of an inspection record.
    EXPECT_EQ(bad_code, 2);
    EXPECT_EQ(bad["errors"][0]["message"], "unsupported engine for inspect-output: gaussian");
}

}  // namespace

}  // namespace qm_output_parsers_test
