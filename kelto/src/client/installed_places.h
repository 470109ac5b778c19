// What the program that creates a client knows about where it is installed, for finding an
// installed orchestrator before any program that merely lies in the current directory.
#pragma once

#include <string>

namespace kelto::client {

struct InstalledPlaces {
  // The directory the calling program's own environment installs executables into (absolute);
  // empty when unknown.
  std::string programs_dir;
};

}  // namespace kelto::client
