/*
 * Holds the user's case preference and the yes-or-no decision derived from it, next to some
 * helpers for trailing dots in names. The init without arguments must run first, because the other
 * init reads one of the handles it creates and sets the other.
 */
#include "replica/case.h"

namespace Case {

Prefs::Pref<std::string> ignorecasePref;
Prefs::Pref<bool> someHostIsInsensitivePref;

void init() {
  ignorecasePref = Prefs::createString(
      "ignorecase", "default",
      "ignore upper/lowercase in filenames (`true', `false', or `default')",
      "When set to {\\tt true}, this flag causes Twyned to treat filenames as case "
      "insensitive---i.e., files in the two replicas whose names differ only in upper- and "
      "lower-case letters are treated as the same file. When the flag is set to {\\tt false}, "
      "Twyned treats all filenames as case sensitive. When the flag is set to {\\tt default}, "
      "filenames are taken to be case insensitive when either host is running Windows or OSX. "
      "Setting the flag by hand is useful in rare circumstances, for example when running Twyned "
      "on a Unix system with a FAT [Windows] volume mounted.");
  someHostIsInsensitivePref = Prefs::createBool("someHostIsInsensitive", false,
                                                "*Pseudo-preference for internal use only", "");
}

void init(bool insensitiveByDefault) {
  const std::string& v = ignorecasePref.read();
  bool on = false;
  if (v == "true" || v == "yes") {
    on = true;
  } else if (v == "default") {
    on = insensitiveByDefault;
  }
  someHostIsInsensitivePref.set(on);
}

bool insensitive() {
  // The handle is empty before init(), so registered() has to be tested before read().
  return someHostIsInsensitivePref.registered() && someHostIsInsensitivePref.read();
}

bool hasTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') return true;
  // Written as i + 1 < size because size() - 1 would wrap around on empty text.
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '.' && s[i + 1] == '/') return true;
  return false;
}

std::string removeTrailingDots(std::string_view s) {
  std::string out;
  std::size_t dots = 0;  // "." held back until we know whether the component ends
  for (char c : s) {
    if (c == '.') {
      ++dots;
      continue;
    }
    // Held dots come back only before an ordinary character: "a.b../c" gives "a.b/c".
    if (c != '/') out.append(dots, '.');
    dots = 0;
    out += c;
  }
  // Dots still held here end the text and are dropped, so "a.." gives "a" and ".." gives an empty
  // string.
  return out;
}

std::string identity(std::string_view s) { return std::string(s); }

}  // namespace Case
