/* polylj_callbase: the cheapest correct Python entry into the single-atom
 * kernel, as the yardstick for the call cost of polylj.calcsingleenergy.
 *
 * It parses exactly what polylj parses (same format, same keywords), reads
 * each scalar with the interpreter's own one-step conversion, converts pos
 * once with numpy's PyArray_FromAny to a column-major double array, and
 * calls the very kernel polylj calls.  Whatever polylj spends beyond this
 * is the cost of its wrapper.  Only what a caller of the benchmark passes
 * is supported: a rank-2 pos, int and float scalars. */
#include <Python.h>

#include <limits.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "polylj.h"

#if PY_MAJOR_VERSION >= 3
#define CALLBASE_AS_LONG PyLong_AsLong
#else
#define CALLBASE_AS_LONG PyInt_AsLong
#endif

/* 1 and *v set, or 0 with an exception set. */
static int read_int(PyObject *obj, int *v) {
  const long x = CALLBASE_AS_LONG(obj);
  if (x == -1 && PyErr_Occurred()) return 0;
  if (x < INT_MIN || x > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value does not fit a C int");
    return 0;
  }
  *v = (int)x;
  return 1;
}

static int read_double(PyObject *obj, double *v) {
  *v = PyFloat_AsDouble(obj);
  return !(*v == -1.0 && PyErr_Occurred());
}

/* An optional size: the extent when left out, else equal to it. */
static int read_size(PyObject *obj, npy_intp extent, int *v) {
  if (obj == Py_None) {
    if (extent > INT_MAX) {
      PyErr_SetString(PyExc_ValueError, "pos is too large");
      return 0;
    }
    *v = (int)extent;
    return 1;
  }
  if (!read_int(obj, v)) return 0;
  if (*v != extent) {
    PyErr_SetString(PyExc_ValueError, "size does not match pos");
    return 0;
  }
  return 1;
}

static PyObject *callbase_calcsingleenergy(PyObject *self, PyObject *args, PyObject *kwds) {
  static char *kwlist[] = {"pos", "m", "moveatom", "l", "rc", "dim", "natom", NULL};
  PyObject *pos_obj, *m_obj, *moveatom_obj, *l_obj, *rc_obj;
  PyObject *dim_obj = Py_None, *natom_obj = Py_None;
  int m, moveatom, dim, natom;
  double l, rc, penergy = 0.0;
  PyArrayObject *pos;
  int ok;
  (void)self;

  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOO|OO:polylj_callbase.calcsingleenergy",
                                   kwlist, &pos_obj, &m_obj, &moveatom_obj, &l_obj, &rc_obj,
                                   &dim_obj, &natom_obj))
    return NULL;
  if (!read_int(moveatom_obj, &moveatom) || !read_int(m_obj, &m)) return NULL;
  /* Always a new reference: the caller's own array when it already is a
   * column-major double array, else a converted copy. */
  pos = (PyArrayObject *)PyArray_FROMANY(pos_obj, NPY_DOUBLE, 2, 2,
                                         NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST);
  if (pos == NULL) return NULL;
  ok = read_double(l_obj, &l) && read_double(rc_obj, &rc) &&
       read_size(natom_obj, PyArray_DIM(pos, 0), &natom) &&
       read_size(dim_obj, PyArray_DIM(pos, 1), &dim);
  if (ok && !(0 <= moveatom && moveatom < natom && (m != 0 || natom < 2))) {
    PyErr_SetString(PyExc_ValueError, "moveatom or m out of range");
    ok = 0;
  }
  if (ok)
    calcsingleenergy_((const double *)PyArray_DATA(pos), &m, &moveatom, &l, &rc, &penergy, &dim,
                      &natom);
  Py_DECREF(pos);
  return ok ? PyFloat_FromDouble(penergy) : NULL;
}

static PyMethodDef callbase_methods[] = {
    {"calcsingleenergy", (PyCFunction)(void (*)(void))callbase_calcsingleenergy,
     METH_VARARGS | METH_KEYWORDS,
     "penergy = calcsingleenergy(pos,m,moveatom,l,rc,[dim,natom])"},
    {NULL, NULL, 0, NULL}};

#if PY_MAJOR_VERSION >= 3
static struct PyModuleDef callbase_module = {
    PyModuleDef_HEAD_INIT, "polylj_callbase", NULL, -1, callbase_methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_polylj_callbase(void) {
  PyObject *module;
  import_array();
  module = PyModule_Create(&callbase_module);
  return module;
}
#else
PyMODINIT_FUNC initpolylj_callbase(void) {
  import_array();
  Py_InitModule("polylj_callbase", callbase_methods);
}
#endif
