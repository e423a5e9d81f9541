// The graphical program run as a child on the display of the test (a virtual one under the test
// script): started on two roots in batch mode it synchronizes, and quits at the user's key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/child_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string guiPath() {
#ifdef TWYNED_GUI_PATH
  return TWYNED_GUI_PATH;
#else
  return "";
#endif
}

bool runs(const std::string& command) { return std::system(command.c_str()) == 0; }

class TwynedGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (guiPath().empty() || !fs::exists(guiPath())) GTEST_SKIP() << "twyned not built";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no display server (run under xvfb-run)";
    if (!runs("xdotool version >/dev/null 2>&1"))
      GTEST_SKIP() << "xdotool is missing (scripts/setup installs it)";
  }
  // Whether the program directory holds both roots' archives and no lock: the commit is over.
  bool committed() const {
    int archives = 0, others = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "progdir", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("ar")) ++archives;
      if (name.starts_with("lk") || name.starts_with("tm") || name.starts_with("sc")) ++others;
    }
    return archives == 2 && others == 0;
  }
  TestFs::TmpDir home;
};

TEST_F(TwynedGui, SynchronizesOneChangeAndQuitsAtTheKey) {
  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  home.write("a/f", "through the window\n");
  fs::last_write_time(home / "a/f", fs::file_time_type::clock::now() - std::chrono::hours(1));
  DriverTest::Child gui({home / "a", home / "b", "-batch"}, home, true, "", guiPath());

  // Waits for the copy and the commit that follows it, as long as the program runs.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(DriverTest::kPatienceSeconds);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = home.exists("b/f") && committed();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(gui.wait(0), -1) << "ended early:\n" << gui.out << gui.errText;
  }
  ASSERT_TRUE(done) << gui.out << gui.errText;
  EXPECT_EQ(home.read("b/f"), "through the window\n");

  // As a user would: the first run's warning window is closed (it is modal, and batch mode left
  // it open), then the main window's Quit key ends the program. Keys are sent again until the
  // windows have taken them.
  // Windows are looked for by the program's process: other tests share the display and show
  // windows of the same names.
  const std::string mine = "xdotool search --all --onlyvisible --pid " + std::to_string(gui.pid());
  int code = -1;
  for (int attempt = 0; attempt < 30 && code == -1; ++attempt) {
    runs("for w in $(" + mine + " --name '^Warning$'); do " +
         "xdotool windowfocus $w key Return; done >/dev/null 2>&1; " + mine +
         " --name '^Twyned$' windowfocus %1 key q >/dev/null 2>&1");
    code = gui.wait(1);
  }
  EXPECT_EQ(code, 0) << gui.out << gui.errText;
  EXPECT_NE(home.read("twyned.log").find("[END] Copying f"), std::string::npos);
}

}  // namespace
