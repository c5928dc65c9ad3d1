// The conversion of an argument to a column-major array (see
// array_conversion.h).
#include "array_conversion.h"

#include <cstdio>
#include <utility>

#include "pycompat.h"

namespace {

// Axis counted from 0, required extent, found extent.
void report_extent(int axis, npy_intp required, npy_intp found) {
  std::fprintf(stderr, "%d-th dimension must be fixed to %ld but got %ld\n", axis,
               static_cast<long>(required), static_cast<long>(found));
}

// Rows and columns of a converted intent-in array.  A 1-D input of n >= 1
// is n x 1 and an empty one 1 x 0; a number 1 x 1; above rank 2 the axes of
// length 1 drop out, the first remaining one gives the rows and the others
// multiply into the columns (the column-major storage already has that
// order), and an axis of length 0 is refused.
bool input_extents(PyArrayObject *arr, npy_intp *dims) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp *shape = PyArray_DIMS(arr);
  if (nd == 2) {
    dims[0] = shape[0];
    dims[1] = shape[1];
  } else if (nd == 1) {
    dims[0] = shape[0] > 0 ? shape[0] : 1;
    dims[1] = shape[0] > 0 ? 1 : 0;
  } else {
    dims[0] = 1;
    dims[1] = 1;
    bool have_rows = false;
    for (int i = 0; i < nd; ++i) {
      if (shape[i] == 0) {
        std::fprintf(stderr, "%d-th dimension must be nonzero but got 0\n", i);
        return false;
      }
      if (shape[i] == 1) continue;
      if (have_rows) {
        dims[1] *= shape[i];
      } else {
        dims[0] = shape[i];
        have_rows = true;
      }
    }
  }
  return true;
}

bool in_required_layout(PyArrayObject *arr, int type_num) {
  return PyArray_TYPE(arr) == type_num && PyArray_ISNOTSWAPPED(arr) && PyArray_ISFARRAY(arr);
}

PyArrayObject *array_in(int type_num, npy_intp *dims, PyObject *obj) {
  // An array already in the required layout is what PyArray_FromAny would
  // hand back itself; asking it costs more than a short call's kernel.
  if (PyArray_Check(obj)) {
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    if (in_required_layout(arr, type_num)) return input_extents(arr, dims) ? arr : nullptr;
  }
  PyArray_Descr *descr = PyArray_DescrFromType(type_num);
  if (descr == nullptr) return nullptr;
  // FromAny takes the descriptor's reference.
  PyObject *a =
      PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr);
  if (a == nullptr) return nullptr;
  PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(a);
  if (!input_extents(arr, dims)) {
    Py_DECREF(a);
    return nullptr;
  }
  // The caller's own array comes back borrowed: the caller's reference
  // keeps it alive, and the caller releases only what is not its own.
  if (a == obj) Py_DECREF(a);
  return arr;
}

// The shape of `arr` against the required (dims[0], dims[1]): a required
// extent of 0 counts as 1, as does a missing axis below rank 2 and every
// axis beyond it.  With those counted, the shape must be equal axis by
// axis; the first axis that differs is reported.
bool inplace_extents_agree(PyArrayObject *arr, const npy_intp *dims) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp *shape = PyArray_DIMS(arr);
  const int axes = nd > 2 ? nd : 2;
  for (int i = 0; i < axes; ++i) {
    const npy_intp required = i < 2 && dims[i] != 0 ? dims[i] : 1;
    const npy_intp found = i < nd ? shape[i] : 1;
    if (found != required) {
      report_extent(i, required, found);
      return false;
    }
  }
  return true;
}

bool same_shape(PyArrayObject *a, PyArrayObject *b) {
  if (PyArray_NDIM(a) != PyArray_NDIM(b)) return false;
  for (int i = 0; i < PyArray_NDIM(a); ++i)
    if (PyArray_DIMS(a)[i] != PyArray_DIMS(b)[i]) return false;
  return true;
}

// The array struct gained a field in C feature version 0xe and another in
// 0xf.  Fields are swapped by the layout compiled in, so the numpy running
// must have the same one.
int layout_generation(unsigned int feature_version) {
  return feature_version >= 0xf ? 2 : feature_version >= 0xe ? 1 : 0;
}

// Gives `arr` a new column-major buffer of `type_num` holding its values
// cast, in place: the object stays the caller's.  The new array `fresh`
// and `arr` exchange buffers, element types, strides, flags, bases (and
// allocators); `fresh` then holds the old buffer and becomes the base of
// `arr`, so views and exported buffers of the old storage stay valid for
// as long as `arr` lives.
//
// The copy is made by PyArray_FromArray, whose place in numpy's table is
// the same in 1.x and 2.x; PyArray_CopyInto's is not (numpy 2's headers
// name a slot that numpy 1.x fills with another function).
//
// True also when the shape of `arr` changed meanwhile: `arr` then keeps
// its own buffer, unconverted (see array_from_pyobj).
bool convert_in_place(PyArrayObject *arr, int type_num) {
  const unsigned int runtime = PyArray_GetNDArrayCFeatureVersion();
  if (layout_generation(runtime) != layout_generation(NPY_FEATURE_VERSION)) {
    PyErr_Format(PyExc_RuntimeError,
                 "in-place conversion needs the array layout of C feature version %x, "
                 "but this numpy has %x",
                 static_cast<unsigned int>(NPY_FEATURE_VERSION), runtime);
    return false;
  }
  PyArray_Descr *descr = PyArray_DescrFromType(type_num);
  if (descr == nullptr) return false;
  // A plain array whatever the caller's subclass (no Python code of the
  // subclass runs), always a copy of its own, cast as unsafely as needed.
  // FromArray takes the descriptor's reference.
  PyObject *t = PyArray_FromArray(
      arr, descr,
      NPY_ARRAY_FARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST);
  if (t == nullptr) return false;
  PyArrayObject *fresh = reinterpret_cast<PyArrayObject *>(t);
  // The copy has the shape `arr` had when the cast began; the cast can run
  // the caller's code, which may have given `arr` another since.  The
  // buffers then stay where they are: swapped, `arr` would describe its new
  // shape over a buffer made for the old one.
  if (!same_shape(arr, fresh)) {
    Py_DECREF(t);
    return true;
  }
  PyArrayObject_fields *a = reinterpret_cast<PyArrayObject_fields *>(arr);
  PyArrayObject_fields *f = reinterpret_cast<PyArrayObject_fields *>(fresh);
  const int nd = PyArray_NDIM(arr);
  std::swap(a->data, f->data);
  for (int i = 0; i < nd; ++i) std::swap(a->strides[i], f->strides[i]);
  std::swap(a->descr, f->descr);
  std::swap(a->flags, f->flags);
  std::swap(a->base, f->base);
#if NPY_FEATURE_VERSION >= 0xf
  std::swap(a->mem_handler, f->mem_handler);
#endif
  a->base = t;  // was fresh's base: none
  return true;
}

PyArrayObject *array_inplace(int type_num, const npy_intp *dims, PyObject *obj) {
  if (!PyArray_Check(obj)) {
    PyObject *owner = nullptr;
    const char *type_text =
        polylj_py::str_of(reinterpret_cast<PyObject *>(Py_TYPE(obj)), &owner);
    if (type_text != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "failed to initialize intent(inout|inplace|cache) array -- "
                   "input must be array but got %s",
                   type_text);
    }
    Py_XDECREF(owner);
    return nullptr;
  }
  PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
  if (!inplace_extents_agree(arr, dims)) return nullptr;
  if (!in_required_layout(arr, type_num) && !convert_in_place(arr, type_num)) return nullptr;
  Py_INCREF(obj);
  return arr;
}

}  // namespace

PyArrayObject *array_from_pyobj(int type_num, npy_intp *dims, int rank, int intent,
                                PyObject *obj) {
  if (rank == 2 && intent == F2PY_INTENT_IN) return array_in(type_num, dims, obj);
  if (rank == 2 && intent == (F2PY_INTENT_INPLACE | F2PY_INTENT_OUT))
    return array_inplace(type_num, dims, obj);
  PyErr_Format(PyExc_SystemError, "array_from_pyobj: no conversion for rank %d, intent %d",
               rank, intent);
  return nullptr;
}
