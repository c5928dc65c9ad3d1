// The vector part of the cell path, written once over a `struct C` of
// vector operations: the candidate search in cell order and the exact
// passes in atom order, serial and on a team.
//
// Included by one translation unit per instruction set (cells/avx2.cpp),
// inside that unit's own unnamed namespace and after it has defined C;
// there is no include guard on purpose.  The exact passes evaluate pair.h's
// image_with, add_square and lj_term_of_inverse on C::D, so the formulas
// are the all-pairs kernels' own, lane by lane.
//
// Requirements on C (lane by lane, IEEE, no contraction where a result is
// formed; D supports +, -, *, / as GCC vector types do):
//   Exact passes, kLanes = 4 doubles per D (a record x, y, z, 0 per D):
//     D set1, zero, load (aligned), store (aligned), nearest (ties to
//       even), abs; M (a mask of lanes, as D), M not_greater(a, b) (set
//       for NaN), M both(M, M), M first_lanes(count), D keep(M, D) (0 in
//       lanes outside), unsigned bits(M), bool any_not_less(a, b)
//     columns<S>(rec, js, &x, &y, &z)  the positions of records js[0..3]
//       (S doubles apart) as lanes
//     rows(fx, fy, fz, f)  lane k as the record (fx, fy, fz, 0) in f[k]
//     pack(out, v, mask)  the lanes of mask, in order, to out (writes
//       kLanes); store_unaligned(p, v)
//     prefetch(p)
//   Candidate search, kSteps entries of a slab per step (at most kPad):
//     Step load_step(entry)  coordinates x, y, z (F) and numbers id (I)
//     F set1f; I set1i; unsigned within(step, x, y, z, reach2) (lanes with
//       squared distance <= reach2, in any rounding well inside the
//       test's slack); unsigned live(count) (the lanes of the first count
//       entries); unsigned near(id, before) (id - before in 0 .. 2,
//       unsigned); unsigned below(id, self) (id < self)
//     int compact(out, id, mask)  the ids of mask in entry order to out
//       (may write 8); their number
//     copy8(from, to)

// ---------------------------------------------------------------------------
// The candidate search

// One atom of a gather: its coordinates and where its candidates go.
struct Seeker {
  C::F x, y, z;
  std::int32_t *out;
  int count;
};

// An atom of a full gather: also its number (a) and the one before it
// (a - 1), which with a + 1 are left out: those two pairs are taken
// directly, bonded or not.
struct FullSeeker {
  C::F x, y, z;
  C::I id, before;
  std::int32_t *out;
  int count, lower;
};

// The entries of v that pass the float test for a (and keep), packed to the
// end of its candidates in the order of the entries.
inline void take(const C::Step &v, C::F reach2, unsigned keep, Seeker *a) {
  const unsigned mask = C::within(v, a->x, a->y, a->z, reach2) & keep;
  a->count += C::compact(a->out + a->count, v.id, mask);
}

inline void take(const C::Step &v, C::F reach2, unsigned keep, FullSeeker *a) {
  const unsigned mask =
      C::within(v, a->x, a->y, a->z, reach2) & ~C::near(v.id, a->before) & keep;
  a->lower += __builtin_popcount(mask & C::below(v.id, a->id));
  a->count += C::compact(a->out + a->count, v.id, mask);
}

// The entries [from, to) for kAtoms seekers: whole steps, then one masked.
template <int kAtoms, class Seekers>
inline void scan(const Slab &s, C::F reach2, std::int32_t from, std::int32_t to, Seekers *a) {
  std::int32_t t = from;
  for (; t + C::kSteps <= to; t += C::kSteps) {
    const C::Step v = C::load_step(s.entry + t);
    for (int k = 0; k < kAtoms; ++k) take(v, reach2, ~0u, a + k);
  }
  if (t < to) {
    const C::Step v = C::load_step(s.entry + t);
    const unsigned live = C::live(to - t);
    for (int k = 0; k < kAtoms; ++k) take(v, reach2, live, a + k);
  }
}

// The atom's coordinates come from its own entry, which is in cache,
// rather than from the atom-ordered ones, which are not.
inline Seeker seeker(const Slab &s, std::int32_t self, std::int32_t *out) {
  const std::uint32_t w = static_cast<std::uint32_t>(s.entry[self]);
  return Seeker{C::set1f(static_cast<float>(w & 1023)),
                C::set1f(static_cast<float>(w >> 10 & 1023)),
                C::set1f(static_cast<float>(w >> 20)), out, 0};
}

// The candidates of kAtoms atoms of one cell, a_0 < a_1 < ...: for each,
// the entries of its run [begin[k], end) of the cell's list that pass the
// float test, in ascending order, into out[k] (8 past the last are
// written); returns their numbers in count[k].  The runs are nested, so
// the loads of a step serve every atom whose run has begun: the part
// [begin[k], begin[k+1]) is taken for atoms 0 .. k.
template <int kAtoms>
void gather_group(const Slab &s, float reach2, const std::int32_t *begin, std::int32_t end,
                  const std::int32_t *self, std::int32_t *const *out, int *count) {
  const C::F r2 = C::set1f(reach2);
  Seeker a[kAtoms];
  for (int k = 0; k < kAtoms; ++k) a[k] = seeker(s, self[k], out[k]);
  auto bound = [&](int k) { return k < kAtoms && begin[k] < end ? begin[k] : end; };
  scan<1>(s, r2, bound(0), bound(1), a);
  if (kAtoms > 1) scan<(kAtoms < 2 ? 1 : 2)>(s, r2, bound(1), bound(2), a);
  if (kAtoms > 2) scan<(kAtoms < 3 ? 1 : 3)>(s, r2, bound(2), bound(3), a);
  if (kAtoms > 3) scan<(kAtoms < 4 ? 1 : 4)>(s, r2, bound(3), bound(4), a);
  for (int k = 0; k < kAtoms; ++k) count[k] = a[k].count;
}

// The candidates on both sides of kAtoms atoms of one cell: every entry of
// the cell's list [begin, end) that passes the float test, but the atom and
// its two neighbours in the numbering, in ascending order into out[k] (8
// past the last are written).
template <int kAtoms>
void gather_full(const Slab &s, float reach2, std::int32_t begin, std::int32_t end,
                 const std::int32_t *self, const std::int32_t *atom, std::int32_t *const *out,
                 int *count, int *lower) {
  const C::F r2 = C::set1f(reach2);
  FullSeeker a[kAtoms];
  for (int k = 0; k < kAtoms; ++k) {
    const Seeker q = seeker(s, self[k], out[k]);
    a[k] = FullSeeker{q.x, q.y, q.z, C::set1i(atom[k]), C::set1i(atom[k] - 1), out[k], 0, 0};
  }
  scan<kAtoms>(s, r2, begin, end, a);
  for (int k = 0; k < kAtoms; ++k) {
    count[k] = a[k].count;
    lower[k] = a[k].lower;
  }
}

// count numbers from a spare list to a store, in whole 8-wide steps (the
// store's reserve leaves room for the last).
inline void move_list(const std::int32_t *from, int count, std::int32_t *to) {
  for (int t = 0; t < count; t += 8) C::copy8(from + t, to + t);
}

inline bool room(const Grow &grow, std::int64_t used, std::int64_t capacity,
                 std::int64_t more) {
  return used + more <= capacity || grow.more(grow.ctx, more);
}

// The cells of a slab's rows of layer z, kGroup atoms at a time:
// each(group, atoms, self, end, c) for the atoms atoms[0 .. group) of the
// slab's cell c, their places self in its list, which ends at end.
template <class Each>
inline bool each_group(const Grid &g, const Slab &s, int z, Each &&each) {
  const int n = g.n;
  const std::int64_t here = (std::int64_t{z} * n + s.row0) * n;
  const std::int32_t first = g.start[here];
  for (int c = 0; c < s.rows * n; ++c) {
    const std::int64_t cg = here + c;
    const std::int32_t *atoms = g.id + g.start[cg];
    const std::int32_t *place = s.place + (g.start[cg] - first);
    const int fill = g.start[cg + 1] - g.start[cg];
    for (int k = 0; k < fill; k += kGroup) {
      const int group = fill - k < kGroup ? fill - k : kGroup;
      if (!each(group, atoms + k, place + k, s.start[c + 1], c)) return false;
    }
  }
  return true;
}

// How many slots ahead find_layer fetches the heads it will write.
constexpr int kHeadsAhead = 16;

bool find_layer(const Grid &g, const Slab &s, int z, std::int32_t *spare, std::int64_t stride,
                const Grow &grow, Lists *ls) {
  const std::int32_t *last = g.id + g.natom - 1;
  return each_group(
      g, s, z,
      [&](int group, const std::int32_t *atoms, const std::int32_t *place, std::int32_t end,
          int) {
        std::int32_t begin[kGroup], self[kGroup], *out[kGroup];
        int count[kGroup];
        // Taken in cell order, the heads lie anywhere in ls->head: at 10^7
        // atoms each one written was a miss, 10 ns an atom.
        for (int p = 0; p < group; ++p) {
          const std::int32_t *ahead = atoms + p + kHeadsAhead;
          __builtin_prefetch(ls->head + *(ahead < last ? ahead : last), 1);
        }
        for (int p = 0; p < group; ++p) {
          self[p] = place[p];
          begin[p] = run_start(s, self[p], atoms[p], end);
        }
        // Each list, its copies and the 8 written past its last.
        if (!room(grow, ls->used, ls->capacity, group * (std::int64_t{end - begin[0]} + 3) + 8))
          return false;
        out[0] = ls->cand + ls->used;
        for (int p = 1; p < group; ++p) out[p] = spare + (p - 1) * stride;
        switch (group) {
          case 1: gather_group<1>(s, g.reach2_steps, begin, end, self, out, count); break;
          case 2: gather_group<2>(s, g.reach2_steps, begin, end, self, out, count); break;
          case 3: gather_group<3>(s, g.reach2_steps, begin, end, self, out, count); break;
          default: gather_group<4>(s, g.reach2_steps, begin, end, self, out, count); break;
        }
        close_list(ls, atoms[0], count[0]);
        for (int p = 1; p < group; ++p) {
          move_list(out[p], count[p], ls->cand + ls->used);
          close_list(ls, atoms[p], count[p]);
        }
        return true;
      });
}

bool find_layer_shared(const Grid &g, const Slab &s, int z, std::int32_t *spare,
                       std::int64_t stride, bool full, const Grow &grow, Store *st, Head *head,
                       std::int64_t *bound) {
  return each_group(g, s, z,
                    [&](int group, const std::int32_t *atoms, const std::int32_t *place,
                        std::int32_t end, int c) {
                      std::int32_t begin[kGroup], self[kGroup], *out[kGroup];
                      int count[kGroup], lower[kGroup] = {0, 0, 0, 0};
                      for (int q = 0; q < group; ++q) {
                        self[q] = place[q];
                        begin[q] = run_start(s, self[q], atoms[q], end);
                        out[q] = spare + q * stride;
                      }
                      const float r2 = g.reach2_steps;
                      if (full) {
                        const std::int32_t from = s.start[c];
                        switch (group) {
                          case 1:
                            gather_full<1>(s, r2, from, end, self, atoms, out, count, lower);
                            break;
                          case 2:
                            gather_full<2>(s, r2, from, end, self, atoms, out, count, lower);
                            break;
                          case 3:
                            gather_full<3>(s, r2, from, end, self, atoms, out, count, lower);
                            break;
                          default:
                            gather_full<4>(s, r2, from, end, self, atoms, out, count, lower);
                            break;
                        }
                      } else {
                        switch (group) {
                          case 1: gather_group<1>(s, r2, begin, end, self, out, count); break;
                          case 2: gather_group<2>(s, r2, begin, end, self, out, count); break;
                          case 3: gather_group<3>(s, r2, begin, end, self, out, count); break;
                          default: gather_group<4>(s, r2, begin, end, self, out, count); break;
                        }
                      }
                      for (int q = 0; q < group; ++q) {
                        const std::int32_t atom = atoms[q];
                        if (!room(grow, st->used, st->capacity, std::int64_t{count[q]} + 8))
                          return false;
                        std::int32_t *list = st->cand + st->used;
                        move_list(out[q], count[q], list);
                        list[count[q]] = list[count[q] + 1] = list[count[q] + 2] = atom;
                        st->used += count[q] + 3;
                        head[atom] = Head{list, count[q], lower[q]};
                        bound[atom / kChunkAtoms] += count[q] - lower[q] + 1;
                      }
                      return true;
                    });
}

// ---------------------------------------------------------------------------
// The exact passes

using D = C::D;
using M = C::M;

// A compile-time choice passed to a generic lambda (no standard template
// is instantiated in a vector unit).
template <bool B>
struct Flag {
  static constexpr bool value = B;
};

// Groups of four candidates whose geometry the exact pass computes before
// their terms.
constexpr int kChunk = 8;
// How many atoms ahead the records of an atom's candidates are fetched.
constexpr int kAhead = 4;

// The exact pass's constants, in every lane.
struct Wide {
  D l, inverse, rc2, suspect, shift;
  CallConstants c;
  double c_l;  // l itself, for the literal image
};

inline Wide wide(double l, double rc) {
  const CallConstants c = call_constants(rc);
  return Wide{C::set1(l),
              C::set1(1.0 / l),
              C::set1(c.rc2),
              C::set1(suspect_length(__builtin_fabs(l))),
              C::set1(c.ljshift),
              c,
              l};
}

// The fast minimum image of the all-pairs kernels (the proof is at the head
// of simd-inl.h): n' = nearest-even(RN(d*inv)).  plan() takes the cell path
// only where it holds (coordinates within kFarOut = 2^20 boxes, a wide
// box: three cells of width above rc fit in it, so |l| > 3 rc), so a
// candidate whose n' differs from the literal n is beyond the cutoff
// either way and adds nothing, and elsewhere the components are the
// literal ones bit for bit.
inline D fast_image(D d, const Wide &wc) {
  return image_with(d, wc.l, C::nearest(d * wc.inverse));
}

// A group's image components, u = 1/d2 and the lanes within the cutoff.
struct Geometry {
  D rx, ry, rz, u;
  M counts;
};

// Step: the group geometry of four candidates js of the atom at (xi, yi,
// zi), on records of S doubles, the first three the position.  The
// division is made here, so that the next groups' loads and images fill
// its wait; the terms follow from u where they are added.
template <int S>
inline Geometry group_geometry(const double *rec, const std::int32_t *js, D xi, D yi, D zi,
                               const Wide &wc) {
  D x, y, z;
  C::columns<S>(rec, js, &x, &y, &z);
  const D rx = fast_image(x - xi, wc);
  const D ry = fast_image(y - yi, wc);
  const D rz = fast_image(z - zi, wc);
  // From rx^2 rather than 0 + rx^2: the same bits (simd-inl.h, lane_d2).
  const D d2 = add_square(add_square(rx * rx, ry), rz);
  // counts: not beyond the cutoff; a NaN counts.
  return Geometry{rx, ry, rz, 1.0 / d2, C::not_greater(d2, wc.rc2)};
}

// Step: the pair of a with its neighbour b = a - 1 or a + 1 in the
// numbering, from a's side, under pair.h's rule (pair_kind).  kNoPair when
// it contributes nothing; otherwise the term and its force on a as a record.
inline PairKind neighbour_pair(const double *ra, const double *rb, bool bonded, const Wide &wc,
                               PairTerm *t, D *f) {
  const D dv = C::load(rb) - C::load(ra);
  D r = fast_image(dv, wc);
  alignas(32) double c[4];
  // The fast image is the literal one unless a component is suspect (see
  // fast_image); a bond can be that long.  The fourth lanes are 0 - 0 and
  // stay +0 either way.
  if (C::any_not_less(C::abs(r), wc.suspect)) {
    C::store(c, dv);
    for (int k = 0; k < 3; ++k) c[k] = min_image(c[k], wc.c_l);
    r = C::load(c);
  }
  C::store(c, r);
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) d2 = add_square(d2, c[k]);
  const PairKind kind = pair_kind(bonded, d2, wc.c.rc2);
  if (kind == kNoPair) return kNoPair;
  *t = pair_term(kind, d2);
  *f = r * C::set1(t->w);
  return kind;
}

// Step: the masked terms of a group, added in ascending order to the
// energy and, with kForces, to fi and to the partners' accumulators rj.
// Lanes outside keep add +0 twice to the energy and, as their w is +0 and
// their rij finite, +0 or -0 to each force element.  x + 0 and x - 0 are x
// for every x but -0, and neither the energy nor a force element is ever
// -0 (they start at +0, and a sum is -0 only when both its terms are).
template <bool kForces>
inline double add_group(double penergy, const Geometry &g, M keep, const Wide &wc, D *fi,
                        double *const *rj) {
  const PairTermOf<D> lj = lj_term_of_inverse(g.u);
  alignas(32) double ev[4], sh[4];
  C::store(ev, C::keep(keep, lj.energy));
  C::store(sh, C::keep(keep, wc.shift));
  D f[4];
  if (kForces)
    C::rows(g.rx * C::keep(keep, lj.w), g.ry * C::keep(keep, lj.w), g.rz * C::keep(keep, lj.w),
            f);
#pragma GCC unroll 4
  for (int lane = 0; lane < 4; ++lane) {
    penergy = add_lj(penergy, PairTerm{ev[lane], 0.0}, sh[lane]);
    if (kForces) {
      *fi = *fi + f[lane];
      double *fj = rj[lane] + 4;
      C::store(fj, C::load(fj) - f[lane]);
    }
  }
  return penergy;
}

// The same where all four lanes count, the rule in a liquid.
template <bool kForces>
inline double add_group(double penergy, const Geometry &g, const Wide &wc, D *fi,
                        double *const *rj) {
  const PairTermOf<D> lj = lj_term_of_inverse(g.u);
  alignas(32) double ev[4];
  C::store(ev, lj.energy);
  D f[4];
  if (kForces) C::rows(g.rx * lj.w, g.ry * lj.w, g.rz * lj.w, f);
#pragma GCC unroll 4
  for (int lane = 0; lane < 4; ++lane) {
    penergy = add_lj(penergy, PairTerm{ev[lane], 0.0}, wc.c.ljshift);
    if (kForces) {
      *fi = *fi + f[lane];
      double *fj = rj[lane] + 4;
      C::store(fj, C::load(fj) - f[lane]);
    }
  }
  return penergy;
}

// Step: the force write-back.  Later atoms touch only higher-numbered
// partners, so atom i's force is final after its own pass.
inline void write_force(D fi, double *forces, std::int64_t N, std::int64_t i) {
  alignas(32) double f[4];
  C::store(f, fi);
  for (int k = 0; k < 3; ++k) forces[k * N + i] = f[k];
}

// Step: prefetch.  The candidates' records, and the lists a little further
// on: both lie anywhere in memory.  With kSpread the records of atom
// i + kAhead's candidates are fetched four at a time along atom i's groups
// and the rest after: all at once, the misses of an atom whose
// surroundings are not in cache (as where a chain placed anywhere begins)
// would be more than the core keeps in flight, and the loads behind them
// would wait.  Where the records are few (below kSpreadBytes, serial.cpp)
// they stay in cache and the serial pass fetches none: at 2*10^4 atoms
// fetching them ahead made an energy call 10% slower.  The team's chunks
// fetch them kAhead atoms ahead.
//
// Always inlined, as every caller of it: a prefetch has no effect GCC
// models, so a call of a function that only prefetches counts as dead and
// is dropped.
template <int S>
[[gnu::always_inline]] inline void fetch(const double *rec, const std::int32_t *js,
                                         std::int64_t count) {
  for (std::int64_t t = 0; t < count; ++t) C::prefetch(rec + std::int64_t{js[t]} * S);
}

// Every line of an atom's list, which starts anywhere in a line: a list of
// a liquid's few dozen entries mostly spans three lines, and with its first
// two fetched the third missed.  end: past the last entry the pass reads.
[[gnu::always_inline]] inline void fetch_list(const std::int32_t *list,
                                              const std::int32_t *end_entry) {
  const char *p = reinterpret_cast<const char *>(list);
  const char *end = reinterpret_cast<const char *>(end_entry);
  const char *line =
      reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63});
  for (; line < end; line += 64) C::prefetch(reinterpret_cast<const double *>(line));
}

// The serial exact pass, as sweep_plain takes the pairs, on the stored
// lists: four partners at a time through pair.h's operations; the counted
// ones are then accumulated one by one in ascending order.
template <bool kForces, bool kSpread>
double sweep(const Exact &e, const Lists &ls, double *rec, double *forces, std::int64_t a0,
             std::int64_t a1, double penergy) {
  constexpr int S = kForces ? 8 : 4;
  const std::int64_t N = e.natom;
  const Wide wc = wide(e.l, e.rc);
  auto fetch_all = [&](std::int64_t a) __attribute__((always_inline)) {
    fetch<S>(rec, list_of(ls, a), ls.head[a].count);
  };
  if (kSpread && a0 == 0)
    for (std::int64_t a = 0; a < kAhead && a < N; ++a) fetch_all(a);
  Geometry geo[kChunk];
  // (i + 1) % |m|: zero where atom i ends a chain.  A counter spares a
  // division per atom.
  const std::int64_t chain = e.m < 0 ? -std::int64_t{e.m} : std::int64_t{e.m};
  std::int64_t place = (a0 + 1) % chain;
  for (std::int64_t i = a0; i < a1; ++i) {
    const std::int32_t *ahead = ls.cand, *ahead_end = ls.cand;
    if (kSpread && i + kAhead < N) {
      ahead = list_of(ls, i + kAhead);
      ahead_end = ahead + ls.head[i + kAhead].count;
    }
    if (i + 2 * kAhead < N) {
      // Where the records stay in cache the lists mostly do too: there
      // only the line the list starts in and the next, which its first 17
      // entries always reach (as before: fetching all was 10% slower at
      // 10^4 atoms for the energy, in one run).
      const std::int32_t *list = list_of(ls, i + 2 * kAhead);
      fetch_list(list, list + (kSpread ? (ls.head[i + 2 * kAhead].count + 3) & ~3 : 17));
    }
    const int count = ls.head[i].count;
    double *ri = rec + i * S;
    const bool bonded = place != 0;
    place = place + 1 == chain ? 0 : place + 1;
    D fi = kForces ? C::load(ri + 4) : C::zero();
    if (i + 1 < N) {
      double *rj = ri + S;
      PairTerm t;
      D fp;
      if (const PairKind kind = neighbour_pair(ri, rj, bonded, wc, &t, &fp)) {
        penergy = add_pair(kind, penergy, t, wc.c.ljshift);
        if (kForces) {
          fi = fi + fp;
          C::store(rj + 4, C::load(rj + 4) - fp);
        }
      }
    }
    const std::int32_t *order = list_of(ls, i);
    const D xi = C::set1(ri[0]), yi = C::set1(ri[1]), zi = C::set1(ri[2]);
    // Up to kChunk groups of four at a time: first the geometry of each
    // group, which depends on no other group, then the terms, added in
    // order.  Taken group by group, the terms of one wait at the end of a
    // long chain (the loads, the image, the division), and the core finds
    // too few of the next groups' operations ahead of them to fill the wait.
    for (int t0 = 0; t0 < count; t0 += 4 * kChunk) {
      const int t1 = count < t0 + 4 * kChunk ? count : t0 + 4 * kChunk;
      for (int t = t0, k = 0; t < t1; t += 4, ++k) {
        // The last four may reach into the copies of atom i + kAhead that
        // follow its list.
        if (kSpread && ahead < ahead_end) {
          fetch<S>(rec, ahead, 4);
          ahead += 4;
        }
        geo[k] = group_geometry<S>(rec, order + t, xi, yi, zi, wc);
      }
      for (int t = t0, k = 0; t < t1; t += 4, ++k) {
        const std::int32_t *js = order + t;
        double *const rj[4] = {rec + std::int64_t{js[0]} * S, rec + std::int64_t{js[1]} * S,
                               rec + std::int64_t{js[2]} * S, rec + std::int64_t{js[3]} * S};
        // Four candidates that all count are the rule.  Otherwise the lanes
        // are masked rather than taken one by one: the group at the end of a
        // list and its copies of i would send the branches on which lanes
        // count astray at nearly every atom.
        if (count - t >= 4 && C::bits(geo[k].counts) == 0xF)
          penergy = add_group<kForces>(penergy, geo[k], wc, &fi, rj);
        else
          penergy = add_group<kForces>(
              penergy, geo[k], C::both(geo[k].counts, C::first_lanes(count - t)), wc, &fi, rj);
      }
    }
    if (kSpread) fetch<S>(rec, ahead, ahead_end - ahead);
    if (kForces) write_force(fi, forces, N, i);
  }
  return penergy;
}

// The team's exact pass over the atoms [a0, a1) (vector.h).  Each atom's
// force is one chain; its pairs (k, a), k < a, are formed from a's side,
// which gives the same bits (team.cpp).
template <bool kForces>
std::int64_t exact_chunk(const Chunks &ch, std::int64_t a0, std::int64_t a1, double *energy_out,
                         double *shift_out) {
  const std::int64_t N = ch.e.natom;
  const double *rec = ch.rec;
  const Wide wc = wide(ch.e.l, ch.e.rc);
  const std::int64_t chain = ch.e.m < 0 ? -std::int64_t{ch.e.m} : std::int64_t{ch.e.m};
  // a % |m|: zero where atom a (from 0) begins a chain.
  std::int64_t place = a0 % chain;
  std::int64_t n = 0;
  Geometry geo[kChunk];
  auto fetch_all = [&](std::int64_t a) __attribute__((always_inline)) {
    const Head &h = ch.head[a];
    const std::int32_t from = kForces ? 0 : h.lower;
    fetch<4>(rec, h.list + from, h.count - from);
  };
  for (std::int64_t a = a0; a < a0 + kAhead && a < a1; ++a) fetch_all(a);
  for (std::int64_t a = a0; a < a1; ++a) {
    if (a + 2 * kAhead < a1) {
      const Head &h = ch.head[a + 2 * kAhead];
      fetch_list(h.list, h.list + h.count + 3);
    }
    if (a + kAhead < a1) fetch_all(a + kAhead);
    const Head h = ch.head[a];
    const double *ra = rec + a * 4;
    const D xi = C::set1(ra[0]), yi = C::set1(ra[1]), zi = C::set1(ra[2]);
    D fi = C::zero();
    // Candidates [from, to) of the list, as sweep takes them; with kEnergy
    // their counted terms go out too.  Lanes outside keep leave fi as it
    // is (add_group).
    auto candidates = [&](int from, int to, auto with_energy) {
      constexpr bool kEnergy = decltype(with_energy)::value;
      for (int t0 = from; t0 < to; t0 += 4 * kChunk) {
        const int t1 = to < t0 + 4 * kChunk ? to : t0 + 4 * kChunk;
        for (int t = t0, k = 0; t < t1; t += 4, ++k)
          geo[k] = group_geometry<4>(rec, h.list + t, xi, yi, zi, wc);
        for (int t = t0, k = 0; t < t1; t += 4, ++k) {
          const M keep = C::both(geo[k].counts, C::first_lanes(to - t));
          const PairTermOf<D> lj = lj_term_of_inverse(geo[k].u);
          if (kEnergy) {
            C::pack(energy_out + n, lj.energy, C::bits(keep));
            C::store_unaligned(shift_out + n, wc.shift);
            n += __builtin_popcount(C::bits(keep));
          }
          if (kForces) {
            const D w = C::keep(keep, lj.w);
            D f[4];
            C::rows(geo[k].rx * w, geo[k].ry * w, geo[k].rz * w, f);
#pragma GCC unroll 4
            for (int lane = 0; lane < 4; ++lane) fi = fi + f[lane];
          }
        }
      }
    };
    const bool after_bond = place != 0;  // (a - 1, a) is bonded
    place = place + 1 == chain ? 0 : place + 1;
    const bool before_bond = place != 0;  // (a, a + 1) is bonded
    PairTerm t;
    D f;
    if (kForces) {
      candidates(0, h.lower, Flag<false>{});
      if (a >= 1 && neighbour_pair(ra, ra - 4, after_bond, wc, &t, &f)) fi = fi + f;
    }
    if (a + 1 < N && neighbour_pair(ra, ra + 4, before_bond, wc, &t, &f)) {
      // The shift to add after the term: +0 after a bond term (team.cpp).
      energy_out[n] = t.energy;
      shift_out[n] = before_bond ? 0.0 : wc.c.ljshift;
      ++n;
      if (kForces) fi = fi + f;
    }
    candidates(h.lower, h.count, Flag<true>{});
    if (kForces) write_force(fi, ch.forces, N, a);
  }
  return n;
}

constexpr VectorCells kCells{
    find_layer,
    {{sweep<false, false>, sweep<false, true>}, {sweep<true, false>, sweep<true, true>}},
    find_layer_shared,
    {exact_chunk<false>, exact_chunk<true>}};
