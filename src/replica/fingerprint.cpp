#include "replica/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/posix.h"
#include "twbase/util.h"

namespace Fingerprint {

namespace {

// Big enough to make the read calls cheap, small enough to stay in the cache while MD5 reads it.
constexpr size_t kChunk = size_t{64} * 1024;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1)
      throw Util::Fatal("MD5 is not available");
  }
  void update(const void* p, size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), p, n) != 1) throw Util::Fatal("MD5 update failed");
  }
  t finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) throw Util::Fatal("MD5 final failed");
    return t(reinterpret_cast<const char*>(out), len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The read buffer of this thread, kept: each thread digests one file after another, most of them
// small, and a fresh buffer for each showed in the profiles.
char* threadBuffer() {
  thread_local std::unique_ptr<char[]> kept{new char[kChunk]};
  return kept.get();
}

}  // namespace

void init() {}

t file(const Fspath::t& root, const Path::t& path) {
  std::string abs = Fspath::toString(Fspath::concat(root, path));
  return Util::convertUnixErrorsToTransient("digesting " + abs, [&] {
    // Non-blocking: a pipe that replaced the file must not hang the whole process.
    Posix::Fd fd = Posix::open(abs, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Md5 md5;
    char* buf = threadBuffer();
    for (;;) {
      size_t n = Posix::read(fd.get(), buf, kChunk);
      if (n == 0) break;
      md5.update(buf, n);
    }
    fd.close();
    return md5.finish();
  });
}

t subfile(const std::string& path, std::int64_t offset, std::int64_t length) {
  if (length > 1073741823) throw Util::Transient("File '" + path + "' too big for fingerprinting");
  if (length < 0) throw Platform::InvalidArgument("Fingerprint.subfile: negative length");
  return Util::convertUnixErrorsToTransient("digesting subfile", [&] {
    // The descriptor closes itself (ignoring errors) when anything below fails.
    Posix::Fd fd = Posix::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    Posix::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET);
    Md5 md5;
    char* buf = threadBuffer();
    std::int64_t remaining = length;
    while (remaining > 0) {
      size_t want =
          remaining < static_cast<std::int64_t>(kChunk) ? static_cast<size_t>(remaining) : kChunk;
      size_t n = Posix::read(fd.get(), buf, want);
      if (n == 0) {
        fd.reset();
        throw Util::Transient("Error in digesting subfile '" + path + "': truncated file");
      }
      md5.update(buf, n);
      remaining -= static_cast<std::int64_t>(n);
    }
    fd.close();
    return md5.finish();
  });
}

std::string toString(const t& fp) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(fp.size() * 2);
  for (unsigned char c : fp) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace Fingerprint
