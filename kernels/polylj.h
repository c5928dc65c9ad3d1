/*
 * polylj kernels: potential energy and forces of linear chain molecules.
 *
 * Harmonic bonds 1500*(r-1)^2 between consecutive atoms of a chain of m
 * atoms, and a truncated, shifted Lennard-Jones term 4*(r^-12 - r^-6) for
 * every other pair within rc, with the minimum image of a periodic cube of
 * edge l.
 *
 * Calling convention: every argument by address, no return value, no hidden
 * arguments.  pos and forces are natom x dim doubles, column-major with
 * leading dimension natom (all first coordinates, then all second ones ...).
 * Results are defined to the last bit by a fixed order of operations (see
 * pair.h); every implementation behind these entry points reproduces it.
 *
 * The kernels check no argument except where a call would otherwise divide
 * by zero or read outside pos:
 *   - m == 0 with natom >= 2 (no bonded test is possible): penergy = NaN,
 *     and calcenergyforces_ also fills forces with NaN; nothing else runs.
 *   - calcsingleenergy_ with moveatom outside 0 .. natom-1: penergy = NaN.
 * The Python wrappers refuse such calls before any kernel runs, so only a
 * direct caller of an entry point sees the NaN.
 *
 * Scratch storage that cannot be obtained ends the process: the report
 * "Operating system error: <strerror(errno)>\nMemory allocation failed\n"
 * on standard error, then exit(1).  (The Python wrappers run the same
 * kernels through entry.h, where that failure comes back to the caller.)
 */
#ifndef POLYLJ_KERNELS_POLYLJ_H
#define POLYLJ_KERNELS_POLYLJ_H

#ifdef __cplusplus
extern "C" {
#endif

void calcenergy_(const double *pos, const int *m, const double *l, const double *rc,
                 double *penergy, const int *dim, const int *natom);

/* moveatom counts from 0, like a Python row index. */
void calcsingleenergy_(const double *pos, const int *m, const int *moveatom, const double *l,
                       const double *rc, double *penergy, const int *dim, const int *natom);

void calcenergyforces_(const double *pos, const int *m, const double *l, const double *rc,
                       double *penergy, double *forces, const int *dim, const int *natom);

#ifdef __cplusplus
}
#endif

#endif
