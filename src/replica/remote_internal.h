// remote_internal.h — what the parts of the remote layer share: the process-wide tables of tags,
// commands, waiters and connections, and the server commands that the layer registers itself.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "replica/remote.h"

namespace Remote::internal {

extern Util::StringSet tags;
extern Util::StringMap<ServerHandler> commandTable;
extern std::unordered_map<int, Promise<std::string>> waiters;
extern int msgIdCounter;
extern std::vector<ConnectionEntry> registry;
// The commands that a server may ask of its client.
extern Util::StringSet allowedFromServer;

extern ServerCmd<Unit, bool> negociateFlowControlCmd;
extern ServerCmd<std::optional<std::string>, std::pair<std::string, Fspath::t>> canonizeOnServerCmd;
extern ServerCmd<std::string, Unit> showWarningOnClientCmd;
extern ServerCmd<Trace::Message, Unit> forwardMsgToClientCmd;

// Only the program itself could produce these; a peer that does is not this program.
[[noreturn]] inline void internalError(const std::string& what) {
  throw Util::Fatal("Internal error: Remote: " + what);
}

inline bool onUnix() { return Util::osType() == Util::OsType::Unix; }

// Builds nothing while the category is off: these lines sit on the path of every message.
template <class F>
void debug(const char* category, F thunk) {
  if (!Trace::enabled(category)) return;
  Trace::debug(category, std::function<void()>(std::move(thunk)));
}

// The first ten bytes escaped, with "..." when there are more.
inline std::string abbreviate(std::string_view s) {
  std::string out = escape(s.substr(0, std::min<std::size_t>(s.size(), 10)));
  if (s.size() > 10) out += "...";
  return out;
}

const MarshalingFunctions<reply>& replyMarshaling();

// buildSocketConnection with its own limit for connecting and being greeted (tests).
Promise<connection> buildSocketConnectionWithin(std::string host, std::string port, double seconds,
                                                FirstRequest first = {});

// The requests of a new connection timed one at a time, from its greeting on, for its round trip.
inline constexpr int kTimedRoundTrips = 8;

// The id that follows `id`.
int nextMsgId(int id);

// Writes what is queued on a client's new connection before the server's greeting and write
// token have come.
Promise<Unit> sendAheadOfToken(connection c);

// Writes the 4 id bytes over the first 4 bytes of a message built with room for them.
inline void setId(Message& m, std::string_view idBytes) { m.bytes.replace(0, 4, idBytes); }

// The message of one "rsp" packet holding `r`, with 4 bytes left for the id.
Message replyMessage(const connection& c, const reply& r);

// Closes the connection for good (nothing more is read or written) and throws Refused.
[[noreturn]] void refuse(const connection& c, const std::string& text);

}  // namespace Remote::internal
