/*
 * Joins the caller's description and strerror's text for an errno value.
 */
#include "posix/system_error_text.h"

#include <cstring>

namespace kelto::posix {

std::string system_error_text(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += std::strerror(error);
  return text;
}

}  // namespace kelto::posix
