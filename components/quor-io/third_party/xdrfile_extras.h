/* Small additions to the xdrfile interface that the shipped library version lacks. Built into the
 * quor_xdrfile target; they use only xdrfile's public functions. */
#ifndef QUOR_XDRFILE_EXTRAS_H
#define QUOR_XDRFILE_EXTRAS_H

#include <stdint.h>

#include "xdrfile.h"
#include "xdrfile_trr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands the bytes buffered for an open file to the file system. Returns exdrOK, or the
 * operating system's error number when that fails. */
int quor_xdr_flush(XDRFILE *xd);

/* Reads and checks one TRR frame header at the current position. On exdrOK, `sh` holds the header
 * and `data_bytes` the length of the frame data that follows it as read_trr consumes it (box,
 * virial, pressure, then coordinates, velocities and forces). Returns exdrENDOFFILE when not even
 * the first header word can be read, exdrMAGIC for a wrong magic number, exdrSTRING for a wrong
 * version string, exdrINT/exdrFLOAT/exdrDOUBLE for a header cut short, and exdrHEADER for sizes
 * that do not describe a frame (negative, not a single or double precision size, a per-atom
 * block without atoms, or an atom count whose blocks do not fit in 32-bit sizes). */
int quor_trr_read_header(XDRFILE *xd, t_trnheader *sh, int64_t *data_bytes);

/* Counts the frames of the TRR file at `fn` by walking its frame headers and passing over the
 * frame data without decoding it. Returns exdrOK with the count of all frames and, when `with_x`
 * is not NULL, of the frames that store coordinates; exdrFILENOTFOUND when the file cannot be
 * opened, or the code of the first malformed or truncated frame. */
int quor_read_trr_nframes(const char *fn, unsigned long *nframes, unsigned long *with_x);

#ifdef __cplusplus
}
#endif

#endif
