#include "methods.h"

#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "method_frame.h"
#include "py_ref.h"

namespace kelto::python {
namespace {

using protocol::CommandResult;
using protocol::SkillCommand;
using Command = std::optional<SkillCommand>;

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* text_or_empty(const std::optional<std::string>& text) {
  if (!text) return PyUnicode_FromStringAndSize("", 0);
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr);
}

// The whole result as a dict; a failed conversion raises RuntimeError(prefix + its text).
PyObject* whole_result(const CommandResult& result, std::string_view prefix) {
  std::string error;
  PyObject* dict = result_to_python(result, &error);
  if (dict == nullptr) return raise_runtime_error(prefix, error);
  return dict;
}

// ---- spawn ----------------------------------------------------------------------------------

constexpr MethodInfo kSpawn{{"KeltoClient.spawn()",
                             1,
                             {"title", "command", "timeout_ms", "max_lines", "visible", "cols",
                              "rows", "env", "wait", "semantic", "extract_pattern", "callback"}},
                            "Spawn failed: "};

// Hands the whole result to the caller's callback and returns the JSON text of what it returned.
PyObject* run_callback(PyObject* callback, const CommandResult& result) {
  if (!PyCallable_Check(callback)) {
    return raise_error(PyExc_TypeError, "", "Provided callback is not callable");
  }
  PyRef dict = PyRef::steal(whole_result(result, ""));
  if (!dict) return nullptr;
  PyRef returned = PyRef::steal(PyObject_CallFunctionObjArgs(callback, dict.get(), nullptr));
  if (!returned) {
    PyErr_Clear();
    return raise_runtime_error("", "Python callback execution failed");
  }
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  PyRef dumps = PyRef::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return nullptr;
  PyRef text = PyRef::steal(PyObject_CallFunctionObjArgs(dumps.get(), returned.get(), nullptr));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) {
    return raise_error(PyExc_TypeError,
                       "json.dumps returned a non-str object: ", type_name(text.get()));
  }
  if (PyUnicode_CheckExact(text.get())) return text.release();
  std::string utf8;
  if (!to_utf8(text.get(), utf8)) return nullptr;
  return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}

PyObject* spawn(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::optional<PyRef> callback;  // held from binding until spawn returns
  bool wait = false;
  return method_frame(
      kSpawn, self, args, kwargs,
      [&](const BoundArguments& in) -> Command {
        protocol::SpawnArgs spawn_args;
        if (!in.required(0, spawn_args.title) || !in.optional(1, spawn_args.command) ||
            !in.optional(2, spawn_args.timeout_ms) || !in.optional(3, spawn_args.max_lines) ||
            !in.optional(4, spawn_args.visible) || !in.optional(5, spawn_args.cols) ||
            !in.optional(6, spawn_args.rows) || !in.optional(7, spawn_args.env) ||
            !in.optional(8, spawn_args.wait) || !in.optional(9, spawn_args.semantic) ||
            !in.optional(10, spawn_args.extract_pattern) || !in.optional(11, callback)) {
          return std::nullopt;
        }
        wait = spawn_args.wait.value_or(false);
        return protocol::Spawn{std::move(spawn_args)};
      },
      [&](CommandResult& result) -> PyObject* {
        // The callback is looked at only now, after a successful reply.
        if (callback) return run_callback(callback->get(), result);
        if (wait) return whole_result(result, "");
        return PyLong_FromUnsignedLong(result.id.value_or(0));
      });
}

// ---- get_info -------------------------------------------------------------------------------

constexpr MethodInfo kGetInfo{{"KeltoClient.get_info()", 0, {"assurance"}}, "Get info failed: "};

PyObject* get_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kGetInfo, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::Inspect inspect;
        if (!in.with_default(0, inspect.assurance)) return std::nullopt;
        return inspect;
      },
      [](CommandResult& result) { return whole_result(result, ""); });
}

// ---- write, read, close ---------------------------------------------------------------------

constexpr MethodInfo kWrite{{"KeltoClient.write()", 2, {"id", "text"}}, "Write failed: "};

PyObject* write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kWrite, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::ScreenWrite command;
        if (!in.required(0, command.id) || !in.required(1, command.text)) return std::nullopt;
        return command;
      },
      [](CommandResult&) { return none(); });
}

constexpr MethodInfo kRead{{"KeltoClient.read()", 1, {"id", "history"}}, "Read failed: "};

PyObject* read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kRead, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::ScreenRead command;
        command.history = false;
        if (!in.required(0, command.id) || !in.with_default(1, command.history)) {
          return std::nullopt;
        }
        return command;
      },
      [](CommandResult& result) { return text_or_empty(result.content); });
}

constexpr MethodInfo kClose{{"KeltoClient.close()", 1, {"id"}}, "Close failed: "};

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kClose, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        uint32_t id = 0;
        if (!in.required(0, id)) return std::nullopt;
        protocol::ScreenClose command;
        command.id = id;  // always present; the record would allow leaving it out
        command.target = "single";
        return command;
      },
      [](CommandResult&) { return none(); });
}

// ---- wait_until, wait_until_stable, screen_diff ---------------------------------------------

constexpr MethodInfo kWaitUntil{{"KeltoClient.wait_until()", 3, {"id", "pattern", "timeout_ms"}},
                                "WaitUntil failed: "};

PyObject* wait_until(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kWaitUntil, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::WaitUntil command;
        if (!in.required(0, command.id) || !in.required(1, command.pattern) ||
            !in.required(2, command.timeout_ms)) {
          return std::nullopt;
        }
        return command;
      },
      [](CommandResult& result) { return text_or_empty(result.content); });
}

constexpr MethodInfo kWaitUntilStable{
    {"KeltoClient.wait_until_stable()", 3, {"id", "stable_ms", "timeout_ms"}},
    "WaitUntilStable failed: "};

PyObject* wait_until_stable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kWaitUntilStable, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::WaitUntilStable command;
        if (!in.required(0, command.id) || !in.required(1, command.stable_ms) ||
            !in.required(2, command.timeout_ms)) {
          return std::nullopt;
        }
        return command;
      },
      [](CommandResult& result) { return text_or_empty(result.content); });
}

constexpr MethodInfo kScreenDiff{{"KeltoClient.screen_diff()", 1, {"id"}}, "ScreenDiff failed: "};

PyObject* screen_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kScreenDiff, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::ScreenDiff command;
        if (!in.required(0, command.id)) return std::nullopt;
        return command;
      },
      [](CommandResult& result) { return text_or_empty(result.content); });
}

// ---- extract --------------------------------------------------------------------------------

constexpr MethodInfo kExtract{{"KeltoClient.extract()", 2, {"id", "pattern", "history"}},
                              "Extract failed: "};

PyObject* extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kExtract, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::Extract command;
        command.history = true;  // this method's own default; the record's is false
        if (!in.required(0, command.id) || !in.required(1, command.pattern) ||
            !in.with_default(2, command.history)) {
          return std::nullopt;
        }
        return command;
      },
      [](CommandResult& result) -> PyObject* {
        static const std::vector<protocol::StringMap> kNone;
        std::string error;
        PyObject* list = extracted_to_python(result.extracted ? *result.extracted : kNone, &error);
        if (list == nullptr) return raise_runtime_error(kResultConversionPrefix, error);
        return list;
      });
}

// ---- execute, batch -------------------------------------------------------------------------

constexpr MethodInfo kExecute{{"KeltoClient.execute()", 1, {"command"}}, "Execution failed: "};

PyObject* execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kExecute, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        PyRef object;
        if (!in.required(0, object)) return std::nullopt;
        protocol::Expected<SkillCommand> command = command_from_python(object.get());
        if (!command) {
          raise_runtime_error("Invalid command format: ", command.error());
          return std::nullopt;
        }
        return std::move(command).value();
      },
      [](CommandResult& result) { return whole_result(result, kResultConversionPrefix); });
}

constexpr MethodInfo kBatch{
    {"KeltoClient.batch()", 1, {"commands", "stop_on_error", "parallel", "visible"}},
    "Batch failed: "};

PyObject* batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kBatch, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        std::vector<PyRef> items;
        protocol::BatchArgs batch_args;
        if (!in.required(0, items) || !in.optional(1, batch_args.stop_on_error) ||
            !in.optional(2, batch_args.parallel) || !in.optional(3, batch_args.visible)) {
          return std::nullopt;
        }
        // Every item is converted before anything is sent.
        batch_args.commands.reserve(items.size());
        for (const PyRef& item : items) {
          protocol::Expected<SkillCommand> command = command_from_python(item.get());
          if (!command) {
            raise_runtime_error("Invalid command in batch: ", command.error());
            return std::nullopt;
          }
          batch_args.commands.push_back(std::move(command).value());
        }
        return protocol::Batch{std::move(batch_args)};
      },
      [](CommandResult& result) { return whole_result(result, kResultConversionPrefix); });
}

// ---- the table ------------------------------------------------------------------------------

template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*)>
PyCFunction entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

constexpr int kCallingConvention = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"spawn", entry<spawn>(), kCallingConvention,
     "spawn($self, title, command=None, timeout_ms=None, max_lines=None, visible=None, cols=None, "
     "rows=None, env=None, wait=None, semantic=None, extract_pattern=None, callback=None)\n--\n\n"
     "Spawns a new terminal session. Returns the terminal ID (or full result if wait=true)."},
    {"get_info", entry<get_info>(), kCallingConvention,
     "get_info($self, assurance=False)\n--\n\n"
     "Returns version and build metadata for this keltohub instance."},
    {"write", entry<write>(), kCallingConvention,
     "write($self, id, text)\n--\n\nWrites keystrokes or text to a terminal."},
    {"read", entry<read>(), kCallingConvention,
     "read($self, id, history=False)\n--\n\nReads the current contents of the terminal screen."},
    {"wait_until", entry<wait_until>(), kCallingConvention,
     "wait_until($self, id, pattern, timeout_ms)\n--\n\n"
     "Waits until a regex pattern appears on the screen."},
    {"wait_until_stable", entry<wait_until_stable>(), kCallingConvention,
     "wait_until_stable($self, id, stable_ms, timeout_ms)\n--\n\n"
     "Blocks until the screen buffer remains unchanged for `stable_ms`."},
    {"screen_diff", entry<screen_diff>(), kCallingConvention,
     "screen_diff($self, id)\n--\n\nReturns only the visual delta since the last observation."},
    {"extract", entry<extract>(), kCallingConvention,
     "extract($self, id, pattern, history=True)\n--\n\n"
     "Extracts structured data from terminal history using a regex with named groups."},
    {"close", entry<close>(), kCallingConvention,
     "close($self, id)\n--\n\nCloses a terminal session."},
    {"execute", entry<execute>(), kCallingConvention,
     "execute($self, command)\n--\n\nLow-level entry point for any SkillCommand."},
    {"batch", entry<batch>(), kCallingConvention,
     "batch($self, commands, stop_on_error=None, parallel=None, visible=None)\n--\n\n"
     "Batch multiple commands together."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* client_methods() {
  return kMethods;
}

}  // namespace kelto::python
