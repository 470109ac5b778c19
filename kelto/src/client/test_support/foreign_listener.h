// A listener on a runtime directory's socket that runs as another user (nobody), for as long as
// the object lives: the kernel records a listener's credentials when it starts listening, so a
// child process takes the bound socket, changes its user and listens. Needs root.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelto::client::testing {

class ForeignListener {
 public:
  // Check listening() afterwards.
  explicit ForeignListener(const std::string& runtime_dir);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }
  // True when the child ended as it should once released.
  bool stop();

 private:
  int listener_ = -1;
  int done_ = -1;  // closing it releases the child
  pid_t child_ = -1;
  bool listening_ = false;
};

}  // namespace kelto::client::testing
