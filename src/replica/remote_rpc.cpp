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

Promise<Unit> processRequest(connection c, std::string idBytes, std::string name,
                             std::string argument) {
  if (c->toServer && allowedFromServer.count(name) == 0) {
    refuse(c, "The server asked this client to run \"" + escape(name) +
                  "\", which a server may not ask of its client");
  }
  auto it = commandTable.find(name);
  if (it == commandTable.end()) throw Util::Fatal(name + " not registered!");
  ServerHandler handler = it->second;
  const int id = decodeInt(idBytes);
  Promise<ResultWriter> r = Fibrel::apply([&] { return handler(c, std::move(argument)); });
  std::optional<ResultWriter> writer;
  std::optional<reply> failure;
  try {
    writer = co_await r;
  } catch (const Refused&) {
    throw;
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

}  // namespace Remote
