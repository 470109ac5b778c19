// The module's entry point: creates the module kelto_python with its one class, KeltoClient.
#include <cstdint>

#include "client_object.h"
#include "errors.h"
#include "py_ref.h"
#include "python.h"

namespace kelto::python {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kelto_python",
    "",       // empty documentation
    0,        // no per-module state; a repeated initialisation returns the same module
    nullptr,  // no module-level functions
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* module_object = nullptr;  // kept for the life of the process
int64_t owning_interpreter = -1;

// One interpreter per process: the class object and the module are process-wide.
bool check_interpreter() {
  // PyInterpreterState_Get is declared for 3.9 but not exported by 3.9's python3.dll.
  int64_t current = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
  if (current < 0) return false;
  if (owning_interpreter == -1) owning_interpreter = current;
  if (owning_interpreter == current) return true;
  raise_error(PyExc_ImportError, "",
              "kelto_python supports one interpreter per process and was already initialised "
              "in another one");
  return false;
}

// __all__, created as an empty list when the module has none yet.
PyRef all_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return {};
    return all;
  }
  if (!PyList_Check(all.get())) {
    raise_error(PyExc_TypeError, "", "__all__ of kelto_python is not a list");
    return {};
  }
  return all;
}

bool add_class(PyObject* module, const char* name, PyObject* type) {
  PyRef all = all_list(module);
  if (!all) return false;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, type) == 0;
}

PyObject* init_module() {
  if (!check_interpreter() || !create_internal_fault_type()) return nullptr;
  if (module_object != nullptr) {
    Py_INCREF(module_object);
    return module_object;
  }
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  PyObject* type = client_type();
  if (type == nullptr || !add_class(module.get(), "KeltoClient", type)) return nullptr;
  module_object = module.get();
  Py_INCREF(module_object);
  return module.release();
}

}  // namespace
}  // namespace kelto::python

PyMODINIT_FUNC PyInit_kelto_python() {
  try {
    return kelto::python::init_module();
  } catch (...) {
    return kelto::python::raise_from_current_exception();
  }
}
