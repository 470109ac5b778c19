#include "from_python.h"

#include <limits>

namespace kelto::python {
namespace {

template <class Unsigned>
bool unsigned_argument(PyObject* object, Unsigned& out) {
  constexpr uint64_t kMax = std::numeric_limits<Unsigned>::max();
  uint64_t wide = 0;
  PySource source(PySource::Rules::kArguments);
  if (source.read_unsigned(object, kMax, "", wide)) return false;
  out = static_cast<Unsigned>(wide);
  return true;
}

}  // namespace

bool from_python(PyObject* object, uint64_t& out) {
  return unsigned_argument(object, out);
}

bool from_python(PyObject* object, uint32_t& out) {
  return unsigned_argument(object, out);
}

bool from_python(PyObject* object, uint16_t& out) {
  return unsigned_argument(object, out);
}

bool from_python(PyObject* object, bool& out) {
  return !PySource(PySource::Rules::kArguments).read_bool(object, out);
}

bool from_python(PyObject* object, std::string& out) {
  return !PySource(PySource::Rules::kArguments).read_string(object, out);
}

bool from_python(PyObject* object, protocol::StringMap& out) {
  return !PySource(PySource::Rules::kArguments).read_string_map(object, out);
}

bool from_python(PyObject* object, std::vector<PyRef>& out) {
  return !PySource(PySource::Rules::kArguments).read_list(object, out);
}

}  // namespace kelto::python
