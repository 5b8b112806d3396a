"""Systems read from GROMACS topologies compared with the run input grompp builds from the same
topology (`gmx grompp` + `gmx dump`): atoms, the residues of every copy as grompp numbers them,
charges, masses, bonds (constraints and settled waters included) and the net charge each molecule
type gives as a charge topology. The topologies are those GROMACS writes (pdb2gmx, solvate,
genion, -vsite hydrogens, insertion codes, GROMOS united atoms), the membrane builder's Martini
topology, and small topologies in the preprocessor and [ atoms ] syntax grompp reads or refuses;
virtual-site dummies and chains as GROMACS's outputs give them; the coarse-grained agent and the
builder on topologies of other force fields."""

import json
import re
import shutil
import subprocess

import numpy as np
import pytest

import quor_py
from structtool import GMX, TOOL, gmx, mda_file, run, run_error, run_raw, universe

needs_gmx = pytest.mark.skipif(GMX is None, reason="GROMACS (gmx) not installed")

EM_MDP = "integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n"

# Interaction lists of a run input that join two atoms; a settled water joins its oxygen to both
# hydrogens.
PAIR_LISTS = {"BONDS", "G96BONDS", "MORSE", "CUBICBONDS", "CONNBONDS", "HARMONIC", "FENEBONDS", "TABBONDS",
              "TABBONDSNC", "RESTRAINTPOT", "CONSTR", "CONSTRNC"}


def dump_system(folder, tpr):
    """The system a run input holds, from `gmx dump`: per atom the name and mass, the bonds in
    global atom numbers, and per molecule type the charges of its atoms."""
    proc = subprocess.run([GMX, "dump", "-s", tpr], cwd=folder, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    text = proc.stdout
    blocks = [(int(m.group(1)), int(m.group(2)))
              for m in re.finditer(r"molblock \(\d+\):\n\s+moltype\s+=\s+(\d+) .*\n\s+#molecules\s+=\s+(\d+)", text)]
    moltypes = {}
    for part in re.split(r"\n   moltype \(", text)[1:]:
        index = int(part[:part.index(")")])
        name = re.search(r'name="([^"]*)"', part).group(1)
        atoms = [(float(m.group(1)), float(m.group(2)))
                 for m in re.finditer(r"atom\[\s*\d+\]=\{type=.*?m=\s*(\S+), q=\s*(\S+),", part)]
        numbers = [int(z) for z in re.findall(r"atom\[\s*\d+\]=\{type=.*?atomnumber=\s*(-?\d+)", part)]
        names = re.findall(r'atom\[\d+\]=\{name="([^"]*)"\}', part)
        pairs = []
        for m in re.finditer(r"^\s+\d+ type=\d+ \((\w+)\)\s+([\d ]+)$", part, re.M):
            kind, idx = m.group(1), [int(x) for x in m.group(2).split()]
            if kind in PAIR_LISTS:
                pairs.append((idx[0], idx[1]))
            elif kind == "SETTLE":
                pairs += [(idx[0], idx[1]), (idx[0], idx[2])]
        moltypes[index] = {"name": name, "atoms": atoms, "names": names, "pairs": pairs, "numbers": numbers}
    out = {"names": [], "masses": [], "atomic_numbers": [], "bonds": set(), "charges": {}}
    for index, count in blocks:
        mt = moltypes[index]
        out["charges"][mt["name"]] = [q for _, q in mt["atoms"]]
        for _ in range(count):
            offset = len(out["names"])
            out["names"] += mt["names"]
            out["masses"] += [m for m, _ in mt["atoms"]]
            out["atomic_numbers"] += mt["numbers"]
            out["bonds"] |= {tuple(sorted((offset + i, offset + j))) for i, j in mt["pairs"]}
    return out


def grompp_residues(folder, tpr):
    """Residue number (editconf's GRO, exact below 100,000) and insertion code (its PDB) of every
    atom as the run input numbers them."""
    gmx(folder, "editconf", "-f", tpr, "-o", "from_tpr.gro")
    gmx(folder, "editconf", "-f", tpr, "-o", "from_tpr.pdb")
    gro = (folder / "from_tpr.gro").read_text().splitlines()
    rows = [line for line in (folder / "from_tpr.pdb").read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    return [int(r[:5]) for r in gro[2:2 + int(gro[1])]], "".join(r[26] for r in rows)


def residue_count(resids, codes, resnames):
    keys = list(zip(resids, codes, resnames))
    return sum(1 for k, key in enumerate(keys) if k == 0 or key != keys[k - 1])


def grompp(folder, top, gro, header=""):
    if header:
        full = folder / f"full_{top}"
        full.write_text(header + (folder / top).read_text())
        top = full.name
    (folder / "em.mdp").write_text(EM_MDP)
    tpr = f"{top}.tpr"
    proc = subprocess.run([GMX, "grompp", "-f", "em.mdp", "-c", gro, "-p", top, "-o", tpr, "-maxwarn", "5"],
                          cwd=folder, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return tpr


def write_gro(path, n):
    lines = [f"{1:5d}{'X':5s}{'X':>5s}{i + 1:5d}{0.1 * (i % 10):8.3f}{0.1 * (i // 10 % 10):8.3f}{0.1 * (i // 100):8.3f}"
             for i in range(n)]
    path.write_text("atoms\n%d\n%s\n   5.0 5.0 5.0\n" % (n, "\n".join(lines)))


# ---- small topologies in grompp's syntax: each reads as grompp reads it

SYNTAX_HEAD = """[ defaults ]
1 2 yes 0.5 0.8333
[ atomtypes ]
; the three column layouts force fields write
 OW        15.9994  -0.834  A  0.315 0.636
 HW  1      1.008    0.417  A  0 0
 CT  CT  6 12.011    0.0    A  0.34 0.45
"""

WATER = """[ moleculetype ]
SOL 2
[ atoms ]
1 OW 1 SOL OW 1 -0.834 15.9994
2 HW 1 SOL HW1 1 0.417 1.008
3 HW 1 SOL HW2 1 0.417 1.008
[ settles ]
1 1 0.09572 0.15139
[ exclusions ]
1 2 3
2 1 3
3 1 2
"""

SYNTAX = {
    # blanks after '#': the #else branch is not read
    "blank_directives": ("""#   define   CHARGED
[ moleculetype ]
ION 1
[ atoms ]
#    ifndef   CHARGED
1 CT 1 ION C1 1 0.5 12.011
2 CT 1 ION C2 1 0.5 12.011
#  else
1 CT 1 ION C1 1 0.0 12.011
2 CT 1 ION C2 1 0.0 12.011
#   endif
[ bonds ]
1 2 1 0.15 1000
""", "ION 2\nSOL 3\n"),
    # a backslash continues a line, the backslash standing for a blank
    "continuation": ("""[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.25 \\
12.011
2 CT 2 LIG C2 1 -0.25 12.011
[ bonds ]
1 2 1 \\
0.15 1000
""", "LIG 2\n"),
    # a macro whose value is a macro defined after it
    "nested_macro": ("""#define QC QBASE
#define MC MBASE
#define QBASE 0.1
#define MBASE 13.5
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 QC MC
2 CT 2 LIG C2 1 -0.1 MC
[ bonds ]
1 2 1 0.15 1000
""", "LIG 1\nSOL 1\n"),
    # #include <file> of a file beside the topology
    "angle_include": ("#include <water_beside.itp>\n", "SOL 4\n"),
    # atoms lines of six fields (charge and mass from the atom type) and of seven (mass from it)
    "six_fields": ("""[ moleculetype ]
LIG 1
[ atoms ]
1 OW 1 LIG O1 1
2 HW 1 LIG H1 1
3 HW 2 LIG H2 2 0.0
""", "LIG 2\n"),
    # a define's value ends at its comment; used as charge and as mass
    "define_comment": ("""#define QQ 0.2 ; charge
#define QM 13.5 ; mass of a heavier carbon
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 QQ QM
2 CT 2 LIG C2 1 -0.2 QM ; second
[ bonds ]
1 2 1 0.15 1000
""", "LIG 1\nSOL 1\n"),
    # the name of an #ifdef or #undef runs to the line's end, comment included: the #undef
    # leaves HEAVY defined, the first #ifdef tests another name
    "ifdef_name_to_line_end": ("""#define HEAVY
#undef HEAVY ; a comment
#ifdef HEAVY ; a comment
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.0
#else
#ifdef HEAVY
#ifdef HEAVY extra words
1 CT 1 LIG C9 1 0.0
#endif
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.1
2 CT 1 LIG C2 1 -0.1
#endif
#endif
""", "LIG 2\n"),
    # each define applied once, in order of definition (one made again keeps its place): a value
    # naming a define made before it stays as written
    "define_order": ("""#define CZ CB
#define MY_VAR CZ
#define CZ CA
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG MY_VAR 1 0.0
2 CT 1 LIG CZ 1 0.0
""", "LIG 1\n"),
    # a backslash followed by blanks continues the line and stays in it, ending what grompp reads
    # of it: the mass written after it is not read, the atom type's is
    "continuation_blanks": ("[ moleculetype ]\nLIG 1\n[ atoms ]\n1 CT 1 LIG C1 1 0.25 \\" + "  \n 13.5\n"
                            "2 CT 2 LIG C2 1 -0.25 12.011\n", "LIG 1\n"),
    # an include whose closing quote is missing reads to the line's end
    "include_unclosed_quote": ('#include "water_beside.itp  \n', "SOL 2\n"),
    # molecule names differing in case from their type; residue numbers with insertion codes and signs
    "case_and_residue_numbers": ("""[ moleculetype ]
Pep 1
[ atoms ]
1 CT -3 ALA C1 1 0.0
2 CT 59 ALA C2 1 0.0
3 CT 59A ALA C3 1 0.0
4 CT +60 GLY C4 1 0.0
[ bonds ]
1 2 1 0.15 1000
2 3 1 0.15 1000
3 4 1 0.15 1000
""", "PEP 2\nsol 2\n"),
    # flag defines (no value) are never put into a line: atoms named CA and N stay, one made
    # again without its value included; a value of only a comment leaves the rest of the line out
    # (the mass written after it)
    "flag_defines": ("""#define CA
#define N -0.5
#define N
#define DROP ; the rest
[ moleculetype ]
LIG 1
[ atoms ]
#ifdef CA
1 CT 1 LIG CA 1 0.2
#endif
2 CT 1 LIG N 1 -0.2 DROP 14.0
[ bonds ]
1 2 1 0.15 1000
""", "LIG 1\nSOL 1\n"),
    # names holding '.', '-' or starting with punctuation, applied in order of definition: q,
    # made after q.a, finds nothing left of it; a flag of such a name is tested by #ifdef
    "punctuated_names": ("""#define q.a 0.25
#define q-b -0.25
#define q 0.5
#define -c 0.1
#define m.a
[ moleculetype ]
LIG 1
[ atoms ]
#ifdef m.a
1 CT 1 LIG C1 1 q.a
2 CT 1 LIG C2 1 q-b
#endif
3 CT 1 LIG C3 1 -c
4 CT 1 LIG C4 1 -0.1
""", "LIG 1\n"),
    # where grompp finds a name: between characters other than letters, digits and '_' (C.1,
    # N-C), and right after a near miss of the same name (CC, abab), in atom names too; a value
    # joins the text beside it into a name a later define makes (A.b -> q.b -> 0.5)
    "words_as_grompp_finds_them": ("""#define C X
#define ab Z
#define A q
#define q.b 0.5
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C.1 1 A.b
2 CT 1 LIG N-C 1 -0.5
3 CT 1 LIG C1 1 0.0
4 CT 1 LIG CC 1 0.0
5 CT 1 LIG abab 1 0.0
6 CT 1 LIG xab 1 0.0
""", "LIG 1\n"),
    # directives end no continuation: a backslash on the last line of an untaken branch
    # continues nothing, one in a taken branch goes on in the next line read, past the
    # directives between them (#else, #endif, #define)
    "continuation_past_directives": ("""[ moleculetype ]
LIG 1
[ atoms ]
#ifdef UNSET
1 CT 1 LIG C1 1 0.3 \\
#else
1 CT 1 LIG C1 1 -0.3 \\
#ifdef UNSET
13.0
#else
14.0
#endif
#endif
2 CT 1 LIG C2 1 0.3 \\
#define MM 15.0
MM
[ bonds ]
1 2 1 0.15 1000
""", "LIG 2\n"),
    # a continued line goes on in the first line of an included file, and a file's last line
    # in the line after the include
    "continuation_across_files": ("""[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.25 \\
#include "mass.itp"
#include "continued.itp"
14.0
""", "LIG 1\n", {"mass.itp": "13.0\n", "continued.itp": "2 CT 1 LIG C2 1 -0.25 \\\n"}),
    # a define's value keeps its backslash, which continues the line it is put into; the
    # #define after it is read as a directive
    "define_with_backslash": ("""#define QX 0.5 \\
#define QY -0.5
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 QX
14.0
2 CT 1 LIG C2 1 QY
""", "LIG 1\n"),
    # each #else turns to the other branch, a second one back again
    "second_else": ("""[ moleculetype ]
LIG 1
[ atoms ]
#ifdef UNSET
1 CT 1 LIG C1 1 0.1
#else
1 CT 1 LIG C2 1 0.2
#else
1 CT 1 LIG C3 1 0.3
#else
2 CT 1 LIG C4 1 -0.2
#ifdef UNSET
#else
#else
3 CT 1 LIG C5 1 0.5
#endif
#endif
""", "LIG 1\n"),
    # a conditional left open ends with its file: the included file's untaken #ifdef hides
    # nothing of the top file, and the top file's open #ifndef reads to its end
    "conditionals_end_with_their_file": ("""#include "opens.itp"
[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.0
#ifndef UNSET
""", "LIG 1\nSOL 1\n", {"opens.itp": "#ifdef UNSET\n[ moleculetype ]\nJUNK 1\n"}),
    # directive arguments as written: blanks and tabs, a comment or words after the name of an
    # #ifdef, #else or #endif, a ';' in a define's name and in an include's name
    "directive_arguments": ("""   #define QQ 0.1
#define\tQT\t-0.1
#define x;y -0.2
[ moleculetype ]
LIG 1
[ atoms ]
#ifdef QQ ; note
1 CT 1 LIG C9 1 0.9
#else words
1 CT 1 LIG C1 1 QQ
2 CT 1 LIG C2 1 QT
#endif QQ ; note
#include "semi;colon.itp"
""", "LIG 1\n", {"semi;colon.itp": "3 CT 1 LIG C3 1 0.2\n4 CT 1 LIG C4 1 x;y\n"}),
    # directives of an untaken branch are not read, even those grompp refuses where they count
    "inactive_directives": ("""[ moleculetype ]
LIG 1
[ atoms ]
1 CT 1 LIG C1 1 0.0
#ifdef UNSET
#if 1
#elif 2
#pragma once
#error never read
#include "missing.itp"
#include unquoted.itp
#define
#undef
#ifdef
#endif
#endif
""", "LIG 1\n"),
    # nested #ifdef and #ifndef, #undef, a define made in a branch
    "nested_conditionals": ("""#define A
#define B
#undef B
[ moleculetype ]
LIG 1
[ atoms ]
#ifndef A
1 CT 1 LIG C9 1 0.9
#else
#ifndef B
#ifdef A
#define QQ 0.3
#else
#define QQ 0.9
#endif
1 CT 1 LIG C1 1 QQ
#else
1 CT 1 LIG C8 1 0.8
#endif
#endif
2 CT 1 LIG C2 1 -0.3
""", "LIG 1\n"),
    # an include's name is not substituted (FF.itp is read, not other.itp); its lines are
    "include_name_as_written": ("""#define FF other
#include "FF.itp"
""", "LIG 1\n", {"FF.itp": "[ moleculetype ]\nLIG 1\n[ atoms ]\n1 CT 1 LIG FF 1 0.0\n",
                   "other.itp": "[ moleculetype ]\nLIG 1\n[ atoms ]\n1 CT 1 LIG O1 1 0.0\n"}),
    # a section name given by a define; a chain of 100 defines, each naming the next
    "section_macro_and_long_chain": ("".join(f"#define M{k} M{k + 1}\n" for k in range(100)) + """#define M100 0.5
#define ATS atoms
[ moleculetype ]
LIG 1
[ ATS ]
1 CT 1 LIG C1 1 M0
2 CT 1 LIG C2 1 -0.5
""", "LIG 1\n"),
}


def syntax_case(folder, name):
    body, molecules, *files = SYNTAX[name]
    for file_name, text in (files[0] if files else {}).items():
        (folder / file_name).write_text(text)
    if name in ("angle_include", "include_unclosed_quote"):
        (folder / "water_beside.itp").write_text(WATER)
        text = SYNTAX_HEAD + body
    else:
        text = SYNTAX_HEAD + body + WATER
    top = folder / "topol.top"
    top.write_text(text + "[ system ]\ns\n[ molecules ]\n" + molecules)
    return top


# ---- topologies GROMACS writes

def cobrotoxin_fragment(folder, insertion_codes=False):
    """Residues 1-8 of cobrotoxin (MDAnalysisTests), heavy atoms as deposited. With insertion
    codes, residues 4-8 become 3A-3E as deposited entries number an insertion."""
    rows = []
    for line in mda_file("cobrotoxin.pdb").read_text().splitlines():
        if line.startswith("ATOM") and int(line[22:26]) <= 8 and line[76:78].strip() != "H" and line[12:16].strip()[0] != "H":
            if insertion_codes and int(line[22:26]) >= 4:
                line = line[:22] + "%4d" % 3 + chr(ord("A") + int(line[22:26]) - 4) + line[27:]
            rows.append(line)
    (folder / "fragment.pdb").write_text("\n".join(rows) + "\nEND\n")


def pdb2gmx(folder, pdb, ff, water, *extra):
    gmx(folder, "pdb2gmx", "-f", pdb, "-o", "conf.gro", "-p", "topol.top", "-ff", ff, "-water", water, "-ignh", *extra)
    gmx(folder, "editconf", "-f", "conf.gro", "-o", "box.gro", "-c", "-d", "0.5", "-bt", "cubic")
    return folder / "topol.top", "box.gro"


def solvated_system(folder):
    cobrotoxin_fragment(folder)
    top, gro = pdb2gmx(folder, "fragment.pdb", "amber99sb-ildn", "tip3p")
    gmx(folder, "solvate", "-cp", gro, "-cs", "spc216.gro", "-o", "solv.gro", "-p", "topol.top")
    tpr = grompp(folder, "topol.top", "solv.gro")
    gmx(folder, "genion", "-s", tpr, "-o", "ions.gro", "-p", "topol.top", "-pname", "NA", "-nname", "CL", "-neutral",
        "-conc", "0.15", stdin="SOL\n")
    return top, "ions.gro"


def membrane_topology(folder):
    """The membrane builder's own Martini system (its shipped example), with the force field's
    atom types put in front for grompp as the builder's page says to include them."""
    req = quor_py.cg_build_example()
    req["outputs"] = {"coordinates": "s.gro", "topology": "topol.top", "manifest": "s.json"}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    return folder / "topol.top", "s.gro"


def gromacs_case(folder, name):
    if name == "solvate_genion":
        return solvated_system(folder)
    if name == "vsite_hydrogens":
        cobrotoxin_fragment(folder)
        return pdb2gmx(folder, "fragment.pdb", "amber99sb-ildn", "tip3p", "-vsite", "hydrogens")
    if name == "insertion_codes":
        cobrotoxin_fragment(folder, insertion_codes=True)
        return pdb2gmx(folder, "fragment.pdb", "amber99sb-ildn", "tip3p")
    if name == "gromos_united_atoms":
        shutil.copy(mda_file("A6PA6_alpha.pdb"), folder / "peptide.pdb")
        return pdb2gmx(folder, "peptide.pdb", "gromos54a7", "spc")
    if name == "membrane_builder":
        return membrane_topology(folder)
    top = syntax_case(folder, name)
    gro = folder / "conf.gro"
    return top, gro.name


CASES = ["solvate_genion", "vsite_hydrogens", "insertion_codes", "gromos_united_atoms", "membrane_builder", *SYNTAX]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Each topology with the run input grompp builds from it, made once for the module."""
    if GMX is None:
        pytest.skip("GROMACS (gmx) not installed")
    cache = {}

    def get(name):
        if name not in cache:
            folder = tmp_path_factory.mktemp(name)
            top, gro = gromacs_case(folder, name)
            system = run("system", top)
            if not (folder / gro).exists():
                write_gro(folder / gro, system["n_atoms"])
            header = membrane_header(folder, top) if name == "membrane_builder" else ""
            tpr = grompp(folder, top.name, gro, header)
            cache[name] = (folder, top, system, dump_system(folder, tpr), grompp_residues(folder, tpr))
        return cache[name]

    return get


def membrane_header(folder, top):
    """The builder writes its topology without [ atomtypes ] (the force field is the user's to
    include) but with the beads' masses: grompp gets one type per bead name, of a mass that the
    written mass column overrides."""
    types = set()
    section = None
    for line in top.read_text().splitlines():
        content = line.split(";")[0].strip()
        if content.startswith("["):
            section = content.strip("[] ").lower()
        elif section == "atoms" and content:
            types.add(content.split()[1])
    return "[ defaults ]\n1 1\n\n[ atomtypes ]\n" + "".join(f"{t} 100.0 0.000 A 0.0 0.0\n" for t in sorted(types)) + "\n"


@pytest.mark.parametrize("name", CASES)
def test_system_is_the_one_grompp_builds(built, name):
    folder, top, ours, tpr, (resids, codes) = built(name)
    assert ours["n_atoms"] == len(tpr["names"])
    assert ours["names"] == [n.upper() for n in tpr["names"]]
    # Every copy of a molecule its own residues, numbered as grompp numbers them.
    assert ours["resids"] == resids
    assert (ours["insertion_codes"] or " " * ours["n_atoms"]) == codes
    assert ours["residues"] == residue_count(resids, codes, ours["resnames"])
    np.testing.assert_allclose(ours["masses"], tpr["masses"], rtol=1e-6)
    if name == "membrane_builder":  # Martini beads (water W, glycerol GL1) of 72 u, not 183.84 or 0
        assert set(ours["masses"]) == {72.0}
    assert {tuple(b) for b in ours["bonds"]} == tpr["bonds"]
    # The charges of each molecule type, and the net charge it gives as a charge topology.
    for molecule, charges in tpr["charges"].items():
        atoms = run("top", top, molecule)["atoms"]
        np.testing.assert_allclose([a["charge"] for a in atoms], charges, atol=1e-6)
        net = run("top-charge", top, molecule)["net_charge_e"]
        assert net == pytest.approx(float(np.sum(np.float32(charges))), abs=2e-5)


WATER_MD = """integrator = md-vv
dt = 0.002
nsteps = 40
nstxout = 10
nstvout = 10
nstenergy = 10
nstcalcenergy = 10
gen_vel = yes
gen_temp = 300
gen_seed = 7
tcoupl = no
cutoff-scheme = Verlet
rcoulomb = 0.8
rvdw = 0.8
coulombtype = reaction-field
"""


@needs_gmx
def test_equipartition_counts_the_settled_waters_constraints(tmp_path, shim):
    """A SETTLE water box from mdrun: the temperature of its velocities is the one gmx energy
    reports (which also takes the 3 degrees of freedom of the removed centre-of-mass motion: 0.2 %
    here), per water or over the whole box."""
    (tmp_path / "topol.top").write_text('#include "amber99sb-ildn.ff/forcefield.itp"\n#include "amber99sb-ildn.ff/tip3p.itp"\n'
                                        "[ system ]\nw\n[ molecules ]\n")
    gmx(tmp_path, "solvate", "-cs", "spc216.gro", "-box", "1.9", "1.9", "1.9", "-o", "w.gro", "-p", "topol.top")
    (tmp_path / "md.mdp").write_text(WATER_MD)
    gmx(tmp_path, "grompp", "-f", "md.mdp", "-c", "w.gro", "-p", "topol.top", "-o", "md.tpr")
    proc = subprocess.run([GMX, "-quiet", "mdrun", "-nt", "1", "-pin", "off", "-s", "md.tpr", "-o", "md.trr", "-e", "md.edr",
                           "-g", "md.log"], cwd=tmp_path, capture_output=True, text=True,
                          env={**__import__("os").environ, "LD_PRELOAD": str(shim)})
    assert proc.returncode == 0, proc.stderr[-2000:]
    gmx(tmp_path, "energy", "-f", "md.edr", "-o", "t.xvg", stdin="Temperature\n")
    reference = [float(line.split()[1]) for line in (tmp_path / "t.xvg").read_text().splitlines()
                 if line.strip() and line[0] not in "#@"]
    system = quor_py.PySystem.from_file(str(tmp_path / "topol.top"))
    for group_by in ("resid", "chain"):
        traj = quor_py.open_trajectory_auto(str(tmp_path / "md.trr"), system)
        _, temperatures = quor_py.PyEquipartitionPlan(system.select("all"), group_by=group_by).run(traj, system)
        np.testing.assert_allclose(temperatures[:, -1], reference, rtol=4e-3)
    # Read from the GRO (no constraints), the same velocities count 3 per atom: 2/3 of it.
    gro = quor_py.PySystem.from_file(str(tmp_path / "w.gro"))
    _, plain = quor_py.PyEquipartitionPlan(gro.select("all")).run(quor_py.open_trajectory_auto(str(tmp_path / "md.trr"), gro), gro)
    np.testing.assert_allclose(plain[:, -1], np.array(reference) * 2 / 3, rtol=4e-3)


@pytest.mark.parametrize("count, why", [
    ("1000000000000", "make more than the 2147483647 atoms a system holds"),
    ("100000000", "make a system of 300000000 atoms needing about"),
])
def test_counts_beyond_what_a_system_holds_are_refused_before_building(tmp_path, count, why):
    """Under a 2 GB address-space limit a water box of 1e8 molecules is refused at once, naming
    the count and its line, as is one of 1e12 on any machine."""
    import resource
    if not TOOL.exists():
        pytest.skip(f"{TOOL} not built")
    top = tmp_path / "topol.top"
    top.write_text(SYNTAX_HEAD + WATER + f"[ system ]\nw\n[ molecules ]\nSOL {count}\n")
    limit = 2 << 30
    proc = subprocess.run([str(TOOL), "system", str(top)], capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    message = json.loads(proc.stdout)["error"]["message"]
    line = len((SYNTAX_HEAD + WATER).splitlines()) + 4
    assert message.startswith(f"topology molecules line {line} of '{top}': {count} copies of 'SOL' {why}")
    if count == "100000000":
        assert message.endswith("more than the process's address-space limit (2.1 GB)")


def test_cg_agent_takes_its_charges_from_the_topology_or_stops_naming_it(built, tmp_path):
    """pdb2gmx's topology with insertion codes gives the coarse-grained model its charges; a
    topology that cannot be read stops the run with a message naming it, where it once gave a
    neutral model."""
    folder, top, _, tpr, _ = built("insertion_codes")
    net = sum(sum(q) for q in tpr["charges"].values())
    request = lambda topology, out: json.dumps({"name": "frag", "forcefield": {}, "output": {"out_dir": str(out)},
                                                "source": {"kind": "structure", "coordinates": str(folder / "conf.gro"),
                                                           "topology": str(topology)}})
    code, doc = quor_py.cg_agent_run(request(top, tmp_path / "ok"), False)
    assert code == 0, doc
    assert "vorn_cg.source_charges_missing" not in [w["code"] for w in doc.get("warnings", [])]
    assert sum(b["formal_charge"] for b in doc["beads"]) == round(net) == -1

    lines = top.read_text().splitlines()
    k = next(i for i, line in enumerate(lines) if line.split()[:1] == ["5"] and len(line.split()) >= 8)
    lines[k] = " ".join(lines[k].split()[:6] + ["0.1x"] + lines[k].split()[7:])
    broken = folder / "broken.top"
    broken.write_text("\n".join(lines) + "\n")
    code, doc = quor_py.cg_agent_run(request(broken, tmp_path / "broken"), False)
    assert code != 0
    assert f"topology line {k + 1} of '{broken}'" in json.dumps(doc) and "invalid charge '0.1x'" in json.dumps(doc)


@pytest.mark.parametrize("name", CASES)
def test_charge_topology_gives_the_charge_grompp_reports(built, tmp_path, name):
    """Each molecule type as the membrane builder's `charge_topology` of a one-bead probe: the
    per-copy charge is the one grompp's run input holds."""
    folder, top, _, tpr, _ = built(name)
    req = {"system": {"box_size_angstrom": [100.0, 100.0, 100.0], "placement": {"mode": "seeded", "random_seed": 5}},
           "membranes": [], "outputs": {"coordinates": "b.gro", "manifest": "b.json"},
           "solutes": [{"name": f"probe_{t}", "beads": [{"name": "X"}], "count": 1, "charge_topology": str(top),
                        "charge_molecule_type": t} for t in tpr["charges"]]}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    got = {c["name"][6:]: c["per_instance_net_charge_e"] for c in result["charge"]["component_charges"]}
    for molecule, charges in tpr["charges"].items():
        assert got[molecule] == pytest.approx(float(np.sum(np.float32(charges))), abs=2e-5), molecule


# ---- spellings grompp refuses: refused here too, at the line grompp names

LIG_CONTINUED_PAST_A_COMMENT = "[ moleculetype ]\nLIG 1\n[ atoms ]\n1 CT 1 LIG C1 1 0.25 \\\n; note\n14.0\n"

REFUSED = {
    # (lines after the force-field head, the 1-based line of the refusal, our words, and
    # optionally {file: text} beside the topology, the file refused (else the top file) and the
    # [ molecules ] lines (else one water))
    "elif": ("#define A\n#ifdef A\n#elif B\n#endif\n", 3, "unsupported directive '#elif'"),
    "if": ("#if 0\n#endif\n", 1, "unsupported directive '#if'"),
    "pragma": ("#pragma once\n", 1, "unsupported directive '#pragma'"),
    "error": ("#error this file is not to be read\n", 1, "#error this file is not to be read"),
    "ifdef_without_name": ("#ifdef\n#endif\n", 1, "#ifdef without a name"),
    "undef_without_name": ("#undef\n", 1, "#undef without a name"),
    "define_without_name": ("#define\n", 1, "#define without a name"),
    "include_unquoted": ("#include water_beside.itp\n", 1, "#include needs its file name in double quotes"),
    "include_without_name": ("#include\n", 1, "#include without a file name"),
    "directive_glued_to_its_argument": ("#ifdefX\n#endif\n", 1, "unsupported directive '#ifdefX'"),
    "hash_alone": ("#\n", 1, "unsupported directive '#'"),
    "else_without_ifdef": ("#else\n", 1, "#else without #ifdef or #ifndef"),
    "endif_without_ifdef": ("  #  endif\n", 1, "#endif without #ifdef or #ifndef"),
    # an included file cannot close its includer's #ifdef
    "endif_of_the_includer": ('#define X\n#ifdef X\n#include "closes.itp"\n#endif\n', 1,
                              "#endif without #ifdef or #ifndef", {"closes.itp": "#endif\n"}, "closes.itp"),
    # a comment line ends a continued line; grompp stops at what is left (too few parameters)
    "comment_ends_a_continuation": (LIG_CONTINUED_PAST_A_COMMENT, 6, "has fewer than 6 fields", {}, "topol.top",
                                    "SOL 1\nLIG 1\n"),
}


@needs_gmx
@pytest.mark.parametrize("name", REFUSED)
def test_spellings_grompp_refuses_are_refused_at_its_line(tmp_path, name):
    body, line, words, files, where, molecules = (REFUSED[name] + ({}, "topol.top", "SOL 1\n")[len(REFUSED[name]) - 3:])
    (tmp_path / "water_beside.itp").write_text(WATER)
    for file_name, text in files.items():
        (tmp_path / file_name).write_text(text)
    top = tmp_path / "topol.top"
    top.write_text(SYNTAX_HEAD + body + WATER + "[ system ]\ns\n[ molecules ]\n" + molecules)
    at = line + (len(SYNTAX_HEAD.splitlines()) if where == "topol.top" else 0)
    write_gro(tmp_path / "conf.gro", 3 * molecules.count("SOL") + molecules.count("LIG"))
    (tmp_path / "em.mdp").write_text(EM_MDP)
    proc = subprocess.run([GMX, "grompp", "-f", "em.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "t.tpr"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0 and f"{where}, line {at}" in proc.stderr, proc.stderr[-1500:]
    place = f"line {at} of '{tmp_path / where}'"
    message = run_error("system", top)["message"]
    assert place in message and words in message, message
    # Also where the topology is read for one molecule type or its charge.
    molecule = molecules.split()[-2]
    assert place in json.loads(run_raw("top", top, molecule).stdout)["error"]["message"]


# A flag define is no empty text: grompp leaves its name in the line, so a charge column holding
# it is no number; a name another define has rewritten first is no longer found. grompp reads
# such a column as far as it makes a number (none: the atom type's charge, 0 for CT); the reader
# refuses it, naming the text grompp read.
READ_AS_FAR_AS_A_NUMBER = {
    "flag_in_a_charge_column": ("#define QX\n", "QX 0.2", "QX", 0.0),
    "name_rewritten_by_an_earlier_define": ("#define q 0.5\n#define q.a 0.25\n", "q.a", "0.5.a", 0.5),
}


@needs_gmx
@pytest.mark.parametrize("name", READ_AS_FAR_AS_A_NUMBER)
def test_columns_a_define_leaves_no_number_in_are_refused(tmp_path, name):
    defines, column, read, grompp_charge = READ_AS_FAR_AS_A_NUMBER[name]
    body = defines + f"[ moleculetype ]\nLIG 1\n[ atoms ]\n1 CT 1 LIG C1 1 {column}\n"
    top = tmp_path / "topol.top"
    top.write_text(SYNTAX_HEAD + body + "[ system ]\ns\n[ molecules ]\nLIG 1\n")
    write_gro(tmp_path / "conf.gro", 1)
    assert dump_system(tmp_path, grompp(tmp_path, "topol.top", "conf.gro"))["charges"]["LIG"] == [grompp_charge]
    at = len((SYNTAX_HEAD + body).splitlines())
    assert run_error("system", top)["message"] == \
        f"topology line {at} of '{top}' for molecule 'LIG' has invalid charge '{read}': invalid float literal"


@pytest.mark.parametrize("charge", ["nan", "1e39", "-inf"])
def test_charges_no_run_can_use_are_refused(tmp_path, charge):
    """A charge that is not a finite number (1e39 is beyond single precision) stops the reader,
    the net charge and the membrane builder's charge topology, naming the line; grompp 2022
    carries it into the run input as nan or inf."""
    top = tmp_path / "topol.top"
    top.write_text(SYNTAX_HEAD + WATER.replace("2 HW 1 SOL HW1 1 0.417", f"2 HW 1 SOL HW1 1 {charge}")
                   + "[ system ]\ns\n[ molecules ]\nSOL 1\n")
    at = len(SYNTAX_HEAD.splitlines()) + 5
    expected = f"line {at} of '{top}' for molecule 'SOL' has invalid charge '{charge}': not a finite number"
    assert expected in run_error("system", top)["message"]
    assert expected in json.loads(run_raw("top-charge", top, "SOL").stdout)["error"]["message"]
    req = {"system": {"box_size_angstrom": [60.0, 60.0, 60.0], "placement": {"mode": "seeded", "random_seed": 5}},
           "membranes": [], "outputs": {"coordinates": "b.gro", "manifest": "b.json", "topology": "b.top"},
           "solutes": [{"name": "w", "beads": [{"name": "W"}], "count": 1, "charge_topology": str(top),
                        "charge_molecule_type": "SOL"}]}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code != 0 and result["status"] == "error"
    assert expected in result["error"]["message"]
    assert not (tmp_path / "b.top").exists()


# ---- virtual-site dummies and chains, as GROMACS's own outputs give them

def element_of(z):
    import gemmi
    return gemmi.Element(z).name.upper() if z > 0 else ""


def read_system(path):
    """The system of a file with the warnings the read gave."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        system = quor_py.PySystem.from_file(str(path))
    return system, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def test_virtual_site_dummies_take_no_element(built):
    """pdb2gmx -vsite hydrogens: the dummy masses (MN1, MCD1 ...) are atoms of no element, as the
    run input gives them (atomic number -1), read from the topology, from the GRO and from
    editconf's PDB; a warning names them. From the topology every atom has the element of its
    atom type's number; from the coordinates the system weighs what the run input weighs."""
    folder, top, _, tpr, _ = built("vsite_hydrogens")
    names = [n.upper() for n in tpr["names"]]
    dummies = {n for n, z in zip(names, tpr["atomic_numbers"]) if z <= 0}
    assert dummies and all(n.startswith("M") for n in dummies), dummies

    system, warned = read_system(top)
    table = system.atom_table()
    assert table["element"] == [element_of(z) for z in tpr["atomic_numbers"]]
    assert len(warned) == 1 and all(n in warned[0] for n in sorted(dummies)[:12]), warned
    assert len(system.select("element MN").indices) == 0 and len(system.select("element MC").indices) == 0

    gmx(folder, "editconf", "-f", "box.gro", "-o", "box.pdb")
    for coordinates in ("box.gro", "box.pdb"):
        system, warned = read_system(folder / coordinates)
        table = system.atom_table()
        assert table["name"] == names
        for name, element, mass, z in zip(names, table["element"], table["mass"], tpr["atomic_numbers"]):
            if name in dummies:
                assert element in ("", "X") and mass == 0.0, (coordinates, name, element)
            else:
                assert element == element_of(z), (coordinates, name, element)
        assert len(warned) == 1 and "MN1" in warned[0], warned
        assert sum(table["mass"]) == pytest.approx(sum(tpr["masses"]), rel=2e-4), coordinates


@needs_gmx
def test_chains_are_those_of_pdb2gmx_molecule_types(tmp_path):
    """Two chains through pdb2gmx, solvated: the topology's chains are the ones editconf writes
    from the run input (A, B; none for water) and MDAnalysis reads from it."""
    rows = []
    for line in mda_file("cobrotoxin.pdb").read_text().splitlines():
        if line.startswith("ATOM") and int(line[22:26]) <= 10 and line[12:16].strip()[0] != "H":
            if int(line[22:26]) == 6 and "TER" not in rows:
                rows.append("TER")
            rows.append(line[:21] + ("A" if int(line[22:26]) <= 5 else "B") + line[22:])
    (tmp_path / "two.pdb").write_text("\n".join(rows) + "\nEND\n")
    top, gro = pdb2gmx(tmp_path, "two.pdb", "charmm27", "tip3p")
    gmx(tmp_path, "solvate", "-cp", gro, "-cs", "spc216.gro", "-o", "solv.gro", "-p", "topol.top")
    tpr = grompp(tmp_path, "topol.top", "solv.gro")
    gmx(tmp_path, "editconf", "-f", tpr, "-o", "from_tpr.pdb")
    chains = [line[21].strip() for line in (tmp_path / "from_tpr.pdb").read_text().splitlines()
              if line.startswith(("ATOM", "HETATM"))]
    system, _ = read_system(top)
    assert system.atom_table()["chain"] == chains
    assert set(chains) == {"A", "B", ""}
    u = universe(str(tmp_path / tpr))
    assert len(system.select("chain B").indices) == int((u.atoms.chainIDs == "B").sum()) > 0


@needs_gmx
def test_cg_agent_on_an_opls_topology_takes_its_charges_or_stops_on_another_size(tmp_path):
    """OPLS-AA through pdb2gmx: the protein's topology gives the model the charge grompp's run
    input holds; the topology after gmx solvate (more atoms than the protein's coordinates) stops
    the run naming both counts, where it once gave a neutral model."""
    cobrotoxin_fragment(tmp_path)
    top, gro = pdb2gmx(tmp_path, "fragment.pdb", "oplsaa", "tip4p")
    net = sum(sum(q) for q in dump_system(tmp_path, grompp(tmp_path, "topol.top", gro))["charges"].values())
    request = lambda out: json.dumps({"name": "frag", "forcefield": {}, "output": {"out_dir": str(tmp_path / out)},
                                      "source": {"kind": "structure", "coordinates": str(tmp_path / "conf.gro"),
                                                 "topology": str(top)}})
    code, doc = quor_py.cg_agent_run(request("dry"), False)
    assert code == 0, doc
    assert sum(b["formal_charge"] for b in doc["beads"]) == round(net) != 0

    gmx(tmp_path, "solvate", "-cp", gro, "-cs", "tip4p.gro", "-o", "solv.gro", "-p", "topol.top")
    atoms = int((tmp_path / "conf.gro").read_text().splitlines()[1])
    described = run("system", top)["n_atoms"]
    assert described > atoms
    code, doc = quor_py.cg_agent_run(request("solvated"), False)
    assert code != 0
    text = json.dumps(doc)
    assert f"source topology '{top}' describes {described} atoms" in text, text[:2000]
    assert f"the coordinates '{tmp_path / 'conf.gro'}' hold {atoms}" in text


MARTINI_SOURCE = """[ defaults ]
1 1
[ atomtypes ]
; masses and charges given only here, as Martini's force-field files give them
P5  72.0 0.000 A 0.0 0.0
SC4 36.0 0.000 A 0.0 0.0
Qd  72.0 1.000 A 0.0 0.0
[ moleculetype ]
PEP 1
[ atoms ]
1 P5  1 ALA BB  1 0.0
2 SC4 1 ALA SC1 1 0.0 ; side chain
3 Qd  1 ALA SC2 1
[ bonds ]
1 2 1 0.3 5000
2 3 1 0.3 5000
[ system ]
s
[ molecules ]
PEP 1
"""


@needs_gmx
def test_builder_copies_the_masses_and_charges_a_molecule_type_leaves_to_its_atom_types(tmp_path):
    """A Martini molecule type whose masses (and one charge) come from [ atomtypes ]: the builder's
    topology, which carries no atom types, writes them into the copied [ atoms ] lines, so that
    it reads back with 72, 36 and 72 u (not boron and sulfur) and grompp, given the source's atom
    types, builds the same masses and charges as from the source."""
    (tmp_path / "pep.top").write_text(MARTINI_SOURCE)
    req = {"system": {"box_size_angstrom": [60.0, 60.0, 60.0], "placement": {"mode": "seeded", "random_seed": 5}},
           "membranes": [], "outputs": {"coordinates": "b.gro", "manifest": "b.json", "topology": "b.top"},
           "solutes": [{"name": "pep", "count": 2, "charge_topology": "pep.top", "charge_molecule_type": "PEP",
                        "beads": [{"name": "BB"}, {"name": "SC1", "offset_angstrom": [3.0, 0.0, 0.0]},
                                  {"name": "SC2", "offset_angstrom": [6.0, 0.0, 0.0]}]}]}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path)
        code, result = quor_py.cg_build_run(json.dumps(req))
    assert code == 0, result
    system, _ = read_system(tmp_path / "b.top")
    assert system.atom_table()["mass"] == [72.0, 36.0, 72.0] * 2
    types = MARTINI_SOURCE[:MARTINI_SOURCE.index("[ moleculetype ]")]
    tpr = dump_system(tmp_path, grompp(tmp_path, "b.top", "b.gro", header=types))
    assert tpr["masses"] == [72.0, 36.0, 72.0] * 2
    assert tpr["charges"]["PEP"] == [0.0, 0.0, 1.0]
    assert result["charge"]["component_charges"][0]["per_instance_net_charge_e"] == 1.0


def test_extra_points_of_an_amber_topology_take_no_element(tmp_path):
    """OPC water's extra point (atomic number 0 in the prmtop ParmEd reads) is of no element, as
    a GROMACS dummy is, and the read names it; every other atom has ParmEd's element."""
    import bz2
    parmed = pytest.importorskip("parmed")
    path = tmp_path / "ala.ff19SB.OPC.prmtop"
    path.write_bytes(bz2.decompress(mda_file("Amber/ala.ff19SB.OPC.parm7.bz2").read_bytes()))
    system, warned = read_system(path)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = parmed.load_file(str(path))
    assert system.atom_table()["element"] == [element_of(a.atomic_number) for a in peer.atoms]
    assert len(warned) == 1 and warned[0].startswith("6 atoms take no element") and ": EPW (" in warned[0], warned
