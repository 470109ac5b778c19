/*
 * Collects posix_spawn settings under one sticky error. The first failing call's number is kept,
 * later steps then skip their library calls, and spawn returns that number without starting
 * anything. The constructor sets up the file actions before the attributes, and the destructor
 * destroys just those that were set up.
 */
#include "posix/spawn_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kelto::posix {

SpawnSettings::SpawnSettings() {
  check(::posix_spawn_file_actions_init(&actions_));
  have_actions_ = error_ == 0;
  if (have_actions_) {
    check(::posix_spawnattr_init(&attributes_));
    have_attributes_ = error_ == 0;
  }
}

SpawnSettings::~SpawnSettings() {
  if (have_attributes_) ::posix_spawnattr_destroy(&attributes_);
  if (have_actions_) ::posix_spawn_file_actions_destroy(&actions_);
}

void SpawnSettings::check(int result) {
  // Later results never replace the first failure, so error() points at the original cause.
  if (error_ == 0) error_ = result;
}

void SpawnSettings::open(int fd, const char* path, int flags) {
  if (error_ == 0) check(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
}

void SpawnSettings::duplicate(int from, int to) {
  if (error_ == 0) check(::posix_spawn_file_actions_adddup2(&actions_, from, to));
}

void SpawnSettings::close_from(int lowest_fd) {
  if (error_ == 0) check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest_fd));
}

void SpawnSettings::output_to_null_device() {
  open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  // Must follow the open: the child copies whatever standard output is at that point.
  duplicate(STDOUT_FILENO, STDERR_FILENO);
}

void SpawnSettings::add_flags(short flags) {
  // posix_spawnattr_setflags replaces the whole set, so flags are gathered here; otherwise
  // new_session() would undo an earlier unblock_all_signals().
  flags_ = static_cast<short>(flags_ | flags);
  if (error_ == 0) check(::posix_spawnattr_setflags(&attributes_, flags_));
}

void SpawnSettings::unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  if (error_ == 0) check(::posix_spawnattr_setsigmask(&attributes_, &none));
  // Without this flag posix_spawn ignores the mask set above.
  add_flags(POSIX_SPAWN_SETSIGMASK);
}

void SpawnSettings::default_all_signals() {
  sigset_t all;
  sigfillset(&all);
  if (error_ == 0) check(::posix_spawnattr_setsigdefault(&attributes_, &all));
  add_flags(POSIX_SPAWN_SETSIGDEF);
}

void SpawnSettings::new_session() {
  add_flags(POSIX_SPAWN_SETSID);
}

int SpawnSettings::spawn(pid_t& pid, const char* program, char* const argv[],
                         char* const envp[]) const {
  if (error_ != 0) return error_;
  return ::posix_spawn(&pid, program, &actions_, &attributes_, argv, envp);
}

}  // namespace kelto::posix
