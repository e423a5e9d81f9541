// tmpdir_fixture.h — a scratch directory on disk for tests, removed with everything in it
// afterwards, and a silent debug printer for test programs that do not run Trace::init.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "twbase/util.h"

namespace TestFs {

class TmpDir {
 public:
  TmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "twyned-scratch-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // The canonical name, so that paths built from it compare equal to what the code computes.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the directory (binary, replacing it).
  void write(const std::string& rel, const std::string& bytes) const {
    std::ofstream out(*this / rel, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + rel);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

// Installs a debug printer that prints nothing unless the program already has one.
class QuietDebug : public ::testing::Environment {
 public:
  void SetUp() override {
    Util::DebugPrinter old =
        Util::setDebugPrinter([](std::string_view, const std::function<void()>&) {});
    if (old) Util::setDebugPrinter(old);
  }
};

inline ::testing::Environment* const quietDebug =
    ::testing::AddGlobalTestEnvironment(new QuietDebug);

}  // namespace TestFs
