/*
 * Turns the text of a root into a local, shell or socket root, and prints such a root back as
 * text. The parser first settles the protocol, then strips user, host, port and path from the
 * front of the remaining text, and last applies the rules of that protocol. Text with no
 * recognised prefix is a local path, kept as written. Malformed roots end in Util::Fatal. init
 * must run before an ssh root is parsed, since the shell name is built from the preference.
 */
#include "replica/clroot.h"

#include <regex.h>

#include <cstddef>
#include <string_view>

#include "platform/failure.h"
#include "twbase/rx.h"

namespace Clroot {

Prefs::Pref<std::string> sshversion;

void init() {
  sshversion = Prefs::createString(
      "sshversion", "", "*optional version suffix for ssh command [1 or 2]",
      "This preference can be used to control which version of ssh should be used to connect to "
      "the server. Legal values are 1 and 2, which will cause, respectively, the command ssh1 or "
      "ssh2 to be used instead of ssh to start the server. The default value is empty, which "
      "will make Twyned use whatever version of ssh is installed as the default ssh command.");
}

namespace {

// One POSIX extended expression anchored at the start of the text.
class Prefix {
 public:
  explicit Prefix(const char* pattern) {
    // The "^" binds to the first alternative only, so a pattern with a top-level "|" would need
    // its own parentheses.
    std::string anchored = std::string("^") + pattern;
    if (regcomp(&re_, anchored.c_str(), REG_EXTENDED) != 0)
      throw Util::Fatal(std::string("Internal error: bad root pattern ") + pattern);
  }
  ~Prefix() { regfree(&re_); }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  // The length of the longest match at the start of `s`, if any. The text is matched up to its
  // first NUL byte, so a match never runs past one.
  std::optional<std::size_t> match(const std::string& s) const {
    regmatch_t m[1];
    if (regexec(&re_, s.c_str(), 1, m, 0) != 0 || m[0].rm_so != 0) return std::nullopt;
    return static_cast<std::size_t>(m[0].rm_eo);
  }

 private:
  regex_t re_;
};

struct Patterns {
  // Digits after the first letter are taken too, so that a printed "ssh2://..." is refused as a
  // protocol instead of silently naming a local directory "ssh2:".
  Prefix protocol{"[a-zA-Z][a-zA-Z0-9]*://"};
  // Tried only after the protocol pattern has failed, so "ssh:" found here means that the slashes
  // are missing. Other words, as in "C:/x", are left to be local paths.
  Prefix missingSlashes{"[a-zA-Z]+:"};
  // The "@" is part of the match, so a host without a user does not match. "/" is not in the set,
  // so an "@" further on in the path is not taken for a user.
  Prefix user{"[-_a-zA-Z0-9.]+@"};
  Prefix host{"[-_a-zA-Z0-9.]+"};
  // Takes any text up to the next "/", not just digits. At least one character is needed: in
  // "host:/x" the ":" stays behind, and the parser then refuses the root because the rest does not
  // begin with "/".
  Prefix port{":[^/]+"};
};

const Patterns& patterns() {
  // Compiled on the first call and shared by all later ones.
  static const Patterns p;
  return p;
}

enum class Protocol { File, Rsh, Socket, Ssh };

// How a root of the protocol is written, for the refusals: they say what to write instead.
const char* formOf(Protocol p) {
  switch (p) {
    case Protocol::File:
      return "A file root is written file:///path or file://host/path.";
    case Protocol::Rsh:
      return "An rsh root is written rsh://[user@]host/path.";
    case Protocol::Socket:
      return "A socket root is written socket://host:port/path.";
    case Protocol::Ssh:
      return "An ssh root is written ssh://[user@]host[:port]/path.";
  }
  return "";
}

[[noreturn]] void refuse(const std::string& s, Protocol p, const std::string& reason) {
  throw Util::Fatal(s + ": " + reason + ".  " + formOf(p));
}

// Takes the longest match of `p` off the front of `rest`.
std::optional<std::string> take(const Prefix& p, std::string& rest) {
  auto n = p.match(rest);
  // Without a match `rest` is untouched, so optional parts can be tried one after another.
  if (!n) return std::nullopt;
  std::string got = rest.substr(0, *n);
  rest.erase(0, *n);
  return got;
}

// A user or host that would read as an option of the remote-shell command.
void checkShellArg(const std::string& s, Protocol p, const std::optional<std::string>& text,
                   const char* what) {
  if (text && !text->empty() && (*text)[0] == '-')
    refuse(s, p, std::string("ill-formed (") + what + " may not begin with -)");
}

}  // namespace

clroot parseRoot(const std::string& s) {
  const Patterns& pats = patterns();
  Protocol protocol;
  std::string rest;
  if (auto n = pats.protocol.match(s)) {
    std::string word = s.substr(0, *n - 3);
    if (word == "file") {
      protocol = Protocol::File;
    } else if (word == "rsh") {
      protocol = Protocol::Rsh;
    } else if (word == "socket") {
      protocol = Protocol::Socket;
    } else if (word == "ssh") {
      protocol = Protocol::Ssh;
    } else if (word == "twyned") {
      throw Util::Fatal(
          "protocol twyned has been deprecated, use file, ssh, rsh, or socket instead (in the "
          "root " +
          s + ")");
    } else {
      throw Util::Fatal("unrecognized protocol " + word + " in the root " + s +
                        ".  A root is a local path, or begins with file://, ssh://, rsh:// or "
                        "socket://.");
    }
    rest = s.substr(*n);
  } else if (s.compare(0, 2, "//") == 0) {
    protocol = Protocol::File;
    rest = s.substr(2);
  } else {
    if (auto m = pats.missingSlashes.match(s)) {
      std::string prefix = s.substr(0, *m);
      if (prefix == "file:" || prefix == "rsh:" || prefix == "socket:" || prefix == "ssh:")
        throw Util::Fatal("ill-formed root specification " + s + " (" + prefix +
                          " must be followed by //)");
    }
    return LocalRoot{s};
  }

  std::optional<std::string> user = take(pats.user, rest);
  if (user) user->pop_back();  // the "@"
  std::optional<std::string> host = take(pats.host, rest);
  std::optional<std::string> port = take(pats.port, rest);
  if (port) port->erase(0, 1);  // the ":"
  std::optional<std::string> path;
  if (rest.empty() || rest == "/") {
    path = std::nullopt;
  } else if (rest[0] == '/') {
    path = rest.substr(1);
  } else {
    throw Util::Fatal("ill-formed root specification " + s + ".  " + formOf(protocol));
  }

  switch (protocol) {
    case Protocol::File:
      if (!host) {
        if (user || port) refuse(s, protocol, "missing host");
        return LocalRoot{path};
      }
      if (port) refuse(s, protocol, "ill-formed (cannot use a port number with file)");
      return LocalRoot{"//" + *host + "/" + path.value_or("")};
    case Protocol::Rsh:
      if (!host) refuse(s, protocol, "missing host");
      if (port) refuse(s, protocol, "ill-formed (cannot use a port number with rsh)");
      checkShellArg(s, protocol, user, "user");
      checkShellArg(s, protocol, host, "host");
      return ShellRoot{"rsh", *host, user, std::nullopt, path};
    case Protocol::Ssh:
      if (!host) refuse(s, protocol, "missing host");
      checkShellArg(s, protocol, user, "user");
      checkShellArg(s, protocol, host, "host");
      // The suffix is joined to the command name, so "2" gives "ssh2" and the empty default gives
      // "ssh".
      return ShellRoot{"ssh" + sshversion.read(), *host, user, port, path};
    case Protocol::Socket:
      if (user && host) refuse(s, protocol, "ill-formed (cannot use a user with socket)");
      if (user) refuse(s, protocol, "missing host");
      if (!port) refuse(s, protocol, "ill-formed (must give a port number with socket)");
      if (!host) refuse(s, protocol, "missing host");
      return SocketRoot{*host, *port, path};
  }
  throw Util::Fatal("Internal error: unknown protocol");
}

namespace {

bool startsWithProtocolWord(const std::string& p) {
  static const Rx::t re = Rx::rx("(file:|ssh:|rsh:|socket:).*");
  return Rx::matchString(re, p);
}

}  // namespace

std::string clroot2string(const clroot& r) {
  if (const auto* l = std::get_if<LocalRoot>(&r)) {
    if (!l->path) return ".";
    if (startsWithProtocolWord(*l->path)) return "file:///" + *l->path;
    return *l->path;
  }
  if (const auto* sh = std::get_if<ShellRoot>(&r)) {
    return sh->shell + "://" + (sh->user ? *sh->user + "@" : "") + sh->host +
           (sh->port ? ":" + *sh->port : "") + "/" + sh->path.value_or("");
  }
  const auto& so = std::get<SocketRoot>(r);
  return "socket://" + so.host + ":" + so.port + "/" + so.path.value_or("");
}

}  // namespace Clroot
