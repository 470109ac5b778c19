#include "orchestrator/id_record.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <utility>

namespace kelto::orchestrator {

namespace {

// Fixed width, so that each record overwrites the one before in place.
constexpr int kWidth = 20;

}  // namespace

IdRecord::IdRecord(int fd) : fd_(fd) {
  char text[kWidth + 1] = {};
  const ssize_t got = ::pread(fd_, text, kWidth, 0);
  if (got <= 0) return;
  const char* begin = text;
  while (begin < text + got && *begin == ' ') ++begin;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(begin, text + got, value);
  if (error == std::errc() && end != begin) last_ = value;
}

IdRecord::IdRecord(IdRecord&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), last_(other.last_) {}

IdRecord& IdRecord::operator=(IdRecord&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    last_ = other.last_;
  }
  return *this;
}

IdRecord::~IdRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void IdRecord::record(uint64_t id) {
  last_ = id;
  if (fd_ < 0) return;
  char text[kWidth + 2];
  const int length =
      std::snprintf(text, sizeof text, "%*llu\n", kWidth, static_cast<unsigned long long>(id));
  if (::pwrite(fd_, text, static_cast<size_t>(length), 0) != length) {
    // Nothing to do: the ids of this run stay unique, only a later run may repeat them.
  }
}

}  // namespace kelto::orchestrator
