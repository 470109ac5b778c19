// Reply records to Python dicts, member by member, driven by the records' member tables. The
// member names are created once per conversion and shared by every nested record, so a reply
// with many sub-results does not build the same key strings over and over.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "protocol/result_fields.h"
#include "py_ref.h"
#include "python_source.h"

namespace kelto::python {
namespace {

using protocol::CommandResult;
using protocol::CommandStatus;
using protocol::HasFields;
using protocol::MatchEntry;
using protocol::StringMap;

// Stores `value` under `key` and drops the caller's reference; a null value (a failed creation)
// fails the insertion with the creator's error still set.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItem(dict, key, owned.get()) == 0;
}

// New references to the Python values of reply members, or null with a Python error set.
PyObject* to_python(uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}
PyObject* to_python(uint32_t value) {
  return PyLong_FromUnsignedLong(value);
}
PyObject* to_python(int32_t value) {
  return PyLong_FromLong(value);
}
PyObject* to_python(bool value) {
  return PyBool_FromLong(value ? 1 : 0);
}
// float to double is exact: 0.1f stays 0.10000000149011612.
PyObject* to_python(float value) {
  return PyFloat_FromDouble(static_cast<double>(value));
}
// Also for std::string and protocol::Text, which both read as a string_view.
PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_python(const StringMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, text] : map) {
    PyRef key = PyRef::steal(to_python(name));
    if (!key || !put(dict.get(), key.get(), to_python(text))) return nullptr;
  }
  return dict.release();
}

// A new list of exactly `items.size()` elements, each made by `convert`.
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

PyObject* to_python(const std::vector<StringMap>& maps) {
  return new_list(maps, [](const StringMap& map) { return to_python(map); });
}

// The members' interned names of one record, in wire order.
template <class Record>
class RecordKeys {
 public:
  bool init() {
    std::size_t index = 0;
    bool ok = true;
    protocol::for_each_field<Record>([&](const auto& field) {
      PyObject* key = ok ? PyUnicode_FromStringAndSize(field.name.data(),
                                                       static_cast<Py_ssize_t>(field.name.size()))
                         : nullptr;
      if (key != nullptr) PyUnicode_InternInPlace(&key);
      keys_[index++] = PyRef::steal(key);
      ok = key != nullptr;
    });
    return ok;
  }

  PyObject* operator[](std::size_t index) const { return keys_[index].get(); }

 private:
  std::array<PyRef, protocol::kFieldCount<Record>> keys_;
};

// Builds the dicts of CommandResult and the records it holds; absent members are left out.
class ResultBuilder {
 public:
  bool init() {
    success_ = PyRef::steal(PyUnicode_InternFromString("success"));
    error_ = PyRef::steal(PyUnicode_InternFromString("error"));
    return success_ && error_ && std::get<RecordKeys<CommandResult>>(keys_).init() &&
           std::get<RecordKeys<MatchEntry>>(keys_).init();
  }

  template <HasFields Record>
  PyObject* to_python(const Record& record) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const RecordKeys<Record>& keys = std::get<RecordKeys<Record>>(keys_);
    std::size_t index = 0;
    bool ok = true;
    protocol::for_each_field<Record>([&](const auto& field) {
      ok = ok && put_member(dict.get(), keys[index], record.*field.member);
      ++index;
    });
    return ok ? dict.release() : nullptr;
  }

 private:
  template <class T>
  bool put_member(PyObject* dict, PyObject* key, const T& value) {
    return put(dict, key, to_python(value));
  }
  template <class T>
  bool put_member(PyObject* dict, PyObject* key, const std::optional<T>& value) {
    return !value || put_member(dict, key, *value);
  }

  PyObject* to_python(CommandStatus status) {
    return PyRef::borrow(status == CommandStatus::Success ? success_.get() : error_.get())
        .release();
  }
  template <HasFields Record>
  PyObject* to_python(const std::vector<Record>& records) {
    return new_list(records, [this](const Record& record) { return to_python(record); });
  }
  template <class T>
  static PyObject* to_python(const T& value) {
    return python::to_python(value);
  }

  std::tuple<RecordKeys<CommandResult>, RecordKeys<MatchEntry>> keys_;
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
  PyObject* dict = builder.init() ? builder.to_python(result) : nullptr;
  if (dict == nullptr) *error = take_python_error();
  return dict;
}

PyObject* extracted_to_python(const std::vector<protocol::StringMap>& extracted,
                              std::string* error) {
  PyObject* list = to_python(extracted);
  if (list == nullptr) *error = take_python_error();
  return list;
}

}  // namespace kelto::python
