/*
 * Holds two pure text helpers that return new strings, so the viewed text need only outlive the
 * call.
 */
#include "replica/fileutil.h"

#include <algorithm>

namespace Fileutil {

std::string backslashes2forwardslashes(std::string_view s) {
  std::string r(s);
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

std::string removeTrailingSlashes(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') --n;
  return std::string(s.substr(0, n));
}

}  // namespace Fileutil
