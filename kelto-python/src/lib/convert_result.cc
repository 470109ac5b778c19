// CommandResult to a Python dict, member by member. The member names are created once per
// conversion and shared by every nested record, so a reply with many sub-results does not build
// the same key strings over and over.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "from_python.h"
#include "py_ref.h"

namespace kelto::python {
namespace {

using protocol::CommandResult;
using protocol::CommandStatus;
using protocol::MatchEntry;
using protocol::StringMap;

PyObject* new_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Stores `value` under `key` and drops the caller's reference; a null value (a failed creation)
// fails the insertion with the creator's error still set.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

// A new list of exactly `items.size()` elements, each made by `convert` (a new reference or
// null on failure).
template <class T, class F>
PyObject* new_list(const std::vector<T>& items, F&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (const T& item : items) {
    PyObject* element = convert(item);
    // PyList_SetItem steals the element even when it fails.
    if (element == nullptr || PyList_SetItem(list.get(), index++, element) != 0) return nullptr;
  }
  return list.release();
}

PyObject* string_map_to_python(const StringMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, text] : map) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key || !put(dict.get(), key.get(), new_str(text))) return nullptr;
  }
  return dict.release();
}

PyObject* extracted_list(const std::vector<StringMap>& extracted) {
  return new_list(extracted, string_map_to_python);
}

// The key strings of CommandResult and MatchEntry, in declaration order.
enum Key : size_t {
  kStatus,
  kDurationMs,
  kSpawnMs,
  kReadyMs,
  kId,
  kContent,
  kError,
  kSubResults,
  kVersion,
  kRunning,
  kExitCode,
  kMatches,
  kSummary,
  kExtracted,
  kMemUsageMb,
  kHandleCount,
  kStallIndex,
  kActiveTerminals,
  kPoolSize,
  kMaxTerminals,
  kMaxMemMb,
  kMatched,
  kCertain,
  kKeyCount
};
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "status",    "duration_ms",   "spawn_ms",     "ready_ms",     "id",          "content",
    "error",     "sub_results",   "version",      "running",      "exit_code",   "matches",
    "summary",   "extracted",     "mem_usage_mb", "handle_count", "stall_index", "active_terminals",
    "pool_size", "max_terminals", "max_mem_mb",   "matched",      "certain"};

class ResultBuilder {
 public:
  bool init() {
    for (size_t i = 0; i < kKeyCount; ++i) {
      keys_[i] = PyRef::steal(PyUnicode_InternFromString(kKeyNames[i]));
      if (!keys_[i]) return false;
    }
    success_ = PyRef::steal(PyUnicode_InternFromString("success"));
    error_ = PyRef::steal(PyUnicode_InternFromString("error"));
    return success_ && error_;
  }

  PyObject* build(const CommandResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    PyObject* status = result.status == CommandStatus::Success ? success_.get() : error_.get();
    const bool ok =
        put(d, key(kStatus), PyRef::borrow(status).release()) &&
        put(d, key(kDurationMs), PyLong_FromUnsignedLongLong(result.duration_ms)) &&
        optional(d, kSpawnMs, result.spawn_ms, u64) &&
        optional(d, kReadyMs, result.ready_ms, u64) && optional(d, kId, result.id, u32) &&
        optional(d, kContent, result.content, new_str) &&
        optional(d, kError, result.error, new_str) &&
        optional(d, kSubResults, result.sub_results,
                 [this](const std::vector<CommandResult>& results) {
                   return new_list(results, [this](const CommandResult& r) { return build(r); });
                 }) &&
        optional(d, kVersion, result.version, new_str) &&
        optional(d, kRunning, result.running, boolean) &&
        optional(d, kExitCode, result.exit_code, i32) &&
        optional(d, kMatches, result.matches,
                 [this](const std::vector<MatchEntry>& matches) {
                   return new_list(matches, [this](const MatchEntry& m) { return match(m); });
                 }) &&
        optional(d, kSummary, result.summary, new_str) &&
        optional(d, kExtracted, result.extracted, extracted_list) &&
        optional(d, kMemUsageMb, result.mem_usage_mb, u64) &&
        optional(d, kHandleCount, result.handle_count, u32) &&
        optional(d, kStallIndex, result.stall_index, f32) &&
        optional(d, kActiveTerminals, result.active_terminals, u32) &&
        optional(d, kPoolSize, result.pool_size, u32) &&
        optional(d, kMaxTerminals, result.max_terminals, u32) &&
        optional(d, kMaxMemMb, result.max_mem_mb, u64);
    return ok ? dict.release() : nullptr;
  }

 private:
  static PyObject* u64(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
  static PyObject* u32(uint32_t value) { return PyLong_FromUnsignedLong(value); }
  static PyObject* i32(int32_t value) { return PyLong_FromLong(value); }
  static PyObject* boolean(bool value) { return PyBool_FromLong(value ? 1 : 0); }
  // float to double is exact: 0.1f stays 0.10000000149011612.
  static PyObject* f32(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }

  PyObject* key(Key k) const { return keys_[k].get(); }

  template <class T, class F>
  bool optional(PyObject* dict, Key k, const std::optional<T>& member, F&& convert) {
    return !member || put(dict, key(k), convert(*member));
  }

  PyObject* match(const MatchEntry& entry) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const bool ok = put(dict.get(), key(kId), u32(entry.id)) &&
                    put(dict.get(), key(kMatched), boolean(entry.matched)) &&
                    put(dict.get(), key(kCertain), boolean(entry.certain));
    return ok ? dict.release() : nullptr;
  }

  std::array<PyRef, kKeyCount> keys_;
  PyRef success_;
  PyRef error_;
};

}  // namespace

std::string take_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  // Normalising leaves an exception instance in `value`, barring a failure inside it.
  std::string message = (value != nullptr ? type_name(value) : std::string("Exception")) + ": ";
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  std::string utf8;
  if (text && to_utf8(text.get(), utf8)) {
    message += utf8;
  } else {
    message += "<exception str() failed>";
    PyErr_Clear();
  }
  return message;
}

PyObject* result_to_python(const protocol::CommandResult& result, std::string* error) {
  ResultBuilder builder;
  PyObject* dict = builder.init() ? builder.build(result) : nullptr;
  if (dict == nullptr) *error = take_python_error();
  return dict;
}

PyObject* extracted_to_python(const std::vector<protocol::StringMap>& extracted,
                              std::string* error) {
  PyObject* list = extracted_list(extracted);
  if (list == nullptr) *error = take_python_error();
  return list;
}

}  // namespace kelto::python
