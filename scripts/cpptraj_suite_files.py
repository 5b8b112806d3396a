#!/usr/bin/env python3
"""Write tests/data/cpptraj/: the list of cpptraj's regression tests (its test/Test_* folders) at one
commit, and the copies of the suite's inputs and saved outputs that the cpptraj conformance table reads.

Usage: scripts/cpptraj_suite_files.py REPO [COMMIT]

REPO is a git folder of github.com/Amber-MD/cpptraj (a bare clone will do); COMMIT defaults to its HEAD.
The files are taken with `git show COMMIT:path`, byte for byte (CARRIED_GZ gzip-compressed). CARRIED names
the suite's files the table reads in CI; larger inputs are read from a clone by the table itself
(QUOR_CPPTRAJ_REPO), not copied.
"""

from __future__ import annotations

import gzip
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "cpptraj")

# Shared inputs of test/ and the files of Test_ folders the table's rows read (paths under test/).
CARRIED = [
    "tz2.parm7", "tz2.nc", "DPDP.parm7", "DPDP.nc", "adh026.3.pdb", "AFV.parm7",
    "Test_Multidihedral/all.dat.save", "Test_Multidihedral/chin.dat.save",
    "Test_Pucker/pucker.dat.save", "Test_Pucker/Furanoid.mol2", "Test_Pucker/CremerF.dat.save",
    "Test_Pucker/Pyranoid.mol2", "Test_Pucker/CremerP.dat.save",
    "Test_AtomicFluct/fluct.1.dat.save", "Test_AtomicFluct/fluct.2.dat.save",
    "Test_AtomicFluct/fluct.3.dat.save", "Test_AtomicFluct/fluct.4.dat.save",
    "Test_Distance/dist.dat.save",
    "Test_RMSD/NoMod.dat.save",
    "Test_DSSP/test.4.pdb", "Test_DSSP/assign.4.dat.save",
    "Test_Runavg/R1.dat.save",
    "Test_CheckChiral/chiral.dat.save",
    "Test_2DRMS/dme.dat.save",
    "Test_2DRMS/rmsd.mass.dat.save",
    "Test_2DRMS/rmsd.dat.save",
    "Test_DRMSD/drmsd.dat.save",
    "Test_Center/origin.mass.centered.crd.save",
    "Test_Center/origin.centered.crd.save",
    "Test_Strip/dummy.pdb.save",
    "Test_Cluster_DBSCAN/info.dat.save",
    "Test_AvgBox/box.truncoct.dat.save",
    "Test_AvgBox/box.ortho.dat.save",
    "Test_MultiVector/NH.dat.save",
    "Test_PerResRMSD/PerResRMSD.agr.save",
    "Test_Rotate/fromMatrices.crd.save",
    "Test_RMSD/rmatrices.dat.save",
    "Test_RMSD/tz2.norotate.crd.save",
    "Test_Contacts/contacts.dat.save",
    "tz2.rst7",
    "Test_Translate/translate.2.11.mol2.save",
    "Test_RotateDihedral/tz2.rotate.1.mol2.save",
    "Test_RMSD/rmsd.mass.dat.save",
    "Test_AvgRef/rmsavg.dat.save",
    "Test_PairDist/Pr.dat.save",
    "Test_MinMaxDist/tz2.byatom.1.dat.save",
    "Test_MinMaxDist/tz2.byatom.dat.save",
    "Test_Rotdif/matrices.dat.save",
    "Test_Rotdif/avgstruct.pdb",
    "Test_SymmRmsd/rmsd.dat.save",
    "Test_SymmRmsd/AFV.rotate23.rst7",
    "Test_SymmRmsd/AFV.rotate3.rst7",
    "Test_SymmRmsd/AFV.rotate2.rst7",
    "Test_SymmRmsd/AFV.rst7",
    "Test_Image/nonortho.dat.save",
    "Test_Image/ortho.dat.save",
    "Test_VelocityAutoCorr/VAC.agr.save",
    "Test_Diffusion/WAT_O.agr.save",
    "Test_DihedralRMS/dihrms.dat.save",
    "Test_Project/project.dat.save",
    "Test_Project/tz2.modes.mwcovar.dat",
    "Test_MultiPucker/nucleic.dat.save",
    "Test_Radial/tz2noimage.WatO-Prot.agr.save",
    "Test_Radial/tz2ortho.WatO-Prot.agr.save",
    "Test_Radial/noimage.WatO-Glu5CD.agr.save",
    "Test_Radial/WatO-Glu5CD.agr.save",
    "Test_Hbond/nhb.dat.save",
    "Test_Average/test.pdb.save",
    "Test_Volume/vol.dat.save",
    "Test_Watershell/ws.noimage.agr.save",
    "Test_Watershell/ws.ortho.agr.save",
    "Test_NativeContacts/nc.hp1.ca.dat.save",
    "Test_Vector/avgcoord.out.save",
    "Test_Vector/res5.out.save",
    "Test_Distance/truncoct.385.dat.save",
    "Test_Distance/truncoct.dat.save",
    "Test_Distance/ortho.553.dat.save",
    "Test_Distance/ortho.dat.save",
    "Test_RMSD/rmsd.dat.save",
    "Test_Radgyr/radgyr.mass.dat.save",
    "Test_Radgyr/radgyr.dat.save",
    "Test_SymmRmsd/TYR.parm7", "Test_SymmRmsd/TYR.nc", "Test_ReplicateCell/cell.mol2.save",
    "Test_Density/total.dat.save", "Test_CalcDiffusion/tz2.diff.dat.save",
    "Test_Closest/closest10.mols.dat.save", "Test_FixImagedBonds/unimage.crd.save",
    "Test_Timecorr/v1.o1.auto.dat.save", "Test_Timecorr/v1.auto.dat.save",
    "Test_Hbond_Matrix/uumatrix.nonorm.dat.save", "Test_Hbond_Matrix/uumatrix.normframes.dat.save",
    "Test_Hbond_Split/avghb.dat.save",
    "Test_AutoImage/G3_3A.rst7", "Test_AutoImage/image.G3_3A.rst7.save", "Test_GIST/Gist2-gO.dx.save",
    "Test_Grid/out.dx.save", "Test_Watershell_Closest/wsc.noimage.agr.save",
    "Test_Watershell_Closest/wsc.noimage.avg.dat.save", "Test_Watershell_Closest/wsc.closest.dat.save",
    "Test_PDB/tz2.pqr.gb.pdb.save", "Test_PDB/tz2.pqr.parse.pdb.save", "Test_PDB/tz2.pqr.vdw.pdb.save",
]


# Topologies carried gzip-compressed (this module reads .gz topologies as they are), beside the boxes'
# trajectories, which are carried as they are.
CARRIED_GZ = ["tz2.ortho.parm7", "tz2.truncoct.parm7", "Test_AutoImage/nowat.G3_3A.parm7"]
CARRIED += ["tz2.ortho.nc", "tz2.truncoct.nc"]


def git(repo, *args) -> bytes:
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True).stdout


def main(argv) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = argv[1]
    commit = git(repo, "rev-parse", argv[2] if len(argv) > 2 else "HEAD").decode().strip()
    os.makedirs(OUT, exist_ok=True)
    folders = sorted(line.split("/", 1)[1] for line in git(repo, "ls-tree", "--name-only", commit, "test/")
                     .decode().splitlines() if line.startswith("test/Test_"))
    with open(os.path.join(OUT, "test_names.txt"), "w") as f:
        f.write(f"# test folders of cpptraj at commit {commit} (test/Test_*, each run by its RunTest.sh), "
                "one a line\n")
        f.writelines(name + "\n" for name in folders)
    for path in CARRIED:
        target = os.path.join(OUT, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(git(repo, "show", f"{commit}:test/{path}"))
    for path in CARRIED_GZ:
        with open(os.path.join(OUT, path + ".gz"), "wb") as f:
            f.write(gzip.compress(git(repo, "show", f"{commit}:test/{path}"), mtime=0))
    print(f"{len(folders)} test folders, {len(CARRIED) + len(CARRIED_GZ)} files at {commit}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
