// copy_internal.h — what the pieces of the Copy unit share (copy.cpp, copy_transfer.cpp).
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/copy.h"
#include "replica/fileinfo.h"
#include "replica/transfer.h"

namespace Copy::internal {

using Fibrel::Promise;
using Fibrel::Unit;
using Sublist = std::vector<Transfer::Rsync::BlockInfo>;

// Takes one instruction of the transfer it was registered for; settles once it is written.
using Receiver = std::function<Promise<Unit>(std::string_view)>;
// A transfer id and the token bytes of one instruction.
using Instruction = std::pair<int, std::string_view>;
using CompressArgs = std::tuple<std::optional<Sublist>, Fspath::t, Path::t, fileKind,
                                Twutil::Filesize::t, Twutil::File::t, int>;

// ---- Per-process state ---------------------------------------------------------------------

struct State {
  Remote::MsgIdMap<Receiver> receivers;
  Remote::MsgIdMap<std::vector<Sublist>> blockInfos;
  // Bytes of transfer instructions sent on each connection and not yet answered (no entry: none).
  std::map<const Remote::Connection*, std::size_t> linkInFlight;
  // The largest window that a transfer of this process has had.
  std::size_t largestWindow = 0;
  Fibrel_util::Limiter limiter = Fibrel_util::makeLimiter(transferCapacity);
  Remote::ServerCmd<Instruction, Unit> processTransferInstruction;
  Remote::ServerCmd<CompressArgs, Unit> compress;
  Remote::ServerCmd<std::pair<int, Sublist>, Unit> receiveRemBi;
  Remote::ServerCmd<std::pair<Fspath::t, Path::t>, Twutil::Filesize::t> fileSize;
  Remote::RootCmdWithConnection<TransmitArgs, Unit> transmitFile;
};

State& state();

std::string full(const Fspath::t& f, const Path::t& p);

// The properties mode of the new file: the replaced file's properties for an update, the
// defaults for a new file.
Fileinfo::setKind propsMode(const updateKind& update, const Path::t& realPath);

// What a new file without a resource fork that gets nothing but its permissions is given by the
// job that writes its end, before it closes: `mode` set then, `props` its properties.
struct ModeAhead {
  Props::t props;
  std::optional<Props::ModeOnly> mode;
};
ModeAhead modeAhead(const updateKind& update, const Props::t& props, Twutil::Filesize::t ressLen);

// Gives a new file the mode planned ahead (if any) through its open descriptor; how that failed.
std::exception_ptr modeThroughDescriptor(int fd, const std::optional<Props::ModeOnly>& ahead);

// The new file's properties once its data is written, then the digest of what was written
// remembered for it. `taken`: the file's status after the job gave the mode ahead (`modeError`:
// how that failed); null when the mode was not given ahead, and the properties are set now.
void finishWritten(const Fspath::t& fspath, const Path::t& path, const Path::t& realPath,
                   const updateKind& update, const Props::t& props, const ModeAhead& ahead,
                   const Fileinfo::Lstat* taken, std::exception_ptr modeError,
                   const Fingerprint::t& written, std::int64_t length);

// ---- The remote transfer (copy_transfer.cpp) ------------------------------------------------

// The wire form of "processTransferInstruction" (see there).
Remote::MarshalingFunctions<Instruction> instructionMarshaling();

// The transfer of one file from the source's host into the target here, both forks; then its
// properties and the digest of what was written.
Promise<Unit> getFile(Remote::connection conn, Fspath::t sourceFspath, Path::t sourcePath,
                      Fspath::t targetFspath, Path::t targetPath, Path::t realPath,
                      updateKind update, Props::t props, Twutil::Filesize::t ressLen,
                      Twutil::File::t id);

// The server sides of "processTransferInstruction", "compress" and "receiveRemBi".
Promise<Unit> processTransferInstructionLocal(Remote::connection, Instruction a);
Promise<Unit> compressLocal(Remote::connection conn, CompressArgs a);
Promise<Unit> receiveRemBiLocal(Remote::connection conn, std::pair<int, Sublist> a);

}  // namespace Copy::internal
