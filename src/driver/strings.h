// strings.h — the manual that the program carries as data.
//
// Sixteen sections in a fixed order, each a short name, a title and a preformatted plain-text body
// (ASCII, lines of at most about 75 columns, headings flush left, text indented by three blanks)
// that begins with its own title line. A section with an empty name only groups the ones after it
// and cannot be asked for by name. The printing (whole manual, list of topics, one section) is the
// driver's; this unit only holds the texts.
//
// The reference section "running" carries the list of every preference that is not hidden, made
// from the preference registry itself, so that the manual names exactly the preferences the
// program has.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace Strings {

// (name, (title, body)).
using Section = std::pair<std::string, std::pair<std::string, std::string>>;

// The sections in manual order. The list is built on first use; the preference list in "running"
// is brought up to date with the process-wide registry on every call (the sections themselves
// stay where they are, so references into the list remain valid).
const std::vector<Section>& docs();

}  // namespace Strings
