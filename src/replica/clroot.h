// clroot.h — root specifications: the texts by which the user names a replica.
//
// A root is either a local path or a protocol word ("file", "ssh", "rsh", "socket") followed by
// "://", an optional user and "@", a host, an optional ":" and port, and "/" with a path; "//"
// alone is short for "file://". The path of a remote root is kept as written: the server
// canonizes it. The user, host and port of a shell root end up as arguments of the remote-shell
// command, so a user or host beginning with "-" is refused (it would read as an option there).
#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "twbase/prefs.h"

namespace Clroot {

// A replica on this host; no path means the current directory.
struct LocalRoot {
  std::optional<std::string> path;
  bool operator==(const LocalRoot&) const = default;
  auto fields() { return std::tie(path); }
  auto fields() const { return std::tie(path); }
};

// A replica reached by starting the server through a remote shell. `shell` is "rsh", or "ssh"
// followed by the value of `sshversion` when the root was parsed.
struct ShellRoot {
  std::string shell;
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> port;
  std::optional<std::string> path;
  bool operator==(const ShellRoot&) const = default;
  auto fields() { return std::tie(shell, host, user, port, path); }
  auto fields() const { return std::tie(shell, host, user, port, path); }
};

// A replica reached through a socket connection to a server listening on `port`.
struct SocketRoot {
  std::string host;
  std::string port;
  std::optional<std::string> path;
  bool operator==(const SocketRoot&) const = default;
  auto fields() { return std::tie(host, port, path); }
  auto fields() const { return std::tie(host, port, path); }
};

using clroot = std::variant<LocalRoot, ShellRoot, SocketRoot>;

// Registers `sshversion`.
void init();

// The `sshversion` cell (an empty handle before init()).
extern Prefs::Pref<std::string> sshversion;

// Parses a root specification. Every refusal is a Util::Fatal naming the text and ending with
// how such a root is written:
// - "unrecognized protocol <word> in the root <s>. ..." (or the deprecation text for "twyned")
//   for a protocol word (a letter, then letters or digits, then "://") other than file, rsh,
//   socket, ssh (letter case counts);
// - "ill-formed root specification <s> (<word>: must be followed by //)" for one of the four
//   words followed by a single colon, and "ill-formed root specification <s>. ..." when the text
//   after the host part does not begin with "/";
// - "<s>: <reason>. ..." for a combination of fields the protocol does not allow, and for a shell
//   root whose user or host begins with "-" ("<s>: ill-formed (user may not begin with -). ...").
// No side effect.
clroot parseRoot(const std::string& s);

// The root as a specification that parseRoot reads back (except for an ssh root whose shell
// command carries a version suffix: "ssh2://..." is not a protocol).
std::string clroot2string(const clroot& r);

}  // namespace Clroot
