/*
 * Holds the text of the built-in manual and hands it out as a list of sections, each with a name,
 * a title and a body. All bodies but one are fixed literals that go out exactly as typed. The body
 * of "running" is assembled from a fixed head, a list generated from the preference registry and a
 * fixed tail. For that list each visible preference's full documentation is stripped of its LaTeX
 * markup, split into paragraphs and filled to the line width. docs() builds the sections once and,
 * on each call, replaces the "running" body if the registry now gives a different text.
 */
#include "driver/strings.h"

#include <cstddef>
#include <string_view>
#include <variant>

#include "twbase/prefs.h"

namespace Strings {

namespace {

// The bodies are plain ASCII: the graphical window converts them byte by byte.

const char* const aboutText = R"TXT(About Twyned

   Version 2.26.12

   This version line belongs to the manual; the program that carries it
   may be newer.  "twyned -version" prints the program's own version
   (2.28.17 for this build).

   Twyned is a file synchronizer.  It keeps two copies of a tree of files
   and directories, called replicas, in step: on one machine (two disks,
   a laptop and a memory stick) or on two machines connected by ssh.  You
   may change either replica as you like between runs.  When you run
   Twyned it finds out what changed in each replica since the last run,
   shows you the list, and copies every change to the other side.  When
   the same file was changed differently on both sides, that is a
   conflict: Twyned shows it and leaves both versions alone until you
   decide which one wins.

   How it differs from other tools:

   -  A one-way mirror (rsync, cp -a, a backup program) makes the target
      look like the source.  A change made on the target is overwritten
      or deleted by the next run.  Twyned works in both directions and
      tells a change on one side from a change on the other, so you can
      work in both places.

   -  A distributed or network file system keeps one copy that every
      machine reaches over the network, and stops working when the
      network does.  With Twyned each machine has a complete copy of its
      own; you work offline and synchronize when you are connected again.

   -  A version control system (git and the like) records a history that
      you commit to by hand and merges text line by line.  Twyned keeps
      no history (only optional backups), needs no commands while you
      work, and treats every kind of file alike, large binaries included.

   What it guarantees:  Twyned never overwrites or deletes a file that
   changed after it looked at it: just before each change it checks the
   file again, and gives up on that item when it finds something new.  A
   run that is interrupted (a crash, a lost connection, the break key)
   leaves every file either in its old state or in its new state, never
   half written, and the next run picks up where things stand.  Its memory
   of the last synchronization (the archives) is written on both machines
   together, so the two sides never disagree about what was synchronized.

   The program comes in two forms: "twyned", with a graphical interface
   and the text interface, and "twyned-text", with the text interface
   only.  Both run on Linux and other Unix systems.  Type
   "twyned -doc tutorial" to learn how to use them.
)TXT";

// Shown as typed: build() hands the body over without sending it through plainText or fillLines.
// Indentation and line breaks are therefore part of the text, and a new line has to be broken by
// hand at about the width of its neighbours.
const char* const peopleText = R"TXT(People

   Twyned is written and maintained by the contributors of its source
   repository.  The repository's history names everyone who changed the
   program and what each change was; in a copy of the repository,

      git log --format='%an' | sort -u

   lists them.  Everyone who reports a problem or sends a change through
   the project's issue tracker takes part in the work as well.
)TXT";

// A raw literal lets the quoted commands stand without escapes. It ends at a closing parenthesis
// followed by TXT and a double quote, so that sequence is the one thing these texts cannot
// contain.
const char* const listsText = R"TXT(Mailing Lists and Bug Reporting

   Twyned has no mailing lists.  Problems, questions and wishes go to the
   issue tracker of the project's source repository, the place you got
   the sources from.

   A good report says which version you run ("twyned -version" on both
   machines), the command line or profile you used, and what you saw.  The
   output of a run with "-debug all" (it goes to standard error) helps
   with anything that looks like a fault; look through it first, since it
   names your files and directories.
)TXT";

// Gives the major version 2.28 by hand, as aboutText, installText and sshText do. Nothing in this
// unit derives it from a constant, so a new major version has to be entered in each of the four.
const char* const statusText = R"TXT(Development Status

   Twyned is maintained.  This build runs on Linux and other Unix
   systems; the rules it follows for names and for peers on other
   systems are kept, but it is not built as a Windows program.  Changes
   go through the project's repository and its tests; the changes of this
   version are listed under "twyned -doc news".

   Both ends of a connection must run the same major version of the
   program (2.28 for this build); archives written by another version
   are not read (see "twyned -doc install").
)TXT";

// Refers to the repository for the terms instead of stating them, and treats a missing licence
// file as one of two cases. The text therefore stays true whether or not such a file is there.
const char* const copyingText = R"TXT(Copying

   The terms under which Twyned may be copied, changed and passed on are
   those of the licence in its source repository.  When no licence file
   has been added to the repository yet, none is granted by this manual:
   ask the maintainers through the repository before you redistribute the
   program.
)TXT";

// Kept by hand: adding a library to the build or dropping one does not change this list.
const char* const ackText = R"TXT(Acknowledgements

   Twyned stands on the work of others: the GTK+ 2 toolkit and its
   libraries draw the graphical interface, OpenSSL's digest functions
   compute the MD5 fingerprints, ssh carries the connection to other
   machines, and the idea of sending only the differences of a changed
   file comes from the rsync algorithm.  The tests use GoogleTest.
)TXT";

// The backslash at the end of the first cmake line is printed. In a raw literal neither escapes
// nor joined lines are recognised, so the backslash and the line break after it both reach the
// reader and the command can be pasted as shown; an ordinary literal would swallow both. The major
// version stands here twice, once as "2.28 for this build" and once inside "twyned-2.28".
const char* const installText = R"TXT(Installation

The two programs

   "twyned" is the graphical program.  It also carries the text
   interface, which it uses when asked with "-ui text" or when no display
   is available (DISPLAY unset).  "twyned-text" has the text interface
   only and does not need GTK+ at all; it is the one to install on
   servers.  Either program can be the server of the other.

Building from the sources (Debian and similar systems)

   From the top of the source tree,

      scripts/demo

   installs what is missing (with apt; through sudo when you are not
   root), builds twyned-text in build/demo and runs a small demonstration
   on two sample directories.  Then

      cmake --build build/demo --target twyned

   builds the graphical program as well (it needs the GTK+ 2 development
   files, which scripts/demo installs).  Both programs end up in
   build/demo; copy them to a directory on your PATH, for instance
   ~/bin or /usr/local/bin.  "scripts/test" builds a checked build and
   runs all the tests.

Installation options

   The build is an ordinary CMake project; scripts/demo only runs

      cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DTWYNED_TESTS=OFF
      cmake --build build/demo --target twyned-text

   TWYNED_TESTS=OFF leaves out the tests (they need GoogleTest),
   TWYNED_BENCH=ON adds the benchmarks, TWYNED_SANITIZE=ON builds with
   the address and undefined-behaviour sanitizers, and TWYNED_WERROR=ON
   turns warnings into errors.  A machine without the GTK+ 2 development
   files can still build twyned-text.

Running for the first time

   Nothing needs to be configured.  On its first run the program creates
   its directory, ~/.twyned (mode 0700), where it keeps its profiles,
   archives and locks.  The environment variable TWYNED names another
   directory instead:

      TWYNED=/data/twyned-state twyned-text dir1 dir2

   The first synchronization of a pair of roots prints a warning that no
   archive files were found; that is expected (see "twyned -doc
   tutorial").

Remote machines

   To synchronize with another machine, install the program there too,
   with the same major version as on your machine (2.28 for this build),
   in a directory on the PATH that ssh gives a command.  The client
   starts it as "twyned -server", so the name matters: install the
   graphical program, or twyned-text under the name twyned, for instance

      cp build/demo/twyned-text ~/bin/twyned

   on the server.  If the program there has another name or place, tell
   the client with the preference servercmd:

      twyned-text -servercmd /opt/twyned/bin/twyned-text dir ssh://host/dir

   With addversionno set, the client runs "twyned-2.28" instead, so that
   several versions can be installed side by side on one server.  Check
   an installation with -testserver: it connects and exits at once.

Upgrading

   Both ends must be upgraded together when the major version changes.
   Archives of another version are not read: the first run after such an
   upgrade behaves like a first run (the warning, and files that differ
   on the two sides shown as conflicts).  Synchronize with the old
   version just before you upgrade, and the first run of the new one
   finds identical replicas and reports nothing.  Profiles are plain
   text and are kept.
)TXT";

const char* const tutorialText = R"TXT(Tutorial

   This walk-through uses twyned-text in a terminal.  Everything it shows
   works the same in the graphical program "twyned", which asks for the
   roots in a dialog when none are given and shows the items in a window
   with the same keys in its menus.

Two local directories

   Make two small directories to play with:

      mkdir -p ~/tw/a ~/tw/b
      echo hello > ~/tw/a/notes.txt
      mkdir ~/tw/a/photos; echo x > ~/tw/a/photos/cat.jpg
      echo todo > ~/tw/b/todo.txt

   and synchronize them:

      twyned-text ~/tw/a ~/tw/b

   The two directories are the roots.  Since Twyned has never seen these
   roots, it first warns that no archive files were found: it has no
   record of an earlier synchronization, so it takes the last
   synchronized state to be empty.  Files that exist on one side only
   are then new and go to the other side, and files that exist on both
   sides with different contents are conflicts.  Press Return.

   Twyned looks for changes and shows one line per item, with the two
   roots as column headings:

      a              b
      file     ---->            notes.txt
      dir      ---->            photos
               <---- file       todo.txt

   The left column tells what happened in the first root, the right
   column what happened in the second, and the arrow in between the
   direction in which Twyned proposes to propagate the change.  A whole
   new directory is one item.  Under each line the details follow (size,
   time, permissions on each side), and the prompt [f] asks what to do.
   Return (or f, or the blank) follows the recommendation and moves to
   the next item.  After the last item Twyned asks

      Proceed with propagating updates?

   Answer y (or g) and it copies the three items; n goes through the
   list again; q quits without changing anything.  The summary line
   "Synchronization complete  (3 items transferred, 0 skipped,
   0 failures)" ends the run, and the program exits with code 0.

   Run the same command again: "Nothing to do: replicas have not changed
   since last sync."

Changing directions

   Now change notes.txt differently on both sides:

      echo one >> ~/tw/a/notes.txt
      echo two >> ~/tw/b/notes.txt
      twyned-text ~/tw/a ~/tw/b

   The line shows a conflict:

      changed  <-?-> changed    notes.txt

   The prompt is empty: for a conflict Return does nothing, you have to
   choose.  These keys work on the current item (type ? to list them):

      > or .     propagate from left to right (first root wins)
      < or ,     propagate from right to left (second root wins)
      /          skip this item for now
      m          merge the two versions (see -doc running)
      d          show the differences (through PAGER, if set)
      x          show the details again
      f          follow the recommendation; Return and the blank too,
                 except for a conflict
      p or b     go back to the previous item
      L          list all remaining items tersely
      l          list all remaining items with details
      I          ignore this path from now on
      E          ignore every file with this extension from now on
      N          ignore every file with this name from now on
      g          stop asking and propagate now
      q          quit without propagating anything

   Type > for notes.txt.  The arrow becomes ====>: a doubled arrow marks
   a direction you chose yourself.  At the question answer y, and the
   version of the first root replaces the other one.  An item you skip
   (/) stays a conflict: the run then ends with "1 skipped" and exit code
   1, and the next run shows it again until you decide.

   I, E and N add a line such as "ignore = Path {notes.txt}" to the
   profile in use, so the path stays ignored in later runs too (see
   "Ignoring Paths" in -doc running).

   In a real terminal, keys act as soon as you type them.  Where the
   terminal cannot be put in raw mode (a shell inside an editor), set
   dumbtty and end every key with Return.

Profiles

   Typing two roots every time is tedious.  A profile is a file of
   preferences in ~/.twyned.  Create ~/.twyned/docs.prf with

      # My documents, between the laptop and the server
      root = /home/me/docs
      root = ssh://server.example.org/docs
      ignore = Name *.tmp
      ignore = Name .cache

   and run it by name:

      twyned-text docs

   Without any argument, the program uses the profile "default"
   (~/.twyned/default.prf), which it creates when it is missing;
   the graphical program instead lets you choose among your profiles.
   Options on the command line are applied after the profile, so
   "twyned-text docs -batch" runs the profile in batch mode.  Do not give
   roots both in the profile and on the command line: that makes four
   roots, and the program stops.

Another machine over ssh

   Install the program on the other machine under the name twyned (see
   -doc install) and make sure that "ssh server.example.org" logs in
   without asking for a password (see -doc ssh).  Then

      twyned-text ~/docs ssh://server.example.org/docs

   starts "twyned -server" there through ssh and synchronizes ~/docs with
   the directory docs in your home directory on the server.  A path after
   the host is relative to the home directory; an absolute path needs a
   second slash:

      twyned-text ~/docs ssh://me@server.example.org//srv/shared/docs
      twyned-text ~/docs ssh://me@server.example.org:2222/docs

   (the second one with another user name and ssh port).  Everything
   else is as before: the same item list, the same keys.  Only the
   changes cross the network, and a file that was only changed a little
   is sent as its differences.

Over a socket

   A socket server is for a trusted local network or for a tunnel; it has
   no password and no encryption.  On the server start

      twyned-text -socket 5555

   which listens on port 5555 of the loopback address 127.0.0.1, so only
   programs on the same machine can reach it.  Reach it from another
   machine through an ssh tunnel:

      ssh -N -L 5555:127.0.0.1:5555 server.example.org &
      twyned-text ~/docs socket://127.0.0.1:5555/docs

   The path after the port is relative to the directory the server was
   started in ("//" for an absolute one).  "-host ADDRESS" makes the
   server listen on another address; it then warns that anyone who can
   reach that address can read and change your files.  Prefer ssh.  The
   server serves one client after the other until you stop it; a client
   run with -killserver makes it stop when that client is done (the
   client's preferences replace the server's, so -killserver on the
   server's own command line has no effect).

Daily use and batch runs

   With -batch the program asks nothing: it propagates every change that
   is not a conflict and skips the conflicts, which you settle later in an
   interactive run.  A line in your crontab such as

      30 2 * * *  twyned-text docs -batch -silent

   synchronizes every night at 2.30.  Look at the exit code (0 all done,
   1 something skipped, 2 something failed, 3 a fatal error) and at the
   log file ~/twyned.log to see how it went.  "-repeat 600" keeps the
   program running and synchronizes every ten minutes.  A run without a
   terminal that needs an answer stops with an error that tells you to
   use -batch.

More than two machines

   Twyned synchronizes pairs of roots.  For three or more machines, pick
   one hub (the machine that is most often on) and synchronize every
   other machine with the hub, never the others with each other:

      laptop  <->  hub  <->  desktop
                    ^
                    |
                  phone

   A change on the laptop reaches the hub on the laptop's next run and
   the desktop on the desktop's next run.  Each pair has its own archives,
   so a star of pairs stays consistent; a ring (laptop with desktop and
   desktop with hub and hub with laptop) works too but makes conflicts
   more likely and harder to follow.

Further reading

   "twyned -doc basics" explains the ideas behind the program,
   "twyned -doc failures" what it guarantees when things go wrong, and
   "twyned -doc running" is the reference of every preference and file.
)TXT";

// Sends the reader to the headings "Roots" and "Fast Update Detection" of "running", which stand
// in runningTail. Nothing here checks such mentions against the headings, so renaming one there
// means editing this text too.
const char* const basicsText = R"TXT(Basic Concepts

Roots

   A replica is a tree of files and directories; its root is the
   directory at its top.  A root is given as a path on this machine or as
   a root specification that names another machine (see "Roots" in
   -doc running).  Exactly two roots make a synchronization, and at most
   one of them may be on another machine.  Two roots on the same machine
   must not be the same directory, and neither may lie inside the other:
   such pairs are refused.

Paths

   A path names a place in a replica, relative to its root, with its
   names joined by "/": "photos/cat.jpg".  The same path in both
   replicas names the two versions of one file.  The empty path is the
   root itself.  The preference path limits a run to some paths and what
   lies below them.

The archive

   After every synchronization Twyned remembers, for each path, what the
   replicas held: the type, the properties and a fingerprint (an MD5
   digest) of each file's contents.  This memory is the archive.  There is
   one archive per pair of roots on each machine, in the program's
   directory, and the archives on the two machines are always written
   together.

Updates

   A path is updated in a replica when what is there now differs from
   what the archive remembers: new, changed contents, changed properties,
   deleted.  Twyned finds the updates of both replicas at the same time,
   each on its own machine, by comparing the files with the archive.  It
   normally trusts the inode number, modification time and size to tell
   that a file has not changed (see "Fast Update Detection" in
   -doc running).

Conflicts

   A path is a conflict when it was updated in both replicas and the
   results differ.  When both replicas were changed in the same way,
   there is nothing to do and the archives simply learn the new state.  A
   file changed in one replica while its directory was deleted in the
   other is a conflict too.

Reconciliation

   Reconciliation joins the updates of the two replicas into a list of
   items.  An item that was updated in one replica only gets a direction
   (from that replica to the other); a conflict gets none, and waits for
   you (or for the preferences prefer, force and merge) to give it one.
   The list is sorted (by name, or as sortbysize, sortnewfirst,
   sortfirst and sortlast ask) and shown.

Nothing is lost without a last check

   When Twyned propagates an item it first copies the new contents into
   a temporary file next to the target, with a name that begins
   ".twyned." and ends ".twyned.tmp".  Only then does it check that the
   target still is what it was when the updates were found, and renames
   the temporary file into place.  A target that changed in the meantime
   is left alone and the item fails with a message; you run the program
   again to see the new state.  A deletion is checked the same way.  With
   the backup preferences, the version that is overwritten or deleted is
   kept as well.
)TXT";

// The section's name in build() is "failures", while its title and heading say "Invariants". The
// other texts point here with "-doc failures", so the name is the part that has to stay the same.
// Preferences such as fastcheck, confirmbigdeletes and mountpoint are mentioned by bare name, for
// the reader to look up in the generated list.
const char* const failuresText = R"TXT(Invariants

   Twyned is built so that a crash of either machine, a lost connection
   or an interrupted run never loses a change and never leaves the
   replicas in a state that the next run cannot understand.

What survives an interruption

   -  Every file in a replica is either its old version or its new one.
      New contents are written to a temporary file first and renamed
      into place at the end; a left-over temporary file is removed by a
      later run.

   -  The archives describe a state that the replicas really had.  They
      are committed together on both machines: first a scratch archive is
      written on each side, their checksums are compared, and only then
      are they made the real archives.  A run that stops before that
      leaves the old archives, and the next run simply finds the changes
      again, most of them now already equal on both sides.  When the two
      machines' archives disagree after an interruption, Twyned mends
      them before it goes on.

   -  An item that failed (a file that cannot be read, a disk that is
      full, a target that changed during the run) is reported, the others
      go on, and the run ends with exit code 2.  Nothing is recorded for
      the failed item, so the next run tries it again.

The commit log

   A few changes, such as replacing a directory by a file, take more than
   one rename.  While such a change is under way, Twyned writes a note,
   the file DANGER.README in your home directory, that says which files
   it was moving.  If the run is killed in the middle, the note stays,
   and the next run refuses to start:

      Warning: the previous run of twyned terminated in a dangerous state.

   Look at the files that DANGER.README names, put them right by hand if
   needed, delete DANGER.README and run the program again.

Locks

   While it works with the archives of a pair of roots, Twyned holds a
   lock on them on each machine: a file whose name begins "lk" next to
   the archives in the program's directory.  A second run on the same
   roots stops with "Warning: the archives are locked." and names each
   lock file and its host.  Locks are never broken automatically.  A lock
   left by a run that was killed or crashed is stale: when no twyned
   process is running on either machine (check with "ps -u $USER | grep
   twyned" on both), delete the lock files that the message names, or
   run once with -ignorelocks.  Never do so while another run may be
   active: two runs on the same archives can lose changes.

Caveats

   -  The last check before a change and the change itself are two
      steps.  A program that writes a file in the very moment between
      them can still lose its write.  Do not synchronize files that are
      being written (open mailboxes, running databases); stop the
      program that writes them, or ignore them.

   -  With fast update detection (the default on Unix) a change that
      keeps the size, the modification time and the inode number of a
      file is not seen.  Normal programs never do that; see fastcheck.

   -  Twyned's decisions do not depend on the clocks of the machines,
      except for "prefer newer" and "force newer" (and their "older"
      forms), which compare modification times from both machines and
      are only as good as their clocks.

   -  A replica that has been emptied (a disk not mounted, a directory
      moved away) looks like the deletion of everything.  The text
      interface asks before it propagates such a deletion (and stops in
      batch mode) while confirmbigdeletes is set, which it is by default.
      Use mountpoint for a removable disk.
)TXT";

// Only an introduction. The reference it announces is the "running" section, which comes right
// after it in build(); "the rest of this manual" is true only while that order is kept.
const char* const referenceText = R"TXT(Reference Guide

   The rest of this manual is the reference: every way to start the
   program, every file it keeps and every preference it knows.
)TXT";

// "running" is cut in two around the preference list, which is generated.
const char* const runningHead = R"TXT(Running Twyned

Ways to start the program

      twyned-text [options]
      twyned-text root1 root2 [options]
      twyned-text profilename [options]
      twyned-text profilename root1 root2 [options]

   (and the same for twyned).  With no argument the profile "default" is
   used; with one argument that is a profile name; with two, the two
   roots (and the profile "default" for everything else); with three, a
   profile and two roots.  The graphical program, started without
   arguments, lets you choose among the profiles in the program's
   directory.  "-ui text" or "-ui graphic" picks the interface of
   twyned; it only works on the command line, and twyned-text accepts it
   and ignores it.

   Some options answer at once and exit: -version prints the version,
   -doc TOPIC shows a part of this manual ("-doc topics" lists them,
   "-doc all" shows it whole), and -help prints the usage and the list
   of options.  "-server" and "-socket PORT" turn the program into a
   server for another copy of it (see "The Socket Server" below); you
   start a socket server yourself, the client starts "-server" through
   ssh.  -selftest runs the program's own test against two scratch roots
   whose names contain "test" (it deletes their contents).

The program's directory

   The program keeps its files in ~/.twyned (mode 0700), or in the
   directory that the environment variable TWYNED names.  There you find:

      NAME.prf          profiles (NAME also works without ".prf")
      arHASH            the archive of one pair of roots on this machine;
                        HASH is 32 hexadecimal digits made from the two
                        roots' names
      tmHASH, scHASH    new and scratch archives while a commit runs
      lkHASH            the lock on that archive (see -doc failures)
      backup/           the central backup directory (see "Backups")

   In the home directory the program also writes the log file
   twyned.log (see log and logfile), the commit log DANGER.README while a
   delicate change is under way (see -doc failures), and twyned.dump when
   dumparchives asks for it.  Files the program creates for itself get
   mode 0600.

   The name of an archive depends on the host names, so a machine whose
   name changes (an address from DHCP) finds no archives on each run; see
   VOVIZEVAVIVOZODORER under "Environment Variables", and the
   preferences rootalias and showarchive.

Preferences

   Everything that can be set is a preference.  Each preference is an
   option on the command line and a line in a profile:

      -batch              a boolean alone means true
      -batch=false        or an explicit true or false
      -maxthreads 4       a number or a text follows the option,
      -logfile=/tmp/t.log or is joined to it with "="

   Preferences that take patterns (ignore, backup, follow and the like)
   can be given many times; every value adds one pattern.  For the
   others the last value counts, and the command line comes after the
   profile.  A malformed command line ends the program with exit code 2;
   a value that the option refuses, with the fatal error's code 3.

   The list below is generated from the program itself.  Each entry gives
   the name, the kind of value (boolean, number or text) and the short
   and the full description.  Titles in double quotes name the headings
   of this section.  Preferences that are only for the program's own use
   are left out.

)TXT";

// Opens with a line break, unlike the other texts, because it is joined to the end of the
// generated list. Its headings are targets: plainText turns a \sectionref in a preference's
// documentation into a quoted title, and runningHead tells the reader that such titles are
// headings of this section, so renaming one breaks those mentions. Default values quoted here are
// typed by hand, since the generated list prints none of its own. "$VERSION" keeps its dollar
// because this text never goes through plainText, which would drop it.
const char* const runningTail = R"TXT(
Profiles

   A profile is a text file in the program's directory, named NAME.prf
   or just NAME.  Each line is one of:

      name = value        sets a preference (blanks around "=" are
                          ignored; a boolean is true or false)
      include NAME        reads the profile NAME at this point
      # a comment         a line that begins with "#"

   Empty lines are skipped; any other line stops the program with the
   file's name and the line's number.  A profile may not include itself,
   directly or through others, and includes nest at most 100 profiles
   deep.  A sample:

      # Work documents with the office server
      label = work documents
      root = /home/me/work
      root = ssh://office.example.org//srv/me/work
      include common
      path = reports
      path = letters
      backup = Name *.odt
      prefer = /home/me/work

   and the file "common" that it includes:

      # What never needs to be synchronized
      ignore = Name *.o
      ignore = Name *~
      ignore = Name .#*
      ignore = Path tmp
      ignorenot = Name keep.o

   label describes the profile in the graphical profile chooser, and key
   (a digit) lets you switch to it with that key there.  The keys I, E
   and N of the text interface, and the matching commands of the
   graphical one, append ignore lines to the current profile (or to the
   one that addprefsto names).

Backups

   The preference backup names, with a pattern, the files whose old
   version is kept when a run overwrites or deletes them (backupnot makes
   exceptions); backups = true is short for "backup = Name *" with local
   backups.  maxbackups (default 2) tells how many versions are kept
   besides the most recent old one: with the default, the last three.

   Where they are kept depends on backuplocation:

      central   (the default) in one directory, under the same paths as
                in the replica: TWYNEDBACKUPDIR if that variable is set,
                else TWYNEDMIRRORDIR, else backupdir, else the directory
                backup in the program's directory
      local     next to the file itself

   A backup's name is backupprefix, the file's name and backupsuffix,
   where $VERSION in either is replaced by the age of the backup: 0 for
   the most recent, 1 for the one before, and so on up to maxbackups.
   With the defaults (".bak.$VERSION." and nothing) the old versions of
   report.txt are ".bak.0.report.txt", ".bak.1.report.txt" and
   ".bak.2.report.txt" next to the file; in the central directory the
   most recent one keeps the file's own name, report.txt, and the older
   ones are ".bak.1.report.txt" and ".bak.2.report.txt".  A prefix with
   a directory, such as "backupprefix = .backups/$VERSION-", puts them in
   a subdirectory.  $VERSION must appear exactly once.  Where a name is
   too long for prefix and suffix, its end is replaced by "~" and eight
   hexadecimal digits.  The program ignores its own backup files, so they
   are never synchronized.

   backupcurrent (with backupcurrentnot) keeps a copy of the current
   version of matching files as well, with age 0; in the central
   directory it keeps the file's own name.  That copy is what a merge
   uses as the common ancestor (CURRENTARCH below).

Merging Conflicting Versions

   The preference merge associates a pattern with a command:

      merge = Name *.txt -> diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW
      backupcurrent = Name *.txt

   A conflict on a matching path is proposed as a merge (the arrow <-M->)
   by itself; the key m turns any other item of a matching path into a
   merge.  When the item is propagated, Twyned copies the versions to
   temporary files, fills the template and runs it through the shell. The
   keys of the template are:

      CURRENT1        the version of the first root
      CURRENT2        the version of the second root
      CURRENTARCH     the last synchronized version (needs backupcurrent;
                      without it the merge fails)
      CURRENTARCHOPT  the same, or nothing when there is none
      NEW1, NEW2      where the command may write a new version for the
                      first and for the second root
      NEW             the same as NEW1
      NEWARCH         where it may write a new common ancestor
      PATH            the path of the file in the replica

   What the command leaves decides the outcome: one result (NEW) with
   exit code 0 goes to both replicas, and so do two equal results; two
   different results go each to its own replica (with exit code 0 the
   first goes to both); a command that writes nothing but changes one of
   its inputs has that input taken for both.  A command that changes
   nothing fails the item.  One result with another exit code (diff3 -m
   when it finds overlapping changes, for instance) is not installed:
   both replicas keep their versions and the next run shows the conflict
   again (the merge's output is shown and logged).  With confirmmerge
   (the default) the interface shows the result and asks before it is
   put in place.  A file that is merged is also backed up.

   The differences shown by the key d come from the command in the
   preference diff, "diff -u CURRENT2 CURRENT1" unless you change it.

The Text Interface

   The text interface shows one item at a time; the keys of the tutorial
   (type ? at any prompt to list them) act on it:

      <ret> or f or <spc>   follow twyned's recommendation (if any)
      f                     the same, for a conflict
      I                     ignore this path permanently
      E                     permanently ignore files with this extension
      N                     permanently ignore paths ending with this name
      m                     merge the versions
      d                     show differences
      x                     show details
      L                     list all suggested changes tersely
      l                     list all suggested changes with details
      p or b                go back to previous item
      g                     proceed immediately to propagating changes
      q                     exit twyned without propagating any changes
      /                     skip
      > or .                propagate from left to right
      < or ,                propagate from right to left

   With a remote root, the host names take the place of "left" and
   "right" ("propagate from local to server").

   After the last item the question "Proceed with propagating updates?"
   takes y or g (go), n (review the list again) and q (quit).  The merge
   question takes y or g and n.  Other questions take y to go on, and n,
   q or x to stop.  A line in the list looks like

      changed  ====> changed    notes.txt

   with the state in the first root, the direction, the state in the
   second root and the path.  States are "new file", "changed ",
   "deleted ", "props " (only properties changed), "new dir ", "new link"
   and "chgd lnk" and so on; a doubled arrow (====>, <====, <=?=>) marks a
   direction that is not the one proposed.  "<-?->" is a conflict and
   "<-M->" a merge.

   batch answers every question with its default and never waits for a
   key; auto only skips the questions for items that are not conflicts;
   terse drops the status lines; silent prints only errors and implies
   batch.  repeat synchronizes again and again: with a number, every that
   many seconds; with any other text, the name of a file that an outside
   watcher process fills with changed paths, one per line.  retry N tries
   failed paths again N times.  When standard input is not a terminal
   and ends while the program waits for a key, the run stops with a fatal
   error that tells you to use -batch.

Exit Codes

   The text interface ends with one of these codes:

      0   everything was synchronized (or there was nothing to do)
      1   some items were skipped (conflicts left alone), none failed
      2   some items failed (and were reported)
      3   a fatal error stopped the run, or you quit (q, the break key)

   Some cases end earlier: 0 after -version and -doc, and when you
   cancel the choice of a profile or root; 1 for a wrong command line of
   another kind (too many roots, an unknown profile, a wrong value for
   -ui, no roots at all); 2 for a malformed option (an unknown option,
   or a value of the wrong kind, such as a word where a number belongs),
   and after -help.  A value that the option itself refuses (a malformed
   pattern, a -path with "." or "..") is a fatal error: 3.
   The graphical program returns 0 when you close it, 1 after a fatal
   error.  The servers return 0 when they end normally and 1 after a
   failure.

Roots

   A root is a path on this machine or a root specification:

      /home/me/docs           a local directory (a relative path is
                              taken from the current directory)
      ssh://HOST/PATH         PATH on HOST through ssh, relative to the
                              home directory there
      ssh://HOST//PATH        the absolute path /PATH on HOST
      ssh://USER@HOST:PORT/PATH   with a user name and an ssh port
      socket://HOST:PORT/PATH     a socket server (see below); the port
                              is required, a user is not allowed
      file:///PATH            a local path, relative; file:////PATH is
                              absolute.  Use it for a local directory
                              whose name begins like a root
                              specification, such as "ssh:notes"
      rsh://HOST/PATH         like ssh, through rsh (not recommended)

   The rule of the slashes is the same for every kind: after the host
   (and port) comes one "/"; a path that follows it is relative, and a
   second "/" makes it absolute.  A host or user that begins with "-" is
   refused, and so is "ssh:" without the two slashes.  At most one root
   may be on another machine; two local roots must not be the same
   directory or one inside the other.

   Twyned sorts the two roots into a fixed order and takes the machine
   names and paths in a canonical form (the form that showarchive
   prints, //HOST//PATH), so the same roots find the same archives
   however you spelled them.

Path Specification

   Preferences that select paths (ignore, ignorenot, follow, backup,
   merge, sortfirst, immutable and others) take patterns of three kinds:

      Name NAME      a path whose last name matches NAME: "Name *.o"
                     matches a.o and src/lib/b.o
      Path PATH      exactly this path from the root: "Path src/tmp"
                     (never with a leading "/")
      Regex RE       a regular expression over the whole path:
                     "Regex (.*/)?core\.[0-9]+"

   In Name and Path patterns, "*" matches any run of characters except
   "/", "?" one character, "[abc]" and "[a-z]" one of a set, and
   "{a,b,c}" any of the alternatives; a "*" or "?" never matches a "." at
   the start of a name, so "Name *" does not match .profile (write
   "Name {,.}*" for both).  A backslash makes the next character
   literal.  Some preferences attach a text to a pattern with "->", such
   as "merge = Name *.txt -> COMMAND" and "forcepartial = Path doc ->
   /home/me/docs".

   A Regex pattern must match the whole path.  Its bracket expressions
   hold characters and ranges ("[a-z_]", "[^/]"), and "[.c.]" stands
   for the character c; character classes such as "[[:alpha:]]" and
   equivalence classes such as "[[=a=]]" are not supported, and a
   pattern that uses them is refused as malformed: list the characters
   instead ("[a-zA-Z]").

   Names are compared without regard to upper and lower case when one of
   the hosts treats names that way (Windows, Mac OS X) or when ignorecase
   is true; patterns follow the same rule.  Between two Linux hosts case
   matters: "Name *.JPG" does not match cat.jpg.

Ignoring Paths

   "ignore = PATTERN" makes the program behave as if matching paths, and
   everything below them, did not exist; "ignorenot = PATTERN" makes
   exceptions.  Paths are examined from the root down: once a directory
   is ignored, nothing below it is looked at, even what matches
   ignorenot.  To synchronize only some paths, use path instead.  The
   text interface's keys I, E and N (and the graphical interface's
   ignore commands) add ignore patterns to the profile for you.

Symbolic Links

   A symbolic link is synchronized as a link: its target text is copied,
   not what it points to.  "follow = PATTERN" makes matching links
   transparent: the program treats the file or directory that the link
   points to as if it stood there.  A followed link that points nowhere
   is left out.

Permissions and Owners

   The permission bits are synchronized through the mask perms (default
   0o1777: all bits but set-user-id and set-group-id); "perms = 0" leaves
   permissions alone.  Owners and groups are synchronized only with owner
   and group, by name unless numericids is set (user and group 0 always
   by number).  File modification times are propagated only with times;
   without it a copied file gets the time of the copy.

Cross-Platform Synchronization

   This build runs on Linux and other Unix systems, but its peers may be
   other systems.  With a host that ignores case in names, case is
   ignored everywhere (see ignorecase).  Resource forks and Finder data
   of Mac OS X are synchronized when a host runs Mac OS X (see rsrc);
   on file systems without them they live in AppleDouble files named
   "._" and the file's name.  pretendwin uses creation times for update
   detection on a Unix host, for FAT volumes.

Slow Links

   A file that exists in an older version on the receiving side is sent
   as its differences (the rsync method, on by default; see rsync).  A
   file whose contents already exist somewhere in the target replica is
   copied there instead of sent (xferbycopying).  maxthreads limits how
   many items propagate at once (200 by default); set it low on a line
   of little bandwidth.  Within them up to 1000 files of a directory are
   copied at once (4000 over a link whose round trip is 2 ms or more, 50
   between two local roots), and the data of one file that may be on its
   way before the other side answers grows with the link's round trip,
   from 512 KB up to 16 MB; all files of one connection together keep at
   most about 25 MB on their way (50 MB over a link of 2 ms or more).
   Requests that do not wait on each other's answers share a round
   trip, and in batch mode the archives learn of paths that changed
   identically while propagation already runs.  sortbysize puts large
   files last.  "sshargs = -C" asks ssh to
   compress.

Fast Update Detection

   With fastcheck (on by default on Unix) a file whose inode number,
   modification time and size are those in the archive is taken as
   unchanged without being read.  Turn it off ("fastcheck = false") when
   a program changes files without changing their time or size, or on a
   file system whose inode numbers change between mounts; every file is
   then read and fingerprinted on each run.  immutable names directories
   whose files never change once written, which are not checked at all.

Mount Points

   When a replica lives on a removable or network disk, "mountpoint =
   PATH" names a path below the root that must exist; when it does not
   (the disk is not mounted), the run stops instead of taking the empty
   mount point for a deletion of everything.

Environment Variables

      TWYNED              the program's directory (default ~/.twyned)
      TWYNEDBACKUPDIR     the central backup directory, before the others
      TWYNEDMIRRORDIR     the central backup directory, if the first is
                          unset
      VOVIZEVAVIVOZODORER the name of this host as the program uses it
                          for archive names, instead of the system's
      HOME                the home directory: the log file, the commit
                          log, and the directory relative server paths
                          start from
      PAGER               the command that shows differences (d); the
                          text is printed when it is unset
      DISPLAY             without it twyned uses the text interface
      EMACS               when set, dumbtty is on by default

   VOVIZEVAVIVOZODORER is the remedy when a machine gets its address, and
   with it its host name, from DHCP: the first-run warning then appears
   on every run, since archives are named after the host.  Set the
   variable to one fixed name in the shell's start-up file on that
   machine (and for the ssh login, if it is a server), for instance

      export VOVIZEVAVIVOZODORER=laptop

   and the archives keep their names.  rootalias does the same after the
   fact for roots whose names changed.

Starting by a Click

   The graphical program needs no terminal.  A desktop launcher (a
   .desktop file, or a panel button) with the command

      twyned docs

   opens the window for the profile docs at once; with "twyned" alone it
   offers the list of profiles.  Put "label = ..." in each profile so
   the list tells them apart, and "key = 1" to switch to it by a key.

The Socket Server

   "twyned-text -socket PORT" serves clients that connect to PORT, one
   after the other, until it is stopped (or until a client run with
   -killserver is done).  It listens on the loopback address 127.0.0.1
   only, unless "-host ADDRESS" names another address to listen on.  The
   socket server has no authentication and no encryption: whoever can
   connect can read and change every file the server's user can, and
   everything crosses the network in the clear.  That is why it warns
   when it listens on an address beyond loopback.  Across a network use
   ssh, or carry the socket through an ssh tunnel as the tutorial shows.
   Relative paths in socket:// roots start from the server's current
   directory.

   The server serves one client at a time; up to 64 more wait in its
   queue and are served in their turn.  A connection must answer the
   server's greeting within 5 seconds, or the server closes it, says so
   on its standard error and goes on to the next client, so that a
   program that connects and says nothing cannot hold the others up.  A
   client waits at most 120 seconds to connect and be greeted; then it
   stops with a message that the server may be busy with another client.
)TXT";

// The TXT delimiter is needed here: the ssh-agent line has a closing parenthesis directly followed
// by a double quote, which would end a raw literal written without a delimiter. The dollar on that
// line survives because fixed bodies do not pass through plainText. The version in "twyned-2.28"
// has to follow the other mentions of the major version.
const char* const sshText = R"TXT(Installing Ssh

   Twyned reaches other machines through ssh, the secure shell: it runs
   "ssh HOST twyned -server" and talks to the program at the other end
   over that connection.  ssh must therefore work without a question.

The client and the server

   On Debian and similar systems install the client on your machine and
   the server on the other one:

      sudo apt-get install openssh-client
      sudo apt-get install openssh-server

   and check that "ssh server.example.org" gives you a shell there.

Logging in with a key

   Make a key pair on your machine (accept the suggested file and choose
   a passphrase):

      ssh-keygen

   copy the public key to the server:

      ssh-copy-id me@server.example.org

   and load the key into an agent, so that the passphrase is asked once
   per session rather than on every connection:

      eval "$(ssh-agent)"; ssh-add

   (desktop sessions usually run an agent already).  Now
   "ssh me@server.example.org true" must return without any prompt:
   Twyned works best when ssh never asks, and a batch run from cron has
   nobody to answer a password prompt.  Finally check that the program is
   found on the server:

      ssh me@server.example.org twyned -version

   If the program is called otherwise there (twyned-text, say), or is not
   on the PATH of a non-interactive login, set servercmd (below).

Preferences for the remote shell

   sshcmd      the ssh program to run (default "ssh"), for instance a
               full path
   sshargs     more arguments for ssh, such as "-C" for compression or
               "-i ~/.ssh/other_key"
   servercmd   the program to start on the server (default "twyned"),
               for instance "/usr/local/bin/twyned-text"
   addversionno  start "twyned-2.28" instead of "twyned", so that
               several versions can live on one server

   A user or port in the root (ssh://me@host:2222/path) becomes the
   options -l and -p of ssh.  Settings of your own ssh configuration
   (~/.ssh/config: host aliases, ports, keys) apply as usual.
)TXT";

// The manual's version, 2.26.12, is written in three places: this heading, the section's title in
// build() and aboutText. Nothing ties them together, so they have to be changed at the same time.
// It is separate from the program's own version, which aboutText gives beside it.
const char* const newsText = R"TXT(Changes in Version 2.26.12

   The changes that a user of this build notices:

   -  Twyned now runs on Linux and other Unix systems: "twyned" with its
      GTK+ 2 interface (and the text interface without a display) and
      "twyned-text" with the text interface only.

   -  Arguments are taken as the shell expanded them; the program does
      not expand "*", "?" or "@file" itself.

   -  The socket server listens on the loopback address unless -host
      names another, and warns when it listens beyond it.

   -  Two roots that are the same directory, or one inside the other, are
      refused.

   -  A run without a terminal that needs an answer stops with an error
      that points to -batch instead of waiting.

   -  This manual, written for this program; "-doc running" lists every
      preference as the program itself knows it.
)TXT";

// Closes the manual. The options it names are plain words here, so a renamed option has to be
// changed by hand.
const char* const junkText = R"TXT(Junk

   This manual is kept as plain text inside the program and printed by
   "-doc"; the graphical program shows the same sections in its
   Documentation window.

   References:
      "twyned -doc topics"   the sections of this manual
      "twyned -help"         the usage and the list of options
      "twyned -prefsdocs"    the full text of every preference
)TXT";

// ---- The generated preference list ----

constexpr std::size_t lineWidth = 75;

// Compares in place, since substr on a view only narrows it. The piece is clipped at the end of
// `s`, so a match that would run past the end is simply false: with "a--" and i = 1, looking for
// "---" compares "--" and fails. `i` must not exceed s.size(), or substr throws std::out_of_range;
// plainText calls this only with `i` below the size.
bool startsAt(std::string_view s, std::size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

// The position after the "}" that closes the "{" at `open`, or npos.
std::size_t closingBrace(std::string_view s, std::size_t open) {
  // Number of braces open so far. The scan starts on the opening brace itself, so the first step
  // takes this from 0 to 1 and only the matching "}" brings it back to 0. For "{a{b}c}" with
  // `open` = 0 it runs 1, 2, 1, 0 and the result is 7, one past the last brace. `open` has to be
  // the index of a "{"; each call in plainText makes sure of that.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    // A backslash hides the next character from the count, so an escaped brace in an argument does
    // not unbalance it: in "{a\}b}" the brace at index 3 is passed over and the one at 5 closes,
    // giving 6. For a command such as \emph the jump passes over its first letter, which changes
    // nothing. A backslash in last place has nothing to skip and falls through.
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      continue;
    }
    if (s[i] == '{') ++depth;
    // The depth goes down only for a "}", because && does not evaluate its right side otherwise.
    // Returning the position after the brace lets a caller continue its scan there directly; to
    // cut out the inner text it subtracts the brace again.
    if (s[i] == '}' && --depth == 0) return i + 1;
  }
  // The text ended with a brace still open. plainText then treats the markup as unknown and lets
  // it through as typed, so a slip in a preference's documentation stays visible in the manual and
  // does not swallow the text after it.
  return std::string_view::npos;
}

// The markup of the preferences' full documentation (a LaTeX subset) as plain words. Anything
// this does not know is kept as it stands.
std::string plainText(std::string_view s) {
  // Works from left to right at position `i`. Each rule either recognises something there, appends
  // its plain form, moves `i` past it and restarts the loop, or leaves `out` and `i` alone so that
  // the next rule can try. The last statement copies one character, so every round moves forward.
  // Line breaks are copied like other characters, which preserves the empty lines that
  // paragraphs() splits at.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Tried first because the text inside \verb is literal: a dollar, a backslash or a brace there
    // must not be taken for markup. The second test makes sure that there is a delimiter at i + 5
    // before it is read.
    if (startsAt(s, i, "\\verb") && i + 5 < s.size()) {
      const char delim = s[i + 5];
      // Whatever character follows \verb is the delimiter, and its next occurrence ends the
      // literal text. When it does not occur again nothing is consumed: no later rule knows \verb,
      // so its backslash is copied and the scan goes on behind it.
      const std::size_t end = s.find(delim, i + 6);
      if (end != std::string_view::npos) {
        // For \verb|a$b| at i = 0 the delimiter is at 5 and its repeat at 9. That takes 9 - 0 - 6
        // = 3 characters from index 6, "a$b" with its dollar kept, and `i` moves on to 10. There
        // is no recursive call here, unlike in the rules below.
        out += s.substr(i + 6, end - i - 6);
        i = end + 1;
        continue;
      }
    }
    // Carries a match out of the loop over the command names. Inside that loop `continue` would
    // only go on to the next name, not to the next position in the text.
    bool done = false;
    // Commands whose argument is kept: \texttt{x}, \emph{x}, \ARG{x}; \sectionref{id}{Title}
    // becomes "Title", a heading of "running". Two stored texts have a tab in place of "\t".
    for (std::string_view cmd : {"\\texttt{", "\texttt{", "\\emph{", "\\ARG{", "\\sectionref{"}) {
      // No name in the list is the beginning of another, so at most one of them matches at a given
      // position and their order does not matter. A name added here must keep to that and end in
      // "{".
      if (!startsAt(s, i, cmd)) continue;
      // Each name includes its opening brace, so the last matched character is the "{" that
      // closingBrace has to start on. Using the size of the name also gives the right index for
      // the spelling with a tab, which is one character shorter.
      const std::size_t open = i + cmd.size() - 1;
      std::size_t end = closingBrace(s, open);
      // Leaves with `done` still false and nothing appended. The rules further down then get their
      // turn, and the unclosed command is copied character by character.
      if (end == std::string_view::npos) break;
      // Cuts off both braces: `open` is the index of "{" and `end` is one past "}", hence the + 1
      // and the - 2. For \emph{hi} at i = 0, open is 5 and end is 9, so 9 - 5 - 2 = 2 characters
      // are taken from index 6. An empty argument gives an empty view.
      std::string_view arg = s.substr(open + 1, end - open - 2);
      // The title must follow the first group directly, without a blank in between. A \sectionref
      // with a single group goes to the else branch and prints that group like the argument of any
      // other command.
      if (cmd == "\\sectionref{" && end < s.size() && s[end] == '{') {
        const std::size_t end2 = closingBrace(s, end);
        // An unclosed title gives up the whole reference, including the first group that was
        // found. Nothing has been added to `out` yet, so the text still comes out as typed and not
        // half converted.
        if (end2 == std::string_view::npos) break;
        // The first group is dropped, since printed text has nothing to link to. For
        // \sectionref{id}{Roots} at i = 0 the first group ends at 15 and the second at 22, so 22 -
        // 15 - 2 = 5 characters from index 16 give "Roots". The quotes added here are the ones
        // runningHead explains to the reader.
        out += "\"" + plainText(s.substr(end + 1, end2 - end - 2)) + "\"";
        end = end2;
      } else {
        // The argument goes through the same rules, so nested markup is resolved as well:
        // \texttt{a \emph{b}} becomes "a b". The recursion ends because an argument is always
        // shorter than the command around it.
        out += plainText(arg);
      }
      i = end;
      done = true;
      break;
    }
    // Goes back to the loop's test before another character is looked at. A command may have been
    // the last thing in the text, and then `i` equals the size and the rules below would read s[i]
    // past the end.
    if (done) continue;
    // Groups with a font switch: {\tt x}, {\em x}.
    const std::size_t group = startsAt(s, i, "{\\tt ") || startsAt(s, i, "{\\em ") ? 5
                              : startsAt(s, i, "{\tt ")                            ? 4
                                                                                   : 0;
    // `group` is the length of the opening, counting its brace and its blank: 5 characters as
    // normally written, 4 where a tab replaces the backslash and the first "t". Zero means that no
    // group starts here.
    if (group != 0) {
      const std::size_t end = closingBrace(s, i);
      if (end != std::string_view::npos) {
        // The group's own "{" is at `i`, so closingBrace starts there. For {\tt x} at i = 0 it
        // returns 7, and 7 - 0 - 5 - 1 = 1 character is taken from index 5; the last 1 removes the
        // closing brace. When the group is not closed this is skipped and the "{" is copied as it
        // stands.
        out += plainText(s.substr(i + group, end - i - group - 1));
        i = end;
        continue;
      }
    }
    // Takes both characters in one step. Left to the rules below, the backslash would be copied
    // and the dollar dropped as a math sign, so \$HOME would come out as \HOME and not as $HOME.
    if (startsAt(s, i, "\\$")) {
      out += '$';
      i += 2;
      continue;
    }
    // LaTeX's long dash becomes two hyphens. One or two hyphens in the source match nothing here
    // and are copied unchanged, so option names keep their form.
    if (startsAt(s, i, "---")) {
      out += "--";
      i += 3;
      continue;
    }
    // Drops the sign alone and keeps what it encloses: $100$ becomes 100. The signs are not
    // paired, so a single one disappears as well; a dollar meant for the reader has to be written
    // \$ or inside \verb.
    if (s[i] == '$') {  // math mode around a number
      ++i;
      continue;
    }
    // Turns LaTeX's opening quote into an apostrophe, the character that already closes the
    // quotation, so `name' prints as 'name'. Each backquote is handled by itself, and a doubled
    // opening quote becomes two apostrophes.
    if (s[i] == '`') {
      out += '\'';
      ++i;
      continue;
    }
    // Reached when no rule applied. Since it consumes only one character, the rules get another
    // chance at the very next position, and markup inside an unknown command is still converted
    // although the command's own name and braces stay.
    out += s[i++];
  }
  return out;
}

// Fills the words of one paragraph into lines of at most lineWidth columns after `indent`.
void fillLines(std::string& out, std::string_view text, const std::string& indent) {
  // The words gathered for the current line, without the indent. It is written out when the next
  // word does not fit or when the text ends. `out` is only appended to, so a caller can build up a
  // page with several calls; a text without words adds nothing, which paragraphs() relies on.
  std::string line;
  std::size_t i = 0;
  // Line breaks count as blanks, so the breaks of the source text disappear and the words are
  // filled anew. Paragraphs would run together for the same reason, which is why paragraphs()
  // splits the text before it calls this function.
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (;;) {
    while (i < text.size() && isBlank(text[i])) ++i;
    // Blanks at the end of the text lead here with no word left. Stopping before a word is cut
    // keeps an empty word from putting a trailing blank on the last line.
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !isBlank(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    // The 1 is the blank that would join the word to the line. With an indent of 6, a line of 60
    // characters still takes a word of 8, as 6 + 60 + 1 + 8 = 75, but a word of 9 starts a new
    // line. The test for an empty line lets a word wider than the page stand on a line of its own,
    // uncut and without an empty line before it. Sizes are in bytes, so a character stored in
    // several bytes counts several times.
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > lineWidth) {
      out += indent + line + "\n";
      line.clear();
    }
    // A blank goes only between words, so a fresh line starts directly with its first word and the
    // indent alone sets the left edge.
    if (!line.empty()) line += ' ';
    line += word;
  }
  // The last line is still waiting when the words run out. It is empty only when the text had no
  // words at all, and then not even a line break is written.
  if (!line.empty()) out += indent + line + "\n";
}

// The paragraphs of a text (split at empty lines), filled.
std::string paragraphs(std::string_view text, const std::string& indent) {
  // Each round of the outer loop takes one paragraph: the inner loop finds its end, fillLines lays
  // it out, and it is joined to the result. With "a\n\nb" the first round ends at index 1 and the
  // next starts at 2. That one runs to the end of the text, and fillLines discards the line break
  // it begins with, so the result is "a" and "b" with one empty line between them.
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Serves as the position to search from and, once the inner loop stops, as the end of the
    // paragraph. It moves ahead line by line while the lines still belong together.
    std::size_t end = start;
    // A paragraph ends at a line that holds only blanks.
    for (;;) {
      std::size_t nl = text.find('\n', end);
      // No line break is left, so the rest of the text is the last paragraph. With `end` at the
      // size, the step to end + 1 below passes it and the outer loop finishes.
      if (nl == std::string_view::npos) {
        end = text.size();
        break;
      }
      // Looks past the blanks at the start of the next line. What stands after them decides
      // whether that line is empty.
      std::size_t k = nl + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      // Either the text ends here or the next line holds nothing but blanks; in both cases the
      // paragraph stops at the line break before it. The size has to be tested first, because
      // text[k] does not exist when `k` has reached the end.
      if (k >= text.size() || text[k] == '\n') {
        end = nl;
        break;
      }
      // The next line has words, so it belongs to the same paragraph. Continuing from `k`, which
      // lies beyond the line break just examined, means that the same break is not found again and
      // the loop moves forward.
      end = k;
    }
    // Filled separately, and not straight into `out`, so that a paragraph without words can be
    // recognised before a separator is written for it.
    std::string para;
    fillLines(para, text.substr(start, end - start), indent);
    // Several empty lines in a row produce pieces without words: in "a\n\n\nb" the second round
    // gets an empty piece. Skipping such pieces keeps the gap at one empty line, however many the
    // source has.
    if (!para.empty()) {
      // The separator goes before each paragraph except the first, so the result has no empty line
      // at either end. preferenceList adds the ones it wants around it.
      if (!out.empty()) out += "\n";
      out += para;
    }
    // Steps over the line break at `end`. The empty line that follows stays at the head of the
    // next piece, where fillLines skips it as blanks.
    start = end + 1;
  }
  return out;
}

// Returns one of the three words that runningHead announces to the reader, so the two have to
// agree. The variant is tested by type and not by index, so reordering its alternatives does not
// change the answer.
std::string kindOf(const Twarg::Spec& setter) {
  if (std::holds_alternative<Twarg::Bool>(setter)) return "boolean";
  if (std::holds_alternative<Twarg::Int>(setter)) return "number";
  // Every other alternative of Twarg::Spec ends here. One added later would be listed as "text"
  // without a compile error unless it gets a test of its own above.
  return "text";
}

// A short text that begins with "*" keeps a preference out of the lists.
bool hidden(const Prefs::Entry& e) { return !e.shortDoc.empty() && e.shortDoc[0] == '*'; }

// Every visible preference of the current registry, by name.
std::string preferenceList() {
  // An entry is a heading such as "batch (boolean)" indented by 3, the short text indented by 6,
  // then, when there is a full text, an empty line and that text with the same indent, and last an
  // empty line. Because that line closes each entry, the last one included, the list can be
  // followed directly by runningTail.
  std::string out;
  // Reads the registry as it is at this moment, so preferences registered later are missing from
  // the result. docs() therefore asks for the list again on every call.
  for (const auto& [name, entry] : Prefs::registry().entries()) {
    // Leaves out the whole entry, heading included, as runningHead promises for preferences that
    // are only for the program's own use.
    if (hidden(entry)) continue;
    out += "   " + name + " (" + kindOf(entry.setter) + ")\n";
    // The short text does not pass through plainText, so LaTeX markup in it would be printed as
    // typed. Only the full documentation may use markup.
    fillLines(out, entry.shortDoc, "      ");
    // The markup has to go before the text is split and filled. Line lengths must be measured on
    // what the reader sees: \texttt{x} is 10 characters in the source and 1 on the page. Filling
    // first could also break a line inside a command's argument and put the indent in the middle
    // of it.
    if (!entry.fullDoc.empty()) out += "\n" + paragraphs(plainText(entry.fullDoc), "      ");
    out += "\n";
  }
  return out;
}

// Keeps the table in build() flat: the name goes outside, the title and body into the inner pair,
// whose second part is the one docs() replaces. All three parameters have the same type, so the
// compiler does not notice when two of them are swapped.
Section section(const char* name, const char* title, const char* body) {
  return {name, {title, body}};
}

// The sum compiles because preferenceList() returns a std::string; the head and the tail are plain
// pointers and could not be added to each other. The head ends with an empty line, so the first
// entry stands clear of the text above it.
std::string runningBody() { return runningHead + preferenceList() + runningTail; }

// The order here is the order of the list that docs() returns. The texts point to each other by
// the names in the first column, as in "-doc install" or "-doc running", so renaming a section
// means changing those mentions and, for "running", the comparison in docs() as well. The text
// that callers see for "running" comes from runningBody(), not from this table.
std::vector<Section> build() {
  return {
      section("about", "About Twyned", aboutText),
      section("", "Preface", "Preface\n"),
      section("people", "People", peopleText),
      section("lists", "Mailing Lists and Bug Reporting", listsText),
      section("status", "Development Status", statusText),
      section("copying", "Copying", copyingText),
      section("ack", "Acknowledgements", ackText),
      section("install", "Installation", installText),
      section("tutorial", "Tutorial", tutorialText),
      section("basics", "Basic Concepts", basicsText),
      section("failures", "Invariants", failuresText),
      section("", "Reference Guide", referenceText),
      section("running", "Running Twyned", ""),
      section("ssh", "Installing Ssh", sshText),
      section("news", "Changes in Version 2.26.12", newsText),
      section("", "Junk", junkText),
  };
}

}  // namespace

// Returns a reference to one list shared by all callers. A reference to a section stays good
// across calls, but a pointer or view into the characters of the "running" body does not outlive a
// call that replaces that text. The first construction is guarded by the language's rule for local
// statics; the refresh after it takes no lock, so calls that could overlap on several threads need
// one around them.
const std::vector<Section>& docs() {
  // Built on the first call, and not const although the function returns it as const, because the
  // loop below edits one body in place.
  static std::vector<Section> sections = build();
  // The preference list follows the registry of the moment; only a changed text is replaced, so
  // references into the list stay valid.
  for (auto& [name, sec] : sections) {
    // Picks the one section with a generated part. The fixed bodies are left as build() set them.
    if (name != "running") continue;
    // The whole text is assembled on every call, even when no preference has changed, since
    // comparing the finished text is the only way a change is noticed here. Code that needs
    // several sections can call docs() once and keep the reference.
    std::string running = runningBody();
    // An equal text is left in place, so views into its characters also survive calls between
    // which the registry gave the same list. The move hands the new string over without another
    // copy; `running` is not used after it.
    if (sec.second != running) sec.second = std::move(running);
  }
  return sections;
}

}  // namespace Strings
