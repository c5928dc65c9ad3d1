// The Python module polylj: initialiser, scalar converters, the
// descriptions of the three routines (routine_description.h), the one
// wrapper that runs a description over the kernels of kernels/entry.h, and
// the routine table.  One source for CPython 2.7 and CPython 3.
#define POLYLJ_DEFINE_ARRAY_API
#include "array_conversion.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

#include "entry.h"
#include "polylj.h"
#include "pycompat.h"
#include "routine_description.h"
#include "routine_object.h"

// numpy's headers of 1.x bind the module to that C interface version
// exactly; numpy 2's bind it to every numpy from the targeted feature
// version (array_conversion.h) up to their own ABI version.
static_assert(POLYLJ_NUMPY2_HEADERS || NPY_VERSION == 0x1000009,
              "numpy 1.x headers other than C interface version 0x1000009");
static_assert(!POLYLJ_NUMPY2_HEADERS || NPY_FEATURE_VERSION == 0xf,
              "numpy 2 headers that do not target C feature version 0xf (numpy 1.22)");
// numpy 1.x and 2.x agree on the sizes of its integer types only where a
// pointer and a size have the same width.
static_assert(!POLYLJ_NUMPY2_HEADERS || sizeof(Py_ssize_t) == sizeof(Py_intptr_t),
              "a platform where Py_ssize_t and Py_intptr_t differ in width");
// The byte-order report of the initialiser names the order built for.
static_assert(NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN, "the module is built little-endian");

namespace {

// The module interface version handed to module creation on either
// interpreter.
const int kModuleApiVersion = 1013;
#if !POLYLJ_NUMPY2_HEADERS
const unsigned int kArrayApiVersion = 0x1000009;
#endif

PyObject *polylj_module = nullptr;  // lent by module creation
PyObject *polylj_error = nullptr;   // owned for the life of the process

PyMethodDef f2py_module_methods[] = {{nullptr, nullptr, 0, nullptr}};

const char polylj_version[] = "$Revision: $";

// ---------------------------------------------------------------------------
// Scalar converters.  Both run one cascade: the exact type read directly,
// then Python's own numeric conversion, then a substitute (the real part of
// a complex number, item 0 of a sequence other than a byte string)
// converted in turn, and on failure the pending exception's type (or the
// module's error class) with the caller's message.

// A substitute is converted by the same cascade; this bounds the descent.
// numpy arrays have at most 32 axes, so any of them reaches an element.
const int kMaxSubstituteDepth = 32;

// The pending exception's type with the caller's message.  The exception is
// made here rather than when Python first looks at it: a type whose
// constructor refuses a lone message (UnicodeEncodeError, or a class of the
// caller's own) gives way to its nearest base that accepts one, instead of
// turning into a TypeError later.
int conversion_failed(const char *errmess) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  if (type == nullptr) {
    type = polylj_error;
    Py_INCREF(type);
  }
  PyObject *exc = PyObject_CallFunction(type, const_cast<char *>("s"), errmess);
  // A constructor may also hand back something that is no exception, which
  // Python 2.7 would take as the pending exception all the same.
  while ((exc == nullptr || !PyExceptionInstance_Check(exc)) && PyType_Check(type) &&
         type != PyExc_BaseException) {
    Py_XDECREF(exc);
    PyErr_Clear();
    PyObject *base =
        reinterpret_cast<PyObject *>(reinterpret_cast<PyTypeObject *>(type)->tp_base);
    if (base == nullptr || !PyExceptionClass_Check(base)) base = PyExc_Exception;
    Py_INCREF(base);
    Py_DECREF(type);
    type = base;
    exc = PyObject_CallFunction(type, const_cast<char *>("s"), errmess);
  }
  Py_DECREF(type);
  if (exc != nullptr) {
    PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
    Py_DECREF(exc);
  }
  return 0;
}

// Item 0 of a one-character text is an equal one-character text: taking
// it as a substitute would never end.
bool same_text(PyObject *obj, PyObject *item) {
  return PyUnicode_Check(obj) && Py_TYPE(item) == Py_TYPE(obj) &&
         polylj_py::text_length(obj) == 1 && PyUnicode_Compare(obj, item) == 0;
}

// The substitute for `obj`, a new reference, or null.  The exception of the
// failed numeric conversion stays pending when there is no substitute; a
// fetch that fails leaves its own.  It is saved around the fetch so that no
// code of the object's runs with an exception already set.
PyObject *substitute(PyObject *obj, int depth) {
  if (depth >= kMaxSubstituteDepth) return nullptr;
  const bool complex_number = PyComplex_Check(obj);
  if (!complex_number && (polylj_py::is_bytes(obj) || !PySequence_Check(obj))) return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *item =
      complex_number ? PyObject_GetAttrString(obj, "real") : PySequence_GetItem(obj, 0);
  if (item != nullptr && (item == obj || same_text(obj, item))) {
    Py_DECREF(item);
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return item;
}

struct DoubleTarget {
  typedef double value_type;
  static bool is_exact(PyObject *obj) { return PyFloat_Check(obj); }
  static bool read_exact(PyObject *obj, double *v) {
    *v = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  static PyObject *number(PyObject *obj) { return PyNumber_Float(obj); }
  static bool read_number(PyObject *num, double *v) { return read_exact(num, v); }
};

// The kernels take 32-bit ints; a wider value is refused with Python's
// OverflowError, never truncated.
struct IntTarget {
  typedef int value_type;
  static bool is_exact(PyObject *obj) { return polylj_py::is_int(obj); }
  static bool read_exact(PyObject *obj, int *v) {
    const long x = polylj_py::int_value(obj);
    if (x == -1 && PyErr_Occurred()) return false;
    if (x < INT_MIN || x > INT_MAX) {
      PyErr_SetNone(PyExc_OverflowError);
      return false;
    }
    *v = static_cast<int>(x);
    return true;
  }
  static PyObject *number(PyObject *obj) { return polylj_py::number_int(obj); }
  static bool read_number(PyObject *num, int *v) { return read_exact(num, v); }
};

template <class Target>
int convert_scalar(typename Target::value_type *v, PyObject *obj, const char *errmess,
                   int depth) {
  if (Target::is_exact(obj)) {
    if (Target::read_exact(obj, v)) return 1;
    return conversion_failed(errmess);
  }
  if (PyObject *num = Target::number(obj)) {
    // A value out of range stops here: its first item or character is no
    // better a value.
    const bool ok = Target::read_number(num, v);
    Py_DECREF(num);
    return ok ? 1 : conversion_failed(errmess);
  }
  if (PyObject *sub = substitute(obj, depth)) {
    PyErr_Clear();
    const int ok = convert_scalar<Target>(v, sub, errmess, depth + 1);
    Py_DECREF(sub);
    if (ok) return 1;
  }
  return conversion_failed(errmess);
}

int double_from_pyobj(double *v, PyObject *obj, const char *errmess) {
  return convert_scalar<DoubleTarget>(v, obj, errmess, 0);
}

int int_from_pyobj(int *v, PyObject *obj, const char *errmess) {
  return convert_scalar<IntTarget>(v, obj, errmess, 0);
}

// ---------------------------------------------------------------------------
// The routines, each described once: everything that differs between
// them, the order of conversions and checks above all.  A wrapper stops at
// its first failing step, so that step decides the exception the caller
// sees.

using namespace polylj_binding;

constexpr Routine kCalcEnergy = {
    "calcenergy",
    Kernel::kEnergy,
    {kPos, kM, kL, kRc, kDim, kNatom},
    4,
    {{Action::kConvert, kM},
     {Action::kConvert, kPos},
     {Action::kConvert, kL},
     {Action::kConvert, kRc},
     {Action::kConvert, kDim},
     {Action::kConvert, kNatom},
     {Action::kChainGiven, kM}},
};

constexpr Routine kCalcSingleEnergy = {
    "calcsingleenergy",
    Kernel::kSingleEnergy,
    {kPos, kM, kMoveatom, kL, kRc, kDim, kNatom},
    5,
    {{Action::kConvert, kMoveatom},
     {Action::kConvert, kM},
     {Action::kConvert, kPos},
     {Action::kConvert, kL},
     {Action::kConvert, kRc},
     {Action::kConvert, kNatom},
     {Action::kConvert, kDim},
     {Action::kAtomInRange, kMoveatom},
     {Action::kChainGiven, kM}},
};

constexpr Routine kCalcEnergyForces = {
    "calcenergyforces",
    Kernel::kEnergyForces,
    {kPos, kM, kL, kRc, kForces, kDim, kNatom},
    5,
    {{Action::kConvert, kM},
     {Action::kConvert, kPos},
     {Action::kConvert, kL},
     {Action::kConvert, kRc},
     {Action::kConvert, kNatom},
     {Action::kConvert, kDim},
     {Action::kChainGiven, kM},
     {Action::kConvert, kForces}},
};

constexpr const Routine *kRoutines[] = {&kCalcEnergy, &kCalcSingleEnergy, &kCalcEnergyForces};

// A text formed at compile time, checked to fit its buffer.
template <std::size_t N>
constexpr bool fits(const Text<N> &t) {
  return t.n + 1 < N;
}

// The texts of routine R that hold no value.
template <const Routine &R>
struct TextsOf {
  static constexpr auto format = parse_format(R);
  static constexpr auto capi_kwlist = keyword_list(R);
  static constexpr auto doc = routine_doc(R);
  static constexpr auto conversion = conversion_messages(R);
  static_assert(well_ordered(R), "a routine that converts or checks out of order");
  static_assert(fits(format) && fits(doc), "a routine's text longer than its buffer");
};

constexpr auto kModuleDoc = module_doc(kRoutines);
static_assert(fits(kModuleDoc), "the module's documentation longer than its buffer");

// Raises a message that holds a value, or names a changed array, as the
// module's error; answers false.
bool raise(const Routine &r, Slot s, Message kind, long value = 0, int axis = 0) {
  Text<256> t;
  message(t, r, s, kind, value, axis);
  PyErr_SetString(polylj_error, t.s);
  return false;
}

// Where an array's data lies and how it is laid out, as a wrapper checked
// it.  The conversions after pos can run the caller's code (a scalar's
// __float__, an element's conversion), which can resize or reshape pos,
// or forces while its values are cast; the kernel must read and write what
// was checked.
struct Layout {
  Layout() : data(nullptr), nd(-1) {}
  void take(PyArrayObject *arr) {
    data = PyArray_DATA(arr);
    nd = PyArray_NDIM(arr);
    for (int i = 0; i < nd && i < NPY_MAXDIMS; ++i) {
      dims[i] = PyArray_DIMS(arr)[i];
      strides[i] = PyArray_STRIDES(arr)[i];
    }
  }
  bool same_shape(PyArrayObject *arr) const {
    if (PyArray_NDIM(arr) != nd) return false;
    for (int i = 0; i < nd && i < NPY_MAXDIMS; ++i)
      if (PyArray_DIMS(arr)[i] != dims[i]) return false;
    return true;
  }
  bool same(PyArrayObject *arr) const {
    if (PyArray_DATA(arr) != data || !same_shape(arr)) return false;
    for (int i = 0; i < nd && i < NPY_MAXDIMS; ++i)
      if (PyArray_STRIDES(arr)[i] != strides[i]) return false;
    return true;
  }
  void *data;
  int nd;
  npy_intp dims[NPY_MAXDIMS];
  npy_intp strides[NPY_MAXDIMS];
};

// forces after its conversion: the shape that the conversion checked, and
// the layout the kernel writes.
bool forces_as_checked(PyArrayObject *forces, const Layout &checked) {
  return checked.same_shape(forces) && PyArray_TYPE(forces) == NPY_DOUBLE &&
         PyArray_ISNOTSWAPPED(forces) && PyArray_ISFARRAY(forces);
}

// One call's values.  Arguments are borrowed; the converted arrays are
// new references, released when the call ends whatever happened.
struct Call {
  explicit Call(const Routine &r) : routine(r) {
    for (PyObject *&a : args) a = Py_None;
  }
  ~Call() {
    Py_XDECREF(pos);
    Py_XDECREF(forces);
  }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  const Routine &routine;
  PyObject *args[kSlots];  // by slot; None where left out
  int ints[kSlots];        // the converted ints and sizes, by slot
  double doubles[kSlots];  // the converted doubles, by slot
  PyArrayObject *pos = nullptr;
  PyArrayObject *forces = nullptr;
  npy_intp pos_dims[2] = {-1, -1};
  Layout pos_checked;     // pos as converted
  Layout forces_found;    // forces as found before its conversion
  Layout forces_checked;  // forces as converted
};

// Arguments given by position alone, as many as the parse format takes:
// every slot is an "O", so Python's parser would only store the borrowed
// items in order.  Anything else (keywords, a count the parser refuses)
// answers false and goes to the parser, which keeps its own messages.
bool by_position(Call &c, PyObject *args, PyObject *kwds, Py_ssize_t count) {
  if (kwds != nullptr || !PyTuple_CheckExact(args)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < c.routine.required || n > count) return false;
  for (Py_ssize_t i = 0; i < n; ++i) c.args[c.routine.keywords[i]] = PyTuple_GET_ITEM(args, i);
  return true;
}

template <const Routine &R>
bool parse(Call &c, PyObject *args, PyObject *kwds) {
  constexpr int count = keyword_count(R);
  static_assert(count <= 7, "more arguments than the parser is handed slots for");
  if (by_position(c, args, kwds, count)) return true;
  // Every routine hands the parser seven slots; its format reads its own
  // number of them, in keyword order (kEnd's slot is never read).
  PyObject **a = c.args;
  const Slot *k = R.keywords;
  return PyArg_ParseTupleAndKeywords(args, kwds, TextsOf<R>::format.s,
                                     const_cast<char **>(TextsOf<R>::capi_kwlist.names),
                                     &a[k[0]], &a[k[1]], &a[k[2]], &a[k[3]], &a[k[4]], &a[k[5]],
                                     &a[k[6]]) != 0;
}

// An array conversion's result as a new reference, whether or not it is
// the caller's own object; null with an exception set on failure.
PyArrayObject *convert_array(npy_intp *dims, int intent, PyObject *obj, const char *errmess) {
  PyArrayObject *arr = array_from_pyobj(NPY_DOUBLE, dims, 2, intent, obj);
  if (arr == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(polylj_error, errmess);
    return nullptr;
  }
  if (intent == F2PY_INTENT_IN && reinterpret_cast<PyObject *>(arr) == obj) Py_INCREF(obj);
  return arr;
}

// Converts argument `s` of the call (and checks it, for a size).  The
// description is known at compile time, and so is every choice here: each
// wrapper compiles to the conversions of its own arguments, as if written
// out by hand.
template <const Routine &R, Slot s>
bool convert(Call &c) {
  constexpr Conversion conversion = kArguments[s].conversion;
  PyObject *obj = c.args[s];
  const char *errmess = TextsOf<R>::conversion.of[s].s;
  if constexpr (conversion == Conversion::kInt) {
    return int_from_pyobj(&c.ints[s], obj, errmess) != 0;
  } else if constexpr (conversion == Conversion::kDouble) {
    return double_from_pyobj(&c.doubles[s], obj, errmess) != 0;
  } else if constexpr (conversion == Conversion::kSize) {
    const npy_intp extent = c.pos_dims[kArguments[s].axis];
    if (obj == Py_None) {
      c.ints[s] = static_cast<int>(extent);
      return true;
    }
    if (!int_from_pyobj(&c.ints[s], obj, errmess)) return false;
    return extent == c.ints[s] || raise(R, s, Message::kSizeDiffers, c.ints[s]);
  } else if constexpr (conversion == Conversion::kPositions) {
    c.pos = convert_array(c.pos_dims, F2PY_INTENT_IN, obj, errmess);
    if (c.pos == nullptr) return false;
    // The kernels take the extents as 32-bit ints.
    for (int axis = 0; axis < 2; ++axis) {
      if (c.pos_dims[axis] > INT_MAX)
        return raise(R, s, Message::kExtentTooWide, static_cast<long>(c.pos_dims[axis]), axis);
    }
    c.pos_checked.take(c.pos);
    return true;
  } else {
    static_assert(conversion == Conversion::kForces, "an argument with no conversion");
    npy_intp dims[2] = {c.ints[kNatom], c.ints[kDim]};
    if (PyArray_Check(obj)) c.forces_found.take(reinterpret_cast<PyArrayObject *>(obj));
    c.forces = convert_array(dims, F2PY_INTENT_INPLACE | F2PY_INTENT_OUT, obj, errmess);
    if (c.forces == nullptr) return false;
    c.forces_checked.take(c.forces);
    return true;
  }
}

// Step I of routine R.
template <const Routine &R, int I>
bool take_step(Call &c) {
  constexpr Step step = R.steps[I];
  if constexpr (step.action == Action::kConvert) {
    return convert<R, step.slot>(c);
  } else if constexpr (step.action == Action::kAtomInRange) {
    const int moveatom = c.ints[kMoveatom];
    return (0 <= moveatom && moveatom < c.ints[kNatom]) ||
           raise(R, step.slot, Message::kAtomOutside, moveatom);
  } else {
    static_assert(step.action == Action::kChainGiven, "a step that does nothing");
    // The kernels need a chain length once there is a pair.
    return c.ints[kM] != 0 || c.ints[kNatom] < 2 ||
           raise(R, step.slot, Message::kNoChain, c.ints[kM]);
  }
}

// Every step in order, stopping at the first that fails.
template <const Routine &R, int... I>
bool take_steps(Call &c, std::integer_sequence<int, I...>) {
  return (take_step<R, I>(c) && ...);
}

const double *storage(PyArrayObject *arr) {
  return static_cast<const double *>(PyArray_DATA(arr));
}

// ---------------------------------------------------------------------------
// Running a kernel.  The interpreter lock is released for the run, so that
// other Python threads go on meanwhile; the kernel reads only the arrays
// and scalars the wrapper has checked.  Every so often the run takes the
// lock back to let Python act on a pending signal: an exception from a
// handler (KeyboardInterrupt for Ctrl-C) stops the run, and the call fails
// with it.

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// How often a run without the lock takes it back to look for a signal: a
// call shorter than this never does, and a signal that arrives during a
// longer one is answered within about this time.
const double kSignalInterval = 0.05;

// An array the kernel works on, how the wrapper found it, and the
// argument it came from.
struct Watched {
  PyArrayObject *arr;
  const Layout *checked;
  const Routine *routine;
  Slot slot;
};

struct SignalWatch {
  PyThreadState *thread;
  double next;
  // A signal handler is Python code running in the middle of the call: if
  // it changed an array the kernel is reading or will write, the run stops
  // with polylj.error.
  Watched arrays[2];
};

bool signal_pending(void *ctx) {
  SignalWatch *watch = static_cast<SignalWatch *>(ctx);
  if (seconds_now() < watch->next) return false;
  PyEval_RestoreThread(watch->thread);
  bool stop = PyErr_CheckSignals() != 0;
  for (const Watched &a : watch->arrays) {
    if (stop || a.arr == nullptr || a.checked->same(a.arr)) continue;
    raise(*a.routine, a.slot, Message::kChangedDuring);
    stop = true;
  }
  watch->thread = PyEval_SaveThread();
  watch->next = seconds_now() + kSignalInterval;
  return stop;
}

// Below this many pairs (all pairs for the total kernels, partners for the
// single-atom one) a run keeps the lock.  Releasing and taking it back
// costs about 70 ns, half again the cost of calcsingleenergy at 10 atoms
// and a tenth of it at 1000, which Monte Carlo loops call 10^8 times; from
// here on a run takes 10 us or more, and other threads gain more than that.
const std::int64_t kPairsWithLock = std::int64_t{1} << 15;

// Runs run(interrupt, &error), which answers a kernel's Outcome; false
// with an exception set when it did not finish.
template <class Run>
bool run_kernel(std::int64_t pairs, Watched pos, Watched forces, Run run) {
  int error = 0;
  polylj::Outcome outcome;
  if (pairs < kPairsWithLock) {
    outcome = run(nullptr, &error);
  } else {
    SignalWatch watch{nullptr, seconds_now() + kSignalInterval, {pos, forces}};
    const polylj::Interrupt interrupt{signal_pending, &watch};
    watch.thread = PyEval_SaveThread();
    outcome = run(&interrupt, &error);
    PyEval_RestoreThread(watch.thread);
  }
  switch (outcome) {
    case polylj::Outcome::kDone: return true;
    case polylj::Outcome::kNoMemory: {
      char report[512];
      polylj::allocation_report(error, report, sizeof report);
      PyErr_SetString(PyExc_MemoryError, report);
      return false;
    }
    case polylj::Outcome::kStopped: break;
  }
  // A stop follows an exception set while the lock was taken back.
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return false;
}

// Read with the lock held: the run reads no Python object.  A run without
// the lock (it has an interrupt) gets POLYLJ_NUM_THREADS read here, since
// os.environ may change it from another thread meanwhile; a run that keeps
// the lock reads it itself.
polylj::System system_of(const double *pos, int m, double l, double rc, int dim, int natom,
                         const polylj::Interrupt *interrupt) {
  polylj::System s{pos, natom > 0 ? natom : 0, dim, m, l, rc};
  s.interrupt = interrupt;
  if (interrupt != nullptr) s.thread_limit = polylj::environment_thread_limit();
  return s;
}

std::int64_t all_pairs(int natom) {
  const std::int64_t n = natom;
  return n * (n - 1) / 2;
}

// ---------------------------------------------------------------------------
// The wrappers: one pattern, instantiated per routine description.

template <const Routine &R>
PyObject *call_routine(PyObject *capi_args, PyObject *capi_keywds) {
  Call c(R);
  if (!parse<R>(c, capi_args, capi_keywds)) return nullptr;
  if (!take_steps<R>(c, std::make_integer_sequence<int, step_count(R)>())) return nullptr;
  constexpr bool with_forces = R.kernel == Kernel::kEnergyForces;
  // The shape the forces' conversion checked is the one forces had when it
  // began: casting its values can run the caller's code.
  if (!c.pos_checked.same(c.pos)) {
    raise(R, kPos, Message::kChangedBefore);
    return nullptr;
  }
  if (with_forces && !forces_as_checked(c.forces, c.forces_found)) {
    raise(R, kForces, Message::kChangedBefore);
    return nullptr;
  }

  const int m = c.ints[kM], dim = c.ints[kDim], natom = c.ints[kNatom];
  const double l = c.doubles[kL], rc = c.doubles[kRc];
  double penergy = 0.0;
  const Watched pos{c.pos, &c.pos_checked, &R, kPos};
  bool ran;
  if constexpr (R.kernel == Kernel::kEnergy) {
    ran =
        run_kernel(all_pairs(natom), pos, {},
                   [&, data = storage(c.pos)](const polylj::Interrupt *interrupt, int *error) {
                     return polylj::run_energy(system_of(data, m, l, rc, dim, natom, interrupt),
                                               &penergy, error);
                   });
  } else if constexpr (R.kernel == Kernel::kSingleEnergy) {
    ran = run_kernel(natom, pos, {},
                     [&, data = storage(c.pos), moveatom = c.ints[kMoveatom]](
                         const polylj::Interrupt *interrupt, int *error) {
                       return polylj::run_single_energy(
                           system_of(data, m, l, rc, dim, natom, interrupt), moveatom, &penergy,
                           error);
                     });
  } else {
    ran = run_kernel(
        all_pairs(natom), pos, {c.forces, &c.forces_checked, &R, kForces},
        [&, data = storage(c.pos), out = static_cast<double *>(PyArray_DATA(c.forces))](
            const polylj::Interrupt *interrupt, int *error) {
          return polylj::run_energy_forces(system_of(data, m, l, rc, dim, natom, interrupt),
                                           &penergy, out, error);
        });
  }
  if (!ran || PyErr_Occurred()) return nullptr;
  if constexpr (with_forces) {
    // "N" hands the reference that the conversion added to the tuple.
    PyObject *result = Py_BuildValue("dN", penergy, c.forces);
    c.forces = nullptr;
    return result;
  } else {
    return PyFloat_FromDouble(penergy);
  }
}

// The kernel address is the C entry point's (the routine's _cpointer);
// the wrapper runs the same kernel through its Python entry (entry.h).
template <const Routine &R>
PyObject *wrapper(PyObject *, PyObject *capi_args, PyObject *capi_keywds, KernelAddress) {
  return call_routine<R>(capi_args, capi_keywds);
}

constexpr Wrapper f2py_rout_polylj_calcenergy = wrapper<kCalcEnergy>;
constexpr Wrapper f2py_rout_polylj_calcsingleenergy = wrapper<kCalcSingleEnergy>;
constexpr Wrapper f2py_rout_polylj_calcenergyforces = wrapper<kCalcEnergyForces>;

constexpr const char *doc_f2py_rout_polylj_calcenergy = TextsOf<kCalcEnergy>::doc.s;
constexpr const char *doc_f2py_rout_polylj_calcsingleenergy = TextsOf<kCalcSingleEnergy>::doc.s;
constexpr const char *doc_f2py_rout_polylj_calcenergyforces = TextsOf<kCalcEnergyForces>::doc.s;

RoutineDef f2py_routine_defs[] = {
    {kCalcEnergy.name, reinterpret_cast<KernelAddress>(calcenergy_),
     f2py_rout_polylj_calcenergy, doc_f2py_rout_polylj_calcenergy},
    {kCalcSingleEnergy.name, reinterpret_cast<KernelAddress>(calcsingleenergy_),
     f2py_rout_polylj_calcsingleenergy, doc_f2py_rout_polylj_calcsingleenergy},
    {kCalcEnergyForces.name, reinterpret_cast<KernelAddress>(calcenergyforces_),
     f2py_rout_polylj_calcenergyforces, doc_f2py_rout_polylj_calcenergyforces},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Initialisation.

// Whether the module can run on the numpy whose table PyArray_API holds;
// if not, RuntimeError is set.
bool array_api_accepted() {
  const unsigned int version = PyArray_GetNDArrayCVersion();
#if POLYLJ_NUMPY2_HEADERS
  // numpy 2's rule: every numpy up to the headers' ABI version keeps the
  // interface of the feature version targeted, which the running numpy
  // must reach.
  if (version > static_cast<unsigned int>(NPY_ABI_VERSION)) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                 static_cast<unsigned int>(NPY_ABI_VERSION), version);
    return false;
  }
  const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
  if (feature < static_cast<unsigned int>(NPY_FEATURE_VERSION)) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against C feature version 0x%x (numpy 1.22) "
                 "but this version of numpy is 0x%x",
                 static_cast<unsigned int>(NPY_FEATURE_VERSION), feature);
    return false;
  }
  // The headers' accessors (item sizes of descriptors among them) read the
  // fields of whichever layout this tells them; left at 0 they would read
  // numpy 1.x's under numpy 2.
  PyArray_RUNTIME_VERSION = static_cast<int>(feature);
  return true;
#else
  if (version == kArrayApiVersion) return true;
  PyErr_Format(PyExc_RuntimeError,
               "module compiled against version %x of C-API but this version of numpy is %x",
               kArrayApiVersion, version);
  return false;
#endif
}

// Binds numpy's C array interface table and checks its version and byte
// order.  On failure the pending exception, if any, is printed and replaced
// by ImportError.
bool import_array_api() {
  PyArray_API = nullptr;
  PyObject *numpy = PyImport_ImportModule("numpy.core.multiarray");
  if (numpy != nullptr) {
    PyObject *c_api = PyObject_GetAttrString(numpy, "_ARRAY_API");
    if (c_api != nullptr) {
      PyArray_API = static_cast<void **>(polylj_py::pointer_from_object(c_api));
      Py_DECREF(c_api);
    }
    Py_DECREF(numpy);
  }
  if (PyArray_API != nullptr && array_api_accepted()) {
    const int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_LITTLE) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    endian == NPY_CPU_UNKNOWN_ENDIAN
                        ? "FATAL: module compiled as unknown endian"
                        : "FATAL: module compiled aslittle endian, but detected different "
                          "endianness at runtime");
  }
  if (PyErr_Occurred()) PyErr_Print();
  PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
  return false;
}

bool set_text(PyObject *d, const char *key, const char *value) {
  PyObject *s = polylj_py::text(value);
  if (s == nullptr) return false;
  const int rc = PyDict_SetItemString(d, key, s);
  Py_DECREF(s);  // the dictionary keeps it alive
  return rc == 0;
}

// Everything after module creation.  Any failure returns at once with the
// pending exception, leaving no routine object registered.
bool fill_module(PyObject *module) {
  if (!import_array_api()) return false;
  if (PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError,
                    "can't initialize module polylj (failed to import numpy)");
    return false;
  }
  PyObject *d = PyModule_GetDict(module);
  if (!set_text(d, "__version__", polylj_version) || !set_text(d, "__doc__", kModuleDoc.s))
    return false;
  polylj_error = PyErr_NewException(const_cast<char *>("polylj.error"), nullptr, nullptr);
  if (polylj_error == nullptr) return false;
  for (const RoutineDef *row = f2py_routine_defs; row->name != nullptr; ++row) {
    PyObject *routine = PyFortranObject_NewAsAttr(row);
    if (routine == nullptr) return false;
    const int rc = PyDict_SetItemString(d, row->name, routine);
    Py_DECREF(routine);
    if (rc != 0) return false;
  }
  PyObject *first = PyDict_GetItemString(d, f2py_routine_defs[0].name);
  return first != nullptr && share_error_class(polylj_error, first);
}

}  // namespace

#if POLYLJ_PY3
static struct PyModuleDef polylj_moduledef = {PyModuleDef_HEAD_INIT,
                                              "polylj",
                                              nullptr,
                                              -1,
                                              f2py_module_methods,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr};

PyMODINIT_FUNC PyInit_polylj(void) {
  polylj_module = PyModule_Create2(&polylj_moduledef, kModuleApiVersion);
  if (polylj_module == nullptr) return nullptr;
  if (!fill_module(polylj_module)) {
    Py_CLEAR(polylj_module);
    return nullptr;
  }
  return polylj_module;
}
#else
extern "C" __attribute__((visibility("default"))) void initpolylj(void) {
  polylj_module =
      Py_InitModule4("polylj", f2py_module_methods, nullptr, nullptr, kModuleApiVersion);
  if (polylj_module == nullptr) return;
  fill_module(polylj_module);
}
#endif
