// The grid of one call, the atoms binned into it, and the cell-ordered
// views the candidate search reads: layers (one z index of cells) and
// slabs (the neighbour lists of one layer's cells).
//
// Shared by the baseline units and the vector units: types and constants
// only, with internal linkage for the inline helpers; the functions that
// build these are baseline code (grid.cpp, layers.cpp).
#ifndef POLYLJ_KERNELS_CELLS_GRID_H
#define POLYLJ_KERNELS_CELLS_GRID_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cells.h"
#include "impl.h"
#include "scratch.h"

namespace polylj {
namespace cells {

// The cell width is rc plus this many units of 2^-52 of (X + |l| + |rc|);
// 8 suffice (grid.cpp, "Why the candidates include every counted pair").
constexpr double kMarginUlps = 32.0;
// Coordinates beyond this many box lengths from the origin make the path
// decline: the margin then grows towards the float test's slack.
constexpr double kFarOut = 1048576.0;
// Slack of the float test, in cell widths per cell across the box: far above
// the float rounding of coordinates below n + 1 cell widths (about 2^-21).
constexpr double kFloatSlack = 1.0 / 262144.0;
// Cells per edge: at most about one atom per cell, and 10 bits per index.
constexpr int kMaxCells = 1024;
// Slack after the slot-ordered arrays, for the loads of up to 16 entries.
constexpr int kPad = 16;
// The vector path's coordinates: steps per cell width.  Within the 27
// cells around a cell, relative to the lowest corner of the cell below and
// behind it, they lie in [0, 3 kSteps] on each axis: 10 bits each.
constexpr int kSteps = 341;

struct Grid {
  int n = 0;                  // cells per edge, >= 3
  double L = 0.0;             // |l|
  double scale = 0.0;         // n / |l|: coordinates in cell widths
  float reach2 = 0.0f;        // float test bound on the squared distance, cell units
  float reach2_steps = 0.0f;  // the same bound in steps, for the vector path
  std::int64_t natom = 0;
  std::int32_t *start = nullptr;  // n^3 + 1: each cell's first slot
  // The plain path's: slot order, cell units.
  float *x = nullptr, *y = nullptr, *z = nullptr;
  std::int32_t *id = nullptr;     // slot order: atom numbers, ascending per cell
  std::int32_t *slot = nullptr;   // the plain path's, per atom: its slot
  std::int32_t *where = nullptr;  // per atom: cell indices, 10 bits each
  std::int32_t *cell = nullptr;   // the plain path's, per atom: cell number
  float *own = nullptr;           // the plain path's, per atom: x, y, z in cell units
  // The vector path's, per atom: x, y, z within its cell in steps, 10 bits
  // each.
  std::uint32_t *steps = nullptr;
  std::int32_t max_fill = 0;  // most atoms in one cell
};

// The atoms of each layer in ascending order, with their coordinates
// within their cells in steps and their packed cell indices, side by side:
// one stream per layer where they are written and merged.  Each layer ends
// with a sentinel numbered INT32_MAX, which the merge never takes.
//
// Where a layer's lists would outgrow the cache (layers.cpp), each layer is cut
// into bands of `height` rows of cells (the last may be shorter), and the
// layers hold, for each band b of layer z (sub-layer z * bands + b), the
// atoms of its rows and of the row on either side (periodically): all a
// band's lists take from that layer.  height is then at most n - 2, so
// those rows are distinct.  0: whole layers, one band each.
struct Layers {
  struct Member {
    std::int32_t id, where;
    std::uint32_t steps;
  };
  std::int32_t *start;  // n * bands + 1
  Member *member;
  int height = 0, bands = 1;
};

// The neighbour lists of the cells of rows [row0, row0 + rows) of one
// layer (one band, or all n rows), numbered (cy - row0) * n + cx.
struct Slab {
  std::int32_t *start;  // n^2 + 1
  std::int32_t *fill;   // n^2
  std::int32_t *sum;    // n^2: partial sums of the cells' fills
  std::int32_t *slot;   // n^2: each cell's next slot, counted from the band's first
  int row0, rows;
  // For each slot of the band (in g.id), the place of its atom in its own
  // cell's list, and a spare element at the end, spare.  By slot rather than
  // by atom number, it is written and read in order and stays in cache.
  std::int32_t *place;
  std::int32_t spare;
  // Entry t: the atom's coordinates in steps relative to the corner of the
  // cell below and behind the list's (x, y, z in bits 0, 10 and 20) in the
  // low half, its number in the high half: one store where it is built, one
  // shuffle per 8 entries where it is read.
  std::uint64_t *entry;
  // For each index c along an axis, the cells c + 1, c, c - 1
  // (periodically) whose neighbour at offset d = -1, 0, 1 it is.
  struct Around {
    std::int32_t cell[3];
  } *around;  // n
};

// grid.cpp: the plan and the bins.
//
// Whether the cell path takes s (simd: the vector path's threshold, else
// the plain path's), and its grid.
bool plan(const System &s, const Options &o, bool simd, Grid *g);
// What bin() takes of a pool.
std::size_t bin_bytes(const Grid &g, bool plain);
// Every cell's atoms in ascending order (id, in slot order); the plain path
// also takes their coordinates in slot order (x, y, z) and each atom's slot,
// the vector path each atom's coordinates within its cell in steps.  For
// the vector path, bin leaves id and start to sort_cells, which fills them
// from the layers.  False when its scratch cannot be obtained; true, with
// the bins unfinished, when asked to stop.
bool bin(const System &s, bool plain, Arena &a, Grid *g, const Interrupt *stop);
// Once each start[c] has advanced past its cell's atoms to the next cell's
// start, they shift back by one.
void restore_starts(Grid *g);

// layers.cpp: layers and slabs, the vector path's cell-ordered views.
//
// The rows of a band for the serial path's layers (Layers::height): forced
// > 0 asks for that many (a test's way to cut a small system), 0 lets the
// size decide.
int band_height(const Grid &g, int forced);
std::size_t layers_bytes(const Grid &g, int height = 0);
bool build_layers(const Grid &g, int height, Arena &a, Layers *ly);
// Every cell's atoms in ascending order (g.id), from the layers.
void sort_cells(const Layers &ly, Grid *g);
std::size_t slab_bytes(const Grid &g, int height = 0);
bool get_slab(const Grid &g, Arena &a, Slab *s, int height = 0);
// The lists of band b of layer z, and the places of its atoms in them.
void build_slab(const Grid &g, const Layers &ly, int z, int b, Slab *s);
// The same for the rows [y0, y1) of layer z, from whole layers (ly.bands
// 1): all n rows, or at most n - 2, so that the rows and the one on either
// side are distinct.
void build_rows(const Grid &g, const Layers &ly, int z, int y0, int y1, Slab *s);

namespace {

// The phases' question to the call's stop: the caller's interrupt as the
// entry (entry.cpp) paces and remembers it, null for none.
inline bool asked_to_stop(const Interrupt *stop) {
  return stop != nullptr && stop->poll(stop->ctx);
}

// x, y, z in steps packed as the vector path keeps them.
constexpr std::uint32_t steps_word(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x | y << 10 | z << 20;
}

inline int wrap_cell(int c, int n, float *shift) {
  *shift = c < 0 ? static_cast<float>(n) : c >= n ? -static_cast<float>(n) : 0.0f;
  return c < 0 ? c + n : c >= n ? c - n : c;
}

// The cell index c + d along one axis, periodically, for |d| <= 1 and
// 0 <= c < n: without the division of a remainder.
inline int step_cell(int c, int d, int n) {
  float shift;
  return wrap_cell(c + d, n, &shift);
}

// Cell index along one axis and the coordinate in cell widths, from the
// position wrapped into [0, L) (up to rounding, which the margin covers);
// also the coordinate within the cell in steps, in [0, kSteps].
inline int bin_axis(double x, const Grid &g, float *u, std::uint32_t *steps) {
  const double t = x - g.L * std::floor(x / g.L);
  const double v = t * g.scale;
  *u = static_cast<float>(v);
  int c = static_cast<int>(v);  // v > -1 always: truncation gives 0 below 0
  if (c > g.n - 1) c = g.n - 1;
  // v - c is in [0, 1] but for rounding, which the clamp keeps from
  // spilling into the next axis's bits.
  const int q = static_cast<int>((v - c) * kSteps + 0.5);
  *steps = static_cast<std::uint32_t>(q < 0 ? 0 : q > kSteps ? kSteps : q);
  return c;
}

}  // namespace

}  // namespace cells
}  // namespace polylj

#endif
