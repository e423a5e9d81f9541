// Fingerprinting speed against libcrypto's own MD5 speed, and the cost of Fileinfo::get against a
// bare lstat.
//
//   BM_EvpMd5_16KiB      EVP MD5 over one 16 KiB buffer again and again (what `openssl speed
//                        -evp md5` measures for 16384-byte blocks)
//   BM_FingerprintFile   Fingerprint::file of a 1 GiB file that is in the page cache
//   BM_Lstat, BM_FileinfoGet (a file), BM_FileinfoGetLink (a link that `follow` names)
//
// The file lives in $TWYNED_BENCH_DIR (default /tmp) and is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "replica/case.h"
#include "replica/fileinfo.h"
#include "replica/fingerprint.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace {

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;

std::string benchDir() {
  const char* d = std::getenv("TWYNED_BENCH_DIR");
  return d ? d : "/tmp";
}

struct Scratch {
  std::string dir = benchDir() + "/twyned-fingerprint-bench";
  std::string big = dir + "/big";
  Scratch() {
    ::mkdir(dir.c_str(), 0700);
    struct stat st;
    if (::stat(big.c_str(), &st) != 0 || st.st_size != kFileSize) {
      int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char> chunk(1 << 20);
      unsigned x = 12345;
      for (auto& c : chunk) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
      for (std::int64_t done = 0; done < kFileSize; done += static_cast<std::int64_t>(chunk.size()))
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
          std::abort();
      ::close(fd);
    }
    int fd = ::open((dir + "/small").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::close(fd);
    ::symlink("small", (dir + "/link").c_str());
  }
  ~Scratch() {
    ::unlink(big.c_str());
    ::unlink((dir + "/small").c_str());
    ::unlink((dir + "/link").c_str());
    ::rmdir(dir.c_str());
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void initUnits() {
  static bool done = false;
  if (done) return;
  done = true;
  Util::init();
  Prefs::init();
  Trace::init();
  Case::init();
  Twutil::init();
  Path::init();
  Fspath::init();
  Fingerprint::init();
  Osx::init();
  Props::init();
  Fileinfo::init();
  // "link" is followed; "small" is a plain file.
  Prefs::loadStrings({"follow = Name link"});
}

void BM_EvpMd5_16KiB(benchmark::State& state) {
  std::vector<unsigned char> buf(16384, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto _ : state) EVP_DigestUpdate(ctx, buf.data(), buf.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_EvpMd5_16KiB)->MinTime(2.0);

void BM_FingerprintFile(benchmark::State& state) {
  initUnits();
  Fspath::t root = Fspath::localString2fspath(scratch().dir);
  Path::t p = Path::fromString("big");
  Fingerprint::file(root, p);  // brings the file into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(Fingerprint::file(root, p));
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_FingerprintFile)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

void BM_Lstat(benchmark::State& state) {
  std::string path = scratch().dir + "/small";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
}
BENCHMARK(BM_Lstat);

void BM_FileinfoGet(benchmark::State& state) {
  initUnits();
  Fspath::t root = Fspath::localString2fspath(scratch().dir);
  Path::t p = Path::fromString("small");
  for (auto _ : state) benchmark::DoNotOptimize(Fileinfo::get(true, root, p));
}
BENCHMARK(BM_FileinfoGet);

void BM_FileinfoGetLink(benchmark::State& state) {
  initUnits();
  Fspath::t root = Fspath::localString2fspath(scratch().dir);
  Path::t p = Path::fromString("link");
  for (auto _ : state) benchmark::DoNotOptimize(Fileinfo::get(true, root, p));
}
BENCHMARK(BM_FileinfoGetLink);

// Fixed counts, for counting the status calls under strace:
//   strace -f -c -e trace=%stat bench_fingerprint --benchmark_filter=Counted
BENCHMARK(BM_FileinfoGet)->Name("Counted/FileinfoGet/file")->Iterations(100000);
BENCHMARK(BM_FileinfoGetLink)->Name("Counted/FileinfoGet/followedLink")->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
