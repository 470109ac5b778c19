// Test helpers: private temporary directories, a per-test runtime directory and working
// directory (and, through fake_peer.h, waiting on a condition with a deadline).
#pragma once

#include <optional>
#include <string>

#include "client/test_support/fake_peer.h"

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

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of the object and
// restores it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// For the lifetime of the object: XDG_RUNTIME_DIR points to a fresh private directory and the
// process works in a fresh directory (a subdirectory of a scratch root, so that "../" stays in
// scratch space too). So that discovery finds only what a test puts in place, PATH is one empty
// scratch directory and KELTO_ORCHESTRATOR is unset. All is restored afterwards.
class IsolatedPlace {
 public:
  IsolatedPlace();
  ~IsolatedPlace();
  IsolatedPlace(const IsolatedPlace&) = delete;
  IsolatedPlace& operator=(const IsolatedPlace&) = delete;

  const std::string& runtime_dir() const { return runtime_.path(); }
  const std::string& root() const { return root_.path(); }
  const std::string& cwd() const { return cwd_; }
  const std::string& search_path() const { return search_path_.path(); }

 private:
  ScratchDir runtime_;
  ScratchDir root_;
  ScratchDir search_path_;
  ScopedVariable xdg_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  ScopedVariable path_{"PATH", search_path_.path().c_str()};
  ScopedVariable orchestrator_{"KELTO_ORCHESTRATOR", nullptr};
  std::string cwd_;
  std::string previous_cwd_;
};

// Writes `content` to `path` (relative to the working directory or absolute), creating parent
// directories, with the given mode.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);

}  // namespace kelto::client::testing
