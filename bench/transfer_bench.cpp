// Speed of the delta transfer on a 256 MiB file in the page cache, against plain MD5 of the same
// bytes measured in the same run.
//
//   BM_Md5Plain            EVP MD5 of the old file, read in 64 KiB pieces: the bound for the
//                          two scans below, which must digest nearly every byte
//   BM_Preprocess          Transfer::Rsync::preprocess of the old file
//   BM_CompressEdited      compress of the old file with 16 bytes changed every 64 KiB
//   BM_CompressUnrelated   compress of a file that shares nothing with the old one
//   BM_DecompressEdited    the receiver's side of BM_CompressEdited: its tokens decoded against
//                          the old file into a new one, digested as it is written (the digest
//                          runs on a thread of its own and bounds the decoding); /0 without it
//
// Each reports MB/s (bytes_per_second) and, after BM_Md5Plain, its speed as a fraction of MD5's
// (vs_md5). The compress runs also count what was queued for the wire and fail unless it is
// exactly the literal bytes plus 3 per literal token, 5 per block run and 1 for the end.
//
// The files live in $TWYNED_BENCH_DIR (default /tmp) and are made once with the project's make-tree
// tool ($TWYNED_MAKE_TREE, default bench/make-tree of the source tree); they are kept for later
// runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fibrel/fibrel.h"
#include "platform/posix.h"
#include "replica/fingerprint.h"
#include "replica/fspath.h"
#include "replica/path.h"
#include "replica/transfer.h"
#include "twbase/trace.h"

namespace {

constexpr std::int64_t kFileSize = std::int64_t{256} << 20;

std::string env(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v ? v : dflt;
}

struct Files {
  std::string dir = env("TWYNED_BENCH_DIR", "/tmp") + "/twyned-transfer-bench";
  std::string old = dir + "/old", edited = dir + "/edited", unrelated = dir + "/unrelated";
  Files() {
    ::mkdir(dir.c_str(), 0700);
    std::string tool = env("TWYNED_MAKE_TREE", TWYNED_SOURCE_DIR "/bench/make-tree");
    auto ready = [](const std::string& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0 && st.st_size == kFileSize;
    };
    auto run = [](const std::string& cmd) {
      if (std::system(cmd.c_str()) != 0) std::abort();
    };
    if (!ready(old)) run(tool + " bigfile " + old + " --mib 256 --seed 1");
    if (!ready(edited)) {
      run("cp " + old + " " + edited);
      run(tool + " edit " + edited + " --every-kib 64");
    }
    if (!ready(unrelated)) run(tool + " bigfile " + unrelated + " --mib 256 --seed 2");
  }
};

Files& files() {
  static Files f;
  return f;
}

double md5Rate = 0;  // bytes per second of BM_Md5Plain in this run

void readAll(const std::string& path) {  // brings a file into the page cache
  Posix::Fd fd = Posix::open(path, O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (Posix::read(fd.get(), buf.data(), buf.size()) > 0) {
  }
}

void setRate(benchmark::State& state, double seconds) {
  state.SetBytesProcessed(state.iterations() * kFileSize);
  if (md5Rate > 0 && seconds > 0) {
    double rate = static_cast<double>(state.iterations() * kFileSize) / seconds;
    state.counters["vs_md5"] = rate / md5Rate;
  }
}

template <class F>
double timed(benchmark::State& state, F body) {
  double total = 0;
  for (auto _ : state) {
    double t0 = Trace::now();
    body();
    total += Trace::now() - t0;
  }
  return total;
}

void BM_Md5Plain(benchmark::State& state) {
  readAll(files().old);
  std::vector<unsigned char> buf(64 << 10);
  double seconds = timed(state, [&] {
    Posix::Fd fd = Posix::open(files().old, O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::size_t n;
    while ((n = Posix::read(fd.get(), buf.data(), buf.size())) > 0)
      EVP_DigestUpdate(ctx, buf.data(), n);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  });
  md5Rate = static_cast<double>(state.iterations() * kFileSize) / seconds;
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Preprocess(benchmark::State& state) {
  readAll(files().old);
  double seconds = timed(state, [&] {
    Posix::Fd fd = Posix::open(files().old, O_RDONLY);
    benchmark::DoNotOptimize(Transfer::Rsync::preprocess(fd.get()));
  });
  setRate(state, seconds);
}

// What reached the wire, checked token by token.
struct Wire {
  std::int64_t bytes = 0, literalBytes = 0, literals = 0, runs = 0, ends = 0, blocks = 0;
  bool wellFormed = true;
  void take(std::string_view ins) {
    bytes += static_cast<std::int64_t>(ins.size());
    for (std::size_t pos = 0; pos < ins.size();) {
      unsigned char tag = static_cast<unsigned char>(ins[pos]);
      if (tag == 0x53 && pos + 3 <= ins.size()) {
        std::size_t len = static_cast<std::size_t>(Transfer::decodeInt2(ins, pos + 1));
        literalBytes += static_cast<std::int64_t>(len);
        ++literals;
        pos += 3 + len;
      } else if (tag == 0x42 && pos + 5 <= ins.size()) {
        blocks += Transfer::decodeInt1(ins, pos + 4);
        ++runs;
        pos += 5;
      } else if (tag == 0x45) {
        ++ends;
        ++pos;
      } else {
        wellFormed = false;
        return;
      }
      if (pos > ins.size()) wellFormed = false;
    }
  }
  bool exact() const {
    return wellFormed && ends == 1 && bytes == literalBytes + 3 * literals + 5 * runs + 1 &&
           literalBytes + 700 * blocks == kFileSize;
  }
};

void compressBench(benchmark::State& state, const std::string& newFile) {
  readAll(files().old);
  readAll(newFile);
  Transfer::Rsync::BlockInfos infos;
  {
    Posix::Fd fd = Posix::open(files().old, O_RDONLY);
    infos = Transfer::Rsync::preprocess(fd.get());
  }
  Wire wire;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Transfer::Rsync::BlockInfos received = infos;  // what the engine hands over
    state.ResumeTiming();
    double t0 = Trace::now();
    wire = Wire{};
    Posix::Fd fd = Posix::open(newFile, O_RDONLY);
    auto p = Transfer::Rsync::compress(
        std::move(received), fd.get(), kFileSize, [](long) {},
        [&](Transfer::TransferInstruction ins) {
          wire.take(ins);
          return Fibrel::return_(Fibrel::Unit{});
        });
    Fibrel::poll(p);
    seconds += Trace::now() - t0;
  }
  if (!wire.exact()) state.SkipWithError("wire bytes are not literals plus token overhead");
  setRate(state, seconds);
  state.counters["wire_bytes"] = static_cast<double>(wire.bytes);
  state.counters["literal_bytes"] = static_cast<double>(wire.literalBytes);
  state.counters["overhead_bytes"] = static_cast<double>(wire.bytes - wire.literalBytes);
  state.counters["blocks"] = static_cast<double>(wire.blocks);
}

void BM_CompressEdited(benchmark::State& state) { compressBench(state, files().edited); }
void BM_CompressUnrelated(benchmark::State& state) { compressBench(state, files().unrelated); }

// The instructions of BM_CompressEdited, as the receiver gets them.
std::vector<std::string> editedInstructions() {
  Transfer::Rsync::BlockInfos infos;
  {
    Posix::Fd fd = Posix::open(files().old, O_RDONLY);
    infos = Transfer::Rsync::preprocess(fd.get());
  }
  std::vector<std::string> out;
  Posix::Fd fd = Posix::open(files().edited, O_RDONLY);
  auto p = Transfer::Rsync::compress(
      std::move(infos), fd.get(), kFileSize, [](long) {},
      [&](Transfer::TransferInstruction ins) {
        out.emplace_back(ins);
        return Fibrel::return_(Fibrel::Unit{});
      });
  Fibrel::poll(p);
  return out;
}

void BM_DecompressEdited(benchmark::State& state) {
  const bool digested = state.range(0) != 0;
  readAll(files().old);
  const std::vector<std::string> instructions = editedInstructions();
  const std::string outPath = files().dir + "/decoded";
  const Fingerprint::t expected =
      Fingerprint::file(Fspath::localString2fspath(files().edited), Path::empty);
  Fingerprint::t got;
  double seconds = timed(state, [&] {
    Posix::Fd old = Posix::open(files().old, O_RDONLY);
    Posix::Fd out = Posix::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Fingerprint::Stream digest;
    bool ended = false;
    for (const std::string& ins : instructions)
      ended = Transfer::Rsync::decompressTokens(old.get(), out.get(), ins,
                                                digested ? &digest : nullptr)
                  .first;
    if (!ended) std::abort();
    if (digested) got = digest.finish();
    out.close();
  });
  if (digested && got != expected) state.SkipWithError("the decoded file has another digest");
  ::unlink(outPath.c_str());
  setRate(state, seconds);
}

BENCHMARK(BM_Md5Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressEdited)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressUnrelated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressEdited)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Trace::init();
  files();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
