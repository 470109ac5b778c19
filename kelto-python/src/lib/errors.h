// Raising Python exceptions from native failures. Every raise_* function sets the exception and
// returns nullptr, so a C API entry point can end with `return raise_...(...)`.
#pragma once

#include <string>
#include <string_view>

#include "python.h"

namespace kelto::python {

// The type's own name as Python shows it ("int", "NoneType", "KeltoClient").
std::string type_name(PyObject* object);

// The given exception type with `prefix` + `message` as its text; the text is taken as UTF-8.
PyObject* raise_error(PyObject* type, std::string_view prefix, std::string_view message);

inline PyObject* raise_runtime_error(std::string_view prefix, std::string_view message) {
  return raise_error(PyExc_RuntimeError, prefix, message);
}

// Creates the type raise_internal_fault raises, once per process; false with the error set when
// that fails. Called by the module's initialisation.
bool create_internal_fault_type();

// A broken invariant inside the module: raised as the module's own exception type, which
// derives from BaseException so that a broad `except Exception` does not hide it.
PyObject* raise_internal_fault(std::string_view message);

// For catch (...) around an entry point: MemoryError for std::bad_alloc, an internal fault for
// anything else. C++ exceptions must never cross into the interpreter.
PyObject* raise_from_current_exception();

// When the pending exception is a TypeError, replaces it by a TypeError whose text is `prefix`
// followed by the old text. Other exceptions are left as they are.
void prefix_type_error(std::string_view prefix);

}  // namespace kelto::python
