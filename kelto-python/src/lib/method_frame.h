// The sequence every KeltoClient method follows: bind the arguments, check the object, convert
// the arguments into a command, release the interpreter lock while the command is sent and its
// reply awaited, take the lock back, then raise the failure or build the Python result.
// Methods differ only in the two steps they pass in.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <string_view>
#include <utility>

#include "allow_threads.h"
#include "arguments.h"
#include "client_object.h"
#include "errors.h"
#include "protocol/command.h"
#include "protocol/result.h"
#include "python.h"

namespace kelto::python {

struct MethodInfo {
  const char* name;  // "read"
  Signature signature;
  std::string_view failure_prefix;  // "Read failed: "
  const char* doc;                  // the one sentence of its doc string
};

inline protocol::Expected<protocol::CommandResult> send_without_lock(
    client::OrchestratorClient& client, protocol::SkillCommand command) {
  AllowThreads unlocked;
  return client.send(std::move(command));
}

// `convert(const BoundArguments&)` returns the command, or nullopt with a Python error set;
// `finish(protocol::CommandResult&)` returns the method's new Python value, or nullptr with a
// Python error set. Both run with the interpreter lock held. Throws only the unwinding that ends
// a thread which comes back while the interpreter finalizes (allow_threads.h).
template <class Convert, class Finish>
PyObject* method_frame(const MethodInfo& method, PyObject* self, PyObject* args, PyObject* kwargs,
                       Convert&& convert, Finish&& finish) {
  try {
    BoundArguments arguments(method.signature);
    if (!arguments.bind(args, kwargs)) return nullptr;
    ClientObject* object = as_client(self);
    if (object == nullptr) return nullptr;
    std::optional<protocol::SkillCommand> command = convert(std::as_const(arguments));
    if (!command) return nullptr;
    protocol::Expected<protocol::CommandResult> reply =
        send_without_lock(object->state.client, std::move(*command));
    if (!reply) return raise_runtime_error(method.failure_prefix, reply.error());
    return finish(reply.value());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_current_exception();
  }
}

}  // namespace kelto::python
