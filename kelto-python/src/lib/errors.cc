#include "errors.h"

#include <exception>
#include <new>

#include "py_ref.h"
#include "python_source.h"

namespace kelto::python {
namespace {

// Created once per process by the module's initialisation and kept; it is not added to the
// module.
PyObject* internal_fault_type = nullptr;

}  // namespace

bool create_internal_fault_type() {
  if (internal_fault_type == nullptr) {
    internal_fault_type =
        PyErr_NewException("kelto_python.InternalFault", PyExc_BaseException, nullptr);
  }
  return internal_fault_type != nullptr;
}

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  std::string out;
  if (!name || !PyUnicode_Check(name.get()) || !to_utf8(name.get(), out)) {
    PyErr_Clear();
    return "object";
  }
  return out;
}

PyObject* raise_error(PyObject* type, std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size());
  text.append(prefix).append(message);
  // "replace" keeps a message with stray bytes readable instead of failing the raise itself.
  PyRef value = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (value) PyErr_SetObject(type, value.get());
  return nullptr;
}

PyObject* raise_internal_fault(std::string_view message) {
  // Only a fault during the module's initialisation, before the type exists, comes here without
  // it; the interpreter's own SystemError then serves.
  PyObject* type = internal_fault_type != nullptr ? internal_fault_type : PyExc_SystemError;
  return raise_error(type, "", message);
}

PyObject* raise_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return raise_internal_fault(error.what());
  } catch (...) {
    return raise_internal_fault("unknown C++ exception");
  }
}

void prefix_type_error(std::string_view prefix) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);
  PyRef text = PyRef::steal(value ? PyObject_Str(value.get()) : nullptr);
  std::string message;
  if (!text || !to_utf8(text.get(), message)) return;  // that failure is now the pending error
  raise_error(PyExc_TypeError, prefix, message);
}

}  // namespace kelto::python
