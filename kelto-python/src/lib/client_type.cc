// The KeltoClient class: creation of the class object, the constructor, which connects while
// holding the interpreter lock, and destruction.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "arguments.h"
#include "client_object.h"
#include "errors.h"
#include "methods.h"
#include "py_ref.h"

namespace kelto::python {
namespace {

constexpr Signature kNew{"KeltoClient.__new__()", {}};

// The running interpreter's scripts directory, where pip installs the orchestrator, so that the
// installed one is found before any in the current directory. Asked here because connect runs
// on threads that cannot call Python. When it cannot be told, the search skips that place.
client::InstalledPlaces installed_places() {
  client::InstalledPlaces places;
  PyRef sysconfig = PyRef::steal(PyImport_ImportModule("sysconfig"));
  PyRef dir = sysconfig
                  ? PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_path", "s", "scripts"))
                  : PyRef();
  PyRef encoded = dir && PyUnicode_Check(dir.get())
                      ? PyRef::steal(PyUnicode_EncodeFSDefault(dir.get()))
                      : PyRef();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (encoded && PyBytes_AsStringAndSize(encoded.get(), &data, &size) == 0) {
    places.programs_dir.assign(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return places;
}

PyObject* new_client(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    BoundArguments nothing(kNew);
    if (!nothing.bind(args, kwargs)) return nullptr;

    std::shared_ptr<client::Runtime> runtime;
    try {
      runtime = std::make_shared<client::Runtime>();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      return raise_runtime_error("Failed to create the asynchronous runtime: ", error.what());
    }

    // The lock stays held: no other Python thread runs while the client connects.
    protocol::Expected<client::OrchestratorClient> connected =
        client::OrchestratorClient::connect(*runtime, installed_places());
    if (!connected) {
      runtime.reset();
      return raise_runtime_error("Failed to connect to orchestrator: ", connected.error());
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
    if (self == nullptr) {
      runtime.reset();  // the runtime before the connection, as in destruction
      return nullptr;
    }
    auto* object = reinterpret_cast<ClientObject*>(self);
    new (&object->state) ClientState(std::move(runtime), std::move(connected).value());
    return self;
  } catch (...) {
    return raise_from_current_exception();
  }
}

void delete_client(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ClientObject*>(self)->state.~ClientState();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

// The class documentation carries only the text signature "()". Before 3.10 the interpreter
// strips one signature when PyType_FromSpec copies the documentation of a type, and then
// finds none, so such interpreters get the signature twice.
const char* class_doc() {
  int major = 0;
  int minor = 0;
  bool old = std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2 && major == 3 && minor < 10;
  return old ? "KeltoClient()\n--\n\nKeltoClient()\n--\n\n" : "KeltoClient()\n--\n\n";
}

PyObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(class_doc())},
      {Py_tp_new, reinterpret_cast<void*>(&new_client)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&delete_client)},
      {Py_tp_methods, client_methods()},
      {0, nullptr},
  };
  // No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dict and no weak references.
  PyType_Spec spec = {"KeltoClient", static_cast<int>(sizeof(ClientObject)), 0, Py_TPFLAGS_DEFAULT,
                      slots};

  // A type name without a module part makes the interpreter warn; under "-W error" that would
  // fail the import, so the warning is silenced for this one call.
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef guard = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  PyRef entered = PyRef::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef filtered = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                    PyExc_DeprecationWarning));
  PyRef type = filtered ? PyRef::steal(PyType_FromSpec(&spec)) : PyRef();

  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  PyRef exited =
      PyRef::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(error_type);
    Py_XDECREF(error_value);
    Py_XDECREF(error_traceback);
    return nullptr;
  }
  PyErr_Restore(error_type, error_value, error_traceback);
  return type.release();
}

}  // namespace

PyObject* client_type() {
  // Created once per process; later calls return the same class object.
  static PyObject* type = nullptr;
  if (type == nullptr) type = create_type();
  return type;
}

ClientObject* as_client(PyObject* object) {
  PyObject* type = client_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
    raise_error(PyExc_TypeError, "'",
                type_name(object) + "' object cannot be converted to 'KeltoClient'");
    return nullptr;
  }
  return reinterpret_cast<ClientObject*>(object);
}

}  // namespace kelto::python
