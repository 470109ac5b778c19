// Owns a file descriptor: closed on destruction unless released first.
#pragma once

#include <unistd.h>

#include <utility>

namespace kelto::posix {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // The argument is released before the exchange, so self-assignment keeps the descriptor:
    // holding 5, fd_ goes to -1 and back to 5, and old gets -1. Otherwise old closes the previous
    // descriptor on return.
    FileDescriptor old(std::exchange(fd_, other.release()));
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace kelto::posix
