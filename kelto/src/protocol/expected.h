// A value or one error message: how every fallible step of the protocol reports failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelto::protocol {

struct Error {
  std::string message;
};

template <class T>
class Expected {
 public:
  // Implicit, like the two below, so a function can return a T or an Error directly.
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access when an error is held, so check ok() first; -> and * come
  // through here.
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

  // The reverse of value(): throws when a value is held.
  const std::string& error() const { return std::get<1>(state_).message; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  // Index 0 is the value, index 1 the error; ok() depends on that order.
  std::variant<T, Error> state_;
};

}  // namespace kelto::protocol
