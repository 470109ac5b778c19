// AllowThreads: releases the interpreter lock for the lifetime of a scope, so that other Python
// threads run while this one blocks on the orchestrator. No Python object may be touched inside
// the scope; references released there anyway are queued until the lock comes back.
#pragma once

#include "python.h"

namespace kelto::python {

class AllowThreads {
 public:
  AllowThreads();
  ~AllowThreads();
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace kelto::python
