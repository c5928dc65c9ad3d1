// numpy's C interface as the module binds it, and the conversion of an
// argument to a column-major array under intent flags.
//
// Exactly one translation unit defines POLYLJ_DEFINE_ARRAY_API before
// including this header: it holds numpy's interface table `PyArray_API`,
// which the module initialiser binds; every other unit refers to it.
#ifndef POLYLJ_BINDING_ARRAY_CONVERSION_H
#define POLYLJ_BINDING_ARRAY_CONVERSION_H

#include <Python.h>

// numpy 2's headers build one module for every numpy from 1.22 on: the
// C feature version targeted is 1.22's (0xf), the first whose array struct
// ends with the allocator handle, which the in-place conversion swaps with
// the buffer; from then on the struct is the same in every release.  The
// headers of a numpy 1.x (Python 2.7's 1.16) build for that numpy's own
// version alone, and the struct is read with every field those headers have.
#include <numpy/_numpyconfig.h>
#if NPY_ABI_VERSION >= 0x02000000
#define POLYLJ_NUMPY2_HEADERS 1
#define NPY_TARGET_VERSION 0x0000000f
#else
#define POLYLJ_NUMPY2_HEADERS 0
#define NPY_TARGET_VERSION NPY_API_VERSION
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API
#ifndef POLYLJ_DEFINE_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

// Intent flags understood by array_from_pyobj.
#define F2PY_INTENT_IN 1
#define F2PY_INTENT_OUT 4
#define F2PY_INTENT_INPLACE 256

// Converts `obj` to a rank-2 column-major array of element type `type_num`.
//
// F2PY_INTENT_IN: both extents in `dims` are filled from the object.  A
// writeable, aligned, native, column-major contiguous array of the type is
// returned as it is, with no reference added; anything else yields a new
// array holding a converted copy, which the caller releases.
//
// F2PY_INTENT_INPLACE | F2PY_INTENT_OUT: `obj` must be an array whose shape
// agrees with `dims` (a required extent of 0 counts as 1; axes missing
// below rank 2 and axes beyond it count as 1).  The result is always `obj`
// with one reference added; if it was not yet in the required layout and
// type, it now holds a new buffer with its values cast, and keeps its old
// buffer alive for any view of it.  Casting the values can run the
// caller's code (an element's own conversion): if that gives `obj` another
// shape, `obj` keeps that shape over its own buffer, unconverted, and the
// caller, which must check the result's layout anyway, refuses it.
//
// An extent that does not agree prints one line on standard error and
// returns null with no exception set; other failures set one.
PyArrayObject *array_from_pyobj(int type_num, npy_intp *dims, int rank, int intent,
                                PyObject *obj);

#endif
