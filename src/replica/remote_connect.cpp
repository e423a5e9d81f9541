/*
 * Opens client connections to servers, over a started shell command or a socket, and runs the
 * serving side of the same protocol. A client root goes through canonizeRoot or the step-wise
 * openConnectionStart; initConnection then checks the greeting and starts the reader, and the
 * finished connection ends up in the shared registry. Lookups by host or by root search that
 * registry and open nothing themselves. On the serving side, waitOnPort and serveOverStdio lead to
 * serveClient, which greets one client and handles its messages until the connection ends. A
 * pending connection from openConnectionStart is completed by openConnectionEnd or abandoned by
 * openConnectionCancel.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "replica/os.h"
#include "replica/remote_internal.h"
#include "twbase/projectinfo.h"

namespace Remote {

using namespace internal;

// ==== Connecting and serving =====================================================================

const std::vector<ConnectionEntry>& connectionList() { return registry; }

// addEntry puts new entries at the front, so with several connections to one host this returns the
// one registered last. It throws when the host has no entry.
connection hostConnection(const std::string& hostName) {
  for (const auto& e : registry) {
    if (e.hostName == hostName) return e.conn;
  }
  throw Util::Fatal("Remote.hostConnection");
}

// A local root has no host and yields the empty string.
std::string hostOfRoot(const Common::root& r) {
  if (const auto* h = std::get_if<Common::Remote>(&r.first)) return h->hostName;
  return "";
}

// An entry for exactly this root is preferred, because two roots on one host may have separate
// connections. With entries for /a and /b on the same host, /a gets its own connection, while an
// unregistered /c falls back to whatever hostConnection finds.
connection connectionToRoot(const Common::root& r) {
  const std::string host = hostOfRoot(r);
  for (const auto& e : registry) {
    if (e.hostName == host && e.path == r.second) return e.conn;
  }
  return hostConnection(host);
}

namespace {

// The writer sends whole bufferfuls and ends each burst with a short write on which the other end
// waits: Nagle's algorithm would hold that write back until the peer's delayed acknowledgement.
void sendAtOnce(int fd) {
  // The result is ignored on purpose: without the option the connection still works, only with
  // more delay.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The client's reader of the server's messages. Once it fails (the stream ended or broke), the
// connection is closed for good and every request still waiting fails as well: a clean-up that
// asks the server something afterwards (releasing the archive locks) ends instead of waiting for
// a reply that cannot come.
// It holds the connection only while it handles the failure: a parked reader waits on a promise
// that the connection itself holds.
Promise<Unit> readFromServer(std::weak_ptr<Connection> weak) {
  // The failure is kept past the handler so that the clean-up below runs first and the same
  // exception can still be passed on.
  std::exception_ptr failure;
  try {
    Promise<Unit> loop = receiveLoop(weak.lock());
    co_await std::move(loop);
    co_return Unit{};
  } catch (...) {
    failure = std::current_exception();
  }
  // If nobody holds the connection any more, there is nothing left to mark as closed.
  connection c = weak.lock();
  if (!c) std::rethrow_exception(failure);
  c->closed = true;
  c->outputQueue.clear();
  // The table is emptied before anything is delivered, so the loop walks a private copy that later
  // changes to the shared one cannot disturb. The explicit clear is needed because a moved-from
  // map is not guaranteed to be empty.
  std::unordered_map<int, Promise<std::string>> waiting = std::move(waiters);
  waiters.clear();
  for (auto& [id, w] : waiting)
    deliverNextPass(c, std::move(w), {},
                    std::make_exception_ptr(Util::Fatal(lostConnectionMessage)));
  std::rethrow_exception(failure);
}

}  // namespace

// Brings up the client's end of a connection on two descriptors, which may be the same one when it
// is a socket. The order is fixed: queue the early requests, send them, check the greeting, and
// only then start the reader. On failure the connection is marked closed and the exception passed
// on.
Promise<connection> initConnection(int inputDescriptor, int outputDescriptor, FirstRequest first) {
  // A write to a server that has gone then returns an error instead of killing the process.
  if (onUnix()) Posix::signal(SIGPIPE, SIG_IGN);
  connection c = makeConnection(inputDescriptor, outputDescriptor);
  c->hasWriteToken = false;  // the server holds it first
  c->toServer = true;
  // The question of flow control and the first request leave at once, before the server has
  // started and greeted: it answers them right behind its greeting, where after the greeting they
  // would cost a round trip more (the server answers both in order).
  const int before = msgIdCounter;
  std::optional<Promise<bool>> negotiated;
  if (onUnix()) negotiated = negociateFlowControlCmd(c, Unit{});
  if (first) first(c);
  // Nothing suspends between the two readings of the counter, so the ids after `before` up to and
  // including `sent` belong to the requests made here.
  const int sent = msgIdCounter;
  // A failed write does not stop the greeting check, since the server may have sent something that
  // explains the failure. The exception is stored because co_await is not allowed inside a
  // handler.
  std::exception_ptr failure;
  try {
    co_await sendAheadOfToken(c);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await checkHeader(c);
  } catch (...) {
    failure = std::current_exception();  // says more than the write that failed before it
  }
  if (failure) {
    c->closed = true;
    c->outputQueue.clear();
    // The id is advanced before it is erased, so the entry for `before`, which belongs to an
    // earlier request, stays, and the one for `sent` goes. Stepping with nextMsgId keeps the walk
    // in line with how ids are handed out.
    for (int id = before; id != sent;) waiters.erase(id = nextMsgId(id));
    std::rethrow_exception(failure);
  }
  c->roundTripsToTime = kTimedRoundTrips;
  // Started only now, because checkHeader has to take the greeting off the same stream first. The
  // reader must also be running before the wait below, as it is what receives the reply.
  Fibrel::discard(readFromServer(c));
  if (negotiated) {
    bool keep = co_await std::move(*negotiated);
    if (!keep) disableFlowControl(c);
  }
  co_return c;
}

namespace {

// A word of the remote-shell command that comes from a root specification: it must reach the
// shell as one argument that the shell cannot take for an option.
void checkShellWord(const char* what, const std::string& w) {
  // A leading dash would make the shell command read the word as an option; an empty word would be
  // no usable argument.
  bool bad = w.empty() || w[0] == '-';
  for (char ch : w) {
    // Without the conversion, bytes above 127 could be negative where char is signed, and the test
    // for 32 and below would reject every non-ASCII name. Blanks, control characters and DEL are
    // refused.
    auto b = static_cast<unsigned char>(ch);
    if (b <= 32 || b == 127) bad = true;
  }
  if (bad) {
    throw Util::Fatal(std::string("Remote shell connection refused: ill-formed ") + what + " \"" +
                      escape(w) + "\"");
  }
}

void appendWords(std::vector<std::string>& out, const std::string& text) {
  for (auto& w : Util::splitIntoWords(text, ' ')) out.push_back(std::move(w));
}

}  // namespace

// Builds the command line without starting anything. For shell "ssh", user "u", port "22" and host
// "h" the arguments are the words of sshcmd, then -l u -p 22 h -e none, then the words of sshargs,
// then the remote command. The words from the root are checked before any of them is used.
ShellCommand shellCommand(const std::string& shell, const std::string& host,
                          const std::optional<std::string>& user,
                          const std::optional<std::string>& port) {
  checkShellWord("host", host);
  if (user) checkShellWord("user", *user);
  if (port) checkShellWord("port", *port);
  std::string remoteCmd =
      servercmd.read().empty() ? std::string(ProjectInfo::name) : servercmd.read();
  // The suffix follows the whole configured command, so with major version 2 a server command
  // "srv" becomes "srv-2 -server".
  if (addversionno.read()) remoteCmd += std::string("-") + ProjectInfo::majorVersion;
  remoteCmd += " -server";
  ShellCommand sc;
  std::string extra;
  if (shell == "ssh") {
    sc.program = sshcmd.read();
    extra = sshargs.read();
  } else if (shell == "rsh") {
    sc.program = rshcmd.read();
    extra = rshargs.read();
  } else {
    sc.program = shell;
  }
  appendWords(sc.argv, sc.program);
  if (user) {
    sc.argv.push_back("-l");
    sc.argv.push_back(*user);
  }
  if (port) {
    sc.argv.push_back("-p");
    sc.argv.push_back(*port);
  }
  sc.argv.push_back(host);
  if (shell == "ssh") {
    // Turns off ssh's escape character, which could otherwise take bytes of the binary protocol
    // for commands to ssh itself.
    sc.argv.push_back("-e");
    sc.argv.push_back("none");
  }
  appendWords(sc.argv, extra);
  // The remote command is split at spaces as well; ssh joins its trailing arguments with spaces
  // again before handing them to the remote shell.
  appendWords(sc.argv, remoteCmd);
  return sc;
}

namespace {

// Owns the C argument vector built before a fork.
struct CArgs {
  explicit CArgs(const std::vector<std::string>& argv) {
    // The pointers lead into the caller's strings, so that vector must stay alive and unchanged as
    // long as this object is used. The const_cast only satisfies the signature of execvp, which
    // does not write to the strings.
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Starts the program with the three descriptors as its standard streams, without a terminal.
// Between fork and exec only system calls.
pid_t spawnPlain(const std::string& program, const std::vector<std::string>& argv, int in, int out,
                 int err) {
  // Built before the fork because it allocates memory: in a child forked from a process with
  // several threads, the allocator's lock may be held by a thread that no longer exists.
  CArgs args(argv);
  const int fds[3] = {in, out, err};
  pid_t pid = Posix::fork();
  if (pid != 0) return pid;
  // All three are first copied to numbers from 3 up, since a direct dup2 could overwrite a source
  // still needed. With in = 5 and out = 0, copying 5 onto 0 would destroy `out` before it reached
  // 1. It also guarantees that source and target differ, so dup2 yields descriptors that stay open
  // across exec.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    // _exit skips the exit handlers and the flushing of buffered output that the child inherited
    // from its parent.
    if (high[i] < 0) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) ::_exit(127);
    ::close(high[i]);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::execvp(program.c_str(), args.ptrs.data());
  ::_exit(127);
}

// The pipes of a shell connection and the started shell.
struct Started {
  // The names are seen from the server: the input pipe feeds its standard input and the output
  // pipe carries its standard output. This process therefore keeps inputPipeWrite and
  // outputPipeRead, and the child uses the other two.
  Posix::Fd inputPipeRead, outputPipeRead, inputPipeWrite, outputPipeWrite;
  // Set only when the shell was started with a terminal, on which it can ask for a password.
  std::optional<int> term;
  pid_t pid = -1;
};

Started startShell(const std::string& shell, const std::string& host,
                   const std::optional<std::string>& user, const std::optional<std::string>& port,
                   bool withTerminal) {
  ShellCommand sc = shellCommand(shell, host, user, port);
  // The command text may hold no words at all, and there would then be no program name to start.
  if (sc.argv.empty()) throw Util::Fatal("Remote shell connection refused: no shell command");
  Started s;
  // Every end is close-on-exec: the child gets its own two as copies on 0 and 1.
  std::tie(s.inputPipeRead, s.inputPipeWrite) = Posix::pipe();
  std::tie(s.outputPipeRead, s.outputPipeWrite) = Posix::pipe();
  // Set in this process before the start, so that the child inherits it.
  Posix::setenv("CYGWIN", "binmode");
  debug("remote", [&] {
    Util::msg("Shell connection: %s (%s)\n", sc.program,
              Util::concatMap(
                  ", ", [](const std::string& w) { return w; }, sc.argv));
  });
  if (withTerminal) {
    Terminal::Session session = Terminal::create_session(sc.program, sc.argv, s.inputPipeRead.get(),
                                                         s.outputPipeWrite.get(), 2);
    s.term = session.term;
    s.pid = session.pid;
  } else {
    // Descriptor 2 is passed on unchanged, so the shell's error messages appear on this process's
    // own standard error.
    s.pid = spawnPlain(sc.program, sc.argv, s.inputPipeRead.get(), s.outputPipeWrite.get(), 2);
  }
  return s;
}

Promise<std::pair<std::string, Fspath::t>> askCanonize(connection c,
                                                       std::optional<std::string> path) {
  return canonizeOnServerCmd(c, path);
}

void addEntry(const Clroot::clroot& spec, const std::pair<std::string, Fspath::t>& answer,
              const connection& c) {
  // New entries go to the front, where the linear searches meet them first.
  registry.insert(registry.begin(), ConnectionEntry{spec, answer.first, answer.second, c});
}

std::optional<std::string> pathOf(const Clroot::clroot& spec) {
  return std::visit([](const auto& r) { return r.path; }, spec);
}

// Compares specifications rather than canonical names, because the canonical name of a root is
// known only once its server has answered.
std::optional<Common::root> fromRegistry(const Clroot::clroot& spec) {
  for (const auto& e : registry) {
    if (e.spec == spec) return Common::root(Common::Remote{e.hostName}, e.path);
  }
  return std::nullopt;
}

}  // namespace

// Starts the shell and connects through its pipes. A password callback decides whether the shell
// gets a terminal; without one it runs on plain pipes.
Promise<connection> buildShellConnection(std::string shell, std::string host,
                                         std::optional<std::string> user,
                                         std::optional<std::string> port, std::string rootText,
                                         std::optional<PasswordCallback> passwordCallback,
                                         FirstRequest first) {
  Started s = startShell(shell, host, user, port, passwordCallback.has_value());
  // The child's ends must be closed here: while this process held a write end of the output pipe,
  // the reader would never see the end of the stream after the server exits.
  s.inputPipeRead.reset();
  s.outputPipeWrite.reset();
  if (s.term && passwordCallback) {
    // Password prompts are answered alongside the connection set-up. A failure there is swallowed,
    // so what the caller sees is the outcome of initConnection.
    Fibrel::discard(
        Fibrel::recover(Terminal::handlePasswordRequests(*s.term, (*passwordCallback)(rootText)),
                        [](std::exception_ptr) { return Fibrel::return_(Unit{}); }));
  }
  // Ownership leaves `s` here; otherwise its destructor would close descriptors that the
  // connection uses.
  int in = s.outputPipeRead.release();
  int out = s.inputPipeWrite.release();
  connection c = co_await initConnection(in, out, std::move(first));
  co_return c;
}

namespace {

// The text serves only for messages, so a failed conversion gives "?" and no error.
std::string numericAddress(const addrinfo* a) {
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return "?";
  }
  return host;
}

// The addresses of host and port for stream sockets; none when the lookup fails.
std::vector<Posix::SockAddr> lookup(const std::optional<std::string>& host, const std::string& port,
                                    bool passive,
                                    std::vector<std::tuple<int, int, int, std::string>>& kinds) {
  // The zeroed family field leaves the choice open, so both IPv4 and IPv6 addresses can come back.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::vector<Posix::SockAddr> out;
  // A missing or empty host becomes a null node, which getaddrinfo resolves to the wildcard
  // address when `passive` is set and to loopback otherwise.
  const char* node = host && !host->empty() ? host->c_str() : nullptr;
  if (::getaddrinfo(node, port.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    Posix::SockAddr s;
    // Skipped before either list grows: entry i of `kinds` must describe address i of the result.
    // `kinds` is appended to, not cleared, so that several lookups can share it.
    if (a->ai_addrlen > sizeof s.storage) continue;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    out.push_back(s);
    kinds.emplace_back(a->ai_family, a->ai_socktype, a->ai_protocol, numericAddress(a));
  }
  ::freeaddrinfo(res);
  return out;
}

// The socket that a client is connecting on, until it has been greeted or given up.
struct ConnectAttempt {
  // -1 while no socket is open for the timer to shut down.
  int fd = -1;
  bool done = false;
  // Tells a failure caused by the timer from a genuine one, since both reach the connecting code
  // as ordinary errors.
  bool timedOut = false;
};

// Once the limit has passed, shuts down the socket of an attempt still in progress: its connect
// or its wait for the greeting then fails at once.
Promise<Unit> giveUpAfter(std::shared_ptr<ConnectAttempt> attempt, double seconds) {
  co_await Fibrel_unix::sleep(seconds);
  // `done` keeps a late timer from shutting down a connection that is already in use.
  if (!attempt->done && attempt->fd >= 0) {
    attempt->timedOut = true;
    ::shutdown(attempt->fd, SHUT_RDWR);
  }
  co_return Unit{};
}

Util::Fatal busyServer(const std::string& host, const std::string& port, double seconds) {
  // The limit is shown in whole seconds with the fraction dropped, so 2.5 reads as 2.
  return Util::Fatal("The server (" + host + ":" + port + ") did not greet this client within " +
                     std::to_string(static_cast<int>(seconds)) +
                     " seconds.  It serves one client at a time and may be busy with another "
                     "one; try again later.");
}

}  // namespace

Promise<connection> buildSocketConnection(std::string host, std::string port, FirstRequest first) {
  return buildSocketConnectionWithin(std::move(host), std::move(port), connectLimit,
                                     std::move(first));
}

// Tries the addresses in turn until one accepts. A single time limit covers all of them and the
// greeting too. Once an address has accepted, its outcome is final: if the greeting fails, the
// error is reported and no further address is tried.
Promise<connection> internal::buildSocketConnectionWithin(std::string host, std::string port,
                                                          double seconds, FirstRequest first) {
  std::vector<std::tuple<int, int, int, std::string>> kinds;
  std::vector<Posix::SockAddr> addrs = lookup(host, port, false, kinds);
  auto attempt = std::make_shared<ConnectAttempt>();
  if (!addrs.empty()) Fibrel::discard(giveUpAfter(attempt, seconds));
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto [family, type, protocol, text] = kinds[i];
    int fd = Util::convertUnixErrorsToFatal(
        "canonizeRoot", [&] { return Fibrel_unix::socket(family, type, protocol).value(); });
    attempt->fd = fd;
    std::optional<Platform::UnixError> failed;
    try {
      Fibrel_unix::SockAddr sa;
      std::memcpy(&sa.addr, &addrs[i].storage, sizeof sa.addr);
      sa.len = addrs[i].len;
      co_await Fibrel_unix::connect(fd, sa);
    } catch (const Platform::UnixError& e) {
      failed = e;
    }
    if (!failed) {
      sendAtOnce(fd);
      std::optional<connection> c;
      std::exception_ptr error;
      try {
        c = co_await initConnection(fd, fd, first);
      } catch (...) {
        error = std::current_exception();
      }
      // Set before anything is returned or thrown, so the timer, which may still be asleep, leaves
      // this socket alone.
      attempt->done = true;
      // Checked first because the timer's shutdown makes initConnection fail with an error that
      // would hide the real reason.
      if (attempt->timedOut) throw busyServer(host, port, seconds);
      if (error) std::rethrow_exception(error);
      co_return *c;
    }
    // Cleared before the close, because the system may reuse the number at once and the timer
    // would then shut down an unrelated descriptor.
    attempt->fd = -1;
    ::close(fd);
    if (attempt->timedOut) {
      attempt->done = true;
      throw busyServer(host, port, seconds);
    }
    // An address family that this host does not support is passed over silently; the other
    // failures are worth a warning before the next address is tried.
    if (failed->code() != EAFNOSUPPORT) {
      Util::warn("Can't connect to server (" + host + ":" + port +
                 "): " + std::strerror(failed->code()));
    }
  }
  attempt->done = true;
  throw Util::Fatal("Can't find the IP address of the server (" + host + ":" + port + ")");
}

// Finds the canonical root for a specification, connecting only if it is remote and not yet
// registered. The entry is added after the server has named the root, so a failed attempt leaves
// nothing in the registry.
Promise<Common::root> canonizeRoot(std::string rootText, Clroot::clroot spec,
                                   std::optional<PasswordCallback> passwordCallback) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&spec)) {
    co_return Common::root(Common::Local{}, Fspath::canonize(l->path));
  }
  if (auto r = fromRegistry(spec)) co_return *r;
  connection c;
  // The root's canonical name is the connection's first request.
  std::optional<Promise<std::pair<std::string, Fspath::t>>> named;
  // `named` is captured by reference and filled while the connection is being set up; this
  // coroutine's frame keeps it alive until then. The path is captured by value.
  FirstRequest askName = [&named, path = pathOf(spec)](const connection& on) {
    named = askCanonize(on, path);
  };
  if (const auto* s = std::get_if<Clroot::ShellRoot>(&spec)) {
    c = co_await buildShellConnection(s->shell, s->host, s->user, s->port, rootText,
                                      passwordCallback, askName);
  } else {
    const auto& k = std::get<Clroot::SocketRoot>(spec);
    c = co_await buildSocketConnection(k.host, k.port, askName);
  }
  if (!named) internalError("canonizeRoot: the root's name was not asked");
  Promise<std::pair<std::string, Fspath::t>> naming = std::move(*named);
  std::pair<std::string, Fspath::t> answer = co_await std::move(naming);
  addEntry(spec, answer, c);
  co_return Common::root(Common::Remote{answer.first}, answer.second);
}

// The counterpart of canonizeRoot that never connects: a remote root must already be registered,
// otherwise this throws.
Common::root canonize(const Clroot::clroot& spec) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&spec)) {
    return Common::root(Common::Local{}, Fspath::canonize(l->path));
  }
  if (auto r = fromRegistry(spec)) return *r;
  throw Util::Fatal("Remote.canonize");
}

// ---- Serving ------------------------------------------------------------------------------------

namespace {

// Closes the connection of a client that has sent no whole message `seconds` after its greeting.
Promise<Unit> dropIfSilent(std::weak_ptr<Connection> weak, double seconds) {
  // The timer holds only a weak reference, so it does not itself keep the connection alive while
  // it sleeps.
  co_await Fibrel_unix::sleep(seconds);
  connection c = weak.lock();
  if (c && !c->closed && !c->heardFrom) {
    throw Util::Fatal("no answer to the greeting within " +
                      std::to_string(static_cast<int>(seconds)) + " seconds; connection closed");
  }
  co_return Unit{};
}

// Queues the greeting, then routes warnings and trace messages to the client. Both handlers hold
// the connection, which therefore lives at least until they are replaced, and both block until the
// client has been told.
Promise<Unit> serve(connection c, std::optional<double> greetingAnswerLimit) {
  enqueue(c, Chunks{chunkOf(greeting())});
  if (greetingAnswerLimit) Fibrel::discard(dropIfSilent(c, *greetingAnswerLimit));
  Util::setWarnPrinter(
      [c](const std::string& text) { Fibrel_unix::run(showWarningOnClientCmd(c, text)); });
  Trace::messageForwarder = [c](const Trace::Message& m) {
    Fibrel_unix::run(forwardMsgToClientCmd(c, m));
  };
  return receiveLoop(c);
}

void serveClient(int inputDescriptor, int outputDescriptor,
                 std::optional<double> greetingAnswerLimit) {
  Trace::runningAsServer = true;
  connection c = makeConnection(inputDescriptor, outputDescriptor);
  try {
    Fibrel_unix::run(Fibrel::apply([&] { return serve(c, greetingAnswerLimit); }));
  } catch (const Util::Fatal& e) {
    c->closed = true;
    c->outputQueue.clear();
    // Losing the connection is the normal end of a session and returns quietly. It is recognised
    // by its message text, so that text must stay the same wherever it is thrown.
    if (e.message() != lostConnectionMessage) throw;
    debug("remote", [] { Util::msg("Connection closed by the client\n"); });
  } catch (...) {
    c->closed = true;
    c->outputQueue.clear();
    throw;
  }
}

}  // namespace

// Serves a single session, with no limit on how long the client may take to answer the greeting.
void serverLoop(int inputDescriptor, int outputDescriptor) {
  serveClient(inputDescriptor, outputDescriptor, std::nullopt);
}

void serveOverStdio() {
  if (std::optional<std::string> home = Posix::getenv("HOME")) {
    // Relative paths in this session are then resolved from the user's home directory.
    Posix::chdir(*home);
  } else {
    Util::msg("Environment variable HOME unbound: executing server in current directory\n");
  }
  serverLoop(0, 1);
}

void serveOnListeningSocket(int listeningSocket) {
  Util::convertUnixErrorsToFatal("waiting on port", [&] {
    Util::msg("server started\n");
    for (;;) {
      auto [client, peer] = Os::accept(listeningSocket);
      (void)peer;
      // Lets the system notice a client whose machine vanished without closing; the server handles
      // one client at a time and would otherwise wait on it indefinitely.
      Posix::setsockopt(client.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
      sendAtOnce(client.get());
      // What goes wrong with one client ends that client's connection, not the server.
      try {
        serveClient(client.get(), client.get(), greetingLimit);
      } catch (...) {
        Util::msg("Connection with a client ended: %s\n",
                  Util::printException(std::current_exception()));
      }
      // A client gone in the middle of a copy leaves nobody to finish it.
      Os::deleteTempsInProgress();
      // Like the temporary files, the lock records belong to the finished session and must not
      // carry over to the next client.
      Os::forgetLocks();
      Fibrel_unix::init();
      client.reset();
      // Tested only after a client has been served, so even with the option set the server waits
      // for one client before it stops.
      if (killserver.read()) break;
    }
  });
}

namespace {

bool isLoopback(const Posix::SockAddr& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

void waitOnPort(const std::optional<std::string>& host, const std::string& port) {
  bool beyondLoopback = false;
  Posix::Fd listening = Util::convertUnixErrorsToFatal("waiting on port", [&] {
    std::vector<std::tuple<int, int, int, std::string>> kinds;
    std::vector<Posix::SockAddr> addrs;
    if (host) {
      addrs = lookup(host, port, true, kinds);
    } else {
      // Without a host only this machine may connect: IPv4 loopback first, then IPv6.
      addrs = lookup(std::string("127.0.0.1"), port, true, kinds);
      std::vector<Posix::SockAddr> v6 = lookup(std::string("::1"), port, true, kinds);
      // Appended in the order of the lookups, which keeps the indexes in step with `kinds`: with
      // one address from each, kinds[1] describes the IPv6 one.
      addrs.insert(addrs.end(), v6.begin(), v6.end());
    }
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      auto [family, type, protocol, text] = kinds[i];
      Posix::Fd fd;
      try {
        fd = Posix::socket(family, type, protocol);
      } catch (const Platform::UnixError& e) {
        // A family this host does not offer (IPv6 switched off) is skipped like a failed bind.
        if (e.code() == EAFNOSUPPORT) continue;
        throw;
      }
      try {
        // Must precede the bind. It lets a restarted server take its port again while old
        // connections on it are still in their closing wait.
        Posix::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        Posix::bind(fd.get(), addrs[i]);
        Posix::listen(fd.get(), listenBacklog);
        beyondLoopback = !isLoopback(addrs[i]);
        return fd;
      } catch (const Platform::UnixError& e) {
        // Without a host, a loopback address that this machine lacks is skipped quietly too.
        bool quiet = e.code() == EAFNOSUPPORT || (!host && e.code() == EADDRNOTAVAIL);
        if (!quiet) {
          Util::msg("Can't bind socket to port %s at address [%s]: %s\n", port, text,
                    std::string(std::strerror(e.code())));
        }
      }
    }
    if (!host) throw Util::Fatal("Can't bind socket to port " + port);
    throw Util::Fatal("Can't bind socket to port " + port + " on host " + *host);
  });
  if (beyondLoopback) {
    Util::msg(
        "Warning: this server listens beyond the loopback address: any client that reaches "
        "port %s can read and change the files of this server's user.  To synchronize across a "
        "network, use ssh roots instead.\n",
        port);
  }
  serveOnListeningSocket(listening.get());
}

// ---- Step-wise shell connection -----------------------------------------------------------------

std::optional<pendingConnection> openConnectionStart(const Clroot::clroot& spec) {
  // An empty result means there is nothing left to do: the root is local, already registered, or a
  // socket root that was connected and registered right here. Only a new shell root gives a
  // pending connection, because its shell may ask questions first.
  if (std::holds_alternative<Clroot::LocalRoot>(spec)) return std::nullopt;
  if (fromRegistry(spec)) return std::nullopt;
  if (const auto* k = std::get_if<Clroot::SocketRoot>(&spec)) {
    connection c = Fibrel_unix::run(buildSocketConnection(k->host, k->port));
    addEntry(spec, Fibrel_unix::run(askCanonize(c, k->path)), c);
    return std::nullopt;
  }
  const auto& s = std::get<Clroot::ShellRoot>(spec);
  Started st = startShell(s.shell, s.host, s.user, s.port, true);
  auto p = std::make_shared<PendingConnection>();
  // The descriptors become plain numbers that no destructor closes, so the caller has to finish
  // with openConnectionEnd or openConnectionCancel.
  p->inputPipeRead = st.inputPipeRead.release();
  p->outputPipeRead = st.outputPipeRead.release();
  p->inputPipeWrite = st.inputPipeWrite.release();
  p->outputPipeWrite = st.outputPipeWrite.release();
  p->path = s.path;
  p->term = st.term;
  p->spec = spec;
  p->pid = st.pid;
  return p;
}

std::optional<std::string> openConnectionPrompt(const pendingConnection& p) {
  if (!p->term) return std::nullopt;
  return Terminal::termInput(*p->term, p->outputPipeRead);
}

// Copies the terminal's descriptor, so the returned function does not depend on the pending
// connection's lifetime. Without a terminal it does nothing.
std::function<void(const std::string&)> openConnectionReply(const pendingConnection& p) {
  std::optional<int> term = p->term;
  return [term](const std::string& answer) {
    // The newline ends the answer just as the Enter key would.
    if (term) Posix::writeAll(*term, answer + "\n");
  };
}

void openConnectionEnd(const pendingConnection& p) {
  auto closeQuietly = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // The child's ends go first, so that the end of the stream can be seen if the shell exits during
  // the greeting. Setting them to -1 keeps a later cancel from closing them again.
  closeQuietly(p->inputPipeRead);
  closeQuietly(p->outputPipeWrite);
  connection c = Fibrel_unix::run(initConnection(p->outputPipeRead, p->inputPipeWrite));
  addEntry(p->spec, Fibrel_unix::run(askCanonize(c, p->path)), c);
}

void openConnectionCancel(const pendingConnection& p) {
  // The test matters beyond a missing process: kill with 0 or -1 would signal a whole process
  // group or every process the user may signal.
  if (p->pid > 0) ::kill(p->pid, SIGKILL);
  // Ends already closed are -1 and skipped, and each one is marked -1 afterwards, so a second
  // cancel closes nothing twice.
  for (int* fd : {&p->inputPipeRead, &p->outputPipeRead, &p->inputPipeWrite, &p->outputPipeWrite}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (p->term) {
    ::close(*p->term);
    p->term.reset();
  }
}

}  // namespace Remote
