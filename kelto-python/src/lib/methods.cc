#include "methods.h"

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "method_frame.h"
#include "protocol/command_fields.h"
#include "py_ref.h"
#include "record_arguments.h"

namespace kelto::python {
namespace {

using protocol::CommandResult;
using protocol::SkillCommand;
using Command = std::optional<SkillCommand>;

// Returns a new reference, because the interpreter releases whatever a method returns.
PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// The result's content, or "" when there is none.
PyObject* content_of(CommandResult& result) {
  if (!result.content) return PyUnicode_FromStringAndSize("", 0);
  const std::string_view text = result.content->view();
  // The null error mode means strict decoding: content that is not valid UTF-8 raises
  // UnicodeDecodeError instead of being altered. The explicit length keeps embedded NUL
  // characters.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The whole result as a dict; a failed conversion raises RuntimeError(prefix + its text).
PyObject* whole_result(const CommandResult& result, std::string_view prefix) {
  std::string error;
  PyObject* dict = result_to_python(result, &error);
  if (dict == nullptr) return raise_runtime_error(prefix, error);
  return dict;
}

// The reply's payload is ignored; the caller learns of success from the absence of an exception.
PyObject* no_value(CommandResult&) {
  return none();
}

// With the empty prefix a failed conversion shows its bare text, unlike execute and batch, which
// put kResultConversionPrefix in front.
PyObject* result_dict(CommandResult& result) {
  return whole_result(result, "");
}

// A method whose arguments are exactly a command record's members.
template <const MethodInfo& Info, class Record, PyObject* (*Finish)(CommandResult&)>
PyObject* record_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Info, Record and Finish are template arguments so that each combination becomes a plain
  // function of its own, which a method table entry can point to; a capturing lambda could not
  // serve there.
  return method_frame(Info, self, args, kwargs, record_command<Record>, Finish);
}

// ---- spawn ----------------------------------------------------------------------------------

// spawn takes the members of SpawnArgs, then the callback.
constexpr MethodInfo kSpawn{
    "spawn",
    [] {
      Signature signature = record_signature<protocol::SpawnArgs>("KeltoClient.spawn()");
      // Appended after the record's members, so its position equals the record's field count. If
      // the record had three members at 0 to 2, callback would be at 3; spawn relies on this when
      // it reads the argument.
      signature.add({"callback", "None"});
      return signature;
    }(),
    "Spawn failed: ",
    "Spawns a new terminal session. Returns the terminal ID (or full result if wait=true)."};

// Hands the whole result to the caller's callback and returns the JSON text of what it returned.
PyObject* run_callback(PyObject* callback, const CommandResult& result) {
  if (!PyCallable_Check(callback)) {
    return raise_error(PyExc_TypeError, "", "Provided callback is not callable");
  }
  PyRef dict = PyRef::steal(whole_result(result, ""));
  if (!dict) return nullptr;
  PyRef returned = PyRef::steal(PyObject_CallFunctionObjArgs(callback, dict.get(), nullptr));
  // The callback's own exception is replaced by a fixed RuntimeError, so its type and text do not
  // reach the caller.
  if (!returned) {
    PyErr_Clear();
    return raise_runtime_error("", "Python callback execution failed");
  }
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  PyRef dumps = PyRef::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return nullptr;
  // A callback returning None gives the text "null", and one returning {"a": 1} gives '{"a": 1}'.
  // A value that json cannot serialise leaves json's own exception pending, which is passed on
  // unchanged.
  PyRef text = PyRef::steal(PyObject_CallFunctionObjArgs(dumps.get(), returned.get(), nullptr));
  if (!text) return nullptr;
  // dumps is looked up by name at each call, so a replaced one could return something else; the
  // code below needs a str.
  if (!PyUnicode_Check(text.get())) {
    return raise_error(PyExc_TypeError,
                       "json.dumps returned a non-str object: ", type_name(text.get()));
  }
  // An exact str is handed over as it is. An instance of a subclass is rebuilt through UTF-8 so
  // that the caller gets a plain str; a lone surrogate makes that step fail.
  if (PyUnicode_CheckExact(text.get())) return text.release();
  std::string utf8;
  if (!to_utf8(text.get(), utf8)) return nullptr;
  return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}

PyObject* spawn(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::optional<PyRef> callback;  // held from binding until spawn returns
  bool wait = false;
  // Both steps capture callback and wait by reference: the first fills them and the second reads
  // them. This works because method_frame runs the steps in that order and finishes before these
  // locals go away.
  return method_frame(
      kSpawn, self, args, kwargs,
      [&](const BoundArguments& in) -> Command {
        protocol::SpawnArgs spawn_args;
        // The record takes the leading positions and callback the one after them. The short
        // circuit stops at the first failure, so no further conversion runs with an exception
        // pending.
        if (!bind_record(in, spawn_args) ||
            !in.optional(protocol::kFieldCount<protocol::SpawnArgs>, callback)) {
          return std::nullopt;
        }
        // Must be read before spawn_args is moved into the command on the next line. An omitted
        // wait counts as false.
        wait = spawn_args.wait.value_or(false);
        return protocol::Spawn{std::move(spawn_args)};
      },
      [&](CommandResult& result) -> PyObject* {
        // The callback is looked at only now, after a successful reply.
        if (callback) return run_callback(callback->get(), result);
        // A callback takes precedence over wait, so with both given the caller receives the
        // callback's JSON text, not the dict.
        if (wait) return result_dict(result);
        // A reply without an id gives 0.
        return PyLong_FromUnsignedLong(result.id.value_or(0));
      });
}

// ---- the methods that take a record's members -----------------------------------------------

constexpr MethodInfo kGetInfo{
    "get_info", record_signature<protocol::Inspect>("KeltoClient.get_info()"),
    "Get info failed: ", "Returns version and build metadata for this keltohub instance."};

// These constants are passed to record_method by reference as template arguments, which requires
// objects with static storage. Deriving the signature from the record type keeps it in step with
// the record that record_command is given for the same method.
constexpr MethodInfo kWrite{"write", record_signature<protocol::ScreenWrite>("KeltoClient.write()"),
                            "Write failed: ", "Writes keystrokes or text to a terminal."};

constexpr MethodInfo kRead{"read", record_signature<protocol::ScreenRead>("KeltoClient.read()"),
                           "Read failed: ", "Reads the current contents of the terminal screen."};

constexpr MethodInfo kWaitUntil{
    "wait_until", record_signature<protocol::WaitUntil>("KeltoClient.wait_until()"),
    "WaitUntil failed: ", "Waits until a regex pattern appears on the screen."};

constexpr MethodInfo kWaitUntilStable{
    "wait_until_stable",
    record_signature<protocol::WaitUntilStable>("KeltoClient.wait_until_stable()"),
    "WaitUntilStable failed: ",
    "Blocks until the screen buffer remains unchanged for `stable_ms`."};

constexpr MethodInfo kScreenDiff{
    "screen_diff", record_signature<protocol::ScreenDiff>("KeltoClient.screen_diff()"),
    "ScreenDiff failed: ", "Returns only the visual delta since the last observation."};

// ---- close ----------------------------------------------------------------------------------

// Closes one terminal, always named: the id the record would allow leaving out is required.
constexpr MethodInfo kClose{
    "close", members_signature<protocol::ScreenClose>("KeltoClient.close()", {{"id", nullptr}}),
    "Close failed: ", "Closes a terminal session."};

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kClose, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::ScreenClose command;
        if (!in.required(kClose.signature.index_of("id"), command.id.emplace())) {
          return std::nullopt;
        }
        command.target = "single";
        return command;
      },
      no_value);
}

// ---- extract --------------------------------------------------------------------------------

// The record's members, but history is on unless turned off: the record's default is off.
constexpr MethodInfo kExtract{
    "extract",
    members_signature<protocol::Extract>("KeltoClient.extract()",
                                         {{"id"}, {"pattern"}, {"history", "True"}}),
    "Extract failed: ",
    "Extracts structured data from terminal history using a regex with named groups."};

PyObject* extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kExtract, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        protocol::Extract command;
        command.history = true;
        if (!bind_record(in, command)) return std::nullopt;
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

constexpr MethodInfo kExecute{"execute",
                              {"KeltoClient.execute()", {{"command"}}},
                              "Execution failed: ",
                              "Low-level entry point for any SkillCommand."};

PyObject* execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method_frame(
      kExecute, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        PyRef object;
        // The PyRef overload accepts any object, so judging whether it describes a command is left
        // to command_from_python.
        if (!in.required(0, object)) return std::nullopt;
        protocol::Expected<SkillCommand> command = command_from_python(object.get());
        if (!command) {
          // The conversion reports its failure as text, and a step that returns nullopt must leave
          // a Python exception pending, so the text is raised here.
          raise_runtime_error("Invalid command format: ", command.error());
          return std::nullopt;
        }
        return std::move(command).value();
      },
      [](CommandResult& result) { return whole_result(result, kResultConversionPrefix); });
}

// The members of BatchArgs, parallel before visible; the commands are Python objects, each
// converted as execute converts its one.
constexpr MethodInfo kBatch{
    "batch",
    members_signature<protocol::BatchArgs>(
        "KeltoClient.batch()", {{"commands"}, {"stop_on_error"}, {"parallel"}, {"visible"}}),
    "Batch failed: ", "Batch multiple commands together."};

PyObject* batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr const Signature& kParameters = kBatch.signature;
  return method_frame(
      kBatch, self, args, kwargs,
      [](const BoundArguments& in) -> Command {
        std::vector<PyRef> items;
        protocol::BatchArgs batch_args;
        if (!in.required(kParameters.index_of("commands"), items) ||
            !in.optional(kParameters.index_of("stop_on_error"), batch_args.stop_on_error) ||
            !in.optional(kParameters.index_of("parallel"), batch_args.parallel) ||
            !in.optional(kParameters.index_of("visible"), batch_args.visible)) {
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
  // A table entry has the two-argument PyCFunction type, while these functions also take kwargs.
  // METH_KEYWORDS in the table makes the interpreter call them with all three. The step through
  // void (*)() avoids compiler warnings about casting between unlike function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Method));
}

// Refers to the namespace-scope constants instead of copying them, so the name pointers taken from
// info stay valid for the whole process.
struct Method {
  const MethodInfo& info;
  PyCFunction function;
};

// Rows appear in the published table in this order. A record_method row names its MethodInfo
// twice, first for the name and doc string and then for binding and the failure prefix, so both
// must be the same constant.
const Method kMethods[] = {
    {kSpawn, entry<spawn>()},
    {kGetInfo, entry<record_method<kGetInfo, protocol::Inspect, result_dict>>()},
    {kWrite, entry<record_method<kWrite, protocol::ScreenWrite, no_value>>()},
    {kRead, entry<record_method<kRead, protocol::ScreenRead, content_of>>()},
    {kWaitUntil, entry<record_method<kWaitUntil, protocol::WaitUntil, content_of>>()},
    {kWaitUntilStable,
     entry<record_method<kWaitUntilStable, protocol::WaitUntilStable, content_of>>()},
    {kScreenDiff, entry<record_method<kScreenDiff, protocol::ScreenDiff, content_of>>()},
    {kExtract, entry<extract>()},
    {kClose, entry<close>()},
    {kExecute, entry<execute>()},
    {kBatch, entry<batch>()},
};
// Taken from the array, so adding a row also resizes the doc strings and definitions below.
constexpr size_t kMethodCount = std::size(kMethods);

// "read($self, id, history=False)\n--\n\n<sentence>": the interpreter takes the part before the
// "--" line as the method's __text_signature__ and the rest as its __doc__.
std::string doc_of(const MethodInfo& method) {
  std::string doc(method.name);
  // The "$" marks self as the bound parameter, which Python leaves out of the signature it shows
  // for a bound method.
  doc += "($self";
  const Signature& signature = method.signature;
  for (size_t i = 0; i < signature.count; ++i) {
    doc.append(", ").append(signature.parameters[i].name);
    // A null default text marks a parameter shown without a default. For kExtract the loop gives
    // "extract($self, id, pattern, history=True)".
    if (signature.parameters[i].default_text != nullptr) {
      doc.append("=").append(signature.parameters[i].default_text);
    }
  }
  doc.append(")\n--\n\n").append(method.doc);
  return doc;
}

// The method table with its doc strings, built once and kept for the life of the process.
struct MethodTable {
  // Owns the text that defs points into. Copying or moving the table could leave those pointers
  // aimed at another object's strings, so it is built in place and stays there.
  std::array<std::string, kMethodCount> docs;
  std::array<PyMethodDef, kMethodCount + 1> defs{};

  MethodTable() {
    for (size_t i = 0; i < kMethodCount; ++i) {
      const MethodInfo& info = kMethods[i].info;
      docs[i] = doc_of(info);
      // docs[i] has to hold its final text before c_str() is taken, since a later assignment could
      // move the characters.
      defs[i] = {info.name, kMethods[i].function, METH_VARARGS | METH_KEYWORDS, docs[i].c_str()};
    }
    // The interpreter has no count to go by and stops at the entry with a null name, which is why
    // defs has one slot more than there are methods.
    defs[kMethodCount] = {nullptr, nullptr, 0, nullptr};
  }
};

}  // namespace

PyMethodDef* client_methods() {
  // Built on the first call; later calls return the same pointer. Static storage is needed because
  // the class keeps using these definitions after this function returns.
  static MethodTable table;
  return table.defs.data();
}

}  // namespace kelto::python
