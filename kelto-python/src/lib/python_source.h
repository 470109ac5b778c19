// The one conversion of Python objects to native values: Python objects as a tree source for the
// shared command decoder (mappings, sequences and scalars read in place), and the same reads for
// a method's arguments (from_python.h). Where the two differ, the Rules say how; used with the
// interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/value.h"
#include "py_ref.h"
#include "python.h"

namespace kelto::python {

// The UTF-8 text of a str; false with the interpreter's error set when it cannot be encoded (a
// lone surrogate).
bool to_utf8(PyObject* text, std::string& out);

class PySource {
 public:
  using Node = PyObject*;  // borrowed

  enum class Rules {
    // A method's arguments: a bool is exactly True or False (or a numpy bool), a map is a dict,
    // a u16 goes through a 32-bit C long, a list is any sequence but a str walked by iterating,
    // and a failure is left set as the Python exception to raise (TypeError and OverflowError
    // among them); the Error returned only marks it.
    kArguments,
    // The members of a command given as a mapping (execute, batch): a bool is any value by its
    // truth, a map any Mapping whose keys are str, a list a list, a tuple or any Sequence walked
    // by index, and a failure is a message: "<exception type>: <text>" for the interpreter's
    // own, with no Python error left set.
    kCommandMembers,
  };

  explicit PySource(Rules rules) : rules_(rules) {}

  // Mappings and sequences nested deeper than this are refused instead of exhausting the stack;
  // the orchestrator reads no line nested deeper either, and a command that holds itself ends
  // here too.
  static constexpr int kMaxDepth = 127;

  // Calls fn(key, value) for each item of a mapping, keys and values each taken once from the
  // mapping so that code run by fn cannot pull them away.
  template <class F>
  std::optional<protocol::Error> for_each_member(Node node, std::string_view /*wanted*/, F&& fn) {
    Nesting nesting(depth_);
    if (auto error = nesting.check()) return error;
    Items items;
    if (auto error = open_mapping(node, items)) return error;
    for (Py_ssize_t i = 0; i < items.size; ++i) {
      Key key;
      if (auto error = read_key(PyList_GetItem(items.keys.get(), i), key)) return error;
      if (auto error = fn(key.text, PyList_GetItem(items.values.get(), i))) return error;
    }
    return std::nullopt;
  }

  // Calls fn(element) for each element of a list, a tuple or another sequence, by index.
  template <class F>
  std::optional<protocol::Error> for_each_item(Node node, F&& fn) {
    Nesting nesting(depth_);
    if (auto error = nesting.check()) return error;
    Py_ssize_t size = 0;
    if (auto error = open_sequence(node, size)) return error;
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(node, i));
      if (!item) return python_error();
      if (auto error = fn(item.get())) return error;
    }
    return std::nullopt;
  }

  bool is_null(Node node) const { return node == Py_None; }
  std::optional<protocol::Error> read_bool(Node node, bool& out);
  std::optional<protocol::Error> read_unsigned(Node node, uint64_t max, std::string_view wanted,
                                               uint64_t& out);
  std::optional<protocol::Error> read_string(Node node, std::string& out);
  std::optional<protocol::Error> read_string_map(Node node, protocol::StringMap& out);
  std::optional<protocol::Error> read_tag(Node node, std::string& out);
  // The items of a list, each held.
  std::optional<protocol::Error> read_list(Node node, std::vector<PyRef>& out);
  // A payload met before its tag, as a generic tree that the decoder then reads with strict kinds.
  protocol::Expected<protocol::Value> capture(Node node);

 private:
  // Fresh lists of a mapping's keys and values, walked in step.
  struct Items {
    PyRef keys;
    PyRef values;
    Py_ssize_t size = 0;
  };

  // A key's UTF-8 text: short ASCII keys, the usual case, are copied into `buffer` without
  // allocating; others are held as a bytes object.
  struct Key {
    char buffer[32];
    PyRef utf8;
    std::string_view text;
  };

  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    std::optional<protocol::Error> check() const;

   private:
    int& depth_;
  };

  std::optional<protocol::Error> open_mapping(PyObject* node, Items& items);
  std::optional<protocol::Error> open_sequence(PyObject* node, Py_ssize_t& size);
  std::optional<protocol::Error> read_key(PyObject* key, Key& out);
  std::optional<protocol::Error> read_u16_as_c_long(PyObject* node, uint64_t& out);
  // The failures, in the form the rules give them.
  protocol::Error python_error();
  protocol::Error raise(PyObject* type, std::string message);
  protocol::Error cannot_convert(PyObject* node, std::string_view target);
  protocol::Error out_of_range();
  protocol::Error keys_not_str();
  std::optional<protocol::Error> capture_into(PyObject* node, protocol::Value& out);

  Rules rules_;
  int depth_ = 0;
};

}  // namespace kelto::python
