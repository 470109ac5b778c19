// AllowThreads: releases the interpreter lock for the lifetime of a scope, so that other Python
// threads run while this one blocks on the orchestrator. No Python object may be touched inside
// the scope; references released there anyway are queued until the lock comes back.
//
// Taking the lock back while the interpreter finalizes ends the thread instead; on glibc that is
// a forced unwind, which must be let through: the destructor may throw it, and every frame
// above, up to the interpreter, must neither be noexcept nor swallow it.
#pragma once

#include "python.h"

namespace kelto::python {

class AllowThreads {
 public:
  AllowThreads();
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace kelto::python
