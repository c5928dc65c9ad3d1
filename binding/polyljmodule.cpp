// The Python module polylj: initialiser, routine table, documentation
// texts, scalar converters and the three routine wrappers over the kernels
// of kernels/polylj.h.  One source for CPython 2.7 and CPython 3.
#define POLYLJ_DEFINE_ARRAY_API
#include "fortranobject.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "entry.h"
#include "polylj.h"
#include "pycompat.h"

// numpy's headers of 1.x bind the module to that C interface version
// exactly; numpy 2's bind it to every numpy from the targeted feature
// version (fortranobject.h) up to their own ABI version.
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

const char polylj_doc[] =
    "This module 'polylj' is auto-generated with f2py (version:2).\n"
    "Functions:\n"
    "  penergy = calcenergy(pos,m,l,rc,dim=shape(pos,1),natom=shape(pos,0))\n"
    "  penergy = calcsingleenergy(pos,m,moveatom,l,rc,dim=shape(pos,1),natom=shape(pos,0))\n"
    "  penergy,forces = calcenergyforces(pos,m,l,rc,forces,dim=shape(pos,1),natom=shape(pos,0))\n"
    ".";

const char doc_f2py_rout_polylj_calcenergy[] =
    "Function signature:\n"
    "  penergy = calcenergy(pos,m,l,rc,[dim,natom])\n"
    "Required arguments:\n"
    "  pos : input rank-2 array('d') with bounds (natom,dim)\n"
    "  m : input int\n"
    "  l : input float\n"
    "  rc : input float\n"
    "Optional arguments:\n"
    "  dim := shape(pos,1) input int\n"
    "  natom := shape(pos,0) input int\n"
    "Return objects:\n"
    "  penergy : float";

const char doc_f2py_rout_polylj_calcsingleenergy[] =
    "Function signature:\n"
    "  penergy = calcsingleenergy(pos,m,moveatom,l,rc,[dim,natom])\n"
    "Required arguments:\n"
    "  pos : input rank-2 array('d') with bounds (natom,dim)\n"
    "  m : input int\n"
    "  moveatom : input int\n"
    "  l : input float\n"
    "  rc : input float\n"
    "Optional arguments:\n"
    "  dim := shape(pos,1) input int\n"
    "  natom := shape(pos,0) input int\n"
    "Return objects:\n"
    "  penergy : float";

const char doc_f2py_rout_polylj_calcenergyforces[] =
    "Function signature:\n"
    "  penergy,forces = calcenergyforces(pos,m,l,rc,forces,[dim,natom])\n"
    "Required arguments:\n"
    "  pos : input rank-2 array('d') with bounds (natom,dim)\n"
    "  m : input int\n"
    "  l : input float\n"
    "  rc : input float\n"
    "  forces :  rank-2 array('d') with bounds (natom,dim)\n"
    "Optional arguments:\n"
    "  dim := shape(pos,1) input int\n"
    "  natom := shape(pos,0) input int\n"
    "Return objects:\n"
    "  penergy : float\n"
    "  forces : rank-2 array('d') with bounds (natom,dim)";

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
    PyObject *base = reinterpret_cast<PyObject *>(reinterpret_cast<PyTypeObject *>(type)->tp_base);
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
// Pieces shared by the wrappers.  Each returns false with an exception set.

// Arguments given by position alone, as many as the parse format takes:
// every slot is an "O", so Python's parser would only store the borrowed
// items in order.  Anything else (keywords, a count the parser refuses)
// answers false and goes to the parser, which keeps its own messages.
bool by_position(PyObject *args, PyObject *kwds, Py_ssize_t required,
                 std::initializer_list<PyObject **> slots) {
  if (kwds != nullptr || !PyTuple_CheckExact(args)) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < required || n > static_cast<Py_ssize_t>(slots.size())) return false;
  Py_ssize_t i = 0;
  for (PyObject **slot : slots) {
    if (i == n) break;
    *slot = PyTuple_GET_ITEM(args, i++);
  }
  return true;
}

// Formats a failed check as "<check>: <routine>:<name>=<value>" and raises
// it as the module's error.
bool check(bool holds, const char *format, const char *what, int value) {
  if (holds) return true;
  char errstring[256];
  std::snprintf(errstring, sizeof errstring, format, what, value);
  PyErr_SetString(polylj_error, errstring);
  return false;
}

// `pos` as a column-major double array with its rows and columns in
// dims; null on failure.  The kernels take both as 32-bit ints, so wider
// extents are refused.  Release the result with release_pos.
PyArrayObject *pos_from_pyobj(npy_intp *dims, PyObject *pos_capi, const char *errmess,
                              const char *routine) {
  PyArrayObject *arr = array_from_pyobj(NPY_DOUBLE, dims, 2, F2PY_INTENT_IN, pos_capi);
  if (arr == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(polylj_error, errmess);
    return nullptr;
  }
  for (int i = 0; i < 2; ++i) {
    if (dims[i] <= INT_MAX) continue;
    char errstring[256];
    std::snprintf(errstring, sizeof errstring,
                  "(shape(pos,%d)<=2147483647) failed for 1st argument pos: %s:shape(pos,%d)=%ld",
                  i, routine, i, static_cast<long>(dims[i]));
    PyErr_SetString(polylj_error, errstring);
    if (reinterpret_cast<PyObject *>(arr) != pos_capi) Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

// The caller's own object is never released.
void release_pos(PyArrayObject *arr, PyObject *pos_capi) {
  if (arr != nullptr && reinterpret_cast<PyObject *>(arr) != pos_capi) Py_DECREF(arr);
}

// The size checks read the same in every routine; only the format after
// them names the routine.
const char kNatomCheck[] = "(shape(pos,0)==natom) failed for 2nd keyword natom";
const char kDimCheck[] = "(shape(pos,1)==dim) failed for 1st keyword dim";

// An optional size: the extent of pos when left out (None), else converted
// and checked against that extent.
bool size_of_pos(int *v, PyObject *capi, npy_intp extent, const char *errmess,
                 const char *format, const char *what) {
  if (capi == Py_None) {
    *v = static_cast<int>(extent);
    return true;
  }
  return int_from_pyobj(v, capi, errmess) && check(extent == *v, format, what, *v);
}

// The kernels need a chain length once there is a pair.
bool chain_length_given(int m, int natom, const char *format) {
  return check(m != 0 || natom < 2, format, "(m!=0||natom<2) failed for 2nd argument m", m);
}

const double *storage(PyArrayObject *arr) {
  return static_cast<const double *>(PyArray_DATA(arr));
}

// Where an array's data lies and how it is laid out, as a wrapper checked
// it.  The conversions after pos can run the caller's code (a scalar's
// __float__, an element's conversion), which can resize or reshape pos,
// or forces while its values are cast; the kernel must read and write what
// was checked.
struct Layout {
  Layout() : data(nullptr), nd(-1) {}
  explicit Layout(PyArrayObject *arr) { take(arr); }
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

bool unchanged(bool holds, const char *what) {
  if (holds) return true;
  char errstring[256];
  std::snprintf(errstring, sizeof errstring, "%s was changed while the arguments were converted",
                what);
  PyErr_SetString(polylj_error, errstring);
  return false;
}

// forces after its conversion: the shape that the conversion checked, and
// the layout the kernel writes.
bool forces_as_checked(PyArrayObject *forces, const Layout &checked) {
  return checked.same_shape(forces) && PyArray_TYPE(forces) == NPY_DOUBLE &&
         PyArray_ISNOTSWAPPED(forces) && PyArray_ISFARRAY(forces);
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

// An array the kernel works on, and how the wrapper found it.
struct Watched {
  PyArrayObject *arr;
  const Layout *checked;
  const char *what;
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
    char errstring[256];
    std::snprintf(errstring, sizeof errstring, "%s was changed while the call ran", a.what);
    PyErr_SetString(polylj_error, errstring);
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
    case polylj::Outcome::kDone:
      return true;
    case polylj::Outcome::kNoMemory: {
      char report[512];
      polylj::allocation_report(error, report, sizeof report);
      PyErr_SetString(PyExc_MemoryError, report);
      return false;
    }
    case polylj::Outcome::kStopped:
      break;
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
// The wrappers.  Each converts and checks in its own order and stops at the
// first failure, so that failure decides the exception the caller sees.

PyObject *f2py_rout_polylj_calcenergy(PyObject *capi_self, PyObject *capi_args,
                                      PyObject *capi_keywds, f2py_void_func f2py_func) {
  // The kernel address is the C entry point's (the routine's _cpointer);
  // the wrapper runs the same kernel through its Python entry (entry.h).
  (void)capi_self;
  (void)f2py_func;
  static const char *capi_kwlist[] = {"pos", "m", "l", "rc", "dim", "natom", nullptr};
  PyObject *pos_capi = Py_None, *m_capi = Py_None, *l_capi = Py_None, *rc_capi = Py_None;
  PyObject *dim_capi = Py_None, *natom_capi = Py_None;
  int m = 0, dim = 0, natom = 0;
  double l = 0.0, rc = 0.0, penergy = 0.0;
  npy_intp pos_dims[2] = {-1, -1};

  if (!by_position(capi_args, capi_keywds, 4,
                   {&pos_capi, &m_capi, &l_capi, &rc_capi, &dim_capi, &natom_capi}) &&
      !PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOO|OO:polylj.calcenergy",
                                   const_cast<char **>(capi_kwlist), &pos_capi, &m_capi,
                                   &l_capi, &rc_capi, &dim_capi, &natom_capi))
    return nullptr;
  if (!int_from_pyobj(&m, m_capi, "polylj.calcenergy() 2nd argument (m) can't be converted to int"))
    return nullptr;
  PyArrayObject *pos = pos_from_pyobj(
      pos_dims, pos_capi,
      "failed in converting 1st argument `pos' of polylj.calcenergy to C/Fortran array",
      "calcenergy");
  if (pos == nullptr) return nullptr;
  const Layout pos_checked(pos);

  PyObject *capi_buildvalue = nullptr;
  const bool ok =
      double_from_pyobj(&l, l_capi, "polylj.calcenergy() 3rd argument (l) can't be converted to double") &&
      double_from_pyobj(&rc, rc_capi, "polylj.calcenergy() 4th argument (rc) can't be converted to double") &&
      size_of_pos(&dim, dim_capi, pos_dims[1], "polylj.calcenergy() 1st keyword (dim) can't be converted to int",
                  "%s: calcenergy:dim=%d", kDimCheck) &&
      size_of_pos(&natom, natom_capi, pos_dims[0], "polylj.calcenergy() 2nd keyword (natom) can't be converted to int",
                  "%s: calcenergy:natom=%d", kNatomCheck) &&
      chain_length_given(m, natom, "%s: calcenergy:m=%d") &&
      unchanged(pos_checked.same(pos), "1st argument `pos' of polylj.calcenergy") &&
      run_kernel(all_pairs(natom), {pos, &pos_checked, "1st argument `pos' of polylj.calcenergy"},
                 {nullptr, nullptr, nullptr},
                 [&, data = storage(pos)](const polylj::Interrupt *interrupt, int *error) {
                   return polylj::run_energy(system_of(data, m, l, rc, dim, natom, interrupt),
                                             &penergy, error);
                 });
  if (ok && !PyErr_Occurred()) capi_buildvalue = PyFloat_FromDouble(penergy);
  release_pos(pos, pos_capi);
  return capi_buildvalue;
}

PyObject *f2py_rout_polylj_calcsingleenergy(PyObject *capi_self, PyObject *capi_args,
                                            PyObject *capi_keywds, f2py_void_func f2py_func) {
  // The kernel address is the C entry point's (the routine's _cpointer);
  // the wrapper runs the same kernel through its Python entry (entry.h).
  (void)capi_self;
  (void)f2py_func;
  static const char *capi_kwlist[] = {"pos", "m", "moveatom", "l", "rc", "dim", "natom",
                                      nullptr};
  PyObject *pos_capi = Py_None, *m_capi = Py_None, *moveatom_capi = Py_None;
  PyObject *l_capi = Py_None, *rc_capi = Py_None, *dim_capi = Py_None, *natom_capi = Py_None;
  int m = 0, moveatom = 0, dim = 0, natom = 0;
  double l = 0.0, rc = 0.0, penergy = 0.0;
  npy_intp pos_dims[2] = {-1, -1};

  if (!by_position(capi_args, capi_keywds, 5,
                   {&pos_capi, &m_capi, &moveatom_capi, &l_capi, &rc_capi, &dim_capi,
                    &natom_capi}) &&
      !PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOOO|OO:polylj.calcsingleenergy",
                                   const_cast<char **>(capi_kwlist), &pos_capi, &m_capi,
                                   &moveatom_capi, &l_capi, &rc_capi, &dim_capi, &natom_capi))
    return nullptr;
  if (!int_from_pyobj(&moveatom, moveatom_capi, "polylj.calcsingleenergy() 3rd argument (moveatom) can't be converted to int"))
    return nullptr;
  if (!int_from_pyobj(&m, m_capi, "polylj.calcsingleenergy() 2nd argument (m) can't be converted to int"))
    return nullptr;
  PyArrayObject *pos = pos_from_pyobj(
      pos_dims, pos_capi,
      "failed in converting 1st argument `pos' of polylj.calcsingleenergy to C/Fortran array",
      "calcsingleenergy");
  if (pos == nullptr) return nullptr;
  const Layout pos_checked(pos);

  PyObject *capi_buildvalue = nullptr;
  const bool ok =
      double_from_pyobj(&l, l_capi, "polylj.calcsingleenergy() 4th argument (l) can't be converted to double") &&
      double_from_pyobj(&rc, rc_capi, "polylj.calcsingleenergy() 5th argument (rc) can't be converted to double") &&
      size_of_pos(&natom, natom_capi, pos_dims[0], "polylj.calcsingleenergy() 2nd keyword (natom) can't be converted to int",
                  "%s: calcsingleenergy:natom=%d", kNatomCheck) &&
      size_of_pos(&dim, dim_capi, pos_dims[1], "polylj.calcsingleenergy() 1st keyword (dim) can't be converted to int",
                  "%s: calcsingleenergy:dim=%d", kDimCheck) &&
      check(0 <= moveatom && moveatom < natom, "%s: calcsingleenergy:moveatom=%d", "(0<=moveatom&&moveatom<natom) failed for 3rd argument moveatom", moveatom) &&
      chain_length_given(m, natom, "%s: calcsingleenergy:m=%d") &&
      unchanged(pos_checked.same(pos), "1st argument `pos' of polylj.calcsingleenergy") &&
      run_kernel(natom, {pos, &pos_checked, "1st argument `pos' of polylj.calcsingleenergy"},
                 {nullptr, nullptr, nullptr},
                 [&, data = storage(pos)](const polylj::Interrupt *interrupt, int *error) {
                   return polylj::run_single_energy(
                       system_of(data, m, l, rc, dim, natom, interrupt), moveatom, &penergy,
                       error);
                 });
  if (ok && !PyErr_Occurred()) capi_buildvalue = PyFloat_FromDouble(penergy);
  release_pos(pos, pos_capi);
  return capi_buildvalue;
}

PyObject *f2py_rout_polylj_calcenergyforces(PyObject *capi_self, PyObject *capi_args,
                                            PyObject *capi_keywds, f2py_void_func f2py_func) {
  // The kernel address is the C entry point's (the routine's _cpointer);
  // the wrapper runs the same kernel through its Python entry (entry.h).
  (void)capi_self;
  (void)f2py_func;
  static const char *capi_kwlist[] = {"pos", "m", "l", "rc", "forces", "dim", "natom",
                                      nullptr};
  PyObject *pos_capi = Py_None, *m_capi = Py_None, *l_capi = Py_None, *rc_capi = Py_None;
  PyObject *forces_capi = Py_None, *dim_capi = Py_None, *natom_capi = Py_None;
  int m = 0, dim = 0, natom = 0;
  double l = 0.0, rc = 0.0, penergy = 0.0;
  npy_intp pos_dims[2] = {-1, -1};
  npy_intp forces_dims[2] = {-1, -1};

  if (!by_position(capi_args, capi_keywds, 5,
                   {&pos_capi, &m_capi, &l_capi, &rc_capi, &forces_capi, &dim_capi,
                    &natom_capi}) &&
      !PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOOO|OO:polylj.calcenergyforces",
                                   const_cast<char **>(capi_kwlist), &pos_capi, &m_capi,
                                   &l_capi, &rc_capi, &forces_capi, &dim_capi, &natom_capi))
    return nullptr;
  if (!int_from_pyobj(&m, m_capi, "polylj.calcenergyforces() 2nd argument (m) can't be converted to int"))
    return nullptr;
  PyArrayObject *pos = pos_from_pyobj(
      pos_dims, pos_capi,
      "failed in converting 1st argument `pos' of polylj.calcenergyforces to C/Fortran array",
      "calcenergyforces");
  if (pos == nullptr) return nullptr;
  const Layout pos_checked(pos);

  PyObject *capi_buildvalue = nullptr;
  PyArrayObject *forces = nullptr;
  bool ok =
      double_from_pyobj(&l, l_capi, "polylj.calcenergyforces() 3rd argument (l) can't be converted to double") &&
      double_from_pyobj(&rc, rc_capi, "polylj.calcenergyforces() 4th argument (rc) can't be converted to double") &&
      size_of_pos(&natom, natom_capi, pos_dims[0], "polylj.calcenergyforces() 2nd keyword (natom) can't be converted to int",
                  "%s: calcenergyforces:natom=%d", kNatomCheck) &&
      size_of_pos(&dim, dim_capi, pos_dims[1], "polylj.calcenergyforces() 1st keyword (dim) can't be converted to int",
                  "%s: calcenergyforces:dim=%d", kDimCheck) &&
      chain_length_given(m, natom, "%s: calcenergyforces:m=%d");
  Layout forces_checked, forces_converted;
  if (ok) {
    forces_dims[0] = natom;
    forces_dims[1] = dim;
    if (PyArray_Check(forces_capi)) forces_checked.take(reinterpret_cast<PyArrayObject *>(forces_capi));
    forces = array_from_pyobj(NPY_DOUBLE, forces_dims, 2, F2PY_INTENT_INPLACE | F2PY_INTENT_OUT,
                              forces_capi);
    if (forces == nullptr) {
      if (!PyErr_Occurred())
        PyErr_SetString(polylj_error, "failed in converting 5th argument `forces' of polylj.calcenergyforces to C/Fortran array");
      ok = false;
    }
  }
  // The shape the conversion checked is the one forces had when it began:
  // casting its values can run the caller's code.
  if (ok) {
    forces_converted.take(forces);
    ok = unchanged(pos_checked.same(pos), "1st argument `pos' of polylj.calcenergyforces") &&
         unchanged(forces_as_checked(forces, forces_checked),
                   "5th argument `forces' of polylj.calcenergyforces") &&
         run_kernel(all_pairs(natom),
                    {pos, &pos_checked, "1st argument `pos' of polylj.calcenergyforces"},
                    {forces, &forces_converted, "5th argument `forces' of polylj.calcenergyforces"},
                    [&, data = storage(pos), out = static_cast<double *>(PyArray_DATA(forces))](
                        const polylj::Interrupt *interrupt, int *error) {
                      return polylj::run_energy_forces(
                          system_of(data, m, l, rc, dim, natom, interrupt), &penergy, out, error);
                    }) &&
         !PyErr_Occurred();
  }
  if (ok) {
    // "N" hands the reference that the conversion added to the tuple.
    capi_buildvalue = Py_BuildValue("dN", penergy, forces);
  } else {
    Py_XDECREF(forces);
  }
  release_pos(pos, pos_capi);
  return capi_buildvalue;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
FortranRoutineDef f2py_routine_defs[] = {
    {"calcenergy", -1, {{-1}}, 0, reinterpret_cast<f2py_void_func>(calcenergy_),
     f2py_rout_polylj_calcenergy, doc_f2py_rout_polylj_calcenergy},
    {"calcsingleenergy", -1, {{-1}}, 0, reinterpret_cast<f2py_void_func>(calcsingleenergy_),
     f2py_rout_polylj_calcsingleenergy, doc_f2py_rout_polylj_calcsingleenergy},
    {"calcenergyforces", -1, {{-1}}, 0, reinterpret_cast<f2py_void_func>(calcenergyforces_),
     f2py_rout_polylj_calcenergyforces, doc_f2py_rout_polylj_calcenergyforces},
    {nullptr, 0, {{0}}, 0, nullptr, nullptr, nullptr},
};
#pragma GCC diagnostic pop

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
#if POLYLJ_PY3
  Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
#else
  Py_TYPE(&PyFortran_Type) = &PyType_Type;
#endif
  if (!import_array_api()) return false;
  if (PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, "can't initialize module polylj (failed to import numpy)");
    return false;
  }
  PyObject *d = PyModule_GetDict(module);
  if (!set_text(d, "__version__", polylj_version) || !set_text(d, "__doc__", polylj_doc))
    return false;
  polylj_error = PyErr_NewException(const_cast<char *>("polylj.error"), nullptr, nullptr);
  if (polylj_error == nullptr) return false;
  for (FortranRoutineDef *row = f2py_routine_defs; row->name != nullptr; ++row) {
    PyObject *routine = PyFortranObject_NewAsAttr(row);
    if (routine == nullptr) return false;
    const int rc = PyDict_SetItemString(d, row->name, routine);
    Py_DECREF(routine);
    if (rc != 0) return false;
  }
  PyObject *first = PyDict_GetItemString(d, f2py_routine_defs[0].name);
  return first != nullptr && PyFortran_ShareErrorClass(polylj_error, first);
}

}  // namespace

#if POLYLJ_PY3
static struct PyModuleDef polylj_moduledef = {
    PyModuleDef_HEAD_INIT, "polylj", nullptr, -1, f2py_module_methods,
    nullptr,               nullptr,  nullptr, nullptr};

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
  polylj_module = Py_InitModule4("polylj", f2py_module_methods, nullptr, nullptr,
                                 kModuleApiVersion);
  if (polylj_module == nullptr) return;
  fill_module(polylj_module);
}
#endif
