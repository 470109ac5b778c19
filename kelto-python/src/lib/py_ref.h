// PyRef: one owned (strong) reference to a Python object, released when the PyRef goes. It
// makes the owner of every reference visible at the point of declaration and gives each function
// a single exit path for what it owns.
#pragma once

#include <utility>

#include "python.h"

namespace kelto::python {

// Releases a reference. Without the interpreter lock (inside an AllowThreads scope on this
// thread) the release is queued and done when the lock is taken back.
void release_reference(PyObject* object) noexcept;

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference, such as the result of most C API calls (nullptr allowed).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (object_ != nullptr) release_reference(object_);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, typically as a function's Python return value.
  PyObject* release() { return std::exchange(object_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kelto::python
