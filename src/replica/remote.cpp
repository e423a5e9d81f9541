#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "replica/os.h"
#include "replica/remote_internal.h"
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

namespace internal {

Util::StringSet tags;
Util::StringMap<ServerHandler> commandTable;
std::unordered_map<int, Promise<std::string>> waiters;
int msgIdCounter = 1;
std::vector<ConnectionEntry> registry;
Util::StringSet allowedFromServer;

ServerCmd<Unit, bool> negociateFlowControlCmd;
ServerCmd<std::optional<std::string>, std::pair<std::string, Fspath::t>> canonizeOnServerCmd;
ServerCmd<std::string, Unit> showWarningOnClientCmd;
ServerCmd<Trace::Message, Unit> forwardMsgToClientCmd;

const MarshalingFunctions<reply>& replyMarshaling() {
  static const MarshalingFunctions<reply> m = defaultMarshalingFunctions<reply>();
  return m;
}

}  // namespace internal

using namespace internal;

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

// One read of what the stream has, up to into.size() bytes (the caller keeps `into` alive).
Promise<std::size_t> readSome(connection c, std::span<char> into) {
  if (c->inputLength != 0) internalError("grab with unconsumed input");
  if (c->closed) {
    co_await lostConnection();
    co_return 0;
  }
  long n = co_await catchIoErrors([&c, into] {
    return Fibrel_unix::read(c->inputDescriptor, into, 0, static_cast<long>(into.size()));
  });
  if (n <= 0) {
    debug("remote+", [] { Util::msg("grab: EOF\n"); });
    co_await lostConnection();
    co_return 0;
  }
  debug("remote+", [&] {
    Util::msg("grab: %s\n", escape(std::string_view(into.data(), static_cast<std::size_t>(n))));
  });
  receivedBytes += static_cast<double>(n);
  co_return static_cast<std::size_t>(n);
}

// One read of up to a bufferful into the empty input buffer.
Promise<Unit> grab(connection c) {
  std::size_t n = co_await readSome(c, std::span<char>(c->inputBuffer));
  c->inputStart = 0;
  c->inputLength = n;
  co_return Unit{};
}

}  // namespace

Promise<Unit> receiveBytes(connection c, std::span<char> buf) {
  if (buf.empty()) internalError("receiveBytes of nothing");
  std::size_t done = 0;
  while (done < buf.size()) {
    // A stretch of a bufferful or more is read straight into its place, not copied through the
    // input buffer.
    if (c->inputLength == 0 && buf.size() - done >= bufferSize) {
      done += co_await readSome(c, buf.subspan(done));
      continue;
    }
    if (c->inputLength == 0) co_await grab(c);
    std::size_t k = std::min(buf.size() - done, c->inputLength);
    std::memcpy(buf.data() + done, c->inputBuffer.data() + c->inputStart, k);
    c->inputStart += k;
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
  return std::string(c->inputBuffer.data() + c->inputStart, c->inputLength);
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

// Output that has waited this long leaves before the end of the scheduler's pass: a pass that
// serves many requests would otherwise hold every reply until its end, and the peer, idle
// meanwhile, would then answer them all at once, so that the two ends only ever take turns.
constexpr double kFlushAfter = 0.0001;

void noteFlushed(const connection& c) {
  if (c->outputLength == 0 && c->outputQueue.empty()) c->pendingSince = 0.0;
}

// Takes the first k waiting bytes of the output buffer as written.
void wrote(const connection& c, std::size_t k) {
  debug("remote+", [&] {
    Util::msg("dump: %s\n", escape(std::string_view(c->outputBuffer.data() + c->outputStart, k)));
  });
  c->outputStart += k;
  c->outputLength -= k;
  if (c->outputLength == 0) c->outputStart = 0;
  emittedBytes += static_cast<double>(k);
}

// The room behind the bytes waiting in the output buffer, once they start at its front.
std::size_t outputRoom(const connection& c) {
  if (c->outputStart > 0) {
    std::memmove(c->outputBuffer.data(), c->outputBuffer.data() + c->outputStart, c->outputLength);
    c->outputStart = 0;
  }
  return bufferSize - c->outputLength;
}

// Copies as much of `data` from `offset` on as fits behind the bytes in the output buffer.
void copyIn(const connection& c, std::string_view data, std::size_t& offset) {
  if (offset == data.size()) return;
  std::size_t k = std::min(data.size() - offset, outputRoom(c));
  std::memcpy(c->outputBuffer.data() + c->outputLength, data.data() + offset, k);
  c->outputLength += k;
  offset += k;
}

Promise<Unit> flushBuffer(connection c) {
  if (c->closed) {
    co_await lostConnection();
    co_return Unit{};
  }
  long n = co_await catchIoErrors([&c] {
    return Fibrel_unix::write(c->outputDescriptor, std::span<const char>(c->outputBuffer),
                              static_cast<long>(c->outputStart),
                              static_cast<long>(c->outputLength));
  });
  wrote(c, static_cast<std::size_t>(std::max(0L, n)));
  noteFlushed(c);
  co_return Unit{};
}

Promise<Unit> writeString(connection c, std::string_view data) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    if (c->outputLength == bufferSize) co_await flushBuffer(c);
    copyIn(c, data, offset);
  }
  co_return Unit{};
}

// Buffers of written messages kept per connection, and the largest kept: 2 MiB at most in all.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kSpareCapacity = 32768;

void recycle(const connection& c, std::string&& bytes) {
  if (bytes.capacity() > kSpareCapacity || c->spareBuffers.size() >= kSpareBuffers) return;
  bytes.clear();
  c->spareBuffers.push_back(std::move(bytes));
}

// Copies the first queued message behind the bytes in the output buffer, as much of it as fits.
// True when it went whole (it is then off the queue); what is left of it stays queued.
bool copyFront(const connection& c) {
  Message& m = c->outputQueue.front();
  copyIn(c, m.bytes, m.done);
  std::size_t i = 0;
  for (; i < m.chunks.size() && c->outputLength < bufferSize; ++i) {
    Chunk& ch = m.chunks[i];
    std::size_t k = std::min(ch.length, outputRoom(c));
    std::memcpy(c->outputBuffer.data() + c->outputLength, ch.data->data() + ch.offset, k);
    c->outputLength += k;
    ch.offset += k;
    ch.length -= k;
    if (ch.length > 0) break;
  }
  m.chunks.erase(m.chunks.begin(), m.chunks.begin() + static_cast<std::ptrdiff_t>(i));
  if (m.done < m.bytes.size() || !m.chunks.empty()) return false;
  recycle(c, std::move(m.bytes));
  c->outputQueue.pop_front();
  return true;
}

// Copies queued bytes behind those in the output buffer, as many as fit; a message that does
// not fit whole stays queued with what is left of it.
void copyQueued(const connection& c) {
  while (!c->outputQueue.empty() && c->outputLength < bufferSize) {
    if (!copyFront(c)) return;
  }
}

const std::string& tokenBytes() {
  static const std::string t(4, '\0');
  return t;
}

Promise<Unit> writerEndOfQueue(connection c) {
  for (;;) {
    if (c->tokens <= 0 && c->hasWriteToken) {
      if (!c->flowControl) internalError("write token passed without flow control");
      c->hasWriteToken = false;
      debug("remote+", [] { Util::msg("Sending write token\n"); });
      co_await writeString(c, tokenBytes());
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

// Puts the queued messages into the output buffer, flushing it whenever it is full, each counted
// as sent under the write token.
Promise<Unit> writeQueue(connection c) {
  while (!c->outputQueue.empty()) {
    // Copied where it lies in the queue, so that nothing is held across the flush: a closed
    // connection empties the queue meanwhile.
    if (!copyFront(c)) {
      co_await flushBuffer(c);
      continue;
    }
    if (c->flowControl) {
      c->tokens -= 1;
      debug("remote+", [&] { Util::msg("Remaining tokens: %d\n", c->tokens); });
    }
  }
  co_return Unit{};
}

Promise<Unit> writerLoop(connection c) {
  for (;;) {
    co_await writeQueue(c);
    c->writerIdle = true;
    co_await Fibrel_unix::yield();
    c->writerIdle = false;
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

// Writes the queue without the write token, which the server holds until its greeting has gone:
// the messages count as sent under it, so that the client hands the token straight back when it
// comes (as it would once it had sent them), and a Unix server, which reads whenever it likes,
// answers them behind its greeting.
Promise<Unit> internal::sendAheadOfToken(connection c) {
  if (c->hasWriteToken || c->writerBusy) internalError("sendAheadOfToken with the writer running");
  c->writerBusy = true;
  try {
    co_await writeQueue(c);
    while (c->outputLength > 0) co_await flushBuffer(c);
  } catch (...) {
    c->writerBusy = false;
    throw;
  }
  c->writerBusy = false;
  co_return Unit{};
}

namespace {

// Without flow control, writes what waits now, as far as the descriptor takes it at once. Only
// while the writer is idle: then neither a write of the buffer nor a message is half done. What
// is left, and any failure, is the writer's when its pass comes.
void flushEarly(const connection& c) {
  for (;;) {
    copyQueued(c);
    if (c->outputLength == 0) break;
    std::size_t k = 0;
    try {
      k = Posix::write(c->outputDescriptor, c->outputBuffer.data() + c->outputStart,
                       c->outputLength);
    } catch (const Platform::UnixError&) {
      return;
    }
    const bool all = k == c->outputLength;
    wrote(c, k);
    if (!all) return;
  }
  noteFlushed(c);
}

}  // namespace

std::string spareBuffer(const connection& c) {
  if (c->spareBuffers.empty()) return {};
  std::string s = std::move(c->spareBuffers.back());
  c->spareBuffers.pop_back();
  return s;
}

Promise<Unit> enqueue(const connection& c, Chunks message) {
  Message m;
  m.chunks = std::move(message);
  enqueueMessage(c, std::move(m));
  return Fibrel::return_(Unit{});
}

void enqueueMessage(const connection& c, Message message) {
  if (c->closed) return;
  c->outputQueue.push_back(std::move(message));
  startWriter(c);
  if (!c->flowControl && c->writerIdle) {
    const double now = Fibrel_unix::clockNow();
    if (c->pendingSince == 0.0) {
      c->pendingSince = now;
    } else if (now - c->pendingSince >= kFlushAfter) {
      flushEarly(c);
    }
  }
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

// ==== Initialisation =============================================================================

void init() {
  tags.clear();
  commandTable.clear();
  waiters.clear();
  msgIdCounter = 1;
  registry.clear();
  allowedFromServer.clear();

  registerTag("rsp");
  negociateFlowControlCmd = registerServerCmd<Unit, bool>(
      "negociateFlowControl", [](connection c, Unit) { return negociateFlowControlLocal(c); });
  canonizeOnServerCmd =
      registerServerCmd<std::optional<std::string>, std::pair<std::string, Fspath::t>>(
          "canonizeOnServer", [](connection c, std::optional<std::string> path) {
            return Fibrel::apply([&] {
              Fspath::t root = Fspath::canonize(path);
              c->roots.push_back(root.text());
              return Fibrel::return_(std::make_pair(Os::localHostName(), root));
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
  allowFromServer("showWarningOnClient");
  allowFromServer("forwardMsgToClient");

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
