// Conversions of one Python argument to its native kind, by the argument rules of the one
// converter (python_source.h). Each returns false with a Python exception set; the method frame
// puts "argument '<name>': " in front of a TypeError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command.h"
#include "py_ref.h"
#include "python.h"
#include "python_source.h"

namespace kelto::python {

// Unsigned integers: an int or any object with __index__. Above the width's maximum:
// OverflowError "out of range integral type conversion attempted"; negative or beyond 64 bits:
// the interpreter's own error. 16-bit values pass through a 32-bit C long first, so a value
// outside that range fails the way the interpreter fails it for such a long.
bool from_python(PyObject* object, uint64_t& out);
bool from_python(PyObject* object, uint32_t& out);
bool from_python(PyObject* object, uint16_t& out);

// Exactly True or False, or a numpy bool through its __bool__.
bool from_python(PyObject* object, bool& out);

// A str (or subclass) as UTF-8; a lone surrogate raises the interpreter's encoding error.
bool from_python(PyObject* object, std::string& out);

// A dict (or subclass) whose keys and values are all str.
bool from_python(PyObject* object, protocol::StringMap& out);

// Any sequence but a str, its items taken by iterating it.
bool from_python(PyObject* object, std::vector<PyRef>& out);

// Any object at all, held as a new reference.
inline bool from_python(PyObject* object, PyRef& out) {
  out = PyRef::borrow(object);
  return true;
}

}  // namespace kelto::python
