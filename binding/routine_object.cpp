// Routine objects and the error class they share (see routine_object.h).
#include "routine_object.h"

#include "pycompat.h"

namespace {

struct RoutineObject {
  PyObject_HEAD
  const RoutineDef *def;
  PyObject *doc;  // name - doc, built on first request
};

void routine_dealloc(PyObject *self) {
  Py_XDECREF(reinterpret_cast<RoutineObject *>(self)->doc);
  PyObject_Del(self);
}

PyObject *routine_call(PyObject *self, PyObject *args, PyObject *kwds) {
  const RoutineDef *def = reinterpret_cast<RoutineObject *>(self)->def;
  return def->wrapper(self, args, kwds, def->kernel);
}

PyObject *routine_repr(PyObject *self) {
  const RoutineDef *def = reinterpret_cast<RoutineObject *>(self)->def;
#if POLYLJ_PY3
  return PyUnicode_FromFormat("<fortran %s>", def->name);
#else
  return PyString_FromFormat("<fortran %s>", def->name);
#endif
}

PyObject *routine_get_doc(PyObject *self, void *) {
  RoutineObject *fo = reinterpret_cast<RoutineObject *>(self);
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

PyObject *routine_get_cpointer(PyObject *self, void *) {
  // The kernel address crosses as a data pointer: the platforms this builds
  // on give both the same width and representation.
  KernelAddress kernel = reinterpret_cast<RoutineObject *>(self)->def->kernel;
  return polylj_py::pointer_object(reinterpret_cast<void *>(kernel));
}

// Routine objects belong to one module, whose attributes they are under
// their own names: pickle stores them by reference, as that module's
// attribute, and a process that loads the pickle finds its own routine
// object there.
PyObject *routine_get_module(PyObject *, void *) { return polylj_py::text("polylj"); }

PyObject *routine_reduce(PyObject *self, PyObject *) {
  return polylj_py::text(reinterpret_cast<RoutineObject *>(self)->def->name);
}

PyGetSetDef routine_getset[] = {
    {const_cast<char *>("__doc__"), routine_get_doc, nullptr, nullptr, nullptr},
    {const_cast<char *>("_cpointer"), routine_get_cpointer, nullptr, nullptr, nullptr},
    {const_cast<char *>("__module__"), routine_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef routine_methods[] = {
    {"__reduce__", routine_reduce, METH_NOARGS, nullptr},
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

// The one reference, made by share_error_class and kept for the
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

// Every slot not listed is zero; ready() completes the rest on first use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject RoutineObject_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)  // ob_base
    "fortran",                         // tp_name
    sizeof(RoutineObject),             // tp_basicsize
    0,                                 // tp_itemsize
    routine_dealloc,                   // tp_dealloc
    0,                                 // tp_print (2.7) / tp_vectorcall_offset (3)
    nullptr,                           // tp_getattr
    nullptr,                           // tp_setattr
    nullptr,                           // tp_compare (2.7) / tp_as_async (3)
    routine_repr,                      // tp_repr
    nullptr,                           // tp_as_number
    nullptr,                           // tp_as_sequence
    nullptr,                           // tp_as_mapping
    nullptr,                           // tp_hash
    routine_call,                      // tp_call
    nullptr,                           // tp_str
    PyObject_GenericGetAttr,           // tp_getattro
    nullptr,                           // tp_setattro
    nullptr,                           // tp_as_buffer
    Py_TPFLAGS_DEFAULT,                // tp_flags
    nullptr,                           // tp_doc
    nullptr,                           // tp_traverse
    nullptr,                           // tp_clear
    nullptr,                           // tp_richcompare
    0,                                 // tp_weaklistoffset
    nullptr,                           // tp_iter
    nullptr,                           // tp_iternext
    routine_methods,                   // tp_methods
    nullptr,                           // tp_members
    routine_getset,                    // tp_getset
};

PyTypeObject ErrorClassReference_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)  // ob_base
    "fortran error class",             // tp_name
    sizeof(ErrorClassReference),       // tp_basicsize
    0,                                 // tp_itemsize
    nullptr,                  // tp_dealloc: the one object lives as long as the process
    0,                        // tp_print (2.7) / tp_vectorcall_offset (3)
    nullptr,                  // tp_getattr
    nullptr,                  // tp_setattr
    nullptr,                  // tp_compare (2.7) / tp_as_async (3)
    nullptr,                  // tp_repr
    nullptr,                  // tp_as_number
    nullptr,                  // tp_as_sequence
    nullptr,                  // tp_as_mapping
    nullptr,                  // tp_hash
    error_reference_call,     // tp_call
    nullptr,                  // tp_str
    PyObject_GenericGetAttr,  // tp_getattro
    nullptr,                  // tp_setattro
    nullptr,                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT,       // tp_flags
    nullptr,                  // tp_doc
    nullptr,                  // tp_traverse
    nullptr,                  // tp_clear
    nullptr,                  // tp_richcompare
    0,                        // tp_weaklistoffset
    nullptr,                  // tp_iter
    nullptr,                  // tp_iternext
    error_reference_methods,  // tp_methods
};
#pragma GCC diagnostic pop

// A static type object's own type is filled in here, not in its
// initialiser: the interpreter's type object lies in another library.
bool ready(PyTypeObject *type) {
  if (type->tp_flags & Py_TPFLAGS_READY) return true;
#if POLYLJ_PY3
  Py_SET_TYPE(type, &PyType_Type);
#else
  Py_TYPE(type) = &PyType_Type;
#endif
  return PyType_Ready(type) == 0;
}

}  // namespace

PyObject *PyFortranObject_NewAsAttr(const RoutineDef *def) {
  if (!ready(&RoutineObject_Type)) return nullptr;
  RoutineObject *fo = PyObject_New(RoutineObject, &RoutineObject_Type);
  if (fo == nullptr) return nullptr;
  fo->def = def;
  fo->doc = nullptr;
  return reinterpret_cast<PyObject *>(fo);
}

bool share_error_class(PyObject *error_class, PyObject *routine) {
  if (error_reference == nullptr) {
    if (!ready(&ErrorClassReference_Type)) return false;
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
  PyObject *reduce =
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(error_class), &error_reduce_def);
  if (reduce == nullptr) return false;
  const int rc = PyObject_SetAttrString(error_class, "__reduce__", reduce);
  Py_DECREF(reduce);
  if (rc != 0) return false;
  if (PyDict_SetItemString(RoutineObject_Type.tp_dict, kErrorAttribute, error_class) != 0)
    return false;
  PyType_Modified(&RoutineObject_Type);
  return true;
}
