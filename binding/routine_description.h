// The module's routines as data: each routine's arguments (names, order,
// which are required), the order in which its wrapper converts and checks
// them, and its kernel; and, formed from that alone, every text that names
// an argument: parse formats, keyword lists, documentation texts and the
// conversion and check messages.  Plain C++; the texts that hold no value
// are formed at compile time.
#ifndef POLYLJ_BINDING_ROUTINE_DESCRIPTION_H
#define POLYLJ_BINDING_ROUTINE_DESCRIPTION_H

#include <cstddef>

namespace polylj_binding {

// Every argument that any routine takes; kEnd ends a list.
enum Slot : unsigned char { kEnd, kPos, kM, kMoveatom, kL, kRc, kForces, kDim, kNatom };
constexpr int kSlots = kNatom + 1;

// How an argument is converted, which also says how it is documented.
enum class Conversion : unsigned char {
  kNone,
  kPositions,  // intent in: read by the kernel
  kInt,
  kDouble,
  kForces,  // intent inplace and out: written by the kernel, returned
  kSize,    // an optional extent of pos, checked against it
};

struct Argument {
  const char *name;
  Conversion conversion;
  int axis;  // kSize: the axis of pos it gives the length of
};

constexpr Argument kArguments[kSlots] = {
    {"", Conversion::kNone, 0},         {"pos", Conversion::kPositions, 0},
    {"m", Conversion::kInt, 0},         {"moveatom", Conversion::kInt, 0},
    {"l", Conversion::kDouble, 0},      {"rc", Conversion::kDouble, 0},
    {"forces", Conversion::kForces, 0}, {"dim", Conversion::kSize, 1},
    {"natom", Conversion::kSize, 0},
};

// One step of a wrapper: convert an argument (with its check, for a size),
// or check one.
enum class Action : unsigned char {
  kDone,
  kConvert,
  kAtomInRange,  // 0 <= moveatom < natom
  kChainGiven,   // m != 0 once there is a pair
};

struct Step {
  Action action;
  Slot slot;
};

enum class Kernel : unsigned char { kEnergy, kSingleEnergy, kEnergyForces };

struct Routine {
  const char *name;
  Kernel kernel;
  Slot keywords[8];  // keyword order, which is also the positional order
  int required;      // how many of them come before the optional ones
  Step steps[10];    // in order; the first failure decides the exception
};

constexpr int keyword_count(const Routine &r) {
  int n = 0;
  while (r.keywords[n] != kEnd) ++n;
  return n;
}

constexpr int step_count(const Routine &r) {
  int n = 0;
  while (r.steps[n].action != Action::kDone) ++n;
  return n;
}

constexpr int keyword_index(const Routine &r, Slot s) {
  int i = 0;
  while (r.keywords[i] != s) ++i;
  return i;
}

// Whether the steps of `r` convert each of its arguments once, and only
// after what the conversion or check reads: sizes after pos, forces after
// both sizes, a check after the values it compares.
constexpr bool well_ordered(const Routine &r) {
  bool done[kSlots] = {};
  for (int i = 0; r.steps[i].action != Action::kDone; ++i) {
    const Step &step = r.steps[i];
    switch (step.action) {
      case Action::kConvert:
        if (done[step.slot]) return false;
        if (kArguments[step.slot].conversion == Conversion::kSize && !done[kPos]) return false;
        if (step.slot == kForces && !(done[kDim] && done[kNatom])) return false;
        done[step.slot] = true;
        break;
      case Action::kAtomInRange:
        if (!(done[kMoveatom] && done[kNatom])) return false;
        break;
      case Action::kChainGiven:
        if (!(done[kM] && done[kNatom])) return false;
        break;
      case Action::kDone: break;
    }
  }
  for (int i = 0; r.keywords[i] != kEnd; ++i)
    if (!done[r.keywords[i]]) return false;
  return true;
}

// A text built in place, cut off where its buffer ends (the module checks
// at compile time that its fixed texts fit).
template <std::size_t N>
struct Text {
  char s[N] = {};
  std::size_t n = 0;
  constexpr Text &operator<<(const char *t) {
    while (*t != '\0' && n + 1 < N) s[n++] = *t++;
    return *this;
  }
  constexpr Text &operator<<(long v) {
    char digits[24] = {};
    int k = 0;
    const bool negative = v < 0;
    // The last digit first, from a negative value, which every long has.
    long rest = negative ? v : -v;
    do {
      digits[k++] = static_cast<char>('0' - rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (negative) *this << "-";
    while (k > 0 && n + 1 < N) s[n++] = digits[--k];
    return *this;
  }
};

// "2nd argument" or "1st keyword": the ordinal of `s` among the required
// arguments of `r`, or among its optional ones.
template <std::size_t N>
constexpr void place(Text<N> &t, const Routine &r, Slot s) {
  const char *const ordinals[] = {"1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th"};
  const int i = keyword_index(r, s);
  if (i < r.required)
    t << ordinals[i] << " argument";
  else
    t << ordinals[i - r.required] << " keyword";
}

enum class Message : unsigned char {
  kNotInt,
  kNotDouble,
  kNotArray,
  kSizeDiffers,    // a size other than the extent of pos
  kAtomOutside,    // moveatom not a row of pos
  kNoChain,        // m == 0 with two atoms or more
  kExtentTooWide,  // an extent of pos beyond the kernels' int
  kChangedBefore,  // an array changed by the caller's code during the conversions
  kChangedDuring,  // ... during the kernel's run
};

// The one formatter of the wrappers' messages: `kind` for argument `s` of
// routine `r`; `value` is the value checked, `axis` the axis of pos for
// kExtentTooWide.
template <std::size_t N>
constexpr void message(Text<N> &t, const Routine &r, Slot s, Message kind, long value = 0,
                       int axis = 0) {
  const char *name = kArguments[s].name;
  switch (kind) {
    case Message::kNotInt:
    case Message::kNotDouble:
      t << "polylj." << r.name << "() ";
      place(t, r, s);
      t << " (" << name << ") can't be converted to "
        << (kind == Message::kNotInt ? "int" : "double");
      return;
    case Message::kNotArray:
      t << "failed in converting ";
      place(t, r, s);
      t << " `" << name << "' of polylj." << r.name << " to C/Fortran array";
      return;
    case Message::kChangedBefore:
    case Message::kChangedDuring:
      place(t, r, s);
      t << " `" << name << "' of polylj." << r.name << " was changed while "
        << (kind == Message::kChangedBefore ? "the arguments were converted" : "the call ran");
      return;
    case Message::kSizeDiffers:
      t << "(shape(pos," << static_cast<long>(kArguments[s].axis) << ")==" << name << ")";
      break;
    case Message::kAtomOutside: t << "(0<=moveatom&&moveatom<natom)"; break;
    case Message::kNoChain: t << "(m!=0||natom<2)"; break;
    case Message::kExtentTooWide:
      t << "(shape(pos," << static_cast<long>(axis) << ")<=2147483647)";
      break;
  }
  // A failed check: the condition, the argument, then what was found.
  t << " failed for ";
  place(t, r, s);
  t << " " << name << ": " << r.name << ":";
  if (kind == Message::kExtentTooWide)
    t << "shape(pos," << static_cast<long>(axis) << ")";
  else
    t << name;
  t << "=" << value;
}

// The message of each argument's conversion, by slot.
struct ConversionMessages {
  Text<128> of[kSlots];
};

constexpr ConversionMessages conversion_messages(const Routine &r) {
  ConversionMessages m{};
  for (int i = 0; r.keywords[i] != kEnd; ++i) {
    const Slot s = r.keywords[i];
    switch (kArguments[s].conversion) {
      case Conversion::kPositions:
      case Conversion::kForces: message(m.of[s], r, s, Message::kNotArray); break;
      case Conversion::kDouble: message(m.of[s], r, s, Message::kNotDouble); break;
      case Conversion::kInt:
      case Conversion::kSize: message(m.of[s], r, s, Message::kNotInt); break;
      case Conversion::kNone: break;
    }
  }
  return m;
}

// "OOOO|OO:polylj.calcenergy": every argument a plain object.
constexpr Text<64> parse_format(const Routine &r) {
  Text<64> t{};
  for (int i = 0; r.keywords[i] != kEnd; ++i) t << (i == r.required ? "|O" : "O");
  t << ":polylj." << r.name;
  return t;
}

// capi_kwlist: the keywords in order, ended by null.
struct KeywordList {
  const char *names[9];
};

constexpr KeywordList keyword_list(const Routine &r) {
  KeywordList k{};
  for (int i = 0; r.keywords[i] != kEnd; ++i) k.names[i] = kArguments[r.keywords[i]].name;
  return k;
}

template <std::size_t N>
constexpr void results(Text<N> &t, const Routine &r) {
  t << (r.kernel == Kernel::kEnergyForces ? "penergy,forces" : "penergy");
}

constexpr const char kBounds[] = "rank-2 array('d') with bounds (natom,dim)";

// The routine's documentation text (its routine object's __doc__ puts the
// name before it).
constexpr Text<512> routine_doc(const Routine &r) {
  Text<512> t{};
  const int n = keyword_count(r);
  t << "Function signature:\n  ";
  results(t, r);
  t << " = " << r.name << "(";
  for (int i = 0; i < n; ++i) {
    if (i == r.required)
      t << ",[";
    else if (i > 0)
      t << ",";
    t << kArguments[r.keywords[i]].name;
  }
  t << (n > r.required ? "])\n" : ")\n");
  t << "Required arguments:\n";
  for (int i = 0; i < n; ++i) {
    const Argument &a = kArguments[r.keywords[i]];
    if (i == r.required) t << "Optional arguments:\n";
    t << "  " << a.name;
    switch (a.conversion) {
      case Conversion::kPositions: t << " : input " << kBounds; break;
      case Conversion::kInt: t << " : input int"; break;
      case Conversion::kDouble: t << " : input float"; break;
      case Conversion::kForces: t << " :  " << kBounds; break;
      case Conversion::kSize:
        t << " := shape(pos," << static_cast<long>(a.axis) << ") input int";
        break;
      case Conversion::kNone: break;
    }
    t << "\n";
  }
  t << "Return objects:\n  penergy : float";
  if (r.kernel == Kernel::kEnergyForces) t << "\n  forces : " << kBounds;
  return t;
}

// The module's documentation text, listing `routines`.
template <std::size_t N>
constexpr Text<1024> module_doc(const Routine *const (&routines)[N]) {
  Text<1024> t{};
  t << "This module 'polylj' is auto-generated with f2py (version:2).\nFunctions:\n";
  for (const Routine *r : routines) {
    t << "  ";
    results(t, *r);
    t << " = " << r->name << "(";
    for (int i = 0; r->keywords[i] != kEnd; ++i) {
      const Argument &a = kArguments[r->keywords[i]];
      t << (i > 0 ? "," : "") << a.name;
      if (a.conversion == Conversion::kSize)
        t << "=shape(pos," << static_cast<long>(a.axis) << ")";
    }
    t << ")\n";
  }
  t << ".";
  return t;
}

}  // namespace polylj_binding

#endif
