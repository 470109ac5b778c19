/*
 * Turns one Python argument into a native value, with the overload chosen by the output type. Each
 * overload checks the kind, leaves the conversion to the interpreter and, on failure, returns
 * false with a Python exception pending. The 32-bit integer overload narrows the 64-bit result,
 * while the 16-bit one goes through a C long; the dict overload runs the string overload on keys
 * and values, which ends in to_utf8. After a false return the output must not be used, since a
 * dict or sequence may have filled it partly.
 */
#include "from_python.h"

#include <climits>
#include <limits>

#include "errors.h"

namespace kelto::python {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// An int given where a bool is wanted reads "'int' object cannot be converted to 'PyBool'".
// Callers here return bool, so they ignore the null result and return false themselves.
PyObject* raise_cannot_convert(PyObject* object, std::string_view target) {
  std::string message = "'" + type_name(object) + "' object cannot be converted to '";
  message.append(target).append("'");
  return raise_error(PyExc_TypeError, "", message);
}

// The object itself when it is an int, else the result of its __index__.
PyRef as_index(PyObject* object) {
  // Both branches yield an owned reference, so callers release it the same way. A float has no
  // __index__ and leaves a TypeError pending.
  if (PyLong_Check(object)) return PyRef::borrow(object);
  return PyRef::steal(PyNumber_Index(object));
}

// A failed lookup counts as "no match" and its exception is cleared, so probing an unrelated
// object leaves nothing pending.
bool has_ascii_attribute(PyObject* object, const char* attribute, const char* value) {
  PyRef found = PyRef::steal(PyObject_GetAttrString(object, attribute));
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(found.get()) && PyUnicode_CompareWithASCIIString(found.get(), value) == 0;
}

// Matching the type by module and name avoids importing numpy. Both spellings are needed because
// numpy 2 renamed the type from "bool_" to "bool".
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  return has_ascii_attribute(type, "__module__", "numpy") &&
         (has_ascii_attribute(type, "__name__", "bool_") ||
          has_ascii_attribute(type, "__name__", "bool"));
}

bool numpy_bool(PyObject* object, bool& out) {
  // Looked up on the type, as the interpreter does for special methods, so the result is unbound
  // and the object is passed explicitly in the call below.
  PyRef method = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__bool__"));
  if (!method) {
    // Only a missing method is reworded; an error raised by the lookup itself stays pending as it
    // is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_error(PyExc_TypeError, "object of type '",
                type_name(object) + "' does not define a '__bool__' conversion");
    return false;
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!result) return false;
  if (!PyBool_Check(result.get())) {
    raise_error(PyExc_TypeError, "__bool__ should return bool, returned ", type_name(result.get()));
    return false;
  }
  out = result.get() == Py_True;
  return true;
}

}  // namespace

bool to_utf8(PyObject* text, std::string& out) {
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // data points into the bytes object, so the text is copied while bytes still owns it. Asking for
  // the size also lets embedded NUL characters through.
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool from_python(PyObject* object, uint64_t& out) {
  PyRef index = as_index(object);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The maximum is both the error marker and the valid value 2^64 - 1, so only a pending exception
  // tells them apart.
  if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_python(PyObject* object, uint32_t& out) {
  uint64_t wide = 0;
  if (!from_python(object, wide)) return false;
  // 4294967295 passes and 4294967296 is refused. Negative values have already failed in the 64-bit
  // overload.
  if (wide > std::numeric_limits<uint32_t>::max()) {
    raise_error(PyExc_OverflowError, "", kOutOfRange);
    return false;
  }
  out = static_cast<uint32_t>(wide);
  return true;
}

bool from_python(PyObject* object, uint16_t& out) {
  PyRef index = as_index(object);
  if (!index) return false;
  long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  // The conversion goes through a C long, which is 32 bits wide on Windows; failing the same
  // way everywhere keeps the behaviour independent of the platform.
  if (value < INT32_MIN || value > INT32_MAX) {
    raise_error(PyExc_OverflowError, "", "Python int too large to convert to C long");
    return false;
  }
  // 70000 and -1 both end here, while 3000000000 fails the 32-bit check above with the other
  // message.
  if (value < 0 || value > std::numeric_limits<uint16_t>::max()) {
    raise_error(PyExc_OverflowError, "", kOutOfRange);
    return false;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

bool from_python(PyObject* object, bool& out) {
  // Compared by identity, so 0, 1 and other truthy or falsy objects are not taken as bools.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) return numpy_bool(object, out);
  raise_cannot_convert(object, "PyBool");
  return false;
}

bool from_python(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_cannot_convert(object, "PyString");
    return false;
  }
  return to_utf8(object, out);
}

bool from_python(PyObject* object, protocol::StringMap& out) {
  if (!PyDict_Check(object)) {
    raise_cannot_convert(object, "PyDict");
    return false;
  }
  out.clear();
  out.reserve(static_cast<size_t>(PyDict_Size(object)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  std::string key_text;
  std::string value_text;
  while (PyDict_Next(object, &position, &key, &value)) {
    // key and value are borrowed from the dict, and are copied into native text before the next
    // step.
    if (!from_python(key, key_text) || !from_python(value, value_text)) return false;
    // The moved-from strings are assigned afresh in the next round. Should two keys give the same
    // text, the later value wins.
    out.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  return true;
}

bool from_python(PyObject* object, std::vector<PyRef>& out) {
  // A str is itself a sequence and would otherwise be split into single characters.
  if (PyUnicode_Check(object)) {
    raise_error(PyExc_TypeError, "", "a str cannot be taken as a list");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_cannot_convert(object, "Sequence");
    return false;
  }
  // The length only sizes the list; the items come from iterating.
  Py_ssize_t size = PySequence_Size(object);
  // An object with __getitem__ but no __len__ can still be iterated, so a failed length is not an
  // error.
  if (size < 0) {
    PyErr_Clear();
    size = 0;
  }
  out.clear();
  out.reserve(static_cast<size_t>(size));
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) out.push_back(std::move(item));
  // PyIter_Next returns null both at the end and on failure; a pending exception marks the
  // failure.
  return !PyErr_Occurred();
}

}  // namespace kelto::python
