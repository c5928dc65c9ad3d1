// Routine objects and array conversion for the module (see fortranobject.h).
#include "fortranobject.h"

#include <cstdio>
#include <utility>

#include "pycompat.h"

namespace {

struct PyFortranObject {
  PyObject_HEAD
  FortranRoutineDef *def;
  PyObject *doc;  // name - doc, built on first request
};

void fortran_dealloc(PyObject *self) {
  Py_XDECREF(reinterpret_cast<PyFortranObject *>(self)->doc);
  PyObject_Del(self);
}

PyObject *fortran_call(PyObject *self, PyObject *args, PyObject *kwds) {
  const FortranRoutineDef *def = reinterpret_cast<PyFortranObject *>(self)->def;
  return def->func(self, args, kwds, def->data);
}

PyObject *fortran_repr(PyObject *self) {
  const FortranRoutineDef *def = reinterpret_cast<PyFortranObject *>(self)->def;
#if POLYLJ_PY3
  return PyUnicode_FromFormat("<fortran %s>", def->name);
#else
  return PyString_FromFormat("<fortran %s>", def->name);
#endif
}

PyObject *fortran_get_doc(PyObject *self, void *) {
  PyFortranObject *fo = reinterpret_cast<PyFortranObject *>(self);
  if (fo->doc == nullptr) {
#if POLYLJ_PY3
    fo->doc = PyUnicode_FromFormat("%s - %s\n", fo->def->name, fo->def->doc);
#else
    fo->doc = PyString_FromFormat("%s - %s\n", fo->def->name, fo->def->doc);
#endif
    if (fo->doc == nullptr) return nullptr;
  }
  Py_INCREF(fo->doc);
  return fo->doc;
}

PyObject *fortran_get_cpointer(PyObject *self, void *) {
  // The kernel address crosses as a data pointer: the platforms this builds
  // on give both the same width and representation.
  f2py_void_func kernel = reinterpret_cast<PyFortranObject *>(self)->def->data;
  return polylj_py::pointer_object(reinterpret_cast<void *>(kernel));
}

// Routine objects belong to one module, whose attributes they are under
// their own names: pickle stores them by reference, as that module's
// attribute, and a process that loads the pickle finds its own routine
// object there.
PyObject *fortran_get_module(PyObject *, void *) { return polylj_py::text("polylj"); }

PyObject *fortran_reduce(PyObject *self, PyObject *) {
  return polylj_py::text(reinterpret_cast<PyFortranObject *>(self)->def->name);
}

PyGetSetDef fortran_getset[] = {
    {const_cast<char *>("__doc__"), fortran_get_doc, nullptr, nullptr, nullptr},
    {const_cast<char *>("_cpointer"), fortran_get_cpointer, nullptr, nullptr, nullptr},
    {const_cast<char *>("__module__"), fortran_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fortran_methods[] = {
    {"__reduce__", fortran_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The module's error class crosses pickle without being a module attribute.
// Routine objects, which pickle by reference, carry it as the type
// attribute kErrorAttribute.  An instance reduces to a call of an
// ErrorClassReference with the instance's arguments (and its __dict__);
// the reference itself reduces to getattr(<routine object>, kErrorAttribute),
// so the loading process calls its own error class, reached through its
// own routine object, and gets an instance of that class.  The reference
// is callable in the process that made it too, for the copy module.

const char kErrorAttribute[] = "_error";

struct ErrorClassReference {
  PyObject_HEAD
  PyObject *routine;  // a routine object of the module, owned
  PyObject *error;    // the error class, owned
};

PyObject *error_reference_call(PyObject *self, PyObject *args, PyObject *kwds) {
  return PyObject_Call(reinterpret_cast<ErrorClassReference *>(self)->error, args, kwds);
}

PyObject *error_reference_reduce(PyObject *self, PyObject *) {
  PyObject *getattr_builtin = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
  if (getattr_builtin == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no builtin getattr");
    return nullptr;
  }
  return Py_BuildValue("(O(Os))", getattr_builtin,
                       reinterpret_cast<ErrorClassReference *>(self)->routine, kErrorAttribute);
}

PyMethodDef error_reference_methods[] = {
    {"__reduce__", error_reference_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The one reference, made by PyFortran_ShareErrorClass and kept for the
// life of the process.
PyObject *error_reference = nullptr;

// error.__reduce__: the reference, the instance's arguments, and its
// attributes when it has any (what BaseException's own reduction gives,
// with the class replaced by the reference).
PyObject *error_reduce(PyObject *self, PyObject *) {
  PyObject *args = PyObject_GetAttrString(self, "args");
  if (args == nullptr) return nullptr;
  PyObject *dict = PyObject_GetAttrString(self, "__dict__");
  if (dict == nullptr) PyErr_Clear();
  PyObject *reduced = dict != nullptr && PyDict_Check(dict) && PyDict_Size(dict) > 0
                          ? Py_BuildValue("(OOO)", error_reference, args, dict)
                          : Py_BuildValue("(OO)", error_reference, args);
  Py_XDECREF(dict);
  Py_DECREF(args);
  return reduced;
}

PyMethodDef error_reduce_def = {"__reduce__", error_reduce, METH_NOARGS, nullptr};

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
  PyObject *a = PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST,
                                nullptr);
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
  const int nd = PyArray_NDIM(arr);
  // A plain array whatever the caller's subclass (no Python code of the
  // subclass runs), always a copy of its own, cast as unsafely as needed.
  // FromArray takes the descriptor's reference.
  PyObject *t = PyArray_FromArray(arr, descr,
                                  NPY_ARRAY_FARRAY | NPY_ARRAY_ENSURECOPY |
                                      NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST);
  if (t == nullptr) return false;
  PyArrayObject *fresh = reinterpret_cast<PyArrayObject *>(t);
  PyArrayObject_fields *a = reinterpret_cast<PyArrayObject_fields *>(arr);
  PyArrayObject_fields *f = reinterpret_cast<PyArrayObject_fields *>(fresh);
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
    const char *type_text = polylj_py::str_of(reinterpret_cast<PyObject *>(Py_TYPE(obj)), &owner);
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

// Every slot not listed is zero; the type field is set by the module
// initialiser, and PyType_Ready completes the rest on first use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyFortran_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "fortran",                  // tp_name
    sizeof(PyFortranObject),    // tp_basicsize
    0,                          // tp_itemsize
    fortran_dealloc,            // tp_dealloc
    0,                          // tp_print (2.7) / tp_vectorcall_offset (3)
    nullptr,                    // tp_getattr
    nullptr,                    // tp_setattr
    nullptr,                    // tp_compare (2.7) / tp_as_async (3)
    fortran_repr,               // tp_repr
    nullptr,                    // tp_as_number
    nullptr,                    // tp_as_sequence
    nullptr,                    // tp_as_mapping
    nullptr,                    // tp_hash
    fortran_call,               // tp_call
    nullptr,                    // tp_str
    PyObject_GenericGetAttr,    // tp_getattro
    nullptr,                    // tp_setattro
    nullptr,                    // tp_as_buffer
    Py_TPFLAGS_DEFAULT,         // tp_flags
    nullptr,                    // tp_doc
    nullptr,                    // tp_traverse
    nullptr,                    // tp_clear
    nullptr,                    // tp_richcompare
    0,                          // tp_weaklistoffset
    nullptr,                    // tp_iter
    nullptr,                    // tp_iternext
    fortran_methods,            // tp_methods
    nullptr,                    // tp_members
    fortran_getset,             // tp_getset
};

// The type field is set by PyFortran_ShareErrorClass, as for PyFortran_Type.
PyTypeObject ErrorClassReference_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "fortran error class",         // tp_name
    sizeof(ErrorClassReference),   // tp_basicsize
    0,                             // tp_itemsize
    nullptr,                       // tp_dealloc: the one object lives as long as the process
    0,                             // tp_print (2.7) / tp_vectorcall_offset (3)
    nullptr,                       // tp_getattr
    nullptr,                       // tp_setattr
    nullptr,                       // tp_compare (2.7) / tp_as_async (3)
    nullptr,                       // tp_repr
    nullptr,                       // tp_as_number
    nullptr,                       // tp_as_sequence
    nullptr,                       // tp_as_mapping
    nullptr,                       // tp_hash
    error_reference_call,          // tp_call
    nullptr,                       // tp_str
    PyObject_GenericGetAttr,       // tp_getattro
    nullptr,                       // tp_setattro
    nullptr,                       // tp_as_buffer
    Py_TPFLAGS_DEFAULT,            // tp_flags
    nullptr,                       // tp_doc
    nullptr,                       // tp_traverse
    nullptr,                       // tp_clear
    nullptr,                       // tp_richcompare
    0,                             // tp_weaklistoffset
    nullptr,                       // tp_iter
    nullptr,                       // tp_iternext
    error_reference_methods,       // tp_methods
};
#pragma GCC diagnostic pop

PyObject *PyFortranObject_NewAsAttr(FortranRoutineDef *def) {
  if (!(PyFortran_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&PyFortran_Type) < 0)
    return nullptr;
  PyFortranObject *fo = PyObject_New(PyFortranObject, &PyFortran_Type);
  if (fo == nullptr) return nullptr;
  fo->def = def;
  fo->doc = nullptr;
  return reinterpret_cast<PyObject *>(fo);
}

PyArrayObject *array_from_pyobj(int type_num, npy_intp *dims, int rank, int intent,
                                PyObject *obj) {
  if (rank == 2 && intent == F2PY_INTENT_IN) return array_in(type_num, dims, obj);
  if (rank == 2 && intent == (F2PY_INTENT_INPLACE | F2PY_INTENT_OUT))
    return array_inplace(type_num, dims, obj);
  PyErr_Format(PyExc_SystemError, "array_from_pyobj: no conversion for rank %d, intent %d",
               rank, intent);
  return nullptr;
}

bool PyFortran_ShareErrorClass(PyObject *error_class, PyObject *routine) {
  if (error_reference == nullptr) {
#if POLYLJ_PY3
    Py_SET_TYPE(&ErrorClassReference_Type, &PyType_Type);
#else
    Py_TYPE(&ErrorClassReference_Type) = &PyType_Type;
#endif
    if (PyType_Ready(&ErrorClassReference_Type) < 0) return false;
    ErrorClassReference *ref = PyObject_New(ErrorClassReference, &ErrorClassReference_Type);
    if (ref == nullptr) return false;
    ref->routine = nullptr;
    ref->error = nullptr;
    error_reference = reinterpret_cast<PyObject *>(ref);
  }
  // A later initialisation in the process has its own class and routines,
  // which the reference then stands for.
  ErrorClassReference *ref = reinterpret_cast<ErrorClassReference *>(error_reference);
  Py_INCREF(routine);
  Py_XDECREF(ref->routine);
  ref->routine = routine;
  Py_INCREF(error_class);
  Py_XDECREF(ref->error);
  ref->error = error_class;
  PyObject *reduce = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(error_class),
                                       &error_reduce_def);
  if (reduce == nullptr) return false;
  const int rc = PyObject_SetAttrString(error_class, "__reduce__", reduce);
  Py_DECREF(reduce);
  if (rc != 0) return false;
  if (PyDict_SetItemString(PyFortran_Type.tp_dict, kErrorAttribute, error_class) != 0)
    return false;
  PyType_Modified(&PyFortran_Type);
  return true;
}
