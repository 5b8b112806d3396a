"""Writes the training oligomers of the chain builder's tests with RDKit.

Each is a capped trimer (residues HEA, REP, TAI; the copolymer tetramer names its own) embedded with ETKDG from a fixed seed and
optimised with UFF. Heavy atoms carry their residue number as SMILES atom-map number; hydrogens
join the residue of their heavy atom. Atom names: element and running number within the residue,
heavy atoms first in SMILES order. The junction atoms: C1 (head side) and C2 (tail side) of
polyethylene, polystyrene, poly(methyl acrylate), poly(methyl methacrylate), poly(alpha-
methylstyrene), poly(vinyl acetate), polyacrylonitrile, poly(vinylacetylene), poly(4-vinylpyridine),
poly(1-methyl itaconate) and the styrene / methyl methacrylate tetramer, C1 and C3 of poly(cyclobutane-1,3-diyl), C1 and O1 of PEG, N1 and C6 of
nylon-6.

Run from this directory: python make_training_oligomers.py [file names to write]
"""

from rdkit import Chem
from rdkit.Chem import AllChem

RESNAMES = {1: "HEA", 2: "REP", 3: "TAI"}
# Oligomers of more than one repeat residue name theirs here.
OWN_RESNAMES = {"styrene_mma_tetramer.pdb": {1: "HEA", 2: "STY", 3: "MMA", 4: "TAI"}}

OLIGOMERS = {
    "polyethylene_trimer.pdb": "[CH3:1][CH2:1][CH2:2][CH2:2][CH2:3][CH3:3]",
    "polystyrene_trimer.pdb": (
        "[CH3:1][CH:1]([c:1]1[cH:1][cH:1][cH:1][cH:1][cH:1]1)"
        "[CH2:2][CH:2]([c:2]1[cH:2][cH:2][cH:2][cH:2][cH:2]1)"
        "[CH2:3][CH2:3][c:3]1[cH:3][cH:3][cH:3][cH:3][cH:3]1"
    ),
    "peg_trimer.pdb": "[CH3:1][CH2:1][O:1][CH2:2][CH2:2][O:2][CH2:3][CH2:3][OH:3]",
    "poly_methyl_acrylate_trimer.pdb": (
        "[CH3:1][CH:1]([C:1](=[O:1])[O:1][CH3:1])"
        "[CH2:2][CH:2]([C:2](=[O:2])[O:2][CH3:2])"
        "[CH2:3][CH2:3][C:3](=[O:3])[O:3][CH3:3]"
    ),
    "polyacrylonitrile_trimer.pdb": "[CH3:1][CH:1]([C:1]#[N:1])[CH2:2][CH:2]([C:2]#[N:2])[CH2:3][CH2:3][C:3]#[N:3]",
    "poly_methyl_methacrylate_trimer.pdb": (
        "[CH3:1][CH:1]([C:1](=[O:1])[O:1][CH3:1])"
        "[CH2:2][C:2]([CH3:2])([C:2](=[O:2])[O:2][CH3:2])"
        "[CH2:3][CH:3]([CH3:3])[C:3](=[O:3])[O:3][CH3:3]"
    ),
    # Poly(alpha-methylstyrene): a quaternary backbone carbon with a methyl and a phenyl group.
    "poly_alpha_methylstyrene_trimer.pdb": (
        "[CH3:1][C:1]([CH3:1])([c:1]1[cH:1][cH:1][cH:1][cH:1][cH:1]1)"
        "[CH2:2][C:2]([CH3:2])([c:2]1[cH:2][cH:2][cH:2][cH:2][cH:2]1)"
        "[CH2:3][CH:3]([CH3:3])[c:3]1[cH:3][cH:3][cH:3][cH:3][cH:3]1"
    ),
    "poly_vinyl_acetate_trimer.pdb": (
        "[CH3:1][CH:1]([O:1][C:1](=[O:1])[CH3:1])"
        "[CH2:2][CH:2]([O:2][C:2](=[O:2])[CH3:2])"
        "[CH2:3][CH2:3][O:3][C:3](=[O:3])[CH3:3]"
    ),
    "poly_vinylacetylene_trimer.pdb": "[CH3:1][CH:1]([C:1]#[CH:1])[CH2:2][CH:2]([C:2]#[CH:2])[CH2:3][CH2:3][C:3]#[CH:3]",
    # Poly(cyclobutane-1,3-diyl): the backbone runs through the ring, so its CH centres have no side
    # group of their own; junction atoms C1 and C3.
    "polycyclobutane_trimer.pdb": (
        "[CH2:1]1[CH2:1][CH:1]([CH2:1]1)[CH:2]1[CH2:2][CH:2]([CH2:2]1)[CH:3]1[CH2:3][CH2:3][CH2:3]1"
    ),
    # Poly(4-vinylpyridine): an aromatic ring nitrogen with two bonds of 1.34 A.
    "poly_4_vinylpyridine_trimer.pdb": (
        "[CH3:1][CH:1]([c:1]1[cH:1][cH:1][n:1][cH:1][cH:1]1)"
        "[CH2:2][CH:2]([c:2]1[cH:2][cH:2][n:2][cH:2][cH:2]1)"
        "[CH2:3][CH2:3][c:3]1[cH:3][cH:3][n:3][cH:3][cH:3]1"
    ),
    # Poly(1-methyl itaconate): a quaternary backbone carbon whose two side groups, the methyl ester
    # and the carboxymethyl, share size and formula (C2H3O2) but not structure.
    "poly_methyl_itaconate_trimer.pdb": (
        "[CH3:1][C:1]([C:1](=[O:1])[O:1][CH3:1])([CH2:1][C:1](=[O:1])[OH:1])"
        "[CH2:2][C:2]([C:2](=[O:2])[O:2][CH3:2])([CH2:2][C:2](=[O:2])[OH:2])"
        "[CH2:3][CH:3]([C:3](=[O:3])[O:3][CH3:3])[CH2:3][C:3](=[O:3])[OH:3]"
    ),
    # Styrene / methyl methacrylate: a tetramer HEA (styrene cap), STY, MMA, TAI (methacrylate cap).
    "styrene_mma_tetramer.pdb": (
        "[CH3:1][CH:1]([c:1]1[cH:1][cH:1][cH:1][cH:1][cH:1]1)"
        "[CH2:2][CH:2]([c:2]1[cH:2][cH:2][cH:2][cH:2][cH:2]1)"
        "[CH2:3][C:3]([CH3:3])([C:3](=[O:3])[O:3][CH3:3])"
        "[CH2:4][CH:4]([CH3:4])[C:4](=[O:4])[O:4][CH3:4]"
    ),
    "nylon6_trimer.pdb": (
        "[NH2:1][CH2:1][CH2:1][CH2:1][CH2:1][CH2:1][C:1](=[O:1])"
        "[NH:2][CH2:2][CH2:2][CH2:2][CH2:2][CH2:2][C:2](=[O:2])"
        "[NH:3][CH2:3][CH2:3][CH2:3][CH2:3][CH2:3][C:3](=[O:3])[OH:3]"
    ),
}


def embedded(smiles, seed=0xC0FFEE):
    """The molecule of an atom-mapped SMILES with its hydrogens, embedded and UFF-optimised, in
    RDKit's atom order (every hydrogen after the heavy atoms), and each atom's residue number:
    the map number of its heavy atom."""
    mol = Chem.MolFromSmiles(smiles)
    residue = {a.GetIdx(): a.GetAtomMapNum() for a in mol.GetAtoms()}
    for a in mol.GetAtoms():
        a.SetAtomMapNum(0)
    mol = Chem.AddHs(mol)
    for a in mol.GetAtoms():
        if a.GetAtomicNum() == 1:
            residue[a.GetIdx()] = residue[a.GetNeighbors()[0].GetIdx()]
    AllChem.EmbedMolecule(mol, randomSeed=seed)
    AllChem.UFFOptimizeMolecule(mol, maxIters=2000)
    return mol, residue


def write(name, smiles):
    resnames = OWN_RESNAMES.get(name, RESNAMES)
    mol, residue = embedded(smiles)
    order = sorted(range(mol.GetNumAtoms()),
                   key=lambda i: (residue[i], mol.GetAtomWithIdx(i).GetAtomicNum() == 1, i))
    mol = Chem.RenumberAtoms(mol, order)
    counts = {}
    for a in mol.GetAtoms():
        r = residue[order[a.GetIdx()]]
        key = (r, a.GetSymbol())
        counts[key] = counts.get(key, 0) + 1
        info = Chem.AtomPDBResidueInfo()
        info.SetName(f"{a.GetSymbol()}{counts[key]}".ljust(4) if len(a.GetSymbol()) == 2
                     else f" {a.GetSymbol()}{counts[key]}".ljust(4))
        info.SetResidueName(resnames[r])
        info.SetResidueNumber(r)
        info.SetChainId("A")
        info.SetIsHeteroAtom(False)
        a.SetMonomerInfo(info)
    Chem.MolToPDBFile(mol, name)


if __name__ == "__main__":
    import sys

    for file_name, smiles in OLIGOMERS.items():
        if len(sys.argv) == 1 or file_name in sys.argv[1:]:
            write(file_name, smiles)
