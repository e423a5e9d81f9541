// fspath.h — absolute paths of the local file system.
//
// An Fspath is the root of a replica on the host that holds it, or a file below such a root once a
// relative path is appended. Its text uses "/" as separator, is never empty and has no trailing
// "/" unless it is a root directory ("/"; on a Win32 host also drive roots such as "C:/" and share
// roots such as "//server/share/"). Runs of "/" inside the text are kept.
//
// canonize finds the real name of a root by changing into it and reading the current directory;
// it always changes back to the directory it started in (through a descriptor of it), also when it
// fails half-way. It never yields, so no other cooperative thread sees the changed directory.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replica/name.h"
#include "replica/path.h"

namespace Fspath {

class t {
 public:
  const std::string& text() const { return s_; }
  friend bool operator==(const t&, const t&) = default;
  friend std::strong_ordering operator<=>(const t&, const t&) = default;

  // Serialisation (a root canonized on the server travels back): the text as a string.
  // unmarshal throws Util::Fatal unless the text is non-empty and holds no NUL byte.
  void marshal(Marshal::Writer& w) const;
  static t unmarshal(Marshal::Reader& r);

 private:
  explicit t(std::string s) : s_(std::move(s)) {}
  friend t localString2fspath(std::string_view s);
  friend t concat(const t& f, const Path::t& p);
  friend t child(const t& f, const Name::t& n);
  std::string s_;
};

// Start-up: nothing to register (the debug category "fspath" needs none); kept for the
// initialisation order.
void init();

// The canonical value of a local text: on Win32 backslashes become "/" and a share without its
// trailing "/" gets one; root directories are kept; otherwise trailing "/" are dropped ("" left
// over gives "/"). The empty text is a programming error
// (Platform::InvalidArgument "Os.localString2fspath").
t localString2fspath(std::string_view s);

// The canonical path of a directory or file named relative to the current directory; none and ""
// mean the current directory. A missing last component is accepted when its parent exists.
// Throws Util::Fatal ("Cannot find canonical name of ..." or a converted system error, where-text
// "canonizing path"). The current directory is the same afterwards, whatever happens.
t canonize(const std::optional<std::string>& s);

std::string toString(const t& f);

// f itself for the root path; f's text followed directly by the path for a root directory;
// otherwise f + "/" + path.
t concat(const t& f, const Path::t& p);

// The same for one name.
t child(const t& f, const Name::t& n);

// (directory that really holds the file, the file's name as a one-name path), following symbolic
// links where Path::followLink(p) asks for it. Throws Util::Transient "Too many symbolic links
// from <a>" after 100 links in a row and "The path <a> is a root directory" when the result is a
// root directory.
std::pair<t, Path::t> findWorkingDir(const t& f, const Path::t& p);

// The trailing parts of two root texts from where they start to differ, at a "/" boundary
// ("/home/a/x", "/home/b/x" give "a/x", "b/x"); both texts unchanged when either is a root
// directory.
std::pair<std::string, std::string> differentSuffix(const t& a, const t& b);

// The platform's status records; lstat does not follow a final symbolic link. System errors are
// raised unchanged (Platform::UnixError).
struct stat stat(const t& f);
struct stat lstat(const t& f);

// The directory's entry names (without "." and ".."), in the order the system gives them. System
// errors are raised unchanged (Platform::UnixError, call "opendir" or "readdir").
std::vector<std::string> opendir(const t& f);

// Whether the text is a root directory (see above; Win32 forms only on a Win32 host).
bool isRootDir(std::string_view s);

// The directory part of a text: everything before the last separator, the separator alone when it
// is the first character, "." without separator. On Win32 "X:/" and "X:/name" give "X:/", and
// "\\", "/" and ":" are separators.
std::string dirname(std::string_view s);

// The last component of a text: what follows its last separator, "." when nothing does.
std::string basename(std::string_view s);

}  // namespace Fspath
