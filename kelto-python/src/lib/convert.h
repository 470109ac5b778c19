// Conversions between protocol records and Python objects, member by member: no JSON text is
// produced or parsed on the way. Both run with the interpreter lock held.
#pragma once

#include <string>
#include <vector>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/result.h"
#include "python.h"

namespace kelto::python {

// Shared by execute, batch and extract when building the Python value of a reply fails.
inline constexpr const char* kResultConversionPrefix =
    "Failed to convert the result to Python objects: ";

// A new dict in the members' declaration order, absent members left out. On failure returns
// nullptr with no Python error left set, and puts the interpreter's error text into *error.
PyObject* result_to_python(const protocol::CommandResult& result, std::string* error);

// A new list of str-to-str dicts; same failure convention.
PyObject* extracted_to_python(const std::vector<protocol::StringMap>& extracted,
                              std::string* error);

// Takes the pending Python error and returns "<exception type name>: <str(exception)>", with
// "<exception str() failed>" in place of a text that cannot be had. Leaves no Python error set.
std::string take_python_error();

// The command described by a Python mapping, or the first error met. Leaves no Python error set.
protocol::Expected<protocol::SkillCommand> command_from_python(PyObject* object);

}  // namespace kelto::python
