/*
 * Matches the positional tuple and keyword dict of one call against a fixed Signature, raising a
 * TypeError when they do not fit. bind stores positional values first, then keywords, then looks
 * for required slots still empty; this order lets an already filled slot reveal an argument given
 * twice. The slots borrow their references, so the tuple and dict must outlive the BoundArguments.
 * Conversion happens afterwards in the header's templates, which come back here to put the
 * parameter name in front of a failed conversion's message.
 */
#include "arguments.h"

#include <string>

namespace kelto::python {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::array<const char*, kMaxParameters>& names, size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    list.append("'").append(names[i]).append("'");
  }
  return list;
}

PyObject* raise_too_many_positional(const Signature& signature, Py_ssize_t given) {
  std::string message(signature.function);
  message += " takes ";
  // With 1 required parameter of 3 and 4 values given, the text reads "takes from 1 to 3
  // positional arguments but 4 were given".
  if (signature.required < signature.count) {
    message += "from " + std::to_string(signature.required) + " to ";
  }
  message += std::to_string(signature.count) + " positional arguments but " +
             std::to_string(given) + (given == 1 ? " was given" : " were given");
  return raise_error(PyExc_TypeError, "", message);
}

// Index of the parameter that `key` names, or the parameter count when it names none.
size_t find_parameter(const Signature& signature, PyObject* key) {
  for (size_t i = 0; i < signature.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, signature.parameters[i].name) == 0) return i;
  }
  return signature.count;
}

PyObject* raise_keyword_error(const Signature& signature, const char* what, PyObject* key) {
  std::string name;
  if (!to_utf8(key, name)) return nullptr;
  std::string message(signature.function);
  message.append(what).append("'").append(name).append("'");
  return raise_error(PyExc_TypeError, "", message);
}

}  // namespace

bool BoundArguments::bind(PyObject* args, PyObject* kwargs) {
  const Signature& signature = signature_;
  Py_ssize_t positional = PyTuple_Size(args);
  if (positional < 0) return false;
  // Must come before the copy loop, which would otherwise write past the slots the signature
  // describes.
  if (static_cast<size_t>(positional) > signature.count) {
    raise_too_many_positional(signature, positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) slots_[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // A key that is not a str skips the lookup, since the comparison there needs a str, and
      // takes the same route as an unknown name.
      size_t i = PyUnicode_Check(key) ? find_parameter(signature, key) : signature.count;
      if (i == signature.count) {
        if (!PyUnicode_Check(key)) {
          raise_error(PyExc_TypeError, signature.function, " keywords must be strings");
        } else {
          raise_keyword_error(signature, " got an unexpected keyword argument ", key);
        }
        return false;
      }
      if (slots_[i] != nullptr) {
        raise_keyword_error(signature, " got multiple values for argument ", key);
        return false;
      }
      slots_[i] = value;
    }
  }

  std::array<const char*, kMaxParameters> missing{};
  size_t missing_count = 0;
  // Scanning the first `required` slots is enough because required parameters lead the list; an
  // optional slot left null later reads as not given.
  for (size_t i = 0; i < signature.required; ++i) {
    if (slots_[i] == nullptr) missing[missing_count++] = signature.parameters[i].name;
  }
  if (missing_count > 0) {
    std::string message(signature.function);
    message += " missing " + std::to_string(missing_count) + " required positional argument" +
               (missing_count == 1 ? ": " : "s: ") + quoted_list(missing, missing_count);
    raise_error(PyExc_TypeError, "", message);
    return false;
  }
  return true;
}

void BoundArguments::prefix_argument_error(size_t i) const {
  std::string prefix = "argument '";
  prefix.append(signature_.parameters[i].name).append("': ");
  prefix_type_error(prefix);
}

}  // namespace kelto::python
