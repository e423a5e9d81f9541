#include "replica/terminal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"

namespace {

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fibrel_unix::init();
    Terminal::init();
  }
  void TearDown() override { Terminal::setNoPtyForTesting(false); }
};

// Everything until end of stream.
std::string readAll(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    std::size_t n = Posix::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

int exitCode(pid_t pid) {
  auto [r, status] = Posix::waitpid(pid, 0);
  EXPECT_EQ(r, pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell's three standard streams on pipes; the child's ends are closed once it started.
struct Streams {
  std::pair<Posix::Fd, Posix::Fd> in = Posix::pipe(), out = Posix::pipe(), err = Posix::pipe();
  Terminal::Session start(const std::string& script) {
    Terminal::Session s = Terminal::create_session("sh", {"sh", "-c", script}, in.first.get(),
                                                   out.second.get(), err.second.get());
    in.first.close();
    out.second.close();
    err.second.close();
    return s;
  }
};

TEST_F(TerminalTest, PromptPatterns) {
  struct Case {
    const char* text;
    bool password, passphrase, authenticity;
  } cases[] = {
      {"Password:", true, false, false},
      {"bob@host's password: ", true, false, false},
      {"password:   ", true, false, false},
      {"Password: x", false, false, false},
      {"Password:\t", false, false, false},
      {"Password:\n", false, false, false},
      {"Enter passphrase for key '/home/u/.ssh/id_rsa': ", false, true, false},
      {"enter passphrase for key", false, false, false},
      {"The authenticity of host 'h (1.2.3.4)' can't be established.\nRSA key fingerprint is "
       "ab:cd.\nAre you sure you want to continue connecting (yes/no)? ",
       false, false, true},
      {"The authenticity of host h continue connecting (yes/no)?", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Terminal::isPasswordPrompt(c.text), c.password) << c.text;
    EXPECT_EQ(Terminal::isPassphrasePrompt(c.text), c.passphrase) << c.text;
    EXPECT_EQ(Terminal::isAuthenticityPrompt(c.text), c.authenticity) << c.text;
  }
}

// A shell on a real pseudo-terminal: its prompt comes through termInput, the answer written to
// the terminal reaches it, echo is off, and its standard streams are the given pipes. The shell
// opens its terminal only after a while: until then the terminal must not read as closed.
TEST_F(TerminalTest, ShellOnTerminalPromptsAndReads) {
  Streams st;
  Terminal::Session s = st.start(
      "IFS= read -r line; sleep 0.2; printf 'Password: ' > /dev/tty; IFS= read -r pw < /dev/tty;"
      " echo \"in:$line pw:$pw\"; echo oops >&2");
  ASSERT_TRUE(s.term.has_value());
  Posix::writeAll(st.in.second.get(), "hello\n");
  auto idle = Posix::pipe();
  EXPECT_EQ(Terminal::termInput(*s.term, idle.first.get()), "Password: ");
  Posix::writeAll(*s.term, "secret\n");
  // With echo on, "secret\r\n" would come back here; the shell exits and the terminal closes.
  EXPECT_EQ(Terminal::termInput(*s.term, idle.first.get()), std::nullopt);
  EXPECT_EQ(readAll(st.out.first.get()), "in:hello pw:secret\n");
  EXPECT_EQ(readAll(st.err.first.get()), "oops\n");
  EXPECT_EQ(exitCode(s.pid), 0);
  Posix::close(*s.term);
}

// termInput against record sockets, where each write arrives as one read.
TEST_F(TerminalTest, TermInputSkipsLineEndsAndYieldsToInput) {
  auto [term, shell] = Posix::socketpair(AF_UNIX, SOCK_SEQPACKET, 0);
  auto [input, server] = Posix::socketpair(AF_UNIX, SOCK_SEQPACKET, 0);
  for (const char* t : {"\r\n", "\r\n", "\r\n", "Password: "}) Posix::writeAll(shell.get(), t);
  EXPECT_EQ(Terminal::termInput(term.get(), input.get()), "Password: ");
  // Only the connection's input has data: nothing, and the data stay for the connection.
  Posix::writeAll(server.get(), "Twyned 2.28\n");
  EXPECT_EQ(Terminal::termInput(term.get(), input.get()), std::nullopt);
  // Both readable: the terminal comes first.
  Posix::writeAll(shell.get(), "Enter passphrase for key k: ");
  EXPECT_EQ(Terminal::termInput(term.get(), input.get()), "Enter passphrase for key k: ");
  char buf[64];
  EXPECT_EQ(Posix::read(input.get(), buf, sizeof buf), 12u);
  // A lone line end and then the end of the terminal: nothing.
  Posix::writeAll(shell.get(), "\r\n");
  shell.close();
  EXPECT_EQ(Terminal::termInput(term.get(), input.get()), std::nullopt);
}

TEST_F(TerminalTest, RelayAnswersEachTextOnRecordSocket) {
  auto [term, shell] = Posix::socketpair(AF_UNIX, SOCK_SEQPACKET, 0);
  for (const char* t : {"\r\n", "bob@h's password: ", "\r\n", "Enter passphrase for key k: "})
    Posix::writeAll(shell.get(), t);
  std::vector<std::string> asked;
  Fibrel::Promise<Fibrel::Unit> relay =
      Terminal::handlePasswordRequests(term.get(), [&](const std::string& text) {
        asked.push_back(text);
        return "answer" + std::to_string(asked.size());
      });
  EXPECT_TRUE(relay.isPending());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"bob@h's password: ", "Enter passphrase for key k: "}));
  char buf[64];
  std::string answers;
  while (answers.size() < 16) {
    std::size_t n = Posix::read(shell.get(), buf, sizeof buf);
    ASSERT_GT(n, 0u);
    answers.append(buf, n);
  }
  EXPECT_EQ(answers, "answer1\nanswer2\n");
  shell.close();
  Fibrel_unix::run(relay);  // the terminal closed: the thread ends normally
  EXPECT_EQ(asked.size(), 2u);
}

// The relay on a real terminal: the callback gets the prompt, the shell gets the answer, and the
// thread ends when the shell exits.
TEST_F(TerminalTest, RelayOnShellTerminal) {
  Streams st;
  Terminal::Session s =
      st.start("printf 'bob@h password: ' > /dev/tty; IFS= read -r pw < /dev/tty; echo \"pw:$pw\"");
  ASSERT_TRUE(s.term.has_value());
  std::vector<std::string> asked;
  Fibrel::Promise<Fibrel::Unit> relay =
      Terminal::handlePasswordRequests(*s.term, [&](const std::string& text) {
        asked.push_back(text);
        return std::string("hunter2");
      });
  Fibrel_unix::run(relay);
  EXPECT_EQ(asked, std::vector<std::string>{"bob@h password: "});
  EXPECT_EQ(readAll(st.out.first.get()), "pw:hunter2\n");
  EXPECT_EQ(exitCode(s.pid), 0);
  Posix::close(*s.term);
}

TEST_F(TerminalTest, WithoutPseudoTerminalRunsPlainChild) {
  Terminal::setNoPtyForTesting(true);
  Streams st;
  Terminal::Session s = st.start("IFS= read -r x; echo \"in:$x\"; echo err >&2; exit 3");
  EXPECT_FALSE(s.term.has_value());
  Posix::writeAll(st.in.second.get(), "abc\n");
  EXPECT_EQ(readAll(st.out.first.get()), "in:abc\n");
  EXPECT_EQ(readAll(st.err.first.get()), "err\n");
  EXPECT_EQ(exitCode(s.pid), 3);
}

// One descriptor for both standard output and standard error.
TEST_F(TerminalTest, SameDescriptorForTwoStreams) {
  for (bool noPty : {false, true}) {
    Terminal::setNoPtyForTesting(noPty);
    auto in = Posix::pipe(), out = Posix::pipe();
    Terminal::Session s =
        Terminal::create_session("sh", {"sh", "-c", "echo one; echo two >&2"}, in.first.get(),
                                 out.second.get(), out.second.get());
    in.first.close();
    out.second.close();
    EXPECT_EQ(readAll(out.first.get()), "one\ntwo\n") << noPty;
    EXPECT_EQ(exitCode(s.pid), 0) << noPty;
    if (s.term) Posix::close(*s.term);
  }
}

TEST_F(TerminalTest, ChildThatCannotStartExitsWith127) {
  for (bool noPty : {false, true}) {
    Terminal::setNoPtyForTesting(noPty);
    auto in = Posix::pipe(), out = Posix::pipe(), err = Posix::pipe();
    Terminal::Session s =
        Terminal::create_session("/nonexistent/twyned-no-such-shell", {"x"}, in.first.get(),
                                 out.second.get(), err.second.get());
    in.first.close();
    out.second.close();
    err.second.close();
    EXPECT_EQ(readAll(err.first.get()), "Some error in create_session child\n") << noPty;
    EXPECT_EQ(exitCode(s.pid), 127) << noPty;
    if (s.term) Posix::close(*s.term);
  }
}

// Each argument reaches the command as one word, whatever it holds.
TEST_F(TerminalTest, ArgumentsStayWhole) {
  Streams st;
  Terminal::Session s =
      Terminal::create_session("printf", {"printf", "[%s]", "a b", "$(id)", "-x;y"},
                               st.in.first.get(), st.out.second.get(), st.err.second.get());
  st.in.first.close();
  st.out.second.close();
  st.err.second.close();
  EXPECT_EQ(readAll(st.out.first.get()), "[a b][$(id)][-x;y]");
  EXPECT_EQ(exitCode(s.pid), 0);
  if (s.term) Posix::close(*s.term);
}

}  // namespace
