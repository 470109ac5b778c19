// A Python object to a SkillCommand through the shared command decoder, reading the objects in
// place: no JSON text and no intermediate tree, except for a payload met before its tag. The same
// reads serve a method's arguments, under their own rules.
#include "python_source.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert.h"
#include "errors.h"
#include "protocol/command_reader.h"

namespace kelto::python {
namespace {

using protocol::Error;
using protocol::Value;

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// collections.abc.Mapping and Sequence, imported on first use and kept for the life of the
// process: the module is never unloaded, so the references are never released.
struct Abcs {
  PyObject* mapping = nullptr;
  PyObject* sequence = nullptr;
};

const Abcs* abcs() {
  static Abcs loaded;
  if (loaded.mapping != nullptr) return &loaded;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyRef mapping = PyRef::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  PyRef sequence =
      PyRef::steal(mapping ? PyObject_GetAttrString(module.get(), "Sequence") : nullptr);
  if (!sequence) return nullptr;
  // The import may have let another thread in that filled the cache meanwhile.
  if (loaded.mapping == nullptr) {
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

int is_mapping(PyObject* node) {
  return PyDict_Check(node) ? 1 : is_instance_of(node, &Abcs::mapping);
}

int is_sequence(PyObject* node) {
  return PyList_Check(node) || PyTuple_Check(node) ? 1 : is_instance_of(node, &Abcs::sequence);
}

// The UTF-8 bytes of a str, held by `holder`; false with a Python error set (a lone surrogate).
bool utf8_of(PyObject* text, PyRef& holder, std::string_view& out) {
  holder = PyRef::steal(PyUnicode_AsUTF8String(text));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!holder || PyBytes_AsStringAndSize(holder.get(), &data, &size) != 0) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

// The object itself when it is an int, else the result of its __index__; nullptr with the
// interpreter's error set.
PyRef as_index(PyObject* object) {
  if (PyLong_Check(object)) return PyRef::borrow(object);
  return PyRef::steal(PyNumber_Index(object));
}

bool has_ascii_attribute(PyObject* object, const char* attribute, const char* value) {
  PyRef found = PyRef::steal(PyObject_GetAttrString(object, attribute));
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(found.get()) && PyUnicode_CompareWithASCIIString(found.get(), value) == 0;
}

bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  return has_ascii_attribute(type, "__module__", "numpy") &&
         (has_ascii_attribute(type, "__name__", "bool_") ||
          has_ascii_attribute(type, "__name__", "bool"));
}

// A numpy bool through its type's __bool__; false with a Python error set.
bool numpy_bool(PyObject* object, bool& out) {
  PyRef method = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__bool__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise_error(PyExc_TypeError, "object of type '",
                type_name(object) + "' does not define a '__bool__' conversion");
    return false;
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!result) return false;
  if (!PyBool_Check(result.get())) {
    raise_error(PyExc_TypeError, "__bool__ should return bool, returned ", type_name(result.get()));
    return false;
  }
  out = result.get() == Py_True;
  return true;
}

}  // namespace

bool to_utf8(PyObject* text, std::string& out) {
  PyRef holder;
  std::string_view bytes;
  if (!utf8_of(text, holder, bytes)) return false;
  out.assign(bytes);
  return true;
}

Error PySource::python_error() {
  if (rules_ == Rules::kArguments) return Error{};  // the exception stays set, to be raised
  return Error{take_python_error()};
}

Error PySource::raise(PyObject* type, std::string message) {
  raise_error(type, "", message);
  return python_error();
}

Error PySource::cannot_convert(PyObject* node, std::string_view target) {
  std::string message = "'" + type_name(node) + "' object cannot be converted to '";
  message.append(target).append("'");
  if (rules_ == Rules::kArguments) return raise(PyExc_TypeError, std::move(message));
  return Error{"unexpected type: " + message};
}

Error PySource::out_of_range() {
  return raise(PyExc_OverflowError, kOutOfRange);
}

Error PySource::keys_not_str() {
  return Error{"dict keys must have type str"};
}

std::optional<Error> PySource::Nesting::check() const {
  if (depth_ <= kMaxDepth) return std::nullopt;
  return Error{"nested more than " + std::to_string(kMaxDepth) + " levels deep"};
}

std::optional<Error> PySource::open_mapping(PyObject* node, Items& items) {
  if (rules_ == Rules::kArguments) {
    if (!PyDict_Check(node)) return cannot_convert(node, "PyDict");
  } else {
    const int mapping = is_mapping(node);
    if (mapping < 0) return python_error();
    if (mapping == 0) return cannot_convert(node, "Mapping");
  }
  items.keys = PyRef::steal(PyMapping_Keys(node));
  if (!items.keys) return python_error();
  items.values = PyRef::steal(PyMapping_Values(node));
  if (!items.values) return python_error();
  // Both are fresh lists; a mapping whose keys() and values() disagree cannot be walked in step.
  items.size = PyList_Size(items.keys.get());
  if (items.size < 0 || PyList_Size(items.values.get()) != items.size) {
    PyErr_Clear();
    constexpr const char* kUneven = "the keys and values of the mapping differ in number";
    if (rules_ == Rules::kArguments) return raise(PyExc_TypeError, kUneven);
    return Error{kUneven};
  }
  return std::nullopt;
}

std::optional<Error> PySource::open_sequence(PyObject* node, Py_ssize_t& size) {
  const int sequence = is_sequence(node);
  if (sequence < 0) return python_error();
  if (sequence == 0) return cannot_convert(node, "Sequence");
  size = PySequence_Size(node);
  if (size < 0) return python_error();
  return std::nullopt;
}

std::optional<Error> PySource::read_key(PyObject* key, Key& out) {
  if (!PyUnicode_Check(key)) return keys_not_str();
  const Py_ssize_t length = PyUnicode_GetLength(key);
  if (length < 0) return python_error();
  constexpr Py_ssize_t kSmall = sizeof(out.buffer);
  if (length <= kSmall) {
    Py_UCS4 wide[kSmall];
    if (length > 0 && PyUnicode_AsUCS4(key, wide, kSmall, 0) == nullptr) return python_error();
    bool ascii = true;
    for (Py_ssize_t i = 0; i < length && ascii; ++i) {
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

std::optional<Error> PySource::read_bool(Node node, bool& out) {
  if (rules_ == Rules::kArguments) {
    if (node == Py_True || node == Py_False) {
      out = node == Py_True;
      return std::nullopt;
    }
    if (!is_numpy_bool(node)) return cannot_convert(node, "PyBool");
    if (!numpy_bool(node, out)) return python_error();
    return std::nullopt;
  }
  const int truth = PyObject_IsTrue(node);
  if (truth < 0) return python_error();
  out = truth == 1;
  return std::nullopt;
}

std::optional<Error> PySource::read_unsigned(Node node, uint64_t max, std::string_view /*wanted*/,
                                             uint64_t& out) {
  if (rules_ == Rules::kArguments && max == std::numeric_limits<uint16_t>::max()) {
    return read_u16_as_c_long(node, out);
  }
  PyRef index = as_index(node);
  if (!index) return python_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return python_error();
  }
  if (value > max) return out_of_range();
  out = value;
  return std::nullopt;
}

// The conversion goes through a C long, which is 32 bits wide on Windows; failing the same way
// everywhere keeps the behaviour independent of the platform.
std::optional<Error> PySource::read_u16_as_c_long(PyObject* node, uint64_t& out) {
  PyRef index = as_index(node);
  if (!index) return python_error();
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred() != nullptr) return python_error();
  if (value < INT32_MIN || value > INT32_MAX) {
    return raise(PyExc_OverflowError, "Python int too large to convert to C long");
  }
  if (value < 0 || value > std::numeric_limits<uint16_t>::max()) return out_of_range();
  out = static_cast<uint64_t>(value);
  return std::nullopt;
}

std::optional<Error> PySource::read_string(Node node, std::string& out) {
  if (!PyUnicode_Check(node)) return cannot_convert(node, "PyString");
  if (!to_utf8(node, out)) return python_error();
  return std::nullopt;
}

std::optional<Error> PySource::read_string_map(Node node, protocol::StringMap& out) {
  Nesting nesting(depth_);
  if (auto error = nesting.check()) return error;
  Items items;
  if (auto error = open_mapping(node, items)) return error;
  out.clear();
  out.reserve(static_cast<size_t>(items.size));
  for (Py_ssize_t i = 0; i < items.size; ++i) {
    PyObject* key = PyList_GetItem(items.keys.get(), i);
    // A method's argument names a key of another type as it names a value.
    if (rules_ == Rules::kCommandMembers && !PyUnicode_Check(key)) return keys_not_str();
    std::string name;
    std::string text;
    if (auto error = read_string(key, name)) return error;
    if (auto error = read_string(PyList_GetItem(items.values.get(), i), text)) return error;
    out.insert_or_assign(std::move(name), std::move(text));
  }
  return std::nullopt;
}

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

std::optional<Error> PySource::read_list(Node node, std::vector<PyRef>& out) {
  out.clear();
  if (rules_ == Rules::kCommandMembers) {
    return for_each_item(node, [&out](PyObject* item) -> std::optional<Error> {
      out.push_back(PyRef::borrow(item));
      return std::nullopt;
    });
  }
  if (PyUnicode_Check(node)) return raise(PyExc_TypeError, "a str cannot be taken as a list");
  if (!PySequence_Check(node)) return cannot_convert(node, "Sequence");
  // The length only sizes the list; the items come from iterating.
  Py_ssize_t size = PySequence_Size(node);
  if (size < 0) {
    PyErr_Clear();
    size = 0;
  }
  out.reserve(static_cast<size_t>(size));
  PyRef iterator = PyRef::steal(PyObject_GetIter(node));
  if (!iterator) return python_error();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) out.push_back(std::move(item));
  if (PyErr_Occurred() != nullptr) return python_error();
  return std::nullopt;
}

protocol::Expected<Value> PySource::capture(Node node) {
  Value value;
  if (auto error = capture_into(node, value)) return std::move(*error);
  return value;
}

std::optional<Error> PySource::capture_into(PyObject* node, Value& out) {
  if (node == Py_None) {
    out.data = std::monostate{};
    return std::nullopt;
  }
  if (PyBool_Check(node)) {
    out.data = node == Py_True;
    return std::nullopt;
  }
  if (PyLong_Check(node)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(node, &overflow);
    if (number == -1 && PyErr_Occurred() != nullptr) return python_error();
    if (overflow == 0) {
      if (number < 0) {
        out.data = static_cast<int64_t>(number);
      } else {
        out.data = static_cast<uint64_t>(number);
      }
      return std::nullopt;
    }
    // Above the signed range it may still fit the unsigned one.
    const unsigned long long big = overflow > 0 ? PyLong_AsUnsignedLongLong(node) : 0;
    if (overflow < 0 || (big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      PyErr_Clear();
      return out_of_range();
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
    out.data = protocol::Bytes{std::string(data, static_cast<size_t>(size))};
    return std::nullopt;
  }
  if (PyByteArray_Check(node)) {
    out.data = protocol::Bytes{
        std::string(PyByteArray_AsString(node), static_cast<size_t>(PyByteArray_Size(node)))};
    return std::nullopt;
  }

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
      auto& [name, member] = members.emplace_back();
      if (auto error = read_string(key, name)) return error;
      if (auto error = capture_into(PyList_GetItem(items.values.get(), i), member)) return error;
    }
    return std::nullopt;
  }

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
    if (PyErr_Occurred() != nullptr) return python_error();
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(node);
  if (size < 0) return python_error();
  elements.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(node, i));
    if (!item) return python_error();
    if (auto error = capture_into(item.get(), elements.emplace_back())) return error;
  }
  return std::nullopt;
}

protocol::Expected<protocol::SkillCommand> command_from_python(PyObject* object) {
  PySource source(PySource::Rules::kCommandMembers);
  return protocol::decode_command_from(source, object);
}

}  // namespace kelto::python
