/*
 * Adds flushing, a checked TRR header read and a frame count on top of the xdrfile stream calls.
 * The count walks the file by reading a header, learning from it how many data bytes follow,
 * seeking over them and repeating until the file size is reached. Both TRR functions report
 * failures as exdr codes and write their count or length results only on success.
 */
#include "xdrfile_extras.h"

#include <stdio.h>
#include <string.h>

#define QUOR_TRR_MAGIC 1993
#define QUOR_TRR_VERSION "GMX_trn_file"

int quor_xdr_flush(XDRFILE *xd) {
    /* Repositioning a stream at its current offset writes out what it has buffered. */
    return xdr_seek(xd, 0, SEEK_CUR);
}

/* One block of `count` values of `fs` bytes, declared by `size` bytes in the header: 0 (absent) or
 * exactly count * fs. Returns the bytes it occupies, or -1 when the size describes no such block. */
static int64_t block_bytes(int size, int64_t count, int fs) {
    /* Tested first, because an absent block is valid even when there are no atoms. */
    if (size == 0) return 0;
    /* The product is formed in 64 bits, so a large atom count cannot wrap around to a matching
       size. Nine floats of 4 bytes must be declared as 36; 40 is refused. */
    if (size < 0 || count <= 0 || (int64_t)size != count * fs) return -1;
    return count * fs;
}

int quor_trr_read_header(XDRFILE *xd, t_trnheader *sh, int64_t *data_bytes) {
    int magic = 0, slen = 0, sizes[11];
    char version[136];
    int64_t total = 0, b;
    int fs = 0, i;

    /* Clears the caller's record, so a failed read does not leave fields of an earlier frame in
       it. */
    memset(sh, 0, sizeof(*sh));
    if (xdrfile_read_int(&magic, 1, xd) != 1) return exdrENDOFFILE;
    if (magic != QUOR_TRR_MAGIC) return exdrMAGIC;
    if (xdrfile_read_int(&slen, 1, xd) != 1) return exdrINT;
    /* The stored length includes the terminating NUL: 12 characters and 1 make 13. */
    if (slen != (int)strlen(QUOR_TRR_VERSION) + 1) return exdrSTRING;
    /* The buffer is larger than the limit passed, which the library writes one byte past. */
    if (xdrfile_read_string(version, 128, xd) <= 0) return exdrSTRING;
    if (strcmp(version, QUOR_TRR_VERSION) != 0) return exdrSTRING;
    /* ir, e, box, vir, pres, top, sym, x, v, f sizes, then the atom count. */
    if (xdrfile_read_int(sizes, 11, xd) != 11) return exdrINT;
    sh->ir_size = sizes[0];
    sh->e_size = sizes[1];
    sh->box_size = sizes[2];
    sh->vir_size = sizes[3];
    sh->pres_size = sizes[4];
    sh->top_size = sizes[5];
    sh->sym_size = sizes[6];
    sh->x_size = sizes[7];
    sh->v_size = sizes[8];
    sh->f_size = sizes[9];
    sh->natoms = sizes[10];
    if (sh->natoms < 0) return exdrHEADER;
    /* Covers all ten sizes, including the ir, e, top and sym ones, which get no other check and
       are not part of the data length. */
    for (i = 0; i < 10; ++i)
        if (sizes[i] < 0) return exdrHEADER;

    /* The real-number width, from the first block present. */
    if (sh->box_size) fs = sh->box_size / 9;
    else if (sh->natoms > 0 && sh->x_size) fs = (int)(sh->x_size / ((int64_t)sh->natoms * 3));
    else if (sh->natoms > 0 && sh->v_size) fs = (int)(sh->v_size / ((int64_t)sh->natoms * 3));
    else if (sh->natoms > 0 && sh->f_size) fs = (int)(sh->f_size / ((int64_t)sh->natoms * 3));
    /* With none of these blocks present fs is still 0, so such a frame is refused here. The
       divisions above round down, so a box size of 40 also gives 4 and passes; block_bytes then
       rejects it. */
    if (fs != 4 && fs != 8) return exdrHEADER;
    sh->bDouble = (fs == 8);

    if ((b = block_bytes(sh->box_size, 9, fs)) < 0) return exdrHEADER;
    total += b;
    if ((b = block_bytes(sh->vir_size, 9, fs)) < 0) return exdrHEADER;
    total += b;
    if ((b = block_bytes(sh->pres_size, 9, fs)) < 0) return exdrHEADER;
    total += b;
    /* For 100 atoms in single precision this block is 1200 bytes; with a 36-byte box and
       velocities as well the total is 2436. */
    if ((b = block_bytes(sh->x_size, (int64_t)sh->natoms * 3, fs)) < 0) return exdrHEADER;
    total += b;
    if ((b = block_bytes(sh->v_size, (int64_t)sh->natoms * 3, fs)) < 0) return exdrHEADER;
    total += b;
    if ((b = block_bytes(sh->f_size, (int64_t)sh->natoms * 3, fs)) < 0) return exdrHEADER;
    total += b;

    if (xdrfile_read_int(&sh->step, 1, xd) != 1) return exdrINT;
    if (xdrfile_read_int(&sh->nre, 1, xd) != 1) return exdrINT;
    /* Time and lambda are filled in both precisions, so a caller can read either pair whatever the
       file stores. */
    if (sh->bDouble) {
        if (xdrfile_read_double(&sh->td, 1, xd) != 1) return exdrDOUBLE;
        if (xdrfile_read_double(&sh->lambdad, 1, xd) != 1) return exdrDOUBLE;
        sh->tf = (float)sh->td;
        sh->lambdaf = (float)sh->lambdad;
    } else {
        if (xdrfile_read_float(&sh->tf, 1, xd) != 1) return exdrFLOAT;
        if (xdrfile_read_float(&sh->lambdaf, 1, xd) != 1) return exdrFLOAT;
        sh->td = sh->tf;
        sh->lambdad = sh->lambdaf;
    }
    *data_bytes = total;
    return exdrOK;
}

int quor_read_trr_nframes(const char *fn, unsigned long *nframes, unsigned long *with_x) {
    XDRFILE *xd = xdrfile_open(fn, "r");
    t_trnheader sh;
    int64_t data = 0, size, pos;
    unsigned long count = 0, count_x = 0;
    int result = exdrOK;

    if (xd == NULL) return exdrFILENOTFOUND;
    if (xdr_seek(xd, 0, SEEK_END) != exdrOK) {
        xdrfile_close(xd);
        return exdrINT;
    }
    size = xdr_tell(xd);
    if (size < 0 || xdr_seek(xd, 0, SEEK_SET) != exdrOK) {
        xdrfile_close(xd);
        return exdrINT;
    }
    for (;;) {
        pos = xdr_tell(xd);
        /* The walk ends well only when a frame stops exactly at the file size. Stray bytes after
           it are read as a header and give an error. */
        if (pos >= size) break;
        result = quor_trr_read_header(xd, &sh, &data);
        if (result != exdrOK) break;
        pos = xdr_tell(xd);
        /* Checked before seeking, since a seek past the end of a file can succeed and a truncated
           frame would then be counted. Subtracting from size keeps the comparison free of
           overflow. */
        if (pos < 0 || data > size - pos) {
            result = sh.bDouble ? exdrDOUBLE : exdrFLOAT;
            break;
        }
        if (xdr_seek(xd, data, SEEK_CUR) != exdrOK) {
            result = exdrINT;
            break;
        }
        ++count;
        if (sh.x_size > 0) ++count_x;
    }
    /* All ways out of the loop meet here, so the file is closed once, before the result is looked
       at. */
    xdrfile_close(xd);
    if (result != exdrOK) return result;
    *nframes = count;
    if (with_x != NULL) *with_x = count_x;
    return exdrOK;
}
