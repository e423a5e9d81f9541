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
#include "replica/remote_internal.h"
#include "twbase/projectinfo.h"

namespace Remote {

using namespace internal;

// ==== Remote procedure calls =====================================================================

std::string registerTag(const std::string& tag) {
  if (!tags.insert(tag).second) throw Util::Fatal("tag " + tag + " is already registered");
  return tag;
}

namespace {

// The debug line of a packet being sent: its tag, its payload's first bytes (in place, then from
// its chunks) and the payload's length.
void debugSend(const std::string& tag, std::string_view inPlace, const Chunks& more,
               std::size_t payloadLength) {
  debug("remote+", [&] {
    std::string head(inPlace.substr(0, std::min<std::size_t>(inPlace.size(), 11)));
    for (const Chunk& c : more) {
      if (head.size() >= 11) break;
      head.append(*c.data, c.offset, std::min(c.length, 11 - head.size()));
    }
    head.resize(std::min(head.size(), payloadLength));
    std::string shown =
        escape(std::string_view(head).substr(0, std::min<std::size_t>(10, head.size())));
    if (payloadLength > 10) shown += "...";
    Util::msg("send [%s] '%s' %d bytes\n", tag, shown, payloadLength);
  });
}

void putLength(char* at, std::size_t n) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((n >> (8 * i)) & 0xff);
}

}  // namespace

namespace detail {

Chunks packetChunks(const std::string& tag, Chunks payload, std::size_t payloadLength) {
  std::size_t total = payloadLength + tag.size();
  if (total == 0 || total > maxPacketLength) throw Util::Fatal(tooMuchDataMessage);
  debugSend(tag, {}, payload, payloadLength);
  Chunks out;
  out.reserve(payload.size() + 2);
  out.push_back(chunkOf(encodeInt(static_cast<int>(total))));
  out.push_back(chunkOf(tag));
  for (auto& c : payload) out.push_back(std::move(c));
  return out;
}

std::size_t beginPacket(std::string& out, const std::string& tag) {
  const std::size_t start = out.size();
  out.append(4, '\0');
  out += tag;
  return start;
}

void endPacket(std::string& out, std::size_t start, const std::string& tag, std::size_t moreLength,
               const Chunks& more) {
  const std::size_t inPlace = out.size() - start - 4 - tag.size();
  const std::size_t payloadLength = inPlace + moreLength;
  const std::size_t total = payloadLength + tag.size();
  if (total == 0 || total > maxPacketLength) throw Util::Fatal(tooMuchDataMessage);
  debugSend(tag, std::string_view(out).substr(start + 4 + tag.size()), more, payloadLength);
  putLength(out.data() + start, total);
}

void checkTag(const std::string& tag, std::string_view packet) {
  std::string_view head = packet.substr(0, std::min(tag.size(), packet.size()));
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
  Message m;
  m.bytes = requestHead(name);
  m.chunks = std::move(argument);
  return sendRequestMessage(c, std::move(m));
}

Promise<std::string> sendRequestMessage(const connection& c, Message m) {
  if (c->closed) return lostConnection<std::string>();
  int id = newMsgId();
  setId(m, encodeInt(id));
  debugHead(m.bytes);
  Promise<std::string> w = registerWaiter(id);
  if (c->roundTripsToTime > 0 && c->timedRequest == 0) {
    c->timedRequest = id;
    c->timedSince = Fibrel_unix::clockNow();
  }
  debug("remote+", [&] { Util::msg("Sending request (id: %d)\n", id); });
  enqueueMessage(c, std::move(m));
  return w;
}

namespace {

// 4 bytes left for an id, then the "rsp" packet of `r`; its debug line is debugHead's, when the
// head is used.
std::string headOf(const reply& r) {
  std::string out(4, '\0');
  const std::size_t start = beginPacket(out, "rsp");
  Marshal::Writer w(std::move(out));
  put(w, r);
  out = w.take();
  putLength(out.data() + start, out.size() - start - 4);
  return out;
}

}  // namespace

std::string requestHead(const std::string& name) { return headOf(reply(Request{name})); }

void debugHead(const std::string& messageBytes) {
  if (!Trace::enabled("remote+")) return;
  const std::size_t length = static_cast<std::size_t>(decodeInt(messageBytes.substr(4, 4)));
  debugSend("rsp", std::string_view(messageBytes).substr(11, length - 3), {}, length - 3);
}

const std::string& successHead() {
  static const std::string head = headOf(reply(Success{}));
  return head;
}

}  // namespace detail

namespace detail {
void setLastMsgIdForTesting(int id) { msgIdCounter = id; }
}  // namespace detail

int internal::nextMsgId(int id) { return id + 1 == 1000000000 ? 2 : id + 1; }

int newMsgId() { return msgIdCounter = nextMsgId(msgIdCounter); }

Promise<std::string> registerWaiter(int id) {
  Promise<std::string> p = Fibrel::wait<std::string>();
  waiters.insert_or_assign(id, p);
  return p;
}

namespace {

// Hands out the replies that came during the last pass, in the order they came. When a waiter's
// continuation fails, the ones after it wait for the next pass, as if each had a pass of its own.
void deliverAll(const connection& c) {
  std::vector<Connection::Delivery> batch;
  batch.swap(c->deliveries);
  c->deliveryPass.reset();  // replies that come meanwhile (a nested run) need a pass of their own
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Connection::Delivery d = std::move(batch[i]);
    try {
      if (d.error) {
        Fibrel::wakeup_exn(d.waiter, d.error);
      } else {
        Fibrel::wakeup(d.waiter, std::move(d.packet));
      }
    } catch (...) {
      std::vector<Connection::Delivery> rest(std::make_move_iterator(batch.begin() + i + 1),
                                             std::make_move_iterator(batch.end()));
      for (auto& r : c->deliveries) rest.push_back(std::move(r));
      c->deliveries.clear();
      for (auto& r : rest) deliverNextPass(c, std::move(r.waiter), std::move(r.packet), r.error);
      throw;
    }
  }
}

}  // namespace

void deliverNextPass(const connection& c, Promise<std::string> waiter, std::string packet,
                     std::exception_ptr error) {
  c->deliveries.push_back({std::move(waiter), std::move(packet), std::move(error)});
  if (!c->deliveryPass.expired()) return;
  // The pass holds the token: when the scheduler drops it unrun, the next reply asks again.
  auto token = std::make_shared<int>(0);
  c->deliveryPass = token;
  Fibrel::discard(Fibrel::bind(Fibrel_unix::yield(), [c, token] {
    deliverAll(c);
    return Fibrel::return_(Unit{});
  }));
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

// ---- What the peer may ask ----------------------------------------------------------------------

namespace internal {

void refuse(const connection& c, const std::string& text) {
  c->closed = true;
  c->outputQueue.clear();
  // A socket peer sees the end at once; on pipes this fails harmlessly.
  ::shutdown(c->inputDescriptor, SHUT_RDWR);
  throw Refused(text + "; the connection is closed");
}

}  // namespace internal

void allowFromServer(const std::string& name) { allowedFromServer.insert(name); }

Grant::Grant(connection c, const Fspath::t& fspath, const Path::t& path)
    : c_(c), key_(fspath.text(), path.text()) {
  c->grants[key_] += 1;
}

Grant::~Grant() {
  if (connection c = c_.lock()) {
    auto it = c->grants.find(key_);
    if (it != c->grants.end() && --it->second <= 0) c->grants.erase(it);
  }
}

void checkSource(const connection& c, const std::string& command, const Fspath::t& fspath,
                 const Path::t& path) {
  if (c->toServer) {
    if (c->grants.count({fspath.text(), path.text()}) == 0) {
      refuse(c, "The server asked to read " + escape(Fspath::concat(fspath, path).text()) +
                    " with \"" + command + "\", a file that this client is not sending");
    }
    return;
  }
  checkRoot(c, command, fspath);
}

void checkTransfer(const connection& c, const std::string& command) {
  if (c->toServer && c->grants.empty()) {
    refuse(c, "The server sent \"" + command + "\" while no transfer to it is outstanding");
  }
}

void checkRoot(const connection& c, const std::string& command, const Fspath::t& fspath) {
  if (c->toServer || c->roots.empty()) return;
  if (std::find(c->roots.begin(), c->roots.end(), fspath.text()) == c->roots.end()) {
    refuse(c, "The client asked for \"" + command + "\" on " + escape(fspath.text()) +
                  ", which is not a root that it connected with");
  }
}

namespace {

// Runs one request from the peer (after a pass of its own when `later`) and enqueues its reply.
Promise<Unit> serveRequest(connection c, std::string idBytes, std::string name,
                           std::string argument, bool later) {
  if (later) co_await Fibrel_unix::yield();
  if (c->toServer && allowedFromServer.count(name) == 0) {
    refuse(c, "The server asked this client to run \"" + escape(name) +
                  "\", which a server may not ask of its client");
  }
  auto it = commandTable.find(name);
  if (it == commandTable.end()) throw Util::Fatal(name + " not registered!");
  const ServerHandler& handler = it->second;
  const int id = decodeInt(idBytes);
  Promise<Message> r = Fibrel::apply([&] { return handler(c, id, std::move(argument)); });
  std::optional<Message> result;
  std::optional<reply> failure;
  try {
    result = co_await std::move(r);
  } catch (const Refused&) {
    throw;
  } catch (const detail::UnsentResult& u) {
    std::rethrow_exception(u.error);
  } catch (const Util::Transient& e) {
    failure = TransientError{e.message()};
  } catch (const Util::Fatal& e) {
    failure = FatalError{e.message()};
  }
  Message m;
  if (result) {
    m = std::move(*result);  // its debug lines are out already
  } else if (std::holds_alternative<TransientError>(*failure)) {
    debug("remote+", [&] { Util::msg("Sending transient exception (id: %d)\n", id); });
    m = replyMessage(c, *failure);
  } else {
    debug("remote+", [&] { Util::msg("Sending fatal exception (id: %d)\n", id); });
    m = replyMessage(c, *failure);
  }
  setId(m, idBytes);
  enqueueMessage(c, std::move(m));
  co_return Unit{};
}

}  // namespace

namespace internal {

Message replyMessage(const connection& c, const reply& r) {
  Message m;
  m.bytes = spareBuffer(c);
  m.bytes.append(4, '\0');
  detail::appendPacket(m.bytes, m.chunks, replyMarshaling(), "rsp", r);
  return m;
}

}  // namespace internal

Promise<Unit> processRequest(connection c, std::string idBytes, std::string name,
                             std::string argument) {
  return serveRequest(std::move(c), std::move(idBytes), std::move(name), std::move(argument),
                      false);
}

namespace {

// The smallest of the round trips timed keeps: the first ones may wait behind the peer's work.
void timedAnswer(const connection& c) {
  const double took = Fibrel_unix::clockNow() - c->timedSince;
  c->roundTrip = c->roundTrip == 0.0 ? took : std::min(c->roundTrip, took);
  c->timedRequest = 0;
  --c->roundTripsToTime;
  debug("remote", [&] { Util::msg("Round trip: %.2f ms\n", took * 1000); });
}

// What a message from the peer asks, once its packets are in: a reply handed to its waiter, or
// a request started in its own thread.
void dispatch(const connection& c, std::string_view idBytes, int id, const reply& r,
              std::string second) {
  c->heardFrom = true;
  if (id == c->timedRequest && !std::holds_alternative<Request>(r)) timedAnswer(c);
  if (std::holds_alternative<Success>(r)) {
    deliverNextPass(c, findWaiter(id), std::move(second));
  } else if (const auto* t = std::get_if<TransientError>(&r)) {
    debug("remote+", [&] { Util::msg("receive: Transient remote error '%s']", t->text); });
    deliverNextPass(c, findWaiter(id), {}, std::make_exception_ptr(Util::Transient(t->text)));
  } else if (const auto* f = std::get_if<FatalError>(&r)) {
    debug("remote+", [&] { Util::msg("receive: Fatal remote error '%s']", f->text); });
    deliverNextPass(c, findWaiter(id), {},
                    std::make_exception_ptr(Util::Fatal("Server: " + f->text)));
  } else {
    Fibrel::discard(
        serveRequest(c, std::string(idBytes), std::get<Request>(r).name, std::move(second), true));
  }
}

// Whether the "rsp" packet is followed by a second packet (a result or an argument).
bool hasSecondPacket(const reply& r) {
  return std::holds_alternative<Success>(r) || std::holds_alternative<Request>(r);
}

// The value of an "rsp" packet, checked as safeUnmarshal does.
reply decodeHead(std::string_view head) {
  detail::checkTag("rsp", head);
  Marshal::Reader rd(head.substr(3));
  reply r = detail::get<reply>(rd);
  rd.finish();
  return r;
}

// One message from the peer: a token, a reply handed to its waiter, or a request started in its
// own thread.
Promise<Unit> receiveOne(connection c) {
  debug("remote+", [] { Util::msg("Waiting for next message\n"); });
  std::array<char, 4> idBuf{};
  co_await receiveBytes(c, std::span<char>(idBuf));
  const std::string_view idBytes(idBuf.data(), 4);
  const int id = decodeInt(idBytes);
  if (id == 0) {
    debug("remote+", [] { Util::msg("Received the write permission\n"); });
    receiveWriteToken(c);
    co_return Unit{};
  }
  if (c->flowControl) c->tokens += 1;
  debug("remote+", [&] { Util::msg("Message received (id: %d) (tokens: %d)\n", id, c->tokens); });
  std::string head = co_await receivePacket(c);
  reply r = decodeHead(head);
  std::string second;
  if (hasSecondPacket(r)) second = co_await receivePacket(c);
  dispatch(c, idBytes, id, r, std::move(second));
  co_return Unit{};
}

// A packet that lies whole in `in` from `pos` on: moves `pos` past it. False when some of it has
// not arrived yet; the checks of receivePacket otherwise.
bool bufferedPacket(std::string_view in, std::size_t& pos, std::string_view& packet) {
  if (in.size() - pos < 4) return false;
  const auto length = static_cast<std::size_t>(decodeInt(in.substr(pos, 4)));
  if (length == 0) throw Util::Fatal("Remote: empty packet on the connection");
  if (in.size() - pos - 4 < length) return false;
  packet = in.substr(pos + 4, length);
  pos += 4 + length;
  return true;
}

// The next message when it already lies whole in the input buffer: handled as receiveOne
// handles it, without a thread of its own. False, with nothing consumed, when it does not (or
// while debug lines are on: receiveOne tells every step).
bool receiveBuffered(const connection& c) {
  if (Trace::enabled("remote+")) return false;
  const std::string_view in(c->inputBuffer.data() + c->inputStart, c->inputLength);
  if (in.size() < 4) return false;
  const std::string_view idBytes = in.substr(0, 4);
  const int id = decodeInt(idBytes);
  if (id == 0) {
    c->inputStart += 4;
    c->inputLength -= 4;
    receiveWriteToken(c);
    return true;
  }
  std::size_t pos = 4;
  std::string_view head, second;
  if (!bufferedPacket(in, pos, head)) return false;
  reply r = decodeHead(head);
  if (hasSecondPacket(r) && !bufferedPacket(in, pos, second)) return false;
  const std::array<char, 4> idCopy{idBytes[0], idBytes[1], idBytes[2], idBytes[3]};
  std::string secondCopy(second);
  c->inputStart += pos;
  c->inputLength -= pos;
  if (c->flowControl) c->tokens += 1;
  dispatch(c, std::string_view(idCopy.data(), 4), id, r, std::move(secondCopy));
  return true;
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
    if (receiveBuffered(c)) continue;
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

}  // namespace Remote
