// The eleven methods of KeltoClient, in the order the class publishes them.
#pragma once

#include "python.h"

namespace kelto::python {

// The class's method table, ended by a null entry.
PyMethodDef* client_methods();

}  // namespace kelto::python
