// remote_internal.h — what the parts of the remote layer share: the process-wide tables of tags,
// commands, waiters and connections, and the server commands that the layer registers itself.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "replica/remote.h"

namespace Remote::internal {

extern Util::StringSet tags;
extern Util::StringMap<ServerHandler> commandTable;
extern MsgIdMap<Promise<std::string>> waiters;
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

Chunks withId(const std::string& idBytes, Chunks rest);

// Closes the connection for good (nothing more is read or written) and throws Refused.
[[noreturn]] void refuse(const connection& c, const std::string& text);

}  // namespace Remote::internal
