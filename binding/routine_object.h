// Routine objects: the callables that the module holds under its routines'
// names, each bound to one row of a routine table, and the sharing of the
// module's error class with pickle through them.
#ifndef POLYLJ_BINDING_ROUTINE_OBJECT_H
#define POLYLJ_BINDING_ROUTINE_OBJECT_H

#include <Python.h>

// A kernel address as the table stores it: the routine object's _cpointer.
typedef void (*KernelAddress)(void);

// A routine's wrapper: the routine object, the positional arguments, the
// keyword arguments (or null) and the kernel address of the row.
typedef PyObject *(*Wrapper)(PyObject *capi_self, PyObject *capi_args, PyObject *capi_keywds,
                             KernelAddress f2py_func);

// One row of a routine table; a row whose name is null ends the table.
// Routine objects keep the row's address, so a table must outlive them.
struct RoutineDef {
  const char *name;
  KernelAddress kernel;
  Wrapper wrapper;
  const char *doc;  // __doc__ is "<name> - <doc>\n"
};

// A new routine object, of the type named "fortran", bound to `def`, or
// null with an exception set.
PyObject *PyFortranObject_NewAsAttr(const RoutineDef *def);

// Makes instances of `error_class`, an exception class that the module
// raises but does not hold, pickle by reference (to cross into and out of
// worker processes): they are rebuilt, in the process that loads them, as
// instances of that process's own class, reached through the routine
// object of the same name as `routine`.  Routine objects must already
// exist.  False with an exception set on failure.
bool share_error_class(PyObject *error_class, PyObject *routine);

#endif
