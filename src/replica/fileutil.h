// fileutil.h — the two text rules that relative and absolute paths share.
#pragma once
#include <string>
#include <string_view>

namespace Fileutil {

// A copy with every "\" replaced by "/".
std::string backslashes2forwardslashes(std::string_view s);

// The text without its trailing "/" characters: "/" and "///" become the empty text.
std::string removeTrailingSlashes(std::string_view s);

}  // namespace Fileutil
