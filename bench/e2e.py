#!/usr/bin/env python3
"""End-to-end benchmark: twyned side by side with rsync (and cp) on the same trees.

  e2e.py --twyned PATH [--only GROUPS] [--quick] [--files N] [--rounds R] [--rtts 10,50,100] ...

Groups of rows (--only takes a comma-separated list; all run by default):
  local   the big tree (--files) on this machine: first sync, no-change rerun, rerun with full
          checks, after a mutation; against rsync -a and cp -a
  ssh     the same tree over ssh to a private sshd on 127.0.0.1
  sparse  one big file (--big-mib) changed 16 bytes every 64 KiB, over ssh: time and wire bytes
          (alias: delta)
  huge    one huge file (--huge-mib) over ssh and over a socket root, against rsync --whole-file
  wan     through a slow link (bench/delay-relay) at each round trip of --rtts, over ssh and over
          a socket root: first sync of a small tree (--wan-files), one --wan-mib file, no-change
          rerun, after a --wan-mutate-pct mutation
  rate    the same link at 50 ms with a rate of 100 Mbit/s: the file (--rate-mib) against the time
          its bytes take at that rate, and the small tree's first sync

Every row runs each command once per round, the order rotated from round to round, on the same warm
trees. For each command a row gives the min and median wall time, the median CPU seconds (user +
system, from GNU time) of the client and of the server (the server measured through the remote
command's wrapper script), and the ratios of wall time and of total CPU to the row's reference in
the same run, peak memory (and per file), and the peak of open descriptors of each twyned end.
Both clients run ssh through a wrapper that times it too: its CPU is shown apart and counted in
neither end (rsync waits for its ssh, twyned does not, so GNU time alone would charge only rsync).
Over the slow link both programs start their remote end through a two-line wrapper that execs
delay-relay; the socket root gets delay-relay --tcp in front of its server. Rows that cannot run
(no sshd, no rsync) are skipped with the reason. Trees come from bench/make-tree and are the same
for the same arguments on every machine. Nothing here is part of the tests.
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIME_FORMAT = "%e %U %S %M"  # wall, user, system seconds, peak KiB


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def read_time(path):
    """(cpu seconds, peak KiB) from the last line GNU time wrote to path, or None."""
    try:
        with open(path) as f:
            lines = [ln for ln in f.read().splitlines() if ln.strip()]
        _, user, system, peak = lines[-1].split()
        return float(user) + float(system), int(peak)
    except (OSError, ValueError, IndexError):
        return None


def wait_for(fn, seconds=20):
    """fn()'s first value that is not None within seconds, else None."""
    end = time.monotonic() + seconds
    while True:
        v = fn()
        if v is not None or time.monotonic() > end:
            return v
        time.sleep(0.05)


class FdWatch:
    """Samples the number of open descriptors of the processes running `exe` below a root process
    (a cheap look at /proc every 20 ms): the peak of the biggest one."""

    def __init__(self, exe, root):
        self.exe, self.root = os.path.realpath(exe), root  # root() -> pid or None
        self.peak = None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def below(self, pid):
        out, todo = [], [pid]
        while todo:
            p = todo.pop()
            out.append(p)
            try:
                for t in os.listdir("/proc/%d/task" % p):
                    with open("/proc/%d/task/%s/children" % (p, t)) as f:
                        todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return out

    def loop(self):
        while not self.stopped.wait(0.02):
            r = self.root()
            if r is None:
                continue
            for p in self.below(r):
                try:
                    if os.readlink("/proc/%d/exe" % p) != self.exe:
                        continue
                    n = len(os.listdir("/proc/%d/fd" % p))
                except OSError:
                    continue
                self.peak = n if self.peak is None else max(self.peak, n)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


class Bench:
    def __init__(self, a):
        self.a = a
        self.tw = os.path.abspath(a.twyned)
        self.work = os.path.abspath(a.workdir)
        self.ssh_opts = None  # ssh options once the private sshd answers
        self.ssh_skip = None  # why the ssh rows cannot run
        self.results = []
        self.seed = 100
        self.logs = os.path.join(self.work, "logs")
        self.tree_bytes = 0

    # ---- trees -----------------------------------------------------------------------------

    def path(self, *p):
        return os.path.join(self.work, *p)

    def tool(self, name):
        return os.path.join(HERE, name)

    def make_tree(self, *args):
        subprocess.run([self.tool("make-tree"), *map(str, args)], check=True)

    def fresh(self, d):
        self.gone(d)
        os.makedirs(d)
        return d

    def gone(self, d):
        if os.path.lexists(d):
            subprocess.run(["rm", "-rf", d], check=True)

    def mutate(self, d, pct):
        self.seed += 1
        self.make_tree("mutate", d, "--modify", pct, "--create", pct, "--delete", pct,
                       "--seed", self.seed)
        settle()

    def count_files(self, d):
        return sum(len(fs) for _, _, fs in os.walk(d))

    # ---- running one command ---------------------------------------------------------------

    def timed(self, name, argv, env=None, watch=False):
        """Runs argv under GNU time: {wall, cpu, peak[, fds]}; fds is the peak of open descriptors
        of the twyned process below it when watch is set."""
        os.sync()  # writeback of the previous run must not land in this one
        out = open(os.path.join(self.logs, name + ".log"), "ab")
        out.write(("\n$ " + shlex.join(argv) + "\n").encode())
        out.flush()
        # GNU time execs the command from a small process of its own: a child forked from this
        # Python would count Python's memory in its peak.
        tfile = self.path("client-time")
        self.gone(tfile)
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", TIME_FORMAT, "-o", tfile, *argv],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                             start_new_session=True)
        fw = FdWatch(self.tw, lambda: p.pid) if watch else None
        timer = threading.Timer(self.a.timeout, lambda: os.killpg(p.pid, signal.SIGKILL))
        timer.daemon = True  # a stopped benchmark does not wait for it
        timer.start()
        try:
            p.wait()
            wall = time.monotonic() - t0
        except BaseException:
            os.killpg(p.pid, signal.SIGKILL)  # stopped: the run's processes go with it
            raise
        finally:
            timer.cancel()
            fds = fw.stop() if fw else None
            out.close()
        if p.returncode != 0:
            why = "timed out after %d s" % self.a.timeout if wall >= self.a.timeout else \
                "exit %d" % p.returncode
            raise Failed("%s: %s (see %s)" % (name, why, out.name))
        cpu, peak = read_time(tfile) or (None, None)
        r = {"wall": wall, "cpu": cpu, "peak": peak}
        if fds is not None:
            r["fds"] = fds
        return r

    # ---- remote ends -----------------------------------------------------------------------

    def relay_argv(self, link, count=None):
        """The slow link's command prefix; link is (one-way ms, Mbit/s or 0)."""
        if link is None:
            return []
        argv = [self.tool("delay-relay"), "--ms", "%g" % link[0]]
        if link[1]:
            argv += ["--mbit", "%g" % link[1]]
        if count:
            argv += ["--count", count]
        return argv + ["--"]

    def wrapper(self, name, program, link, twdir=None, count=None):
        """Writes the two-line script that sshd runs as the remote program: the server under GNU
        time (its CPU and peak go to NAME.time, its shell's pid to NAME.pid), behind the slow link
        when there is one. Returns (path, server figures getter, pid getter)."""
        w, tfile, pfile = (self.path(name + ext) for ext in ("", ".time", ".pid"))
        for f in (tfile, pfile) + ((count,) if count else ()):
            self.gone(f)
        env = "TWYNED=%s; export TWYNED; " % shlex.quote(twdir) if twdir else ""
        cmd = shlex.join(self.relay_argv(link, count) + ["/usr/bin/time", "-f", TIME_FORMAT,
                                                         "-o", tfile, program])
        with open(w, "w") as f:
            f.write("#!/bin/sh\necho $$ >%s; %sexec %s \"$@\"\n" % (shlex.quote(pfile), env, cmd))
        os.chmod(w, 0o755)

        def pid():
            try:
                with open(pfile) as f:
                    return int(f.read())
            except (OSError, ValueError):
                return None

        return w, lambda: wait_for(lambda: read_time(tfile)), pid

    def with_server(self, r, figures, fds=None):
        """Adds the server's figures to a client's run r. The server ends after the client, once
        ssh has closed its input; time writes its file at the end."""
        f = figures()
        r["scpu"], r["speak"] = f if f else (None, None)
        if fds is not None:
            r["sfds"] = fds
        return r

    def ssh_wrapper(self):
        """The ssh program that both clients run: ssh under GNU time, so that its CPU is shown
        apart. rsync waits for its ssh and so counts ssh's CPU as its own; twyned leaves its ssh
        to end by itself. Returns (path, fix) where fix(r) takes ssh's CPU out of the client's
        figure when the client waited for it, and puts it in r["sshcpu"]."""
        w, tfile, pfile = (self.path("ssh-wrap" + ext) for ext in ("", ".time", ".pid"))
        for f in (tfile, pfile):
            self.gone(f)
        with open(w, "w") as f:
            f.write("#!/bin/sh\necho $$ >%s; exec %s ssh \"$@\"\n" % (shlex.quote(pfile), shlex.join(
                ["/usr/bin/time", "-f", TIME_FORMAT, "-o", tfile])))
        os.chmod(w, 0o755)

        def fix(r):
            try:
                with open(pfile) as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                return r
            # This process is the subreaper of every run: an ssh that the client left behind is
            # ours to wait for, and one that is not ours any more was waited for by the client.
            waited_by_client, end = True, time.monotonic() + 20
            while True:
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    break
                if done:
                    waited_by_client = False
                    break
                if time.monotonic() > end:
                    os.kill(pid, signal.SIGKILL)
                time.sleep(0.02)
            f = read_time(tfile)
            if f:
                r["sshcpu"] = f[0]
                if waited_by_client and r["cpu"] is not None:
                    r["cpu"] = max(0.0, r["cpu"] - f[0])
            return r

        return w, fix

    def ssh_url(self, d):
        return "ssh://127.0.0.1/" + d  # d is absolute: ssh://host//abs/path

    def rsync_ssh(self, name, src, dst, *opts, link=None, count=None):
        """A run of rsync to 127.0.0.1:dst over ssh, its server through a wrapper."""
        w, figures, _ = self.wrapper("rsync-wrap", "rsync", link, count=count)
        ssh, fix = self.ssh_wrapper()
        argv = ["rsync", "-e", shlex.join([ssh, *self.ssh_opts]), "--rsync-path", w, *opts,
                src + "/", "127.0.0.1:" + dst + "/"]
        return self.with_server(fix(self.timed(name, argv)), figures)

    def tw_ssh(self, name, src, dst, twc, tws, *extra, link=None, count=None, watch=False):
        """A run of twyned from src to dst over ssh; twc and tws are the TWYNED folders of the
        client and the server."""
        w, figures, pid = self.wrapper("tw-wrap", self.tw, link, twdir=tws, count=count)
        ssh, fix = self.ssh_wrapper()
        sw = FdWatch(self.tw, pid) if watch else None
        try:
            r = fix(self.timed(name, [self.tw, src, self.ssh_url(dst), "-batch", "-sshcmd", ssh,
                                      "-sshargs", " ".join(self.ssh_opts), "-servercmd", w,
                                      *extra], self.tw_env(twc), watch))
        finally:
            sfds = sw.stop() if sw else None
        return self.with_server(r, figures, sfds)

    def tw_socket(self, name, src, dst, twc, tws, *extra, link=None, watch=False):
        """A run of twyned from src to a socket root served by a server of its own (behind the
        slow link's TCP relay when there is one), ended by -killserver."""
        env = self.tw_env(tws)
        port = free_port()
        tfile = self.path("socket-server.time")
        self.gone(tfile)
        srv = subprocess.Popen(["/usr/bin/time", "-f", TIME_FORMAT, "-o", tfile, self.tw,
                                "-socket", str(port), "-host", "127.0.0.1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, start_new_session=True)
        relay = None
        sw = FdWatch(self.tw, lambda: srv.pid) if watch else None
        try:
            line = srv.stderr.readline()
            if b"server started" not in line:
                raise Failed("socket server did not start: %r" % line)
            if link:
                relay = subprocess.Popen(self.relay_argv(link)[:-1] + [
                    "--tcp", "0", "127.0.0.1:%d" % port], stdout=subprocess.PIPE,
                    stdin=subprocess.DEVNULL)
                port = int(relay.stdout.readline() or 0)
                if not port:
                    raise Failed("delay-relay --tcp did not start")
            r = self.timed(name, [self.tw, src, "socket://127.0.0.1:%d/%s" % (port, dst),
                                  "-batch", "-killserver", *extra], self.tw_env(twc), watch)
        finally:
            timer = threading.Timer(30, srv.kill)
            timer.daemon = True
            timer.start()
            if relay:
                # The server ends once the client's -killserver has crossed the link.
                srv.wait()
                relay.kill()
                relay.wait()
                relay.stdout.close()
            srv.wait()
            timer.cancel()
            srv.stderr.close()
            sfds = sw.stop() if sw else None
        return self.with_server(r, lambda: read_time(tfile), sfds)

    def tw_env(self, twdir):
        env = dict(os.environ)
        os.makedirs(twdir, exist_ok=True)
        env["TWYNED"] = twdir
        return env

    # ---- rows ------------------------------------------------------------------------------

    def row(self, label, runs, files=None, per_round=None, rounds=None, ref="rsync", **extra):
        """runs: list of (name, run) where run() returns a client's figures (with the server's
        when it runs apart); ratios are against the run named ref. per_round() prepares each round
        before its runs."""
        log("== " + label)
        got = {n: [] for n, _ in runs}
        try:
            for r in range(rounds or self.a.rounds):
                if per_round:
                    per_round()
                k = r % len(runs)
                for name, run in runs[k:] + runs[:k]:
                    f = run()
                    got[name].append(f)
                    log("   %-8s %s" % (name, brief(f)))
        except Failed as e:
            log("   FAILED: %s" % e)
            self.results.append({"label": label, "failed": str(e)})
            return None
        res = {"label": label, "runs": got, "files": files,
               "ref": ref if ref in got else None, **extra}
        self.results.append(res)
        return res

    def skip(self, label, why):
        log("== %s: skipped, %s" % (label, why))
        self.results.append({"label": label, "skipped": why})

    def local_rows(self):
        src = self.path("src")
        files = self.count_files(src)
        dr, dc, dt, twd = (self.path(n) for n in ("l-rsync", "l-cp", "l-tw", "l-twhome"))

        def rsync_first():
            self.fresh(dr)
            return self.timed("rsync", ["rsync", "-a", src + "/", dr + "/"])

        def cp_first():
            self.gone(dc)
            return self.timed("cp", ["cp", "-a", src, dc])

        def tw_run(first, *extra):
            def run():
                if first:
                    self.fresh(dt)
                    self.fresh(twd)
                return self.timed("twyned", [self.tw, src, dt, "-batch", *extra],
                                  self.tw_env(twd), watch=True)
            return run

        def rsync_again(*extra):
            return lambda: self.timed("rsync", ["rsync", "-a", "--delete", *extra, src + "/",
                                                dr + "/"])

        self.row("local first sync", [("rsync", rsync_first), ("twyned", tw_run(True)),
                                      ("cp", cp_first)], files)
        self.gone(dc)
        self.row("local no-change rerun", [("rsync", rsync_again()), ("twyned", tw_run(False))],
                 files)
        self.row("local rerun, -fastcheck false vs rsync -c",
                 [("rsync", rsync_again("-c")), ("twyned", tw_run(False, "-fastcheck", "false"))],
                 files)
        self.row("local, after %g%% changed, new, deleted" % self.a.mutate_pct,
                 [("rsync", rsync_again()), ("twyned", tw_run(False))], files,
                 per_round=lambda: self.mutate(src, self.a.mutate_pct))
        for d in (dr, dt, twd):
            self.gone(d)

    def tree_rows(self, tag, src, pct, link=None, socket_too=False, rounds=None):
        """First sync, no-change rerun and mutation rows of src over ssh (and a socket root),
        through link when given."""
        files = self.count_files(src)
        dr, dt, ds = (self.path(tag + n) for n in ("-rsync", "-tw", "-sock"))
        homes = [self.path(tag + n) for n in ("-twc", "-tws", "-sockc", "-socks")]
        watch = link is None  # the big tree's descriptor peaks

        def rsync_run(first):
            def run():
                if first:
                    self.fresh(dr)
                return self.rsync_ssh("rsync", src, dr, "-a", *(() if first else ("--delete",)),
                                      link=link)
            return run

        def tw_run(first):
            def run():
                if first:
                    for d in [dt] + homes[:2]:
                        self.fresh(d)
                return self.tw_ssh("twyned", src, dt, homes[0], homes[1], link=link, watch=watch)
            return run

        def sock_run(first):
            def run():
                if first:
                    for d in [ds] + homes[2:]:
                        self.fresh(d)
                return self.tw_socket("socket", src, ds, homes[2], homes[3], link=link,
                                      watch=watch)
            return run

        def runs(first):
            rs = [("rsync", rsync_run(first)), ("twyned", tw_run(first))]
            return rs + [("socket", sock_run(first))] if socket_too else rs

        where = (link_text(link) + ", " if link else "") + "ssh" + (
            " and socket root" if socket_too else "")
        self.row("%s: first sync, %d files" % (where, files), runs(True), files, rounds=rounds)
        self.row("%s: no-change rerun" % where, runs(False), files, rounds=rounds)
        self.row("%s: after %g%% changed, new, deleted" % (where, pct), runs(False), files,
                 rounds=rounds, per_round=lambda: self.mutate(src, pct))
        for d in [dr, dt, ds] + homes:
            self.gone(d)

    def file_row(self, tag, mib, link=None, rounds=None, ideal=None):
        """One file of mib MiB over ssh and a socket root against rsync --whole-file."""
        src = self.fresh(self.path(tag + "-src"))
        self.make_tree("bigfile", os.path.join(src, "big.dat"), "--mib", mib)
        dr, dt, ds = (self.path(tag + n) for n in ("-rsync", "-tw", "-sock"))
        homes = [self.path(tag + n) for n in ("-twc", "-tws", "-sockc", "-socks")]

        def rsync_run():
            self.fresh(dr)
            return self.rsync_ssh("rsync", src, dr, "-a", "--whole-file", link=link)

        def tw_run():
            for d in [dt] + homes[:2]:
                self.fresh(d)
            return self.tw_ssh("twyned", src, dt, homes[0], homes[1], link=link)

        def sock_run():
            for d in [ds] + homes[2:]:
                self.fresh(d)
            return self.tw_socket("socket", src, ds, homes[2], homes[3], link=link)

        label = "%sssh and socket root: one %d MiB file, rsync --whole-file" % (
            link_text(link) + ", " if link else "", mib)
        self.row(label, [("rsync", rsync_run), ("twyned", tw_run), ("socket", sock_run)],
                 rounds=rounds, mib=mib, ideal=ideal)
        for d in [src, dr, dt, ds] + homes:
            self.gone(d)

    def sparse_row(self):
        a = self.a
        label = "ssh: one %d MiB file, 16 bytes changed every 64 KiB" % a.big_mib
        src = self.fresh(self.path("d-src"))
        f = os.path.join(src, "big.dat")
        self.make_tree("bigfile", f, "--mib", a.big_mib)
        dr, dt = self.fresh(self.path("d-rsync")), self.fresh(self.path("d-tw"))
        twc, tws = self.fresh(self.path("d-twc")), self.fresh(self.path("d-tws"))
        count = self.path("wire")
        try:
            self.rsync_ssh("rsync", src, dr, "-a")
            self.tw_ssh("twyned", src, dt, twc, tws)
        except Failed as e:
            self.results.append({"label": label, "failed": "first copy: %s" % e})
            return
        edits = [0]

        def edit():
            edits[0] += 1
            self.make_tree("edit", f, "--every-kib", 64, "--seed", 1000 + edits[0])
            settle()

        res = self.row(label, [("rsync", lambda: self.rsync_ssh("rsync", src, dr, "-a")),
                               ("twyned", lambda: self.tw_ssh("twyned", src, dt, twc, tws))],
                       per_round=edit)
        # The bytes on the wire, from one more edit counted by a relay without delay (outside the
        # timed rounds, so the relay's own start costs them nothing).
        if res:
            try:
                edit()
                wire = {}
                for name, run in (("rsync", lambda: self.rsync_ssh(
                        "rsync", src, dr, "-a", link=(0, 0), count=count)), (
                        "twyned", lambda: self.tw_ssh("twyned", src, dt, twc, tws, link=(0, 0),
                                                      count=count))):
                    self.gone(count)
                    run()
                    up, down = wait_for(lambda: read_count(count)) or (0, 0)
                    wire[name] = up + down
                    log("   %-8s wire %d bytes" % (name, up + down))
                res["wire"] = wire
            except Failed as e:
                log("   wire bytes not counted: %s" % e)
        for d in (src, dr, dt, twc, tws):
            self.gone(d)

    def wan_rows(self):
        a = self.a
        src = self.path("w-src")
        for rtt in a.rtts:
            link = (rtt / 2, 0)
            self.fresh(src)
            self.make_tree("create", src, "--files", a.wan_files, "--depth", 2, "--fanout", 10)
            settle()
            self.tree_rows("w", src, a.wan_mutate_pct, link, socket_too=True, rounds=a.wan_rounds)
            self.file_row("wf", a.wan_mib, link, rounds=a.wan_rounds)
        self.gone(src)

    def rate_rows(self):
        a = self.a
        link = (25, 100)
        src = self.fresh(self.path("r-src"))
        self.make_tree("create", src, "--files", a.wan_files, "--depth", 2, "--fanout", 10)
        settle()
        files = self.count_files(src)
        dr, dt, ds = (self.path("r" + n) for n in ("-rsync", "-tw", "-sock"))
        homes = [self.path("r" + n) for n in ("-twc", "-tws", "-sockc", "-socks")]

        def first(run, *dirs):
            def go():
                for d in dirs:
                    self.fresh(d)
                return run()
            return go

        self.row("%s, ssh and socket root: first sync, %d files" % (link_text(link), files),
                 [("rsync", first(lambda: self.rsync_ssh("rsync", src, dr, "-a", link=link), dr)),
                  ("twyned", first(lambda: self.tw_ssh("twyned", src, dt, homes[0], homes[1],
                                                       link=link), dt, *homes[:2])),
                  ("socket", first(lambda: self.tw_socket("socket", src, ds, homes[2], homes[3],
                                                          link=link), ds, *homes[2:]))],
                 files, rounds=a.wan_rounds)
        for d in [src, dr, dt, ds] + homes:
            self.gone(d)
        ideal = a.rate_mib * 2**20 * 8 / (link[1] * 1e6)  # the file's bytes at the link's rate
        self.file_row("rf", a.rate_mib, link, rounds=a.wan_rounds, ideal=ideal)

    def huge_rows(self):
        a = self.a
        self.file_row("h", a.huge_mib, rounds=a.huge_rounds)

    # ---- sshd ------------------------------------------------------------------------------

    def start_sshd(self):
        if self.a.no_ssh:
            self.ssh_skip = "--no-ssh given"
            return
        if not shutil.which("rsync"):
            self.ssh_skip = "rsync is missing (scripts/setup --bench installs it)"
            return
        if not os.access("/usr/bin/time", os.X_OK):
            self.ssh_skip = "GNU time is missing"
            return
        d = self.path("sshd")
        r = subprocess.run([self.tool("loopback-sshd"), "start", d], capture_output=True,
                           text=True)
        if r.returncode != 0:
            self.ssh_skip = "the private sshd did not start: " + (
                r.stderr.strip() or "exit %d" % r.returncode)
            return
        self.sshd_dir = d
        self.ssh_opts = subprocess.run([self.tool("loopback-sshd"), "options", d],
                                       capture_output=True, text=True, check=True).stdout.split()

    def stop_sshd(self):
        if getattr(self, "sshd_dir", None):
            subprocess.run([self.tool("loopback-sshd"), "stop", self.sshd_dir])

    # ---- the whole run ---------------------------------------------------------------------

    def room(self, need, what):
        """Warns when the work folder cannot hold what the rows will write: a full disk fails a
        row late, with "No space left on device" in its log."""
        free = shutil.disk_usage(self.work).free
        if free < need:
            log("warning: %.1f GiB free in %s, %s need about %.1f GiB" % (
                free / 2**30, self.work, what, need / 2**30))

    def run(self):
        a = self.a
        os.makedirs(self.work, exist_ok=True)
        self.fresh(self.logs)
        only = a.only
        src = self.path("src")
        if only & {"local", "ssh"}:
            log("building %d files in %s" % (a.files, src))
            self.fresh(src)
            self.make_tree("create", src, "--files", a.files)
            self.tree_bytes = sum(os.path.getsize(os.path.join(dp, n))
                                  for dp, _, fs in os.walk(src) for n in fs)
            self.room(3 * self.tree_bytes, "the big tree's copies")
            settle()
        if only & {"huge"}:
            self.room(3 * a.huge_mib << 20, "the huge file's copies")
        self.start_sshd()
        try:
            if "local" in only:
                self.local_rows()
            for g, label, fn in (
                    ("ssh", "ssh rows", lambda: self.tree_rows("s", src, a.mutate_pct)),
                    ("sparse", "sparse file row", self.sparse_row),
                    ("huge", "huge file rows", self.huge_rows),
                    ("wan", "slow-link rows", self.wan_rows),
                    ("rate", "rate-limited rows", self.rate_rows)):
                if g not in only:
                    continue
                if self.ssh_opts:
                    fn()
                else:
                    self.skip(label, self.ssh_skip)
        finally:
            self.stop_sshd()
        self.print_table()
        if not a.keep:
            for n in os.listdir(self.work):
                if n not in ("logs", "results.json"):
                    self.gone(self.path(n))

    def print_table(self):
        a = self.a
        with open(self.path("results.json"), "w") as f:
            json.dump({"args": {k: sorted(v) if isinstance(v, set) else v
                                for k, v in vars(a).items()}, "rows": self.results}, f, indent=1)
        print()
        print("%d rounds (%d on a slow link, %d for the huge file), order rotated; wall min / "
              "median; CPU = median user+system seconds of client + server; ratio = run / "
              "reference in this run, wall min / median, and CPU" %
              (a.rounds, a.wan_rounds, a.huge_rounds))
        if self.tree_bytes:
            print("big tree: %d files, %.2f GiB" % (a.files, self.tree_bytes / 2**30))
        if self.ssh_skip:
            print("ssh rows skipped: " + self.ssh_skip)
        print()
        print("| work | run | wall | CPU | ratio wall | ratio CPU | peak memory | notes |")
        print("|---|---|---|---|---|---|---|---|")
        for r in self.results:
            if "failed" in r or "skipped" in r:
                print("| %s | — | %s | | | | | |" % (
                    r["label"], "failed: " + r["failed"] if "failed" in r else
                    "skipped: " + r["skipped"]))
                continue
            ref = r["runs"].get(r["ref"]) if r["ref"] else None
            for name, fs in r["runs"].items():
                walls = [f["wall"] for f in fs]
                line = [r["label"], name, "%.2f / %.2f s" % (min(walls), statistics.median(walls)),
                        cpu_text(fs)]
                if ref and name != r["ref"]:
                    rw = [f["wall"] for f in ref]
                    line.append("%.2f / %.2f" % (min(walls) / min(rw), statistics.median(walls) /
                                                 statistics.median(rw)))
                    c, rc = total_cpu(fs), total_cpu(ref)
                    line.append("%.2f" % (c / rc) if c is not None and rc else "—")
                else:
                    line += ["—", "—"]
                line.append(mem_text(fs, r["files"]))
                notes = []
                if r.get("mib"):
                    notes.append("%.0f MiB/s" % (r["mib"] / statistics.median(walls)))
                if r.get("ideal"):
                    notes.append("%.2f × the rate's %.2f s" % (min(walls) / r["ideal"], r["ideal"]))
                for k, what in (("fds", "client"), ("sfds", "server")):
                    v = [f[k] for f in fs if f.get(k) is not None]
                    if v:
                        notes.append("%s peak %d fds" % (what, max(v)))
                w = r.get("wire", {})
                if name in w:
                    notes.append("wire %.2f MiB" % (w[name] / 2**20))
                    if r["ref"] in w and name != r["ref"] and w[r["ref"]]:
                        notes.append("%.2f × %s's bytes" % (w[name] / w[r["ref"]], r["ref"]))
                line.append(", ".join(notes))
                print("| " + " | ".join(line) + " |")


def median_of(fs, key):
    v = [f[key] for f in fs if f.get(key) is not None]
    return statistics.median(v) if v else None


def total_cpu(fs):
    """Median over rounds of client + server CPU seconds."""
    v = [f["cpu"] + (f.get("scpu") or 0) for f in fs if f.get("cpu") is not None]
    return statistics.median(v) if v else None


def cpu_text(fs):
    c, s, ssh = median_of(fs, "cpu"), median_of(fs, "scpu"), median_of(fs, "sshcpu")
    if c is None:
        return "—"
    t = "%.2f s" % c if s is None else "%.2f + %.2f = %.2f s" % (c, s, total_cpu(fs))
    return t + (" (ssh %.2f)" % ssh if ssh is not None else "")


def mem_text(fs, files):
    out = []
    for k, what in (("peak", "client"), ("speak", "server")):
        v = [f[k] for f in fs if f.get(k)]
        if not v:
            continue
        m = "%s %.0f MiB" % (what, max(v) / 1024)
        if files:
            m += " (%.2f KiB per file)" % (max(v) / files)
        out.append(m)
    return ", ".join(out) or "—"


def brief(f):
    s = "%8.2f s  cpu %.2f" % (f["wall"], f["cpu"] or 0)
    if f.get("scpu") is not None:
        s += " + %.2f" % f["scpu"]
    if f.get("sshcpu") is not None:
        s += " (ssh %.2f)" % f["sshcpu"]
    s += "  %.1f MiB" % ((f["peak"] or 0) / 1024)
    if f.get("speak"):
        s += ", server %.1f MiB" % (f["speak"] / 1024)
    for k in ("fds", "sfds"):
        if f.get(k) is not None:
            s += ", %s %d" % (k, f[k])
    return s


def link_text(link):
    s = "%g ms round trip" % (2 * link[0])
    return s + (", %g Mbit/s" % link[1] if link[1] else "")


def read_count(path):
    try:
        with open(path) as f:
            up, down = f.read().split()
        return int(up), int(down)
    except (OSError, ValueError):
        return None


def settle():
    """Waits into the next second: twyned holds back a file modified in the current second (it may
    still be being written), which a user who syncs later never sees."""
    time.sleep(1.05 - time.time() % 1)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def become_subreaper():
    """Makes the processes that a run leaves behind this process's children (Linux)."""
    import ctypes
    pr_set_child_subreaper = 36
    if ctypes.CDLL(None, use_errno=True).prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        sys.exit("e2e: cannot become the subreaper of its runs: " +
                 os.strerror(ctypes.get_errno()))


GROUPS = {"local", "ssh", "sparse", "huge", "wan", "rate"}


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--twyned", required=True, help="the twyned-text program to measure")
    p.add_argument("--only", help="comma-separated groups: " + ", ".join(sorted(GROUPS)) +
                   " (all)")
    p.add_argument("--quick", action="store_true",
                   help="a small trial: 3000 files, 1 round, 32 MiB and 64 MiB files, 500 files "
                   "and 16 MiB on the slow link at 50 ms only (the size options still win)")
    p.add_argument("--files", type=int, help="files in the big tree (100000)")
    p.add_argument("--rounds", type=int, help="rounds per row (3)")
    p.add_argument("--mutate-pct", type=float, default=1,
                   help="percent changed/new/deleted in the big tree (1)")
    p.add_argument("--big-mib", type=int, help="size of the sparse file (128)")
    p.add_argument("--huge-mib", type=int, help="size of the huge file (1024)")
    p.add_argument("--huge-rounds", type=int, help="rounds of the huge file (--rounds)")
    p.add_argument("--rtts", help="round trips of the slow link in ms, comma-separated (10,50,100)")
    p.add_argument("--wan-files", type=int, help="files of the slow link's tree (2000)")
    p.add_argument("--wan-mib", type=int, help="size of the slow link's file (64)")
    p.add_argument("--rate-mib", type=int, help="size of the rate-limited link's file (64)")
    p.add_argument("--wan-mutate-pct", type=float, default=5,
                   help="percent changed/new/deleted on the slow link (5)")
    p.add_argument("--wan-rounds", type=int, help="rounds of the slow-link rows (--rounds)")
    p.add_argument("--timeout", type=int, default=1800, help="seconds one run may take (1800)")
    p.add_argument("--no-ssh", action="store_true", help="skip every row that needs ssh")
    p.add_argument("--keep", action="store_true", help="keep the trees afterwards")
    p.add_argument("--workdir", default=os.path.join(ROOT, "build", "bench", "e2e"),
                   help="where the trees go (build/bench/e2e)")
    a = p.parse_args()
    q = a.quick
    defaults = {"files": (100000, 3000), "rounds": (3, 1), "big_mib": (128, 32),
                "huge_mib": (1024, 64), "rtts": ("10,50,100", "50"), "wan_files": (2000, 500),
                "wan_mib": (64, 16), "rate_mib": (64, 16)}
    for k, v in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, v[q])
    for k in ("huge_rounds", "wan_rounds"):
        if getattr(a, k) is None:
            setattr(a, k, a.rounds)
    try:
        a.rtts = [float(x) for x in a.rtts.split(",")]
    except ValueError:
        p.error("--rtts takes round trips in ms, e.g. 10,50,100")
    a.only = set(a.only.split(",")) if a.only else set(GROUPS)
    if "delta" in a.only:
        a.only = (a.only - {"delta"}) | {"sparse"}
    if a.only - GROUPS:
        p.error("unknown group %s (groups: %s)" % (", ".join(sorted(a.only - GROUPS)),
                                                   ", ".join(sorted(GROUPS))))
    if not os.access(a.twyned, os.X_OK):
        p.error("no program at %s" % a.twyned)
    become_subreaper()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored when started with &
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("e2e: stopped"))  # still stops the sshd
    Bench(a).run()


if __name__ == "__main__":
    main()
