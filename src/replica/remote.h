// remote.h — the connection to the peer: its byte layer (greeting, packets, the write token and
// flow control), remote procedure calls over it, and the two ways of reaching a server (a remote
// shell, a socket) together with the server's own loops.
//
// Both ends are this program. Over one full-duplex byte stream the server first sends the
// greeting "Twyned <major version>\n"; then each side writes messages: a 4-byte little-endian id
// (0 alone is the write token) followed by packets, each a 4-byte length and the bytes of a tag
// and a serialised payload. A side writes only while it holds the write token; when both ends run
// on Unix flow control is negotiated away and both write freely.
//
// A unit that has an operation to run on a replica's host registers it here by name in its
// init() and keeps the stub: calling the stub runs the function directly for a local root, or
// sends a request to the root's server and waits for the reply. Both ends register the same
// commands in the same order; the receive loop runs each request from the peer in its own
// cooperative thread. A remote Util::Transient comes back as Util::Transient, a remote
// Util::Fatal as Util::Fatal with "Server: " in front.
//
// Nothing read from the peer is trusted: lengths, ids and tags are checked and payloads are
// decoded by Marshal, which checks everything; a malformed stream is Util::Fatal. A packet may
// hold at most maxPacketLength bytes, and its buffer grows with the bytes that really arrive.
//
// A remote shell is started from an argument vector, never through a command interpreter; the
// host, user and port of a root specification each stay one argument and may not begin with "-".
// A socket server listens only on the host it is given (the loopback address when none is), and
// says once when it listens beyond loopback. One client's failure ends only its connection.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fibrel/fibrel.h"
#include "fibrel/fibrel_unix.h"
#include "platform/failure.h"
#include "platform/marshal.h"
#include "replica/clroot.h"
#include "replica/common.h"
#include "replica/fspath.h"
#include "replica/terminal.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace Remote {

using Fibrel::Promise;
using Fibrel::Unit;

// Registers the tag "rsp", the commands "negociateFlowControl", "canonizeOnServer",
// "showWarningOnClient" and "forwardMsgToClient", and the preferences sshcmd, rshcmd, rshargs,
// sshargs, servercmd, addversionno and killserver (alias killServer), in that order. Starts from
// empty tag, command, waiter and connection tables and a fresh id counter, so that tests can run
// it again (with a fresh preference registry).
void init();

// ==== Connections: buffers, framing and flow control =============================================

// Each connection reads and writes through buffers of this size, one of each per connection on
// both ends: large enough that a bulk transfer costs one system call per pipe-full (a pipe holds
// 64 KiB by default), small enough to cost nothing per connection.
inline constexpr std::size_t bufferSize = 65536;
// Packet lengths (tag and payload) that a receiver accepts: 1 to 2^30 - 1.
inline constexpr std::size_t maxPacketLength = (std::size_t{1} << 30) - 1;
inline constexpr char lostConnectionMessage[] = "Lost connection with the server";

// A slice of a byte string that stays alive while the slice is queued.
struct Chunk {
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  std::size_t length = 0;
};
// A slice; Util::Fatal ("Internal error: ...") when it lies outside the string.
Chunk makeChunk(std::shared_ptr<const std::string> data, std::size_t offset, std::size_t length);
// The whole string as one chunk.
Chunk chunkOf(std::string s);
// One message: chunks written back to back.
using Chunks = std::vector<Chunk>;

// One message as it is queued: bytes of its own (the framing and small payloads, built in place),
// then chunks (payloads that are not copied until they are written). The first `done` bytes of
// `bytes` have already been copied out.
struct Message {
  std::string bytes;
  std::size_t done = 0;
  Chunks chunks;
};

// One open connection. Touched only by cooperative threads of the one operating-system thread.
// The descriptors are not owned: a connection lives until the process ends (a socket server
// closes the accepted socket itself after serving its client).
struct Connection {
  int inputDescriptor = -1;
  std::array<char, bufferSize> inputBuffer{};
  // The unconsumed bytes: inputLength of them from inputStart on (not moved to the front at every
  // read of a few bytes).
  std::size_t inputStart = 0;
  std::size_t inputLength = 0;
  int outputDescriptor = -1;
  std::array<char, bufferSize> outputBuffer{};
  // The bytes not yet written: outputLength of them from outputStart on (moved to the front only
  // when more must go in behind them).
  std::size_t outputStart = 0;
  std::size_t outputLength = 0;
  std::deque<Message> outputQueue;
  // Buffers of messages already written, kept for the next ones (they keep their capacity).
  std::vector<std::string> spareBuffers;
  bool writerBusy = false;
  // The writer waits for the end of the scheduler's pass, with nothing of its own in flight.
  bool writerIdle = false;
  // When output began to wait for the writer (steady clock, seconds); 0: nothing waits.
  double pendingSince = 0.0;
  bool flowControl = true;
  bool hasWriteToken = true;
  int tokens = 1;  // 1 + messages received - messages sent, while flow control is in force
  // The promise on which a parked receive loop waits (only where the host is not Unix).
  std::optional<Promise<Unit>> suspendedReader;
  // Set once the server has finished with its client: nothing is read or written any more, so
  // that threads left over from this client never touch a descriptor that a later client may
  // have been given.
  bool closed = false;
  // A connection to a server (made by initConnection): only what a server may ask runs here.
  bool toServer = false;
  // Set once a whole message from the peer has arrived.
  bool heardFrom = false;
  // Client side: the shortest time that a request took to be answered, of the first few timed
  // (0 until one is), which tells a long link from a short one. One request is timed at a time,
  // from the greeting on.
  double roundTrip = 0.0;
  int roundTripsToTime = 0;
  int timedRequest = 0;  // the id of the request being timed; 0: none
  double timedSince = 0.0;
  // Client side: the files (fspath and path texts) that the server may read while a transfer
  // from them is outstanding, with the number of transfers of each.
  std::map<std::pair<std::string, std::string>, int> grants;
  // Server side: the roots that this client has connected with ("canonizeOnServer").
  std::vector<std::string> roots;
  // Replies received during this pass, handed to their waiters at the next one, all together.
  struct Delivery {
    Promise<std::string> waiter;
    std::string packet;
    std::exception_ptr error;  // a remote failure instead of a packet
  };
  std::vector<Delivery> deliveries;
  // Alive while a pass is due to hand out the deliveries (expires when the scheduler drops it).
  std::weak_ptr<void> deliveryPass;
};
using connection = std::shared_ptr<Connection>;

// A new connection on the two descriptors (the same socket twice, or two pipe ends), which are
// put into non-blocking mode. System errors pass out as Platform::UnixError.
connection makeConnection(int inputDescriptor, int outputDescriptor);

// Bytes written to and read from all connections of the process so far.
extern double emittedBytes;
extern double receivedBytes;

// 4 bytes, least significant first; n must lie in 0 .. 2^30 - 1 (Util::Fatal "Internal error"
// otherwise).
std::string encodeInt(int n);
// The value of 4 such bytes. Util::Fatal when the text is not 4 bytes long or the value is
// 2^30 or more (a peer never sends that).
int decodeInt(std::string_view s);

// The bytes escaped for debug lines and error texts: \\ \" \n \t \r \b, other bytes outside
// 32..126 as a backslash and three decimal digits.
std::string escape(std::string_view s);

// Fills `buf` (not empty; the caller keeps it alive) with the next bytes of the stream.
Promise<Unit> receiveBytes(connection c, std::span<char> buf);
// The next packet, tag and payload together. Util::Fatal for a length of 0 or above
// maxPacketLength.
Promise<std::string> receivePacket(connection c);
// The bytes read but not yet consumed.
std::string peekWithoutBlocking(const connection& c);
// Reads and checks the server's greeting (client side); Util::Fatal with the whole explanation
// when it differs, "Lost connection with the server" when the stream ends first.
Promise<Unit> checkHeader(connection c);
// The greeting this program sends: "Twyned " + major version + "\n".
std::string greeting();

// Appends the message to the output queue and starts the writer when this side may write.
// Resolved at once.
Promise<Unit> enqueue(const connection& c, Chunks message);
// The same for a message built in place; nothing when the connection is closed.
void enqueueMessage(const connection& c, Message message);
// An empty buffer for a new message, with the capacity of one already written when there is one.
std::string spareBuffer(const connection& c);
// What the receive loop does on reading the id 0.
void receiveWriteToken(const connection& c);
// Turns flow control off for good on this side; anything queued leaves at once.
void disableFlowControl(const connection& c);

// A promise failed with Util::Fatal "Lost connection with the server".
template <class T = Unit>
Promise<T> lostConnection() {
  return Fibrel::fail<T>(Util::Fatal(lostConnectionMessage));
}

namespace detail {
// Whether `e` is a system error EINVAL, EPIPE or ECONNRESET.
bool isConnectionError(const std::exception_ptr& e);
// Whether `e` is Util::Transient or Util::Fatal.
bool isTransientOrFatal(const std::exception_ptr& e);
void noteUnwind(const std::exception_ptr& e);
[[noreturn]] void convertCleanupFailure(const std::exception_ptr& e);
}  // namespace detail

// The thunk's promise, with a system error EINVAL, EPIPE or ECONNRESET (raised or in the
// promise) turned into lostConnection(); other failures pass unchanged.
template <class F>
auto catchIoErrors(F thunk) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<F&>>;
  using T = typename P::value_type;
  return Fibrel::recover(Fibrel::apply(thunk), [](std::exception_ptr e) -> P {
    if (detail::isConnectionError(e)) return lostConnection<T>();
    return Fibrel::fail<T>(e);
  });
}

namespace Thread {

// Runs the cooperative computation f (no argument, returns a promise). When it fails with
// Util::Transient or Util::Fatal, runs cleanup (taking the std::exception_ptr, or nothing; it
// returns a promise of anything), waits for it and fails again with the same exception; a
// failure of the clean-up itself becomes the result, converted to Util::Fatal as
// Util::convertException does (where-label "Thread.unwindProtect"). Other failures of f pass
// unchanged without the clean-up. Unlike Util::unwindProtect, a fatal error is cleaned up too.
template <class F, class C>
auto unwindProtect(F f, C cleanup) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  using P = std::remove_cvref_t<std::invoke_result_t<F&>>;
  using T = typename P::value_type;
  return Fibrel::recover(Fibrel::apply(f), [cleanup](std::exception_ptr e) mutable -> P {
    if (!detail::isTransientOrFatal(e)) return Fibrel::fail<T>(e);
    detail::noteUnwind(e);
    auto c = Fibrel::apply([&] {
      if constexpr (std::is_invocable_v<C&, const std::exception_ptr&>) {
        return cleanup(e);
      } else {
        return cleanup();
      }
    });
    return Fibrel::bindOrHandle(
        c, [e](const auto&) { return Fibrel::fail<T>(e); },
        [](std::exception_ptr e2) -> P { detail::convertCleanupFailure(e2); });
  });
}

}  // namespace Thread

// ==== Remote procedure calls =====================================================================

// The packet "rsp" that opens every message but the token, in this order of alternatives.
struct Success {
  bool operator==(const Success&) const = default;
  TWYNED_MARSHAL_FIELDS()
};
struct TransientError {
  std::string text;
  bool operator==(const TransientError&) const = default;
  TWYNED_MARSHAL_FIELDS(text)
};
struct FatalError {
  std::string text;
  bool operator==(const FatalError&) const = default;
  TWYNED_MARSHAL_FIELDS(text)
};
struct Request {
  std::string name;
  bool operator==(const Request&) const = default;
  TWYNED_MARSHAL_FIELDS(name)
};
using reply = std::variant<Success, TransientError, FatalError, Request>;

// How a value travels: marshal (value, following chunks) gives the chunks of the payload in
// front of the following ones and the payload's length; unmarshal (packet, offset) rebuilds the
// value from the payload starting at offset (the tag's length), and throws Util::Fatal when the
// payload is malformed.
template <class T>
struct MarshalingFunctions {
  std::function<std::pair<Chunks, std::size_t>(const T&, Chunks)> marshal;
  std::function<T(const std::string&, std::size_t)> unmarshal;
  // Set by defaultMarshalingFunctions: writes the payload that marshal gives, straight into the
  // message being built.
  void (*put)(Marshal::Writer&, const T&) = nullptr;
};

// The same bound to a tag: marshal gives the chunks of one packet in front of the following
// chunks; unmarshal checks the packet's tag first.
template <class T>
struct TaggedMarshaling {
  std::function<Chunks(const T&, Chunks)> marshal;
  std::function<T(const std::string&)> unmarshal;
};

inline constexpr char tooMuchDataMessage[] =
    "Trying to transfer too much data in one go.\n"
    "If this happens during update detection, try to\n"
    "synchronize smaller pieces of the replica first\n"
    "using the \"path\" directive.";

namespace detail {
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// Marshal's shapes, plus Fibrel::Unit as no bytes at all (also as a component of a pair, the
// argument of a root command).
template <class T>
void put(Marshal::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Unit>) {
  } else if constexpr (IsPair<T>::value) {
    put(w, v.first);
    put(w, v.second);
  } else {
    w.put(v);
  }
}
template <class T>
T get(Marshal::Reader& r) {
  if constexpr (std::is_same_v<T, Unit>) {
    return Unit{};
  } else if constexpr (IsPair<T>::value) {
    auto a = get<typename T::first_type>(r);
    auto b = get<typename T::second_type>(r);
    return T(std::move(a), std::move(b));
  } else {
    return r.get<T>();
  }
}
template <class T>
T decodeAt(const std::string& packet, std::size_t offset) {
  if (offset > packet.size()) throw Util::Fatal("Remote: payload beyond the end of its packet");
  Marshal::Reader r(std::string_view(packet).substr(offset));
  T v = get<T>(r);
  r.finish();
  return v;
}
}  // namespace detail

// The platform's serialisation (Marshal); Fibrel::Unit is an empty payload. Running out of
// memory while serialising is Util::Fatal tooMuchDataMessage.
template <class T>
MarshalingFunctions<T> defaultMarshalingFunctions() {
  MarshalingFunctions<T> m;
  m.marshal = [](const T& v, Chunks rest) {
    std::string s;
    try {
      Marshal::Writer w;
      detail::put(w, v);
      s = w.take();
    } catch (const std::bad_alloc&) {
      throw Util::Fatal(tooMuchDataMessage);
    }
    std::size_t n = s.size();
    Chunks out;
    out.reserve(rest.size() + 1);
    out.push_back(chunkOf(std::move(s)));
    for (auto& c : rest) out.push_back(std::move(c));
    return std::make_pair(std::move(out), n);
  };
  m.unmarshal = [](const std::string& packet, std::size_t offset) {
    return detail::decodeAt<T>(packet, offset);
  };
  m.put = [](Marshal::Writer& w, const T& v) { detail::put(w, v); };
  return m;
}

// Adds a packet tag to the process-wide set and returns it; Util::Fatal "tag <tag> is already
// registered" for a second registration.
std::string registerTag(const std::string& tag);

namespace detail {
// The chunks of one packet: its 4-byte length, the tag, the payload chunks, then `rest`.
Chunks packetChunks(const std::string& tag, Chunks payload, std::size_t payloadLength);
// Util::Fatal "[safeUnmarshal] expected <tag> but got <the packet's first bytes>" unless the
// packet begins with the tag.
void checkTag(const std::string& tag, std::string_view packet);

// Appends the head of a packet (4 bytes of length, left for endPacket, and the tag) to `out`;
// returns where the packet begins.
std::size_t beginPacket(std::string& out, const std::string& tag);
// Fills in the length of the packet begun at `start`, whose payload is what follows the tag in
// `out` and then `moreLength` bytes of chunks. Util::Fatal tooMuchDataMessage when it is too long.
void endPacket(std::string& out, std::size_t start, const std::string& tag,
               std::size_t moreLength = 0, const Chunks& more = {});

// Appends one packet with `tag` holding `v` to `out`: in place when `m` is a default marshaling,
// else as the head of a packet in `out` followed by the payload chunks, appended to `chunks`.
template <class T>
void appendPacket(std::string& out, Chunks& chunks, const MarshalingFunctions<T>& m,
                  const std::string& tag, const T& v) {
  const std::size_t start = beginPacket(out, tag);
  if (m.put) {
    try {
      Marshal::Writer w(std::move(out));
      m.put(w, v);
      out = w.take();
    } catch (const std::bad_alloc&) {
      throw Util::Fatal(tooMuchDataMessage);
    }
    endPacket(out, start, tag);
    return;
  }
  auto [payload, n] = m.marshal(v, {});
  endPacket(out, start, tag, n, payload);
  for (auto& c : payload) chunks.push_back(std::move(c));
}
}  // namespace detail

// One packet with `tag` holding `v`, in front of `rest`.
template <class T>
Chunks marshalWithTag(const MarshalingFunctions<T>& m, const std::string& tag, const T& v,
                      Chunks rest) {
  auto [chunks, n] = m.marshal(v, std::move(rest));
  return detail::packetChunks(tag, std::move(chunks), n);
}

// The value of a packet that must carry `tag`.
template <class T>
T safeUnmarshal(const MarshalingFunctions<T>& m, const std::string& tag,
                const std::string& packet) {
  detail::checkTag(tag, packet);
  return m.unmarshal(packet, tag.size());
}

// Registers the tag and binds the functions to it.
template <class T>
TaggedMarshaling<T> makeMarshalingFunctions(const MarshalingFunctions<T>& m,
                                            const std::string& tag) {
  registerTag(tag);
  TaggedMarshaling<T> t;
  t.marshal = [m, tag](const T& v, Chunks rest) {
    return marshalWithTag(m, tag, v, std::move(rest));
  };
  t.unmarshal = [m, tag](const std::string& packet) { return safeUnmarshal(m, tag, packet); };
  return t;
}

// The next message id: 2, 3, ..., 999999999, then 2 again (0 is the token, 1 never used).
int newMsgId();
namespace detail {
// Makes `id` the last id given out.
void setLastMsgIdForTesting(int id);
}  // namespace detail

// A map keyed by message ids (the engine keeps its transfers in one).
template <class V>
using MsgIdMap = std::map<int, V>;

// The waiter of a request with this id (replacing an earlier one): a pending promise for the
// reply packet, or the remote failure, which the receive loop hands over with deliverNextPass.
Promise<std::string> registerWaiter(int id);
// The pending promise stored for `id`, removed from the map; Util::Fatal when there is none (a
// reply to nothing).
Promise<std::string> findWaiter(int id);
// Settles `waiter` with the packet (or with `error`, when set) at the scheduler's next pass,
// together with every other reply that came on `c` during this one.
void deliverNextPass(const connection& c, Promise<std::string> waiter, std::string packet,
                     std::exception_ptr error = nullptr);

// A command's handler: (connection, request id, argument packet) -> the message of its
// successful reply, whose first 4 bytes are left for the id.
using ServerHandler = std::function<Promise<Message>(connection, int, std::string)>;

namespace detail {
// Util::Fatal "<name> already registered!" when the name is in the command table.
void checkCommandName(const std::string& name);
// Enters the handler; Util::Fatal "<name> already registered!" for a second registration.
void registerCommand(const std::string& name, ServerHandler handler);
// The request message [id] ["rsp": Request name] [argument chunks], its waiter registered and
// the message enqueued; the reply packet (or the remote failure) when it comes.
Promise<std::string> sendRequest(const connection& c, const std::string& name, Chunks argument);
// The same for a message that holds all but the id already: 4 bytes left for it, the "rsp"
// packet (requestHead) and the argument.
Promise<std::string> sendRequestMessage(const connection& c, Message m);
// The first bytes of a request for `name`: 4 bytes left for the id, then its "rsp" packet.
std::string requestHead(const std::string& name);
// The first bytes of a successful reply: 4 bytes left for the id, then its "rsp" packet.
const std::string& successHead();
// The debug line of the "rsp" packet at the head of a message built from those heads.
void debugHead(const std::string& messageBytes);
// A result that could not be marshaled: a failure of the thread serving the request, which
// sends no reply.
struct UnsentResult {
  std::exception_ptr error;
};

// What a registered command keeps: shared by its stub and its handler, never copied per call.
template <class A, class R>
struct Command {
  std::string name;
  std::string argumentTag, resultTag;
  std::string head;  // requestHead(name)
  MarshalingFunctions<A> argument;
  MarshalingFunctions<R> result;
  std::function<Promise<R>(connection, A)> f;
};
}  // namespace detail

// Client stub of a server command: runs the command on the peer of the connection.
template <class A, class R>
using ServerCmd = std::function<Promise<R>(const connection&, const A&)>;
// A server command's function: (the connection the request came on, argument).
template <class A, class R>
using ServerFunction = std::function<Promise<R>(connection, A)>;

// Registers a server command with its own marshaling for argument and result (tags name + "-args"
// and name + "-res") and returns its client stub. Util::Fatal "<name> already registered!" or
// "tag <tag> is already registered" for a second registration.
template <class A, class R>
ServerCmd<A, R> registerSpecialServerCmd(const std::string& name,
                                         const MarshalingFunctions<A>& argumentMarshaling,
                                         const MarshalingFunctions<R>& resultMarshaling,
                                         ServerFunction<A, R> f) {
  detail::checkCommandName(name);  // the name first, before any tag
  auto cmd = std::make_shared<detail::Command<A, R>>();
  cmd->name = name;
  cmd->argumentTag = registerTag(name + "-args");
  cmd->resultTag = registerTag(name + "-res");
  cmd->head = detail::requestHead(name);
  cmd->argument = argumentMarshaling;
  cmd->result = resultMarshaling;
  cmd->f = std::move(f);
  std::shared_ptr<const detail::Command<A, R>> k = std::move(cmd);
  detail::registerCommand(name, [k](connection c, int id, std::string packet) {
    A arg = safeUnmarshal(k->argument, k->argumentTag, packet);
    Promise<R> r = k->f(c, std::move(arg));
    return Fibrel::bind(r, [k, c = std::move(c), id](const R& v) {
      if (Trace::enabled("remote+")) {
        Trace::debug("remote+", [id] { Util::msg("Sending result (id: %d)\n", id); });
      }
      Message m;
      try {
        m.bytes = spareBuffer(c);
        m.bytes += detail::successHead();
        detail::appendPacket(m.bytes, m.chunks, k->result, k->resultTag, v);
      } catch (...) {
        throw detail::UnsentResult{std::current_exception()};
      }
      detail::debugHead(m.bytes);
      return Fibrel::return_(std::move(m));
    });
  });
  return [k](const connection& c, const A& arg) -> Promise<R> {
    Message m;
    try {
      m.bytes = spareBuffer(c);
      m.bytes += k->head;
      detail::appendPacket(m.bytes, m.chunks, k->argument, k->argumentTag, arg);
    } catch (...) {
      return Fibrel::fail<R>(std::current_exception());
    }
    return Fibrel::bind(detail::sendRequestMessage(c, std::move(m)),
                        [k](const std::string& packet) {
                          return Fibrel::return_(safeUnmarshal(k->result, k->resultTag, packet));
                        });
  };
}

// The same with defaultMarshalingFunctions both ways.
template <class A, class R>
ServerCmd<A, R> registerServerCmd(const std::string& name, ServerFunction<A, R> f) {
  return registerSpecialServerCmd<A, R>(name, defaultMarshalingFunctions<A>(),
                                        defaultMarshalingFunctions<R>(), std::move(f));
}

// ---- What the peer may ask ----------------------------------------------------------------------
//
// A server may run on its client only the commands marked with allowFromServer (warnings,
// messages, the callbacks of a transfer), and reads a file of the client only while the client
// has a transfer from that file outstanding on that connection. A client, once it has connected
// with its roots, may run root commands only on those roots.

// A request that the peer had no right to make. It gets no reply: the connection is closed and
// the error ends the current run of the process that received the request.
class Refused : public Util::Fatal {
 public:
  using Util::Fatal::Fatal;
};

// Marks a command as one that a server may ask of its client.
void allowFromServer(const std::string& name);

// While it lives, the server of `c` may read the file (fspath, path) of this client.
class Grant {
 public:
  Grant(connection c, const Fspath::t& fspath, const Path::t& path);
  ~Grant();
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;

 private:
  std::weak_ptr<Connection> c_;
  std::pair<std::string, std::string> key_;
};

// Throws Refused when the peer of `c` may not make `command` read (fspath, path): on a
// connection to a server, unless that file is granted; on a connection from a client, unless
// fspath is one of the client's roots (or the client has not connected with any yet).
void checkSource(const connection& c, const std::string& command, const Fspath::t& fspath,
                 const Path::t& path);
// Throws Refused when, on a connection to a server, no transfer is outstanding.
void checkTransfer(const connection& c, const std::string& command);
// Throws Refused when, on a connection from a client that has connected with its roots, fspath
// is not one of them.
void checkRoot(const connection& c, const std::string& command, const Fspath::t& fspath);

// The connection of the newest registry entry whose server has this host name; Util::Fatal
// "Remote.hostConnection" when there is none.
connection hostConnection(const std::string& hostName);
// "" for a local root, the server's host name for a remote one.
std::string hostOfRoot(const Common::root& r);
// The connection that canonized the root (the newest one of its host when none did).
connection connectionToRoot(const Common::root& r);

// Host stub: (host name, argument); "" runs the function here.
template <class A, class R>
using HostCmd = std::function<Promise<R>(const std::string&, const A&)>;

template <class A, class R>
HostCmd<A, R> registerHostCmd(const std::string& name, std::function<Promise<R>(A)> f) {
  ServerCmd<A, R> client = registerServerCmd<A, R>(
      name, [f](connection, A arg) -> Promise<R> { return f(std::move(arg)); });
  return [f, client](const std::string& host, const A& arg) -> Promise<R> {
    if (host.empty()) return Fibrel::apply([&] { return f(arg); });
    connection c;
    try {
      c = hostConnection(host);
    } catch (...) {
      return Fibrel::fail<R>(std::current_exception());
    }
    return client(c, arg);
  };
}

// Root stub: (root, argument); runs the function on the root's host with the root's fspath.
template <class A, class R>
using RootCmd = std::function<Promise<R>(const Common::root&, const A&)>;

template <class A, class R>
RootCmd<A, R> registerRootCmd(const std::string& name, std::function<Promise<R>(Fspath::t, A)> f) {
  ServerCmd<std::pair<Fspath::t, A>, R> client = registerServerCmd<std::pair<Fspath::t, A>, R>(
      name, [f, name](connection c, std::pair<Fspath::t, A> a) -> Promise<R> {
        checkRoot(c, name, a.first);
        return f(std::move(a.first), std::move(a.second));
      });
  return [f, client](const Common::root& r, const A& arg) -> Promise<R> {
    if (std::holds_alternative<Common::Local>(r.first)) {
      return Fibrel::apply([&] { return f(r.second, arg); });
    }
    connection c;
    try {
      c = connectionToRoot(r);
    } catch (...) {
      return Fibrel::fail<R>(std::current_exception());
    }
    return client(c, std::make_pair(r.second, arg));
  };
}

// Stub of a root command with connection: (root, other root, argument). For a remote root the
// command runs on its server with the server's connection to us; for a local root it runs here
// with the connection to the other root's host (Util::Fatal "Remote.hostConnection" when the
// other root is local too).
template <class A, class R>
using RootCmdWithConnection =
    std::function<Promise<R>(const Common::root&, const Common::root&, const A&)>;

// `source`, when given, names the file of the other root that the command reads: while the
// command runs on a server, that server may read that file of this host.
template <class A, class R>
RootCmdWithConnection<A, R> registerRootCmdWithConnection(
    const std::string& name, ServerFunction<A, R> f,
    std::function<std::pair<Fspath::t, Path::t>(const A&)> source = {}) {
  ServerCmd<A, R> client = registerServerCmd<A, R>(name, f);
  return [f, client, source](const Common::root& r, const Common::root& other, const A& arg) {
    return Fibrel::apply([&]() -> Promise<R> {
      if (std::holds_alternative<Common::Local>(r.first)) return f(connectionToRoot(other), arg);
      connection c = connectionToRoot(r);
      if (!source) return client(c, arg);
      auto [fspath, path] = source(arg);
      auto grant = std::make_shared<Grant>(c, fspath, path);
      return Fibrel::bindOrHandle(
          client(c, arg),
          [grant](const R& v) mutable {
            grant.reset();
            return Fibrel::return_(v);
          },
          [grant](std::exception_ptr e) mutable {
            grant.reset();
            return Fibrel::fail<R>(e);
          });
    });
  };
}

// The receive loop of a connection (both ends): never resolves; fails when the connection does.
Promise<Unit> receiveLoop(connection c);
// Runs one request from the peer and enqueues its reply under the same 4 id bytes.
Promise<Unit> processRequest(connection c, std::string idBytes, std::string name,
                             std::string argument);

// The server's answer to "negociateFlowControl": on Unix disables flow control on `c` and says
// false; elsewhere true.
Promise<bool> negociateFlowControlLocal(connection c);

// ==== Connecting to a server and serving =========================================================

extern Prefs::Pref<std::string> sshcmd;
extern Prefs::Pref<std::string> rshcmd;
extern Prefs::Pref<std::string> rshargs;
extern Prefs::Pref<std::string> sshargs;
extern Prefs::Pref<std::string> servercmd;
extern Prefs::Pref<bool> addversionno;
extern Prefs::Pref<bool> killserver;

// One open connection to a server, with the specification it was opened for.
struct ConnectionEntry {
  Clroot::clroot spec;
  std::string hostName;  // as the server reported it
  Fspath::t path;        // the root's canonical path on the server
  connection conn;
};
// Newest first.
const std::vector<ConnectionEntry>& connectionList();

// From the root text to the function answering the remote shell's prompts.
using PasswordCallback = std::function<Terminal::Callback(const std::string&)>;

// The canonical root of a specification, connecting (and asking "canonizeOnServer") when the
// specification is remote and not yet in the registry.
Promise<Common::root> canonizeRoot(std::string rootText, Clroot::clroot spec,
                                   std::optional<PasswordCallback> passwordCallback);
// The same without any input or output; Util::Fatal "Remote.canonize" for a remote
// specification that is not connected.
Common::root canonize(const Clroot::clroot& spec);

// The first request of a new connection, queued right behind the flow control's question so
// that both leave in one write, ahead of the server's greeting, and are answered behind it.
using FirstRequest = std::function<void(const connection&)>;

// Client side of a new connection on two descriptors: ignores SIGPIPE, sends the flow control's
// question and `first` (when given) without waiting for the server, checks the greeting, starts
// the receive loop (its failure reaches whoever runs the scheduler) and ends the negotiation.
Promise<connection> initConnection(int inputDescriptor, int outputDescriptor,
                                   FirstRequest first = {});

// The remote-shell command line: the program to start and its whole argument vector.
struct ShellCommand {
  std::string program;
  std::vector<std::string> argv;
};
// Builds it from the preferences. Util::Fatal when the host is empty, or the host, user or port
// begins with "-" or holds white space or control characters (each stays one argument).
ShellCommand shellCommand(const std::string& shell, const std::string& host,
                          const std::optional<std::string>& user,
                          const std::optional<std::string>& port);

Promise<connection> buildShellConnection(std::string shell, std::string host,
                                         std::optional<std::string> user,
                                         std::optional<std::string> port, std::string rootText,
                                         std::optional<PasswordCallback> passwordCallback,
                                         FirstRequest first = {});
// A socket server serves one client at a time; the others wait for their turn in the system's
// queue, which holds `listenBacklog` of them. A client gives up when connecting and receiving the
// greeting take more than `connectLimit` seconds in all (the server may be busy with a long run),
// and the server closes a connection that has not answered the greeting `greetingLimit` seconds
// after it was sent, so that a silent program (a port scanner, a stuck client) holds the queue
// up for moments only.
inline constexpr int listenBacklog = 64;
inline constexpr double connectLimit = 120.0;
inline constexpr double greetingLimit = 5.0;

// Util::Fatal "Can't find the IP address of the server (<host>:<port>)" when no address can be
// reached; "Can't connect to server (<host>:<port>): <error>" warnings for the ones that fail.
// Util::Fatal saying that the server is busy or unreachable when connectLimit passes first.
Promise<connection> buildSocketConnection(std::string host, std::string port,
                                          FirstRequest first = {});

// Serves one client on the standard streams, from $HOME; returns when the client has gone.
void serveOverStdio();
// Listens on the port (a number or a service name) of `host` (127.0.0.1, else ::1, when none)
// and serves one client after the other until killserver is set after one. Listening beyond
// loopback, it first warns that any client reaching the port can change this user's files.
void waitOnPort(const std::optional<std::string>& host, const std::string& port);
// Like waitOnPort, on a socket that is already listening (tests: an ephemeral port). Prints
// "server started\n" first. Between two clients the scheduler is emptied (Fibrel_unix::init):
// nothing of one client's service outlives it. A client whose service fails (a malformed
// stream, a refused request, no answer to the greeting within greetingLimit) gets its
// connection closed, the failure goes to standard error, and the next client is served.
void serveOnListeningSocket(int listeningSocket);
// Serves one client on the two descriptors; returns quietly when the client goes away. The
// connection is closed for reading and writing afterwards (the descriptors stay open).
void serverLoop(int inputDescriptor, int outputDescriptor);

// A shell connection that an interface completes step by step.
struct PendingConnection {
  int inputPipeRead = -1;    // child's standard input
  int outputPipeRead = -1;   // what the child writes
  int inputPipeWrite = -1;   // where we write to the child
  int outputPipeWrite = -1;  // child's standard output
  std::optional<std::string> path;
  std::optional<int> term;
  Clroot::clroot spec;
  std::string rootText;
  pid_t pid = -1;
};
using pendingConnection = std::shared_ptr<PendingConnection>;

// None for a local specification, one already connected, or a socket specification (connected
// now); for a shell specification the started shell.
std::optional<pendingConnection> openConnectionStart(const Clroot::clroot& spec);
// The next text the shell prints on its terminal; none when the server speaks first, the
// terminal closed or there is none. Blocks the process.
std::optional<std::string> openConnectionPrompt(const pendingConnection& p);
// A function writing an answer and "\n" to the shell's terminal (doing nothing without one).
std::function<void(const std::string&)> openConnectionReply(const pendingConnection& p);
// Completes the connection: greeting, flow control, "canonizeOnServer", registry entry.
void openConnectionEnd(const pendingConnection& p);
// Kills the shell and closes everything, ignoring failures.
void openConnectionCancel(const pendingConnection& p);

}  // namespace Remote
