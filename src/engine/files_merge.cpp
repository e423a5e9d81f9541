// files_merge.cpp — external diff and merge commands on the replicas' files.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <memory>
#include <utility>

#include "engine/files.h"
#include "engine/files_internal.h"
#include "engine/stasher.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "platform/posix.h"
#include "replica/abort.h"
#include "replica/fingerprint.h"
#include "replica/globals.h"
#include "replica/path.h"
#include "twbase/trace.h"

namespace Files {

using Fibrel::Promise;
using Fibrel::Unit;

// --- External commands ---

namespace {

// The separator goes between lines only, so the lines "a" and "b" give "a\nb" with no newline at
// the end.
std::string joinLines(const std::vector<std::string>& lines) {
  return Util::concatMap(
      "\n", [](const std::string& s) { return s; }, lines);
}

// Every line of the channel until its end, joined with "\n".
Promise<std::string> readAllLines(Fibrel_unix::InCh ch) {
  // The optional tells an empty line from the end of the channel: an empty line is a set optional
  // holding "" and is kept, while EndOfFile leaves the optional unset and ends the loop. Testing
  // the text for emptiness would cut the output at its first blank line.
  std::vector<std::string> lines;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await Fibrel_unix::readLine(ch);
    } catch (const Platform::EndOfFile&) {
    }
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  co_return joinLines(lines);
}

// The command line the command interpreter receives.
std::string shellLine(const std::string& command) {
  // The Windows command interpreter strips an outer pair of quotes from a line that starts with a
  // quote and holds several. The extra pair is there to be stripped, so the quotes around the file
  // names inside survive.
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) return "\"" + command + "\"";
  return command;
}

// Runs the command through shellLine and returns its standard output with its status. The output
// is read to its end before the channel is closed, since a command still writing into a full pipe
// would never finish. The command is taken by value because the coroutine can outlive the caller's
// string once it suspends.
Promise<std::pair<std::string, Util::ProcessStatus>> runReadingOutput(std::string command) {
  Fibrel_unix::InCh in = co_await Fibrel_unix::openProcessIn(shellLine(command));
  std::string output = co_await readAllLines(in);
  Util::ProcessStatus status = co_await Fibrel_unix::close_process_in(in);
  co_return std::make_pair(output, status);
}

// (output, error output, status) of the command run through the shell with our environment,
// both outputs read at once so that neither pipe fills up.
Promise<std::tuple<std::string, std::string, Util::ProcessStatus>> runWithErrors(
    std::string command) {
  // The environment is handed over explicitly, so this process's variables are copied into a
  // vector first. The loop accepts a null environ as well as the null entry that ends the table.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto channels = co_await Fibrel_unix::openProcessChannels(command, env);
  // Both readers are started before either is awaited. Reading the output to its end first would
  // hang with a command that fills the error pipe: it would block there and never close its
  // output. The status is asked for only once both texts are complete.
  Promise<std::string> out = readAllLines(std::get<0>(channels));
  Promise<std::string> err = readAllLines(std::get<2>(channels));
  std::string outText = co_await std::move(out);
  std::string errText = co_await std::move(err);
  Util::ProcessStatus status = co_await Fibrel_unix::close_process_full(channels);
  co_return std::make_tuple(outText, errText, status);
}

// The kind has to be tested along with the number, because the same field also carries signal
// numbers for killed and stopped processes.
bool exitedZero(const Util::ProcessStatus& s) {
  return s.kind == Util::ProcessStatus::Kind::Exited && s.number == 0;
}

}  // namespace

void displayDiff(const Fspath::t& f1, const Fspath::t& f2, const DisplayFunction& display) {
  const std::string command = diffCommand(f1.text(), f2.text());
  // Blocks until the command has ended, so a caller may delete a temporary it passed in as soon as
  // displayDiff returns. A diff command commonly exits with 1 when the files differ, which is the
  // usual case here.
  auto [output, status] = Fibrel_unix::run(runReadingOutput(command));
  (void)status;  // the exit status of diff says nothing we need
  display(command, output);
}

void diff(const Common::root& root1, const Path::t& path1, const Common::updateItem& ui1,
          const Common::root& root2, const Path::t& path2, const Common::updateItem& ui2,
          const DisplayFunction& display, Twutil::File::t id) {
  debug("diff " + Common::root2string(root1) + " " + Path::toString(path1) + " " +
        Common::root2string(root2) + " " + Path::toString(path2) + " ...\n");
  // With two local roots none of these six values is used, but the call still matters: it rejects
  // items that do not describe two versions of a file.
  auto [props1, fp1, ress1, props2, fp2, ress2] = Common::fileInfos(ui1, ui2);
  const bool local1 = std::holds_alternative<Common::Local>(root1.first);
  const bool local2 = std::holds_alternative<Common::Local>(root2.first);
  // Precondition of the branches below: they test only root 1 and take root 2 to be local whenever
  // root 1 is not. With two remote roots, root 2's path would be looked up on this host.
  assert(local1 || local2);
  Util::convertUnixErrorsToTransient("diffing files", [&] {
    if (local1 && local2) {
      // Both files are already on this host, so they are compared where they lie and no temporary
      // is made.
      displayDiff(Fspath::concat(root1.second, Update::translatePathLocal(root1.second, path1)),
                  Fspath::concat(root2.second, Update::translatePathLocal(root2.second, path2)),
                  display);
      return;
    }
    if (!local1) {
      const Path::t local = Update::translatePathLocal(root2.second, path2);
      auto [workingDir, realPath] = Fspath::findWorkingDir(root2.second, local);
      const Path::t temp = Path::fromString(Path::toString(realPath) + "#twyneddiff-");
      const Path::t remote = Fibrel_unix::run(Update::translatePath(root1, path1));
      Fibrel_unix::run(Copy::copyRegFile(
          root1, remote, root2, workingDir, temp, realPath, Copy::updateKind(Copy::Copy{}),
          Props::setLength(Props::fileSafe(), props1.length), fp1, ress1, id));
      // Replica 1's version is given first here and in the branch below, whichever side was
      // fetched, so the direction of the differences shown does not depend on which root is local.
      displayDiff(Fspath::concat(workingDir, temp), Fspath::concat(workingDir, realPath), display);
      Os::delete_(workingDir, temp);
      return;
    }
    const Path::t local = Update::translatePathLocal(root1.second, path1);
    auto [workingDir, realPath] = Fspath::findWorkingDir(root1.second, local);
    const Path::t temp = Path::fromString(Path::toString(realPath) + Os::tempFilePrefix + "diff-");
    // The temporary's name depends only on the file's name, so a run that stopped before its own
    // delete may have left a file there. It is removed so that the copy starts from nothing.
    Os::delete_(workingDir, temp);
    const Path::t remote = Fibrel_unix::run(Update::translatePath(root2, path2));
    // The temporary gets the default file properties with only the length taken from the remote
    // version. The remote file's own permissions are not wanted on a copy that is read once and
    // deleted.
    Fibrel_unix::run(Copy::copyRegFile(
        root2, remote, root1, workingDir, temp, realPath, Copy::updateKind(Copy::Copy{}),
        Props::setLength(Props::fileSafe(), props2.length), fp2, ress2, id));
    displayDiff(Fspath::concat(workingDir, realPath), Fspath::concat(workingDir, temp), display);
    Os::delete_(workingDir, temp);
  });
}

std::string formatMergeCmd(const Path::t& path, const std::string& current1,
                           const std::string& current2,
                           const std::optional<std::string>& currentArch, const std::string& new1,
                           const std::string& new2, const std::string& newArch) {
  const std::string p = Path::toString(path);
  // Two separate failures are told apart: here no pattern matches the path, while below a pattern
  // matches but carries no command template.
  if (!Globals::shouldMerge(path)) throw Util::Transient("'merge' preference not set for " + p);
  std::string cmd;
  try {
    cmd = Globals::mergeCommand(path);
  } catch (const Platform::NotFound&) {
    throw Util::Transient("'merge' preference does not provide a command template for " + p);
  }
  // With no common version CURRENTARCHOPT goes away; CURRENTARCH cannot be filled.
  if (!currentArch) {
    // CURRENTARCHOPT begins with CURRENTARCH, so the optional key is taken out before the search.
    // Otherwise a template such as "m CURRENT1 CURRENTARCHOPT" would be refused although it can do
    // without a common version. Only the probe is changed; cmd keeps the key for the substitution
    // below.
    std::string probe = substituteKeys(cmd, {{"CURRENTARCHOPT", ""}});
    if (Util::findSubstring("CURRENTARCH", probe)) {
      throw Util::Transient(
          "No archive found, but the 'merge' command template expects one.  (Consider enabling "
          "'backupcurrent' for this file or using CURRENTARCHOPT instead of CURRENTARCH.)");
    }
  }
  const std::string arch = currentArch ? *currentArch : "";
  // The order of the list matters, since the first key that fits at a position wins. A longer key
  // must come before its own prefix: with NEW ahead of NEWARCH, the text NEWARCH would become the
  // first output's name followed by "ARCH". NEW stands for the first output, so a template with a
  // single result needs no number. PATH is quoted here because it is the one value that does not
  // arrive quoted.
  cmd = substituteKeys(cmd, {{"CURRENT1", current1},
                             {"CURRENT2", current2},
                             {"CURRENTARCHOPT", arch},
                             {"CURRENTARCH", arch},
                             {"NEW1", new1},
                             {"NEW2", new2},
                             {"NEWARCH", newArch},
                             {"NEW", new1},
                             {"PATH", quotes(p)}});
  return cmd;
}

// --- Merge ---

namespace {

// The files of one merge, all in the same directory. working1 and working2 start as the replicas'
// versions and end as what copyBack installs in replica 1 and replica 2. workingArch starts as the
// last common version, if one was kept, and ends as the content the archives record. new1, new2
// and newArch are only names offered to the merge command: they are deleted before it runs, so a
// file found there afterwards is its output.
struct MergeNames {
  Fspath::t workingDir;
  Path::t working1, working2, workingArch, new1, new2, newArch;
};

// Reads the file's information afresh on each call, since the merge command may have rewritten the
// file since the last look. The file must exist; decideResults tests that first.
Os::fullFingerprint digestOf(const Fspath::t& dir, const Path::t& p) {
  return Os::fingerprint(dir, p, Fileinfo::get(false, dir, p));
}

// Copies a working file over another one in the working directory.
void copyWorking(const MergeNames& n, const Path::t& from, const Path::t& to, Twutil::File::t id) {
  debug("Copying " + Fspath::concat(n.workingDir, from).text() + " to " +
        Fspath::concat(n.workingDir, to).text() + "\n");
  // The target is cleared first because the copy is made as a new file (Copy::Copy). As this
  // happens before the source is read, from and to must be different names, or the content would
  // be lost.
  Os::delete_(n.workingDir, to);
  const Fileinfo::t info = Fileinfo::get(false, n.workingDir, from);
  Copy::localFile(n.workingDir, from, n.workingDir, to, to, Copy::updateKind(Copy::Copy{}),
                  info.props, Osx::ressLength(info.osxInfo.ressInfo), id);
}

// Installs one working file into a replica, after the last check that the replica's file is
// still what reconciliation saw.
void copyBack(const MergeNames& n, const Path::t& workingFile, const Common::root& root,
              const Path::t& path, const Props::t& props, const Common::updateItem& ui,
              Twutil::File::t id) {
  // Asked through the remote command, so the working directory and names are those of the
  // replica's own host. The same code thus serves the local and the remote replica.
  const auto [targetDir, realPath, tempPath, localPath] =
      Fibrel_unix::run(setupTargetPathsCmd(root, path));
  const Fileinfo::t info = Fileinfo::get(false, n.workingDir, workingFile);
  // The archived fingerprint does not describe a merge result, so length and fingerprint are taken
  // from the working file as it is now.
  const Os::fullFingerprint fp = Os::fingerprint(n.workingDir, workingFile, info);
  // The working directory poses as a local root, which lets a working file be the source of an
  // ordinary replica copy.
  const Common::root here{Common::Local{}, n.workingDir};
  // Each replica keeps its own properties and only the length follows the new content: a file of
  // 100 bytes merged into 140 keeps its permissions and is sent with length 140. The content goes
  // to the temporary name, so the replica's file stays untouched until the rename.
  Fibrel_unix::run(Copy::copyRegFile(
      here, workingFile, root, targetDir, tempPath, realPath, Copy::updateKind(Copy::Copy{}),
      Props::setLength(props, Props::length(info.props)), fp, Fileinfo::ressStamp(info), id));
  Fibrel_unix::run(rename(root, path, localPath, targetDir, tempPath, realPath, ui));
}

// The fingerprint of the version both replicas had at the last synchronization, if it can be
// told from the two items.
std::optional<Os::fullFingerprint> commonFingerprint(const Common::updateItem& ui1,
                                                     const Common::updateItem& ui2) {
  // Gives the archived fingerprint only for an item with updates to a file that existed before. An
  // unchanged item and a new file both give nothing and are told apart by the two tests below.
  auto previous = [](const Common::updateItem& ui) -> std::optional<Os::fullFingerprint> {
    const auto* u = std::get_if<Common::Updates>(&ui);
    if (!u) return std::nullopt;
    if (const auto* p = std::get_if<Common::Previous>(&u->prev)) return p->fingerprint;
    return std::nullopt;
  };
  auto isNew = [](const Common::updateItem& ui) {
    const auto* u = std::get_if<Common::Updates>(&ui);
    return u && std::holds_alternative<Common::New>(u->prev);
  };
  auto noUpdates = [](const Common::updateItem& ui) {
    return std::holds_alternative<Common::NoUpdates>(ui);
  };
  const auto p1 = previous(ui1), p2 = previous(ui2);
  if (p1 && p2) {
    // Both items describe the state after the same synchronization, so two different fingerprints
    // mean the archives disagree, and no common version can be chosen.
    if (*p1 != *p2) throw Util::Fatal("Internal error: Files.merge: inconsistent previous states");
    return p1;
  }
  // A side without updates still holds the version of the last synchronization, so the other
  // side's previous fingerprint speaks for both.
  if (p1 && noUpdates(ui2)) return p1;
  if (p2 && noUpdates(ui1)) return p2;
  // A file that is new on one side and new or without updates on the other never had a common
  // version, and the merge goes on without one. A pair such as new on one side and previously
  // known on the other matches no case and ends in the Fatal below.
  if ((isNew(ui1) && (isNew(ui2) || noUpdates(ui2))) || (isNew(ui2) && noUpdates(ui1))) {
    debug("File is new, no current version will be searched");
    return std::nullopt;
  }
  throw Util::Fatal("Internal error: Files.merge: unexpected update items");
}

// Step by step what the merge command left behind decides what is installed (working copies and
// archive working copy end up holding the results).
void decideResults(const MergeNames& n, const Util::ProcessStatus& status,
                   const Os::fullFingerprint& digest1, const Os::fullFingerprint& digest2,
                   Twutil::File::t id) {
  const Fspath::t& wd = n.workingDir;
  debug("New file 1 = " + Fspath::concat(wd, n.new1).text() + "\n");
  const bool e1 = Os::exists(wd, n.new1), e2 = Os::exists(wd, n.new2),
             eArch = Os::exists(wd, n.newArch);
  const bool ok = exitedZero(status);
  auto cp = [&](const Path::t& a, const Path::t& b) { copyWorking(n, a, b, id); };
  if (e1 && e2) {
    debug(eArch ? "Three outputs detected \n" : "Two outputs detected \n");
    // Equal outputs are accepted whatever the exit status, since both replicas and the archive
    // then get the same content.
    if (digestOf(wd, n.new1) == digestOf(wd, n.new2)) {
      debug("Two outputs equal => update the archive\n");
      cp(n.new1, n.working1), cp(n.new2, n.working2), cp(n.new1, n.workingArch);
    } else if (ok) {
      debug("Two outputs not equal but merge command returned 0, so we will\n");
      debug("overwrite the other replica and the archive with the first output\n");
      // With status 0 the command claims success, so differing outputs are settled in favour of
      // the first, and both replicas end up equal.
      cp(n.new1, n.working1), cp(n.new1, n.working2), cp(n.new1, n.workingArch);
    } else {
      debug("Two outputs not equal and the merge command exited with nonzero status, \n");
      debug("so we will copy back the new files but not update the archive\n");
      // Each replica gets its own output and workingArch is left alone, because two different
      // files give no new common version.
      cp(n.new1, n.working1), cp(n.new2, n.working2);
    }
    return;
  }
  // A single output counts as the result for both replicas only when the command also reports
  // success.
  if (e1 && !eArch && ok) {
    debug("One output detected \n");
    cp(n.new1, n.working1), cp(n.new1, n.working2), cp(n.new1, n.workingArch);
    return;
  }
  if (!e1 && e2 && !eArch) {
    throw Util::Transient("Error: the merge program wrote only the second new file");
  }
  if (e1 || e2 || eArch) return;  // the working copies are installed as they are
  debug("No outputs detected \n");
  const bool w1 = Os::exists(wd, n.working1), w2 = Os::exists(wd, n.working2);
  // Without any output file the command may have edited its inputs in place. What it did is found
  // by comparing the working copies with digest1 and digest2, taken just before it ran.
  if (w1 && w2) {
    debug("No output from merge cmd and both original files are still present\n");
    const Os::fullFingerprint d1 = digestOf(wd, n.working1), d2 = digestOf(wd, n.working2);
    // Tested before the equality below, so inputs that were equal from the start and stayed
    // untouched count as not merged.
    if (d1 == digest1 && d2 == digest2) {
      throw Util::Transient("Merge program didn't change either temp file");
    }
    // From here on at least one input has changed. Starting from contents A and B, ending with C
    // and C lands here; C and B takes the first to both sides; A and C takes the second; C and D
    // depends on the exit status.
    if (d1 == d2) {
      debug("Merge program made files equal\n");
      cp(n.working1, n.workingArch);
    } else if (d2 == digest2) {
      debug("Merge program changed just first input\n");
      cp(n.working1, n.working2), cp(n.working1, n.workingArch);
    } else if (d1 == digest1) {
      debug("Merge program changed just second input\n");
      cp(n.working2, n.working1), cp(n.working2, n.workingArch);
    } else if (!ok) {
      throw Util::Transient(
          "Error: the merge function changed both of its inputs but did not make them equal");
    } else {
      debug("Merge program changed both of its inputs in");
      debug("different ways, but returned zero.\n");
      // The second input wins here, whereas with two differing output files the first one wins.
      cp(n.working2, n.working1), cp(n.working2, n.workingArch);
    }
    return;
  }
  // At most one working copy is left at this point. With status 0 the survivor is taken as the
  // result and copied over the missing one, so a deleted input does not delete the replica's file.
  if (ok && w1) {
    debug("No outputs and second replica has been deleted \n");
    cp(n.working1, n.working2), cp(n.working1, n.workingArch);
    return;
  }
  if (ok && w2) {
    debug("No outputs and first replica has been deleted \n");
    cp(n.working2, n.working1), cp(n.working2, n.workingArch);
    return;
  }
  if (ok) {
    throw Util::Transient(
        "Error: the merge program deleted both of its inputs and generated no output!");
  }
  throw Util::Transient("Error: the merge program failed and did not leave both files equal");
}

}  // namespace

// Both versions are copied into working files beside the local replica's file, and the common
// version joins them when one is kept. The command then runs on them, the user confirms, and
// decideResults arranges the outcome so that working1 belongs to root 1 and working2 to root 2.
// copyBack installs each, and the archives come last, so a failure while installing leaves them as
// they were.
void merge(const Common::root& root1, const Common::root& root2, const Path::t& path,
           Twutil::File::t id, const Common::updateItem& ui1, const Common::updateItem& ui2,
           const ConfirmFunction& confirm) {
  debug("merge path " + Path::toString(path) + " between roots " + Common::root2string(root1) +
        " and " + Common::root2string(root2) + "\n");
  // The merge runs on this host, in the directory of the local root's file (either root may be
  // the local one); the working copies still keep replica 1 and replica 2 apart.
  const bool local1 = std::holds_alternative<Common::Local>(root1.first);
  if (!local1 && !std::holds_alternative<Common::Local>(root2.first)) {
    throw Util::Transient("Cannot merge " + Path::toString(path) +
                          ": neither replica is on this host");
  }
  // When both roots are local, root 1's directory is used.
  const Common::root& here = local1 ? root1 : root2;
  const Path::t localPath = Update::translatePathLocal(here.second, path);
  auto [workingDir, finalName] = Fspath::findWorkingDir(here.second, localPath);
  // Each working name keeps its prefix whole, even for the longest legal name.
  auto named = [&](const char* p) {
    return Path::fromString(Os::fitName(Os::tempFilePrefix + p, Path::toString(finalName), ""));
  };
  const MergeNames n{
      workingDir,          named("merge1-"),    named("merge2-"),      named("mergearch-"),
      named("mergenew1-"), named("mergenew2-"), named("mergenewarch-")};
  auto [props1, fp1, ress1, props2, fp2, ress2] = Common::fileInfos(ui1, ui2);
  auto full = [&](const Path::t& p) { return Fspath::concat(workingDir, p).text(); };
  Util::convertUnixErrorsToTransient("merging files", [&] {
    Util::finalize(
        [&] {
          // The working names are the same for every merge of this path, so files from an earlier
          // run can still be there, for instance when keeptempfilesaftermerge was set.
          Os::delete_(workingDir, n.working1);
          Os::delete_(workingDir, n.working2);
          Os::delete_(workingDir, n.workingArch);
          // localPath belongs to the root chosen as here, so it serves for root 1 only when root 1
          // is local. The other root's path is asked through translatePath, which also covers two
          // local roots.
          const Path::t path1 =
              local1 ? localPath : Fibrel_unix::run(Update::translatePath(root1, path));
          Fibrel_unix::run(Copy::copyRegFile(root1, path1, here, workingDir, n.working1, finalName,
                                             Copy::updateKind(Copy::Copy{}), props1, fp1, ress1,
                                             id));
          const Path::t path2 =
              local1 ? Fibrel_unix::run(Update::translatePath(root2, path)) : localPath;
          Fibrel_unix::run(Copy::copyRegFile(root2, path2, here, workingDir, n.working2, finalName,
                                             Copy::updateKind(Copy::Copy{}), props2, fp2, ress2,
                                             id));
          std::optional<Fspath::t> kept;
          // The fingerprint identifies the wanted version among those kept. Either step may find
          // nothing, and formatMergeCmd then decides whether the template can do without it.
          if (auto fp = commonFingerprint(ui1, ui2)) {
            kept = Stasher::getRecentVersion(here.second, localPath, *fp);
          }
          if (kept) {
            // kept is the full path of the file itself, so the path below it is empty.
            const Fileinfo::t info = Fileinfo::get(false, *kept, Path::empty);
            Copy::localFile(*kept, Path::empty, workingDir, n.workingArch, n.workingArch,
                            Copy::updateKind(Copy::Copy{}), info.props,
                            Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
          }
          // decideResults takes the mere existence of these files as a sign of output, so a
          // leftover would pass for a result of this run.
          Os::delete_(workingDir, n.new1);
          Os::delete_(workingDir, n.new2);
          Os::delete_(workingDir, n.newArch);
          // Taken after the copies and before the command, as the reference for finding out which
          // inputs it changed.
          const Os::fullFingerprint digest1 = digestOf(workingDir, n.working1);
          const Os::fullFingerprint digest2 = digestOf(workingDir, n.working2);
          const std::string cmd =
              formatMergeCmd(path, quotes(full(n.working1)), quotes(full(n.working2)),
                             kept ? std::optional<std::string>(quotes(kept->text())) : std::nullopt,
                             quotes(full(n.new1)), quotes(full(n.new2)), quotes(full(n.newArch)));
          Trace::log("Merge command: " + cmd + "\n");
          std::string result;
          Util::ProcessStatus status{};
          if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) {
            auto [output, st] = Fibrel_unix::run(runReadingOutput(cmd));
            status = st;
            result = cmd + (output.empty() ? "" : "\n\n" + output) +
                     (exitedZero(status) ? "" : "\n\n" + Util::processStatusToString(status));
          } else {
            auto [output, errors, st] = Fibrel_unix::run(runWithErrors(cmd));
            status = st;
            // The label "Error Output:" appears only when both texts are present. If just one is
            // non-empty, joining them gives that one alone.
            result =
                cmd + "\n\n" +
                (!output.empty() && !errors.empty() ? output + "\n\n" + "Error Output:" + errors
                                                    : output + errors) +
                "\n\n" + (exitedZero(status) ? "" : Util::processStatusToString(status));
          }
          Trace::log("Merge result (" + showStatus(status) + "):\n" + result + "\n");
          debug("Merge result = " + showStatus(status) + "\n");
          // The user is asked before decideResults touches the working files and before anything
          // is installed. A nonzero status does not stop the merge here; it appears in the text
          // shown and is weighed by decideResults.
          if (!confirm("Results of merging " + Path::toString(path), result)) {
            throw Util::Transient("Merge command canceled by the user");
          }
          decideResults(n, status, digest1, digest2, id);
          debug("Committing results of merge\n");
          copyBack(n, n.working1, root1, path, props1, ui1, id);
          copyBack(n, n.working2, root2, path, props2, ui2, id);
          // workingArch exists if decideResults wrote a new common version or if the kept one was
          // copied there earlier. With neither, as after two differing outputs, a nonzero status
          // and no kept version, the archives are not touched.
          if (Os::exists(workingDir, n.workingArch)) {
            debug("Updating twyned archives to reflect results of merge\n");
            const Fileinfo::t info = Fileinfo::get(false, workingDir, n.workingArch);
            const Update::ArchiveFile entry{
                info.props, Os::fingerprint(workingDir, n.workingArch, info),
                Fileinfo::makeStamp(Fileinfo::get(true, workingDir, n.workingArch)),
                Fileinfo::ressStamp(info)};
            debug("New digest is " + Os::fullFingerprintToString(entry.fingerprint) + "\n");
            const Update::location where{workingDir, n.workingArch};
            // Both archives are given the same entry inside one transaction, the second only after
            // the first has answered. The captures are by value because the inner function runs
            // after the outer one has returned, when a reference to tid would no longer be valid.
            Fibrel_unix::run(Update::transaction([=](Update::transactionId tid) {
              return Fibrel::bind(
                  Update::replaceArchive(root1, path, where, entry, tid, false),
                  [=](const Path::t&) {
                    return Fibrel::bind(
                        Update::replaceArchive(root2, path, where, entry, tid, false),
                        [](const Path::t&) { return Fibrel::return_(Unit{}); });
                  });
            }));
          }
        },
        [&] {
          if (keeptempfilesaftermergePref.read()) return;
          // A temporary that cannot be deleted must not turn a finished merge into a failure or
          // hide the error that ended it. The next merge of the path deletes these names again
          // before using them.
          Util::ignoreTransientErrors([&] {
            for (const Path::t* p :
                 {&n.working1, &n.working2, &n.workingArch, &n.new1, &n.new2, &n.newArch}) {
              Os::delete_(workingDir, *p);
            }
          });
        });
  });
}

}  // namespace Files
