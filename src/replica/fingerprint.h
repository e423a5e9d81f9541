// fingerprint.h — content digests of files and of byte ranges of files.
//
// A fingerprint is the 16-byte MD5 digest of the bytes, kept as a byte string so that it
// serialises and compares like any other text. Update detection, the archive, the transfer hints
// and the resource-fork layer identify contents by it. MD5 comes from libcrypto's EVP interface.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "replica/fspath.h"
#include "replica/path.h"

namespace Fingerprint {

using t = std::string;  // 16 digest bytes, or empty for dummy

// No digest (directories, files not digested).
inline const t dummy{};

// Nothing to register; present for the initialisation order.
void init();

// Digest of the whole file at root/path. System errors become Util::Transient with the where
// label "digesting <absolute path>". `length` is the file's length in a status taken before the
// call: a read that comes back short at that length ends the digest without one more read to
// see the end. Only for a caller that compares the file's status again afterwards (as
// Os::safeFingerprint does), which catches a file that grew meanwhile.
t file(const Fspath::t& root, const Path::t& path,
       std::optional<std::int64_t> length = std::nullopt);

// Digest of exactly `length` bytes from `offset` of the file at `path`.
// Util::Transient "File '<path>' too big for fingerprinting" when length > 2^30 - 1 (the file is
// not opened), "Error in digesting subfile '<path>': truncated file" when the file ends first,
// system errors under the where label "digesting subfile".
t subfile(const std::string& path, std::int64_t offset, std::int64_t length);

// The digest of bytes given piece by piece, in order.
class Stream {
 public:
  // With `background`, a long stream is digested on a thread of its own while the caller goes on;
  // without, always by the caller (who is then on a worker thread already).
  explicit Stream(bool background = true);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given; the stream is not to be used afterwards.
  t finish();
  std::int64_t length() const { return length_; }

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool background_;
  std::int64_t length_ = 0;
};

// Remembers that the file at `abs`, as it is now, has the digest of the bytes just written to it,
// so that the next `file` of the same file takes that digest instead of reading it again. "As it
// is now" is its device, inode, size and modification and change times: any later write or change
// of the file moves its change time, and the digest is read again. Nothing is remembered when the
// size is not `length` bytes or the file cannot be examined.
void rememberWritten(const std::string& abs, const t& digest, std::int64_t length);
// The same with the file's lstat already taken (the file unchanged since).
void rememberWritten(const struct stat& st, const t& digest, std::int64_t length);
// Digests the file at `abs` on the worker pool and remembers the digest as rememberWritten does,
// unless the file changed while it was read: for a file that a check will digest later, read
// while it is at hand anyway. A `file` of the same file meanwhile waits for it. Errors are
// ignored (the check then reads the file itself).
void digestAhead(const std::string& abs);

// The remembered digest of the file at root/path when the file is still as it was when it was
// remembered (and forgets it, as `file` would); nothing otherwise, also when it cannot be
// examined. Cheap when nothing is remembered.
std::optional<t> takeRemembered(const Fspath::t& root, const Path::t& path);
// The same for a regular file whose status the caller has just taken.
std::optional<t> takeRemembered(const struct stat& st);
// Forgets everything remembered.
void forgetWritten();

// Two lowercase hexadecimal digits per byte, high nibble first; "" for dummy.
std::string toString(const t& fp);

}  // namespace Fingerprint
