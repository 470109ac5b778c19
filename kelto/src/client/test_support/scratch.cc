/*
 * Gives tests private directories, environment variables and a working directory, and puts things
 * back in destructors. The environment and the working directory belong to the whole process, so
 * two overlapping users would disturb each other.
 */
#include "client/test_support/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelto::client::testing {

ScratchDir::ScratchDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kelto-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Make everything removable first: some tests take permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows symbolic links, so links are skipped; chmod would otherwise change a
    // target that may lie outside the scratch directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
  // Copied before the change below, which may invalidate getenv's pointer. An unset variable
  // leaves previous_ empty, so it is unset again later.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

IsolatedPlace::IsolatedPlace() {
  previous_cwd_ = std::filesystem::current_path().string();
  cwd_ = root_ / "work";
  std::filesystem::create_directory(cwd_);
  std::filesystem::current_path(cwd_);
}

IsolatedPlace::~IsolatedPlace() {
  std::error_code ignored;
  // Runs before the members are destroyed, so the process has left root_ by the time that
  // directory is deleted.
  std::filesystem::current_path(previous_cwd_, ignored);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  {
    // The inner block closes the file, flushing its content, before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

// A file that can't be opened reads as empty, so a log not yet created simply has no records.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kelto::client::testing
