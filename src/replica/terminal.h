// terminal.h — remote-shell sessions, with the shell's terminal prompts relayed to the interface.
//
// A remote shell may stop to ask on its terminal for a password, a key's pass phrase or the
// confirmation of an unknown host key. So the shell is started on a pseudo-terminal that becomes
// its controlling terminal, while its standard streams stay on the connection's pipes; what it
// prints on that terminal reaches the interface and the interface's answers go back. Where no
// pseudo-terminal can be opened the shell runs as a plain child and nothing is relayed.
//
// The command runs from its argument vector (searched on PATH), never through a command
// interpreter, so each argument reaches it as one word.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fibrel/fibrel.h"

namespace Terminal {

// A started shell: the program's side (master) of its pseudo-terminal, absent when the shell
// runs without one, and the shell's process id. The caller owns the descriptor (close it when
// the connection ends) and waits for the process.
struct Session {
  std::optional<int> term;
  pid_t pid = -1;
};

// Compiles the prompt patterns.
void init();

// Starts `command` with argument vector `argv` (argv[0] included) and the given descriptors as
// its standard input, output and error, on a new pseudo-terminal with echo off when one can be
// opened. A failure in the child before the command starts prints "Some error in
// create_session child\n" on its standard error and exits with 127. System errors of the fork
// pass out as Platform::UnixError. The given descriptors stay open in the caller.
Session create_session(const std::string& command, const std::vector<std::string>& argv, int in,
                       int out, int err);

// Makes create_session act as on a host without pseudo-terminals (tests); false restores it.
void setNoPtyForTesting(bool noPty);

// Blocks the whole process until the terminal or `input` is readable. Returns the next text the
// shell printed on the terminal (up to 1024 bytes, lone "\r\n" texts skipped), or nothing when
// `input` has data first or the terminal has closed. Read errors pass out as Platform::UnixError.
std::optional<std::string> termInput(int term, int input);

// The interface's answer to one text the shell printed on its terminal.
using Callback = std::function<std::string(const std::string&)>;

// Puts the terminal into non-blocking mode and starts a cooperative thread that passes every text
// read from it (up to 10000 bytes, lone "\r\n" texts skipped) to the callback and writes the
// answer and "\n" back; the thread ends when the terminal closes, or fails with the read or write
// error. Returns the thread at once (callers may drop it).
Fibrel::Promise<Fibrel::Unit> handlePasswordRequests(int term, Callback callback);

// Whole-text matches of the prompt patterns (init() first):
// ".*assword:[ ]*", "Enter passphrase for key.*",
// "The authenticity of host .* continue connecting \(yes/no\)\? ".
bool isPasswordPrompt(const std::string& s);
bool isPassphrasePrompt(const std::string& s);
bool isAuthenticityPrompt(const std::string& s);

}  // namespace Terminal
