// The instance layout of KeltoClient: the Python object header followed by the native state,
// which is constructed in place after allocation and destroyed in the deallocation slot.
#pragma once

#include <memory>
#include <utility>

#include "client/orchestrator_client.h"
#include "client/runtime.h"
#include "python.h"

namespace kelto::python {

struct ClientState {
  std::shared_ptr<client::Runtime> runtime;
  client::OrchestratorClient client;

  ClientState(std::shared_ptr<client::Runtime> r, client::OrchestratorClient c)
      : runtime(std::move(r)), client(std::move(c)) {}
  // The runtime goes first: its workers are joined, and the tasks of a connection that it
  // carries end with it, before the connection itself is dropped.
  ~ClientState() { runtime.reset(); }
};

struct ClientObject {
  PyObject_HEAD ClientState state;
};

// The KeltoClient class object, created on the first call and kept for the life of the process.
// A borrowed reference, or nullptr with a Python error set when creating it failed.
PyObject* client_type();

// `object` as a KeltoClient, or nullptr with a TypeError set when it is something else.
ClientObject* as_client(PyObject* object);

}  // namespace kelto::python
