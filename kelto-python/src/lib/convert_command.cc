// A Python mapping to a SkillCommand through the shared command decoder, reading the objects in
// place: no JSON text and no intermediate tree, except for a payload met before its tag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "from_python.h"
#include "protocol/command_reader.h"
#include "python_source.h"

namespace kelto::python {
namespace {

using protocol::Error;
using protocol::Value;

// Written in the "<type>: <text>" form of take_python_error, so a range failure found here reads
// like one raised by the interpreter.
constexpr const char* kOutOfRange =
    "OverflowError: out of range integral type conversion attempted";

// collections.abc.Mapping and Sequence, imported on first use and kept for the life of the
// process: the module is never unloaded, so the references are never released.
struct Abcs {
  // Doubles as the "loaded" mark: non-null means that both fields are set.
  PyObject* mapping = nullptr;
  PyObject* sequence = nullptr;
};

// On failure returns null with the Python error set and leaves the cache empty, so the next call
// tries the import again.
const Abcs* abcs() {
  static Abcs loaded;
  if (loaded.mapping != nullptr) return &loaded;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  // A failed Mapping lookup skips the second one, so its error stays pending and the single test
  // of `sequence` covers both.
  PyRef sequence =
      PyRef::steal(mapping ? PyObject_GetAttrString(module.get(), "Sequence") : nullptr);
  if (!sequence) return nullptr;
  // The import may have let another thread in that filled the cache meanwhile.
  if (loaded.mapping == nullptr) {
    // `mapping` is stored last because it is what the early return tests. If another thread filled
    // the cache first, the local references are simply dropped.
    loaded.sequence = sequence.release();
    loaded.mapping = mapping.release();
  }
  return &loaded;
}

// 1 when `node` is an instance of the chosen ABC, 0 when not, -1 with a Python error set.
int is_instance_of(PyObject* node, PyObject* Abcs::*which) {
  const Abcs* loaded = abcs();
  return loaded != nullptr ? PyObject_IsInstance(node, loaded->*which) : -1;
}

// A dict or dict subclass is answered without touching the ABCs; other types may run Python code
// in the instance check, hence the -1 result.
int is_mapping(PyObject* node) {
  return PyDict_Check(node) ? 1 : is_instance_of(node, &Abcs::mapping);
}

// str and bytes also count as sequences under the ABC, so a caller that treats them differently
// has to test for them first, as capture_into does.
int is_sequence(PyObject* node) {
  return PyList_Check(node) || PyTuple_Check(node) ? 1 : is_instance_of(node, &Abcs::sequence);
}

Error unexpected_type(PyObject* node, std::string_view wanted) {
  std::string message =
      "unexpected type: '" + type_name(node) + "' object cannot be converted to '";
  message += wanted;
  message += '\'';
  return Error{std::move(message)};
}

Error keys_not_str() {
  return Error{"dict keys must have type str"};
}

// The UTF-8 bytes of a str, held by `holder`; false with a Python error set (a lone surrogate).
bool utf8_of(PyObject* text, PyRef& holder, std::string_view& out) {
  // `out` points into the bytes object that `holder` owns, so the view is valid only as long as
  // `holder` keeps it.
  holder = PyRef::steal(PyUnicode_AsUTF8String(text));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!holder || PyBytes_AsStringAndSize(holder.get(), &data, &size) != 0) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

// Consumes the pending Python error, so it belongs directly after the call that failed, before
// other interpreter calls.
Error PySource::python_error() {
  return Error{take_python_error()};
}

// A depth equal to kMaxDepth still passes. Callers check before descending, which ends the walk of
// a list that contains itself with an error instead of exhausting the stack.
std::optional<Error> PySource::Nesting::check() const {
  if (depth_ <= kMaxDepth) return std::nullopt;
  return Error{"nested more than " + std::to_string(kMaxDepth) + " levels deep"};
}

// Takes the keys and values as two lists owned by `items`. Elements borrowed from them stay alive
// during the walk even if Python code run by a conversion changes the mapping.
std::optional<Error> PySource::open_mapping(PyObject* node, Items& items) {
  const int mapping = is_mapping(node);
  if (mapping < 0) return python_error();
  if (mapping == 0) return unexpected_type(node, "Mapping");
  items.keys = PyRef::steal(PyMapping_Keys(node));
  if (!items.keys) return python_error();
  items.values = PyRef::steal(PyMapping_Values(node));
  if (!items.values) return python_error();
  // Both are fresh lists; a mapping whose keys() and values() disagree cannot be walked in step.
  items.size = PyList_Size(items.keys.get());
  if (items.size < 0 || PyList_Size(items.values.get()) != items.size) {
    // PyList_Size may itself have failed and set an error; no Python error may outlive the
    // returned one.
    PyErr_Clear();
    return Error{"the keys and values of the mapping differ in number"};
  }
  return std::nullopt;
}

// Reports only the length, which can fail because it may run a Python __len__. A set is not a
// Sequence and is refused here, whereas capture_into accepts it.
std::optional<Error> PySource::open_sequence(PyObject* node, Py_ssize_t& size) {
  const int sequence = is_sequence(node);
  if (sequence < 0) return python_error();
  if (sequence == 0) return unexpected_type(node, "Sequence");
  size = PySequence_Size(node);
  if (size < 0) return python_error();
  return std::nullopt;
}

// Yields a view of the key, into out.buffer for short ASCII keys, which avoids creating a bytes
// object, and otherwise into the bytes held by out.utf8. Either way the text depends on `out`
// staying in place.
std::optional<Error> PySource::read_key(PyObject* key, Key& out) {
  if (!PyUnicode_Check(key)) return keys_not_str();
  const Py_ssize_t length = PyUnicode_GetLength(key);
  if (length < 0) return python_error();
  constexpr Py_ssize_t kSmall = sizeof(out.buffer);
  if (length <= kSmall) {
    Py_UCS4 wide[kSmall];
    // The final 0 asks for no terminator, so a key of exactly kSmall code points fits. An empty
    // key skips the copy and gives an empty view.
    if (length > 0 && PyUnicode_AsUCS4(key, wide, kSmall, 0) == nullptr) return python_error();
    bool ascii = true;
    for (Py_ssize_t i = 0; i < length && ascii; ++i) {
      // The first non-ASCII code point ends the loop and the buffer is abandoned: "é" is one code
      // point, 0xE9, but two bytes in UTF-8, so the encoder has to handle it.
      ascii = wide[i] < 0x80;
      out.buffer[i] = static_cast<char>(wide[i]);
    }
    if (ascii) {
      out.text = std::string_view(out.buffer, static_cast<size_t>(length));
      return std::nullopt;
    }
  }
  if (!utf8_of(key, out.utf8, out.text)) return python_error();
  return std::nullopt;
}

// Uses Python truthiness, not a type check: 0, None and an empty list read as false, and the
// string "false" reads as true.
std::optional<Error> PySource::read_bool(Node node, bool& out) {
  const int truth = PyObject_IsTrue(node);
  if (truth < 0) return python_error();
  out = truth == 1;
  return std::nullopt;
}

std::optional<Error> PySource::read_unsigned(Node node, uint64_t max, std::string_view /*wanted*/,
                                             uint64_t& out) {
  // Accepts ints and objects with __index__; a float such as 2.0 is refused with a TypeError,
  // while True, being an int, reads as 1.
  PyRef index = PyRef::steal(PyNumber_Index(node));
  if (!index) return python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is also the valid value 2^64-1, so only a pending error marks failure. A
  // negative number fails here with an OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return python_error();
  }
  if (value > max) return Error{kOutOfRange};
  out = value;
  return std::nullopt;
}

std::optional<Error> PySource::read_string(Node node, std::string& out) {
  if (!PyUnicode_Check(node)) return unexpected_type(node, "PyString");
  if (!to_utf8(node, out)) return python_error();
  return std::nullopt;
}

// Both keys and values must be str; nothing is coerced. On failure `out` may already hold the
// entries read before the bad one.
std::optional<Error> PySource::read_string_map(Node node, protocol::StringMap& out) {
  Nesting nesting(depth_);
  if (auto error = nesting.check()) return error;
  Items items;
  if (auto error = open_mapping(node, items)) return error;
  out.clear();
  out.reserve(static_cast<size_t>(items.size));
  for (Py_ssize_t i = 0; i < items.size; ++i) {
    PyObject* key = PyList_GetItem(items.keys.get(), i);
    // read_string would refuse such a key too, but with the message meant for values.
    if (!PyUnicode_Check(key)) return keys_not_str();
    std::string name;
    std::string text;
    if (auto error = read_string(key, name)) return error;
    if (auto error = read_string(PyList_GetItem(items.values.get(), i), text)) return error;
    // If a custom mapping lists a key twice, the later value wins.
    out.insert_or_assign(std::move(name), std::move(text));
  }
  return std::nullopt;
}

// Accepts a bare "name" or a one-entry {"name": payload}, both giving "name". The second form must
// be a real dict; other mappings are refused.
std::optional<Error> PySource::read_tag(Node node, std::string& out) {
  if (PyUnicode_Check(node)) return read_string(node, out);
  if (!PyDict_Check(node)) return Error{"expected either a str or dict for enum"};
  if (PyDict_Size(node) != 1) return Error{"expected tagged enum dict to have exactly 1 key"};
  // The one key names the variant; its value is not looked at.
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyDict_Next(node, &position, &key, &value);
  if (!PyUnicode_Check(key)) return keys_not_str();
  return read_string(key, out);
}

protocol::Expected<Value> PySource::capture(Node node) {
  Value value;
  if (auto error = capture_into(node, value)) return std::move(*error);
  return value;
}

// Copies a Python object recursively into a Value that keeps no reference to it. The order of the
// type tests matters, since several of these types also satisfy a later test. On failure `out` may
// be partly filled.
std::optional<Error> PySource::capture_into(PyObject* node, Value& out) {
  if (node == Py_None) {
    out.data = std::monostate{};
    return std::nullopt;
  }
  // Must precede the int test: bool is a subclass of int, so True would otherwise be stored as the
  // number 1.
  if (PyBool_Check(node)) {
    out.data = node == Py_True;
    return std::nullopt;
  }
  if (PyLong_Check(node)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(node, &overflow);
    if (number == -1 && PyErr_Occurred() != nullptr) return python_error();
    if (overflow == 0) {
      // The sign picks the stored type: -5 becomes an int64_t, 5 a uint64_t, so non-negative
      // numbers have one representation whatever their size.
      if (number < 0) {
        out.data = static_cast<int64_t>(number);
      } else {
        out.data = static_cast<uint64_t>(number);
      }
      return std::nullopt;
    }
    // Above the signed range it may still fit the unsigned one.
    const unsigned long long big = overflow > 0 ? PyLong_AsUnsignedLongLong(node) : 0;
    // 2^63 overflows the signed read but fits here, while 2^64 raises an OverflowError that is
    // cleared and replaced by the fixed text. Numbers below -2^63 fail without a second read.
    if (overflow < 0 || (big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      PyErr_Clear();
      return Error{kOutOfRange};
    }
    out.data = static_cast<uint64_t>(big);
    return std::nullopt;
  }
  if (PyFloat_Check(node)) {
    out.data = PyFloat_AsDouble(node);
    return std::nullopt;
  }
  if (PyUnicode_Check(node)) {
    if (!to_utf8(node, out.data.emplace<std::string>())) return python_error();
    return std::nullopt;
  }
  if (PyBytes_Check(node)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(node, &data, &size) != 0) return python_error();
    // Copied by length, so zero bytes inside the data are kept.
    out.data = protocol::Bytes{std::string(data, static_cast<size_t>(size))};
    return std::nullopt;
  }
  if (PyByteArray_Check(node)) {
    out.data = protocol::Bytes{
        std::string(PyByteArray_AsString(node), static_cast<size_t>(PyByteArray_Size(node)))};
    return std::nullopt;
  }

  // Scalars have returned by now, so only containers count towards the depth: [[1]] enters two
  // levels.
  Nesting nesting(depth_);
  if (auto error = nesting.check()) return error;
  const int mapping = is_mapping(node);
  if (mapping < 0) return python_error();
  if (mapping == 1) {
    Items items;
    if (auto error = open_mapping(node, items)) return error;
    protocol::Object& members = out.data.emplace<protocol::Object>();
    members.reserve(static_cast<size_t>(items.size));
    for (Py_ssize_t i = 0; i < items.size; ++i) {
      PyObject* key = PyList_GetItem(items.keys.get(), i);
      if (!PyUnicode_Check(key)) return keys_not_str();
      // The member is filled in place. The recursion writes into `member` and never grows
      // `members`, so both references stay valid.
      auto& [name, member] = members.emplace_back();
      if (auto error = read_string(key, name)) return error;
      if (auto error = capture_into(PyList_GetItem(items.values.get(), i), member)) return error;
    }
    return std::nullopt;
  }

  // Sets and frozensets have no indexing, so they go through an iterator, and the array takes on
  // their iteration order.
  const bool set = PyAnySet_Check(node);
  const int sequence = set ? 1 : is_sequence(node);
  if (sequence < 0) return python_error();
  if (sequence == 0) return Error{"unsupported type " + type_name(node)};
  protocol::Array& elements = out.data.emplace<protocol::Array>();
  if (set) {
    elements.reserve(static_cast<size_t>(PySet_Size(node)));
    PyRef iterator = PyRef::steal(PyObject_GetIter(node));
    if (!iterator) return python_error();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      if (auto error = capture_into(item.get(), elements.emplace_back())) return error;
    }
    // PyIter_Next returns null both at the end and on failure; only a pending error tells them
    // apart.
    if (PyErr_Occurred() != nullptr) return python_error();
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(node);
  if (size < 0) return python_error();
  elements.reserve(static_cast<size_t>(size));
  // The length is read once. If the sequence shrinks meanwhile, the item lookup fails and its
  // error is returned; items added later are not read.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(node, i));
    if (!item) return python_error();
    if (auto error = capture_into(item.get(), elements.emplace_back())) return error;
  }
  return std::nullopt;
}

// Each call gets its own PySource, so the nesting depth is not shared between commands. The
// decoder drives it, asking for one value at a time through the methods above.
protocol::Expected<protocol::SkillCommand> command_from_python(PyObject* object) {
  PySource source;
  return protocol::decode_command_from(source, object);
}

}  // namespace kelto::python
