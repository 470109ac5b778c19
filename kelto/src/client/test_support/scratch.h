// Test helpers: private temporary directories, a per-test runtime directory and working
// directory, and waiting on a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelto::client::testing {

// A fresh directory under the system's temporary directory, mode 0700, removed with everything
// in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// For the lifetime of the object: XDG_RUNTIME_DIR points to a fresh private directory and the
// process works in a fresh directory (a subdirectory of a scratch root, so that "../" stays in
// scratch space too). Both are restored afterwards.
class IsolatedPlace {
 public:
  IsolatedPlace();
  ~IsolatedPlace();
  IsolatedPlace(const IsolatedPlace&) = delete;
  IsolatedPlace& operator=(const IsolatedPlace&) = delete;

  const std::string& runtime_dir() const { return runtime_.path(); }
  const std::string& root() const { return root_.path(); }
  const std::string& cwd() const { return cwd_; }

 private:
  ScratchDir runtime_;
  ScratchDir root_;
  std::string cwd_;
  std::string previous_cwd_;
  std::string previous_xdg_;
  bool had_xdg_ = false;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes `content` to `path` (relative to the working directory or absolute), creating parent
// directories, with the given mode.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);

}  // namespace kelto::client::testing
