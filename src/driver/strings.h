// strings.h — the manual that the program carries as data.
//
// Sixteen sections in a fixed order, each a short name, a title and a preformatted plain-text body
// that begins with its own title line. A section with an empty name only groups the ones after it
// and cannot be asked for by name. The printing (whole manual, list of topics, one section) is the
// driver's; this unit only holds the texts.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace Strings {

// (name, (title, body)).
using Section = std::pair<std::string, std::pair<std::string, std::string>>;

// The sections in manual order; built on first use, read-only afterwards.
const std::vector<Section>& docs();

}  // namespace Strings
