// posix_spawn's attributes and file actions, built up step by step and destroyed on every path.
// Every call's return code is kept: after a failure the settings refuse to start anything, so a
// program never starts with half of what was asked for.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace kelto::posix {

class SpawnSettings {
 public:
  SpawnSettings();
  ~SpawnSettings();
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // File actions, applied in the child in the order given.
  void open(int fd, const char* path, int flags);
  void duplicate(int from, int to);
  void close_from(int lowest_fd);
  // Standard output and error on the null device.
  void output_to_null_device();

  // The child starts with no signal blocked, whatever the calling thread had blocked.
  void unblock_all_signals();
  // Every signal at its default disposition, whatever this process ignores.
  void default_all_signals();
  // The child leads a new session (and process group).
  void new_session();

  // 0, or the error number of the first call that failed.
  int error() const { return error_; }

  // posix_spawn with these settings: 0 with `pid` set, or an error number. Nothing is started
  // when a setting failed.
  int spawn(pid_t& pid, const char* program, char* const argv[], char* const envp[]) const;

 private:
  void check(int result);
  void add_flags(short flags);

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool have_actions_ = false;
  bool have_attributes_ = false;
  short flags_ = 0;
  int error_ = 0;
};

}  // namespace kelto::posix
