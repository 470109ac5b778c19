// Binding a call's positional tuple and keyword dict to a fixed parameter list, then converting
// each bound argument to its native kind. Every parameter may be given by position or by
// keyword; the required ones come first.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "errors.h"
#include "from_python.h"
#include "python.h"

namespace kelto::python {

inline constexpr size_t kMaxParameters = 12;

struct Parameter {
  const char* name;
  // The default as the text signature shows it ("None"); nullptr for a required parameter.
  const char* default_text = nullptr;
};

struct Signature {
  std::string_view function;  // as the binding messages name it: "KeltoClient.read()"
  std::array<Parameter, kMaxParameters> parameters{};
  size_t count = 0;
  size_t required = 0;

  constexpr Signature(std::string_view function_name, std::initializer_list<Parameter> list)
      : function(function_name) {
    for (const Parameter& parameter : list) add(parameter);
  }

  // Appends a parameter; the required ones come first.
  constexpr void add(Parameter parameter) {
    parameters[count++] = parameter;
    if (parameter.default_text == nullptr) required = count;
  }

  // The position of the parameter called `name`; fails to compile in a constant expression when
  // there is none.
  constexpr size_t index_of(std::string_view name) const {
    for (size_t i = 0; i < count; ++i) {
      if (name == parameters[i].name) return i;
    }
    throw "no parameter of that name";
  }
};

// The arguments of one call, each a borrowed reference or nullptr when not given.
class BoundArguments {
 public:
  explicit BoundArguments(const Signature& signature) : signature_(signature) {}

  // Fills the slots from `args` (a tuple) and `kwargs` (a dict or nullptr); false with a
  // TypeError set when they do not fit the signature.
  bool bind(PyObject* args, PyObject* kwargs);

  // Converts a required argument.
  template <class T>
  bool required(size_t i, T& out) const {
    return convert(i, out);
  }
  // Converts an argument with a real default: `out` keeps its value when the argument was left
  // out, while a given None is converted (and so refused by every kind but "any object").
  template <class T>
  bool with_default(size_t i, T& out) const {
    return slots_[i] == nullptr || convert(i, out);
  }
  // Converts an argument for which None means not given: `out` stays absent then.
  template <class T>
  bool optional(size_t i, std::optional<T>& out) const {
    if (slots_[i] == nullptr || slots_[i] == Py_None) return true;
    return convert(i, out.emplace());
  }

 private:
  template <class T>
  bool convert(size_t i, T& out) const {
    if (from_python(slots_[i], out)) return true;
    prefix_argument_error(i);
    return false;
  }
  void prefix_argument_error(size_t i) const;

  const Signature& signature_;
  std::array<PyObject*, kMaxParameters> slots_{};
};

}  // namespace kelto::python
