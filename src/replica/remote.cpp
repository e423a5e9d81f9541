#include "replica/remote.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix.h"
#include "replica/os.h"
#include "twbase/projectinfo.h"

namespace Remote {

double emittedBytes = 0.0;
double receivedBytes = 0.0;

Prefs::Pref<std::string> sshcmd;
Prefs::Pref<std::string> rshcmd;
Prefs::Pref<std::string> rshargs;
Prefs::Pref<std::string> sshargs;
Prefs::Pref<std::string> servercmd;
Prefs::Pref<bool> addversionno;
Prefs::Pref<bool> killserver;

namespace {

// ---- Process-wide tables ------------------------------------------------------------------------

Util::StringSet tags;
Util::StringMap<ServerHandler> commandTable;
MsgIdMap<Promise<std::string>> waiters;
int msgIdCounter = 1;
std::vector<ConnectionEntry> registry;

// Only the program itself could produce these; a peer that does is not this program.
[[noreturn]] void internalError(const std::string& what) {
  throw Util::Fatal("Internal error: Remote: " + what);
}

bool onUnix() { return Util::osType() == Util::OsType::Unix; }

template <class F>
void debug(const char* category, F thunk) {
  Trace::debug(category, std::function<void()>(std::move(thunk)));
}

// The first ten bytes escaped, with "..." when there are more.
std::string abbreviate(std::string_view s) {
  std::string out = escape(s.substr(0, std::min<std::size_t>(s.size(), 10)));
  if (s.size() > 10) out += "...";
  return out;
}

MarshalingFunctions<reply> replyMarshaling() {
  static const MarshalingFunctions<reply> m = defaultMarshalingFunctions<reply>();
  return m;
}

Chunks withId(const std::string& idBytes, Chunks rest) {
  Chunks out;
  out.reserve(rest.size() + 1);
  out.push_back(chunkOf(idBytes));
  for (auto& c : rest) out.push_back(std::move(c));
  return out;
}

}  // namespace

// ==== Connections ================================================================================

Chunk makeChunk(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length) {
  if (!data || offset > data->size() || length > data->size() - offset) {
    internalError("chunk outside its string");
  }
  return Chunk{std::move(data), offset, length};
}

Chunk chunkOf(std::string s) {
  auto p = std::make_shared<const std::string>(std::move(s));
  std::size_t n = p->size();
  return Chunk{std::move(p), 0, n};
}

connection makeConnection(int inputDescriptor, int outputDescriptor) {
  // This host is Unix: descriptors are non-blocking so that the scheduler can wait on them.
  Posix::setNonBlock(inputDescriptor, true);
  Posix::setNonBlock(outputDescriptor, true);
  auto c = std::make_shared<Connection>();
  c->inputDescriptor = inputDescriptor;
  c->outputDescriptor = outputDescriptor;
  return c;
}

std::string encodeInt(int n) {
  if (n < 0 || static_cast<std::size_t>(n) > maxPacketLength) {
    internalError("integer out of range: " + std::to_string(n));
  }
  std::string s(4, '\0');
  auto u = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  return s;
}

int decodeInt(std::string_view s) {
  if (s.size() != 4) {
    throw Util::Fatal("Remote: malformed integer on the connection (" + std::to_string(s.size()) +
                      " bytes)");
  }
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  if (u > maxPacketLength) {
    throw Util::Fatal("Remote: integer out of range on the connection (" + std::to_string(u) + ")");
  }
  return static_cast<int>(u);
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (b < 32 || b > 126) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(b));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

namespace detail {

bool isConnectionError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Platform::UnixError& u) {
    return u.code() == EINVAL || u.code() == EPIPE || u.code() == ECONNRESET;
  } catch (...) {
    return false;
  }
}

bool isTransientOrFatal(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient&) {
    return true;
  } catch (const Util::Fatal&) {
    return true;
  } catch (...) {
    return false;
  }
}

void noteUnwind(const std::exception_ptr& e) {
  if (!Trace::enabled("remote+")) return;
  std::string text = Util::printException(e);
  debug("remote+", [&] { Util::msg("Exception caught by Thread.unwindProtect: %s\n", text); });
}

void convertCleanupFailure(const std::exception_ptr& e) {
  Util::convertException("Thread.unwindProtect", Util::ConversionKind::Fatal, e);
}

}  // namespace detail

namespace {

// One read of up to a bufferful into the empty input buffer.
Promise<Unit> grab(connection c) {
  if (c->inputLength != 0) internalError("grab with unconsumed input");
  if (c->closed) {
    co_await lostConnection();
    co_return Unit{};
  }
  long n = co_await catchIoErrors([&c] {
    return Fibrel_unix::read(c->inputDescriptor, std::span<char>(c->inputBuffer), 0,
                             static_cast<long>(bufferSize));
  });
  if (n <= 0) {
    debug("remote+", [] { Util::msg("grab: EOF\n"); });
    co_await lostConnection();
    co_return Unit{};
  }
  debug("remote+", [&] {
    Util::msg("grab: %s\n",
              escape(std::string_view(c->inputBuffer.data(), static_cast<std::size_t>(n))));
  });
  receivedBytes += static_cast<double>(n);
  c->inputLength = static_cast<std::size_t>(n);
  co_return Unit{};
}

}  // namespace

Promise<Unit> receiveBytes(connection c, std::span<char> buf) {
  if (buf.empty()) internalError("receiveBytes of nothing");
  std::size_t done = 0;
  while (done < buf.size()) {
    if (c->inputLength == 0) co_await grab(c);
    std::size_t k = std::min(buf.size() - done, c->inputLength);
    std::memcpy(buf.data() + done, c->inputBuffer.data(), k);
    std::memmove(c->inputBuffer.data(), c->inputBuffer.data() + k, c->inputLength - k);
    c->inputLength -= k;
    done += k;
  }
  co_return Unit{};
}

Promise<std::string> receivePacket(connection c) {
  std::array<char, 4> lengthBytes{};
  co_await receiveBytes(c, std::span<char>(lengthBytes));
  int length = decodeInt(std::string_view(lengthBytes.data(), 4));
  if (length == 0) throw Util::Fatal("Remote: empty packet on the connection");
  const auto total = static_cast<std::size_t>(length);
  // The declared length is the peer's word: the packet grows with the bytes that really arrive.
  constexpr std::size_t step = std::size_t{1} << 20;
  std::string packet;
  while (packet.size() < total) {
    std::size_t start = packet.size();
    std::size_t k = std::min(step, total - start);
    packet.resize(start + k);
    co_await receiveBytes(c, std::span<char>(packet.data() + start, k));
  }
  debug("remote+", [&] { Util::msg("receive '%s' %d bytes\n", abbreviate(packet), length); });
  co_return packet;
}

std::string peekWithoutBlocking(const connection& c) {
  return std::string(c->inputBuffer.data(), c->inputLength);
}

std::string greeting() { return std::string("Twyned ") + ProjectInfo::majorVersion + "\n"; }

Promise<Unit> checkHeader(connection c) {
  const std::string expected = greeting();
  std::string received;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char b = 0;
    co_await receiveBytes(c, std::span<char>(&b, 1));
    received += b;
    if (b != expected[i]) {
      throw Util::Fatal("Received unexpected header from the server:\n expected \"" +
                        escape(expected) + "\" but received \"" +
                        escape(received + peekWithoutBlocking(c)) + "\", \n" +
                        "which differs at \"" + escape(received) + "\".\n" +
                        "This can happen because you have different versions of Twyned\n"
                        "installed on the client and server machines, or because\n"
                        "your connection is failing and somebody is printing an error\n"
                        "message, or because your remote login shell is printing\n"
                        "something itself before starting Twyned.");
    }
  }
  co_return Unit{};
}

namespace {

void startWriter(const connection& c);

Promise<Unit> flushBuffer(connection c) {
  if (c->closed) {
    co_await lostConnection();
    co_return Unit{};
  }
  long n = co_await catchIoErrors([&c] {
    return Fibrel_unix::write(c->outputDescriptor, std::span<const char>(c->outputBuffer), 0,
                              static_cast<long>(c->outputLength));
  });
  auto k = static_cast<std::size_t>(std::max(0L, n));
  debug("remote+",
        [&] { Util::msg("dump: %s\n", escape(std::string_view(c->outputBuffer.data(), k))); });
  std::memmove(c->outputBuffer.data(), c->outputBuffer.data() + k, c->outputLength - k);
  c->outputLength -= k;
  emittedBytes += static_cast<double>(k);
  co_return Unit{};
}

Promise<Unit> writeString(connection c, std::shared_ptr<const std::string> s, std::size_t offset,
                          std::size_t length) {
  while (length > 0) {
    if (c->outputLength == bufferSize) {
      co_await flushBuffer(c);
      continue;
    }
    std::size_t k = std::min(length, bufferSize - c->outputLength);
    std::memcpy(c->outputBuffer.data() + c->outputLength, s->data() + offset, k);
    c->outputLength += k;
    offset += k;
    length -= k;
  }
  co_return Unit{};
}

Promise<Unit> writeChunks(connection c, Chunks chunks) {
  for (const Chunk& ch : chunks) co_await writeString(c, ch.data, ch.offset, ch.length);
  co_return Unit{};
}

const std::shared_ptr<const std::string>& tokenBytes() {
  static const auto t = std::make_shared<const std::string>(4, '\0');
  return t;
}

Promise<Unit> writerEndOfQueue(connection c) {
  for (;;) {
    if (c->tokens <= 0 && c->hasWriteToken) {
      if (!c->flowControl) internalError("write token passed without flow control");
      c->hasWriteToken = false;
      debug("remote+", [] { Util::msg("Sending write token\n"); });
      co_await writeString(c, tokenBytes(), 0, 4);
      if (!onUnix()) {
        debug("remote+", [] { Util::msg("Restarting reader\n"); });
        if (c->suspendedReader) {
          Promise<Unit> r = *c->suspendedReader;
          c->suspendedReader.reset();
          Fibrel::wakeup(r, Unit{});
        }
      }
    } else if (c->outputLength > 0) {
      co_await flushBuffer(c);
    } else {
      c->writerBusy = false;
      co_return Unit{};
    }
  }
}

Promise<Unit> writerLoop(connection c) {
  for (;;) {
    while (!c->outputQueue.empty()) {
      Chunks m = std::move(c->outputQueue.front());
      c->outputQueue.pop_front();
      co_await writeChunks(c, std::move(m));
      if (c->flowControl) {
        c->tokens -= 1;
        debug("remote+", [&] { Util::msg("Remaining tokens: %d\n", c->tokens); });
      }
    }
    co_await Fibrel_unix::yield();
    if (c->outputQueue.empty()) break;
  }
  co_await writerEndOfQueue(c);
  // A message queued while the last bytes were being flushed would otherwise wait for a writer
  // that nobody starts.
  if (!c->outputQueue.empty()) startWriter(c);
  co_return Unit{};
}

void startWriter(const connection& c) {
  if (!c->hasWriteToken && c->writerBusy) {
    debug("remote+",
          [&] { Util::msg("Something to write, but no write token (%d)\n", c->tokens); });
  }
  if (!c->writerBusy && c->hasWriteToken) {
    c->writerBusy = true;
    Fibrel::discard(writerLoop(c));
  }
}

}  // namespace

Promise<Unit> enqueue(const connection& c, Chunks message) {
  if (c->closed) return Fibrel::return_(Unit{});
  c->outputQueue.push_back(std::move(message));
  startWriter(c);
  return Fibrel::return_(Unit{});
}

void receiveWriteToken(const connection& c) {
  if (!c->flowControl) return;
  if (c->writerBusy || c->hasWriteToken) {
    throw Util::Fatal("Remote: protocol violation: write token received while already held");
  }
  c->hasWriteToken = true;
  debug("remote+", [&] { Util::msg("Received write token (%d)\n", c->tokens); });
  startWriter(c);
}

void disableFlowControl(const connection& c) {
  debug("remote+", [] { Util::msg("Flow control disabled\n"); });
  c->flowControl = false;
  c->hasWriteToken = true;
  c->tokens = 1;
  startWriter(c);
}

// ==== Remote procedure calls =====================================================================

std::string registerTag(const std::string& tag) {
  if (!tags.insert(tag).second) throw Util::Fatal("tag " + tag + " is already registered");
  return tag;
}

namespace detail {

Chunks packetChunks(const std::string& tag, Chunks payload, std::size_t payloadLength) {
  std::size_t total = payloadLength + tag.size();
  if (total == 0 || total > maxPacketLength) throw Util::Fatal(tooMuchDataMessage);
  debug("remote+", [&] {
    // The payload's first bytes, gathered from its chunks.
    std::string head;
    for (const Chunk& c : payload) {
      if (head.size() >= 11) break;
      head.append(*c.data, c.offset, std::min(c.length, 11 - head.size()));
    }
    head.resize(std::min(head.size(), payloadLength));
    std::string shown =
        escape(std::string_view(head).substr(0, std::min<std::size_t>(10, head.size())));
    if (payloadLength > 10) shown += "...";
    Util::msg("send [%s] '%s' %d bytes\n", tag, shown, payloadLength);
  });
  Chunks out;
  out.reserve(payload.size() + 2);
  out.push_back(chunkOf(encodeInt(static_cast<int>(total))));
  out.push_back(chunkOf(tag));
  for (auto& c : payload) out.push_back(std::move(c));
  return out;
}

void checkTag(const std::string& tag, const std::string& packet) {
  std::string_view head = std::string_view(packet).substr(0, std::min(tag.size(), packet.size()));
  if (head != tag) {
    throw Util::Fatal("[safeUnmarshal] expected " + tag + " but got " + std::string(head));
  }
}

void checkCommandName(const std::string& name) {
  if (commandTable.count(name) != 0) throw Util::Fatal(name + " already registered!");
}

void registerCommand(const std::string& name, ServerHandler handler) {
  checkCommandName(name);
  commandTable.emplace(name, std::move(handler));
}

Promise<std::string> sendRequest(const connection& c, const std::string& name, Chunks argument) {
  if (c->closed) return lostConnection<std::string>();
  int id = newMsgId();
  Chunks request = withId(encodeInt(id), marshalWithTag(replyMarshaling(), "rsp",
                                                        reply(Request{name}), std::move(argument)));
  Promise<std::string> w = registerWaiter(id);
  debug("remote+", [&] { Util::msg("Sending request (id: %d)\n", id); });
  enqueue(c, std::move(request));
  return w;
}

}  // namespace detail

namespace detail {
void setLastMsgIdForTesting(int id) { msgIdCounter = id; }
}  // namespace detail

int newMsgId() {
  int next = msgIdCounter + 1;
  if (next == 1000000000) next = 2;
  msgIdCounter = next;
  return next;
}

Promise<std::string> registerWaiter(int id) {
  Promise<std::string> p = Fibrel::wait<std::string>();
  waiters.insert_or_assign(id, p);
  return Fibrel::bindOrHandle(
      p,
      [](const std::string& packet) {
        return Fibrel::bind(Fibrel_unix::yield(), [packet] { return Fibrel::return_(packet); });
      },
      [](std::exception_ptr e) {
        return Fibrel::bind(Fibrel_unix::yield(), [e] { return Fibrel::fail<std::string>(e); });
      });
}

Promise<std::string> findWaiter(int id) {
  auto it = waiters.find(id);
  if (it == waiters.end()) {
    throw Util::Fatal("Remote: reply to an unknown request (id: " + std::to_string(id) + ")");
  }
  Promise<std::string> p = it->second;
  waiters.erase(it);
  return p;
}

Promise<Unit> processRequest(connection c, std::string idBytes, std::string name,
                             std::string argument) {
  auto it = commandTable.find(name);
  if (it == commandTable.end()) throw Util::Fatal(name + " not registered!");
  ServerHandler handler = it->second;
  const int id = decodeInt(idBytes);
  Promise<ResultWriter> r = Fibrel::apply([&] { return handler(c, argument); });
  std::optional<ResultWriter> writer;
  std::optional<reply> failure;
  try {
    writer = co_await r;
  } catch (const Util::Transient& e) {
    failure = TransientError{e.message()};
  } catch (const Util::Fatal& e) {
    failure = FatalError{e.message()};
  }
  if (writer) {
    debug("remote+", [&] { Util::msg("Sending result (id: %d)\n", id); });
    Chunks result = (*writer)({});
    enqueue(c, withId(idBytes, marshalWithTag(replyMarshaling(), "rsp", reply(Success{}),
                                              std::move(result))));
  } else if (std::holds_alternative<TransientError>(*failure)) {
    debug("remote+", [&] { Util::msg("Sending transient exception (id: %d)\n", id); });
    enqueue(c, withId(idBytes, marshalWithTag(replyMarshaling(), "rsp", *failure, {})));
  } else {
    debug("remote+", [&] { Util::msg("Sending fatal exception (id: %d)\n", id); });
    enqueue(c, withId(idBytes, marshalWithTag(replyMarshaling(), "rsp", *failure, {})));
  }
  co_return Unit{};
}

namespace {

Promise<Unit> runRequestLater(connection c, std::string idBytes, std::string name,
                              std::string argument) {
  co_await Fibrel_unix::yield();
  co_await processRequest(std::move(c), std::move(idBytes), std::move(name), std::move(argument));
  co_return Unit{};
}

}  // namespace

namespace {

// One message from the peer: a token, a reply handed to its waiter, or a request started in its
// own thread.
Promise<Unit> receiveOne(connection c) {
  debug("remote+", [] { Util::msg("Waiting for next message\n"); });
  std::array<char, 4> idBuf{};
  co_await receiveBytes(c, std::span<char>(idBuf));
  std::string idBytes(idBuf.data(), 4);
  const int id = decodeInt(idBytes);
  if (id == 0) {
    debug("remote+", [] { Util::msg("Received the write permission\n"); });
    receiveWriteToken(c);
    co_return Unit{};
  }
  if (c->flowControl) c->tokens += 1;
  debug("remote+", [&] { Util::msg("Message received (id: %d) (tokens: %d)\n", id, c->tokens); });
  std::string head = co_await receivePacket(c);
  reply r = safeUnmarshal(replyMarshaling(), "rsp", head);
  if (std::holds_alternative<Success>(r)) {
    std::string result = co_await receivePacket(c);
    Fibrel::wakeup(findWaiter(id), std::move(result));
  } else if (const auto* t = std::get_if<TransientError>(&r)) {
    debug("remote+", [&] { Util::msg("receive: Transient remote error '%s']", t->text); });
    Fibrel::wakeup_exn(findWaiter(id), Util::Transient(t->text));
  } else if (const auto* f = std::get_if<FatalError>(&r)) {
    debug("remote+", [&] { Util::msg("receive: Fatal remote error '%s']", f->text); });
    Fibrel::wakeup_exn(findWaiter(id), Util::Fatal("Server: " + f->text));
  } else {
    std::string name = std::get<Request>(r).name;
    std::string argument = co_await receivePacket(c);
    Fibrel::discard(runRequestLater(c, std::move(idBytes), std::move(name), std::move(argument)));
  }
  co_return Unit{};
}

// The loop holds its connection only while it reads: a parked reader waits on a promise that the
// connection itself holds, and must not keep the connection alive through it.
Promise<Unit> receiveLoopOn(std::weak_ptr<Connection> weak) {
  for (;;) {
    std::optional<Promise<Unit>> parked;
    {
      connection c = weak.lock();
      if (!c) co_return Unit{};
      if (!onUnix() && c->hasWriteToken) {
        if (c->suspendedReader) internalError("a second parked reader");
        parked = Fibrel::wait<Unit>();
        c->suspendedReader = *parked;
      }
    }
    if (parked) {
      // The frame must not keep the promise it waits on: the promise owns the frame meanwhile.
      Promise<Unit> p = std::move(*parked);
      parked.reset();
      co_await std::move(p);
    }
    connection c = weak.lock();
    if (!c) co_return Unit{};
    co_await receiveOne(std::move(c));
  }
}

}  // namespace

Promise<Unit> receiveLoop(connection c) { return receiveLoopOn(c); }

Promise<bool> negociateFlowControlLocal(connection c) {
  if (onUnix()) {
    disableFlowControl(c);
    return Fibrel::return_(false);
  }
  return Fibrel::return_(true);
}

namespace {

ServerCmd<Unit, bool> negociateFlowControlCmd;
ServerCmd<std::optional<std::string>, std::pair<std::string, Fspath::t>> canonizeOnServerCmd;
ServerCmd<std::string, Unit> showWarningOnClientCmd;
ServerCmd<Trace::Message, Unit> forwardMsgToClientCmd;

}  // namespace

// ==== Connecting and serving =====================================================================

const std::vector<ConnectionEntry>& connectionList() { return registry; }

connection hostConnection(const std::string& hostName) {
  for (const auto& e : registry) {
    if (e.hostName == hostName) return e.conn;
  }
  throw Util::Fatal("Remote.hostConnection");
}

std::string hostOfRoot(const Common::root& r) {
  if (const auto* h = std::get_if<Common::Remote>(&r.first)) return h->hostName;
  return "";
}

connection connectionToRoot(const Common::root& r) { return hostConnection(hostOfRoot(r)); }

Promise<connection> initConnection(int inputDescriptor, int outputDescriptor) {
  if (onUnix()) Posix::signal(SIGPIPE, SIG_IGN);
  connection c = makeConnection(inputDescriptor, outputDescriptor);
  c->hasWriteToken = false;  // the server holds it first
  co_await checkHeader(c);
  Fibrel::discard(receiveLoop(c));
  if (onUnix()) {
    bool keep = co_await negociateFlowControlCmd(c, Unit{});
    if (!keep) disableFlowControl(c);
  }
  co_return c;
}

namespace {

// A word of the remote-shell command that comes from a root specification: it must reach the
// shell as one argument that the shell cannot take for an option.
void checkShellWord(const char* what, const std::string& w) {
  bool bad = w.empty() || w[0] == '-';
  for (char ch : w) {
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

ShellCommand shellCommand(const std::string& shell, const std::string& host,
                          const std::optional<std::string>& user,
                          const std::optional<std::string>& port) {
  checkShellWord("host", host);
  if (user) checkShellWord("user", *user);
  if (port) checkShellWord("port", *port);
  std::string remoteCmd =
      servercmd.read().empty() ? std::string(ProjectInfo::name) : servercmd.read();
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
    sc.argv.push_back("-e");
    sc.argv.push_back("none");
  }
  appendWords(sc.argv, extra);
  appendWords(sc.argv, remoteCmd);
  return sc;
}

namespace {

// Owns the C argument vector built before a fork.
struct CArgs {
  explicit CArgs(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Starts the program with the three descriptors as its standard streams, without a terminal.
// Between fork and exec only system calls.
pid_t spawnPlain(const std::string& program, const std::vector<std::string>& argv, int in, int out,
                 int err) {
  CArgs args(argv);
  const int fds[3] = {in, out, err};
  pid_t pid = Posix::fork();
  if (pid != 0) return pid;
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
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
  Posix::Fd inputPipeRead, outputPipeRead, inputPipeWrite, outputPipeWrite;
  std::optional<int> term;
  pid_t pid = -1;
};

Started startShell(const std::string& shell, const std::string& host,
                   const std::optional<std::string>& user, const std::optional<std::string>& port,
                   bool withTerminal) {
  ShellCommand sc = shellCommand(shell, host, user, port);
  if (sc.argv.empty()) throw Util::Fatal("Remote shell connection refused: no shell command");
  Started s;
  // Every end is close-on-exec: the child gets its own two as copies on 0 and 1.
  std::tie(s.inputPipeRead, s.inputPipeWrite) = Posix::pipe();
  std::tie(s.outputPipeRead, s.outputPipeWrite) = Posix::pipe();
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
  registry.insert(registry.begin(), ConnectionEntry{spec, answer.first, answer.second, c});
}

std::optional<std::string> pathOf(const Clroot::clroot& spec) {
  return std::visit([](const auto& r) { return r.path; }, spec);
}

std::optional<Common::root> fromRegistry(const Clroot::clroot& spec) {
  for (const auto& e : registry) {
    if (e.spec == spec) return Common::root(Common::Remote{e.hostName}, e.path);
  }
  return std::nullopt;
}

}  // namespace

Promise<connection> buildShellConnection(std::string shell, std::string host,
                                         std::optional<std::string> user,
                                         std::optional<std::string> port, std::string rootText,
                                         std::optional<PasswordCallback> passwordCallback) {
  Started s = startShell(shell, host, user, port, passwordCallback.has_value());
  s.inputPipeRead.reset();
  s.outputPipeWrite.reset();
  if (s.term && passwordCallback) {
    Fibrel::discard(
        Fibrel::recover(Terminal::handlePasswordRequests(*s.term, (*passwordCallback)(rootText)),
                        [](std::exception_ptr) { return Fibrel::return_(Unit{}); }));
  }
  int in = s.outputPipeRead.release();
  int out = s.inputPipeWrite.release();
  connection c = co_await initConnection(in, out);
  co_return c;
}

namespace {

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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::vector<Posix::SockAddr> out;
  const char* node = host && !host->empty() ? host->c_str() : nullptr;
  if (::getaddrinfo(node, port.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    Posix::SockAddr s;
    if (a->ai_addrlen > sizeof s.storage) continue;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    out.push_back(s);
    kinds.emplace_back(a->ai_family, a->ai_socktype, a->ai_protocol, numericAddress(a));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Promise<connection> buildSocketConnection(std::string host, std::string port) {
  std::vector<std::tuple<int, int, int, std::string>> kinds;
  std::vector<Posix::SockAddr> addrs = lookup(host, port, false, kinds);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto [family, type, protocol, text] = kinds[i];
    int fd = Util::convertUnixErrorsToFatal(
        "canonizeRoot", [&] { return Fibrel_unix::socket(family, type, protocol).value(); });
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
      connection c = co_await initConnection(fd, fd);
      co_return c;
    }
    ::close(fd);
    if (failed->code() != EAFNOSUPPORT) {
      Util::warn("Can't connect to server (" + host + ":" + port +
                 "): " + std::strerror(failed->code()));
    }
  }
  throw Util::Fatal("Can't find the IP address of the server (" + host + ":" + port + ")");
}

Promise<Common::root> canonizeRoot(std::string rootText, Clroot::clroot spec,
                                   std::optional<PasswordCallback> passwordCallback) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&spec)) {
    co_return Common::root(Common::Local{}, Fspath::canonize(l->path));
  }
  if (auto r = fromRegistry(spec)) co_return *r;
  connection c;
  if (const auto* s = std::get_if<Clroot::ShellRoot>(&spec)) {
    c = co_await buildShellConnection(s->shell, s->host, s->user, s->port, rootText,
                                      passwordCallback);
  } else {
    const auto& k = std::get<Clroot::SocketRoot>(spec);
    c = co_await buildSocketConnection(k.host, k.port);
  }
  std::pair<std::string, Fspath::t> answer = co_await askCanonize(c, pathOf(spec));
  addEntry(spec, answer, c);
  co_return Common::root(Common::Remote{answer.first}, answer.second);
}

Common::root canonize(const Clroot::clroot& spec) {
  if (const auto* l = std::get_if<Clroot::LocalRoot>(&spec)) {
    return Common::root(Common::Local{}, Fspath::canonize(l->path));
  }
  if (auto r = fromRegistry(spec)) return *r;
  throw Util::Fatal("Remote.canonize");
}

// ---- Serving ------------------------------------------------------------------------------------

namespace {

Promise<Unit> serve(connection c) {
  enqueue(c, Chunks{chunkOf(greeting())});
  Util::setWarnPrinter(
      [c](const std::string& text) { Fibrel_unix::run(showWarningOnClientCmd(c, text)); });
  Trace::messageForwarder = [c](const Trace::Message& m) {
    Fibrel_unix::run(forwardMsgToClientCmd(c, m));
  };
  return receiveLoop(c);
}

}  // namespace

void serverLoop(int inputDescriptor, int outputDescriptor) {
  Trace::runningAsServer = true;
  connection c = makeConnection(inputDescriptor, outputDescriptor);
  try {
    Fibrel_unix::run(Fibrel::apply([&] { return serve(c); }));
  } catch (const Util::Fatal& e) {
    c->closed = true;
    c->outputQueue.clear();
    if (e.message() != lostConnectionMessage) throw;
    debug("remote", [] { Util::msg("Connection closed by the client\n"); });
  } catch (...) {
    c->closed = true;
    c->outputQueue.clear();
    throw;
  }
}

void serveOverStdio() {
  if (std::optional<std::string> home = Posix::getenv("HOME")) {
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
      Posix::setsockopt(client.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
      serverLoop(client.get(), client.get());
      Fibrel_unix::init();
      client.reset();
      if (killserver.read()) break;
    }
  });
}

void waitOnPort(const std::optional<std::string>& host, const std::string& port) {
  Posix::Fd listening = Util::convertUnixErrorsToFatal("waiting on port", [&] {
    std::vector<std::tuple<int, int, int, std::string>> kinds;
    std::vector<Posix::SockAddr> addrs = lookup(host, port, true, kinds);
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
        Posix::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
        Posix::bind(fd.get(), addrs[i]);
        Posix::listen(fd.get(), 1);
        return fd;
      } catch (const Platform::UnixError& e) {
        if (e.code() != EAFNOSUPPORT) {
          Util::msg("Can't bind socket to port %s at address [%s]: %s\n", port, text,
                    std::string(std::strerror(e.code())));
        }
      }
    }
    if (!host) throw Util::Fatal("Can't bind socket to port " + port);
    throw Util::Fatal("Can't bind socket to port " + port + " on host " + *host);
  });
  serveOnListeningSocket(listening.get());
}

// ---- Step-wise shell connection -----------------------------------------------------------------

std::optional<pendingConnection> openConnectionStart(const Clroot::clroot& spec) {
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

std::function<void(const std::string&)> openConnectionReply(const pendingConnection& p) {
  std::optional<int> term = p->term;
  return [term](const std::string& answer) {
    if (term) Posix::writeAll(*term, answer + "\n");
  };
}

void openConnectionEnd(const pendingConnection& p) {
  auto closeQuietly = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  closeQuietly(p->inputPipeRead);
  closeQuietly(p->outputPipeWrite);
  connection c = Fibrel_unix::run(initConnection(p->outputPipeRead, p->inputPipeWrite));
  addEntry(p->spec, Fibrel_unix::run(askCanonize(c, p->path)), c);
}

void openConnectionCancel(const pendingConnection& p) {
  if (p->pid > 0) ::kill(p->pid, SIGKILL);
  for (int* fd : {&p->inputPipeRead, &p->outputPipeRead, &p->inputPipeWrite, &p->outputPipeWrite}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (p->term) {
    ::close(*p->term);
    p->term.reset();
  }
}

// ==== Initialisation =============================================================================

void init() {
  tags.clear();
  commandTable.clear();
  waiters.clear();
  msgIdCounter = 1;
  registry.clear();

  registerTag("rsp");
  negociateFlowControlCmd = registerServerCmd<Unit, bool>(
      "negociateFlowControl", [](connection c, Unit) { return negociateFlowControlLocal(c); });
  canonizeOnServerCmd =
      registerServerCmd<std::optional<std::string>, std::pair<std::string, Fspath::t>>(
          "canonizeOnServer", [](connection, std::optional<std::string> path) {
            return Fibrel::apply([&] {
              return Fibrel::return_(std::make_pair(Os::localHostName(), Fspath::canonize(path)));
            });
          });
  showWarningOnClientCmd =
      registerServerCmd<std::string, Unit>("showWarningOnClient", [](connection, std::string text) {
        Util::warn(text);
        return Fibrel::return_(Unit{});
      });
  forwardMsgToClientCmd = registerServerCmd<Trace::Message, Unit>(
      "forwardMsgToClient", [](connection, Trace::Message m) {
        Trace::displayMessageLocally(m.kind, m.text);
        return Fibrel::return_(Unit{});
      });

  auto& reg = Prefs::registry();
  const std::string name = ProjectInfo::name;
  sshcmd = reg.createString("sshcmd", "ssh", "path to the ssh executable",
                            "This preference can be used to explicitly set the name of the "
                            "ssh executable (e.g., giving a full path name), if necessary.");
  rshcmd = reg.createString("rshcmd", "rsh", "*path to the rsh executable",
                            "This preference can be used to explicitly set the name of the "
                            "rsh executable (e.g., giving a full path name), if necessary.");
  rshargs = reg.createString(
      "rshargs", "", "*other arguments (if any) for remote shell command",
      "The string value of this preference will be passed as additional "
      "arguments (besides the host name and the name of the Twyned executable "
      "on the remote system) to the rsh command used to invoke the remote server.");
  sshargs = reg.createString(
      "sshargs", "", "other arguments (if any) for remote shell command",
      "The string value of this preference will be passed as additional "
      "arguments (besides the host name and the name of the Twyned executable "
      "on the remote system) to the ssh command used to invoke the remote server.");
  servercmd = reg.createString("servercmd", "", "name of " + name + " executable on remote server",
                               "This preference can be used to explicitly set the name of the "
                               "Twyned executable on the remote server (e.g., giving a full "
                               "path name), if necessary.");
  addversionno = reg.createBool(
      "addversionno", false, "add version number to name of " + name + " executable on server",
      "When this flag is set to {\\tt true}, Twyned will use `" + name +
          "-<currentversionnumber>' instead of just `" + name +
          "' as the remote server command.  This allows multiple binaries for different "
          "versions of Twyned to coexist conveniently on the same server: whichever version "
          "is run on the client, the same version will be selected on the server.");
  killserver =
      reg.createBool("killserver", false, "kill server when done (even when using sockets)",
                     "When set to \\verb|true|, this flag causes Twyned to kill the remote "
                     "server process when the synchronization is finished.  This behavior "
                     "is the default for \\verb|ssh| connections, so this preference is not "
                     "normally needed when running over \\verb|ssh|; it is provided so that "
                     "socket-mode servers can be killed off after a single run.");
  reg.alias(killserver, "killServer");
}

}  // namespace Remote
