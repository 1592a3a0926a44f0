/*
 * Lowers a leading ASCII capital of strerror's text: "Permission denied" becomes "permission
 * denied".
 */
#include "common/error.h"

#include <cstring>

namespace orvane {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace orvane
