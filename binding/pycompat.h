// The few places where the module's source differs between CPython 2.7 and
// CPython 3: texts, opaque-pointer objects and the integer and byte-string
// types.  Everything else is written once against the common C interface.
#ifndef POLYLJ_BINDING_PYCOMPAT_H
#define POLYLJ_BINDING_PYCOMPAT_H

#include <Python.h>

#if PY_MAJOR_VERSION >= 3
#define POLYLJ_PY3 1
#else
#define POLYLJ_PY3 0
#endif

namespace polylj_py {

// A native text object: str on either interpreter (bytes on 2.7, wide
// characters on 3).  Only ASCII is ever passed.
inline PyObject *text(const char *s) {
#if POLYLJ_PY3
  return PyUnicode_FromString(s);
#else
  return PyString_FromString(s);
#endif
}

// An opaque-pointer object wrapping `p` (PyCObject on 2.7, PyCapsule on 3),
// with no destructor and, on 3, no name.
inline PyObject *pointer_object(void *p) {
#if POLYLJ_PY3
  return PyCapsule_New(p, nullptr, nullptr);
#else
  return PyCObject_FromVoidPtr(p, nullptr);
#endif
}

// The address held by `obj` if its type is exactly the interpreter's
// opaque-pointer type (subtypes are not accepted), else null.  A capsule is
// read under whatever name it carries: the address is wanted, not the name.
inline void *pointer_from_object(PyObject *obj) {
#if POLYLJ_PY3
  if (Py_TYPE(obj) != &PyCapsule_Type) return nullptr;
  void *p = PyCapsule_GetPointer(obj, PyCapsule_GetName(obj));
  if (p == nullptr) PyErr_Clear();
  return p;
#else
  if (Py_TYPE(obj) != &PyCObject_Type) return nullptr;
  return PyCObject_AsVoidPtr(obj);
#endif
}

// Python's integer type as the converters see it (int, bool included, on
// 3; the native int on 2.7, whose long integers go through the numeric
// conversion) and its byte-string type.
inline bool is_int(PyObject *obj) {
#if POLYLJ_PY3
  return PyLong_Check(obj);
#else
  return PyInt_Check(obj);
#endif
}

inline bool is_bytes(PyObject *obj) {
#if POLYLJ_PY3
  return PyBytes_Check(obj);
#else
  return PyString_Check(obj);
#endif
}

// Python's int conversion of an arbitrary object: int() on 3, int() of 2.7
// (which may give a long integer object).
inline PyObject *number_int(PyObject *obj) {
#if POLYLJ_PY3
  return PyNumber_Long(obj);
#else
  return PyNumber_Int(obj);
#endif
}

// The value of an integer object as a C long; -1 with OverflowError pending
// when it does not fit.
inline long int_value(PyObject *obj) {
#if !POLYLJ_PY3
  if (PyInt_Check(obj)) return PyInt_AS_LONG(obj);
#endif
  return PyLong_AsLong(obj);
}

inline Py_ssize_t text_length(PyObject *obj) {
#if POLYLJ_PY3
  return PyUnicode_GetLength(obj);
#else
  return PyUnicode_GetSize(obj);
#endif
}

// The text of str(obj) as UTF-8, or null with an exception pending.  The
// returned bytes live in *owner, which the caller releases.
inline const char *str_of(PyObject *obj, PyObject **owner) {
  PyObject *s = PyObject_Str(obj);
  *owner = s;
  if (s == nullptr) return nullptr;
#if POLYLJ_PY3
  return PyUnicode_AsUTF8(s);
#else
  return PyString_AsString(s);
#endif
}

}  // namespace polylj_py

#endif
