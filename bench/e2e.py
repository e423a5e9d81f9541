#!/usr/bin/env python3
"""End-to-end benchmark: twyned side by side with rsync (and cp) on the same trees.

  e2e.py --twyned PATH [--files N] [--rounds R] [--big-mib M] [--huge-mib M] [--quick] ...

Every row runs each command once per round, the order rotated from round to round, on the same
warm trees; a row prints the min and median wall time of each command, twyned's time divided by
the reference's (min / median), and twyned's peak memory (client, and server when it runs apart).
Trees come from make-tree; the ssh rows use a private sshd on 127.0.0.1 (loopback-sshd) and are
skipped, with the reason, when it cannot start. Nothing here is part of the tests.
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


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Failed(Exception):
    pass


class Bench:
    def __init__(self, a):
        self.a = a
        self.tw = os.path.abspath(a.twyned)
        self.work = os.path.abspath(a.workdir)
        self.tools = os.path.abspath(a.tools)
        self.ssh_opts = None  # list of ssh options once the private sshd answers
        self.ssh_skip = None  # why the ssh rows are skipped
        self.results = []  # rows as dicts
        self.seed = 100
        self.logs = os.path.join(self.work, "logs")

    # ---- helpers ---------------------------------------------------------------------------

    def path(self, *p):
        return os.path.join(self.work, *p)

    def make_tree(self, *args):
        subprocess.run([os.path.join(self.tools, "make-tree"), *map(str, args)], check=True)

    def fresh(self, d):
        if os.path.lexists(d):
            subprocess.run(["rm", "-rf", d], check=True)
        os.makedirs(d)
        return d

    def gone(self, d):
        if os.path.lexists(d):
            subprocess.run(["rm", "-rf", d], check=True)

    def mutate(self, d):
        self.seed += 1
        p = self.a.mutate_pct
        self.make_tree("mutate", d, "--modify", p, "--create", p, "--delete", p, "--seed", self.seed)
        settle()


    def count_files(self, d):
        return sum(len(fs) for _, _, fs in os.walk(d))

    def timed(self, name, argv, env=None):
        """Runs argv; (wall seconds, peak RSS in KiB of the process and its waited children)."""
        os.sync()  # writeback of the previous run must not land in this one
        out = open(os.path.join(self.logs, name + ".log"), "ab")
        out.write(("\n$ " + shlex.join(argv) + "\n").encode())
        out.flush()
        # GNU time execs the command from a small process of its own: a child forked from this
        # Python would count Python's memory in its peak.
        peakfile = os.path.join(self.work, "peak")
        self.gone(peakfile)
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peakfile, *argv],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                             start_new_session=True)
        timer = threading.Timer(self.a.timeout, lambda: os.killpg(p.pid, signal.SIGKILL))
        timer.start()
        p.wait()
        t = time.monotonic() - t0
        timer.cancel()
        out.close()
        if p.returncode != 0:
            why = "timed out after %d s" % self.a.timeout if t >= self.a.timeout else \
                "exit %d" % p.returncode
            raise Failed("%s: %s (see %s)" % (name, why, out.name))
        return t, read_peak(peakfile)

    def tw_env(self, twdir):
        env = dict(os.environ)
        env["TWYNED"] = self.fresh(twdir) if not os.path.isdir(twdir) else twdir
        return env

    def tw_argv(self, r1, r2, *extra):
        argv = [self.tw, r1, r2, "-batch", *extra]
        if r2.startswith("ssh://"):
            argv += ["-sshargs", " ".join(self.ssh_opts), "-servercmd", self.path("server-wrap")]
        return argv

    def server_wrapper(self, twdir):
        """The command that sshd runs: the server with its own TWYNED, its peak recorded."""
        self.gone(self.path("server-peak"))
        w = self.path("server-wrap")
        with open(w, "w") as f:
            f.write("#!/bin/sh\nTWYNED=%s exec /usr/bin/time -f %%M -o %s %s \"$@\"\n" %
                    (shlex.quote(twdir), shlex.quote(self.path("server-peak")),
                     shlex.quote(self.tw)))
        os.chmod(w, 0o755)

    def server_peak(self):
        # The server ends after the client, once ssh has closed its input; time creates the file
        # at the start and fills it at the end.
        for _ in range(200):
            peak = read_peak(self.path("server-peak"))
            if peak is not None:
                return peak
            time.sleep(0.05)
        return None

    def ssh_url(self, d):
        return "ssh://127.0.0.1/" + d  # d is absolute: ssh://host//abs/path

    def rsync_ssh(self, *args):
        return ["rsync", "-e", "ssh " + " ".join(self.ssh_opts), *args]

    # ---- rows ------------------------------------------------------------------------------

    def row(self, label, runs, files=None, per_round=None, rounds=None):
        """runs: list of (name, run) where run() -> (seconds, peak KiB, server KiB or None); the
        first is the reference of the ratio, the one named twyned is measured against it.
        per_round() prepares each round before its runs."""
        log("== " + label)
        times = {n: [] for n, _ in runs}
        peaks = {n: [] for n, _ in runs}
        speaks = {n: [] for n, _ in runs}
        try:
            for r in range(rounds or self.a.rounds):
                if per_round:
                    per_round()
                k = r % len(runs)
                for name, run in runs[k:] + runs[:k]:
                    t, peak, speak = run()
                    times[name].append(t)
                    peaks[name].append(peak)
                    if speak is not None:
                        speaks[name].append(speak)
                    log("   %-8s %8.2f s  %7.1f MiB%s" % (
                        name, t, peak / 1024, "" if speak is None else
                        ", server %.1f MiB" % (speak / 1024)))
        except Failed as e:
            log("   FAILED: %s" % e)
            self.results.append({"label": label, "failed": str(e)})
            return
        top = lambda xs: max(xs) if xs else None
        self.results.append({"label": label, "times": times, "peak": top(peaks["twyned"]),
                             "speak": top(speaks["twyned"]), "files": files, "ref": runs[0][0],
                             "peaks": {n: top(v) for n, v in peaks.items()},
                             "speaks": {n: top(v) for n, v in speaks.items()}})

    def local_rows(self):
        a = self.a
        src = self.path("src")
        files = self.count_files(src)
        dr, dc, dt, twd = self.path("l-rsync"), self.path("l-cp"), self.path("l-tw"), self.path(
            "l-twhome")

        def rsync_first():
            self.fresh(dr)
            return (*self.timed("rsync", ["rsync", "-a", src + "/", dr + "/"]), None)

        def cp_first():
            self.gone(dc)
            return (*self.timed("cp", ["cp", "-a", src, dc]), None)

        def tw_first():
            self.fresh(dt)
            env = self.tw_env(self.fresh(twd))
            return (*self.timed("twyned", self.tw_argv(src, dt), env), None)

        self.row("local first sync", [("rsync", rsync_first), ("twyned", tw_first), ("cp", cp_first)],
                 files)
        self.gone(dc)

        def rsync_again(*extra):
            return lambda: (*self.timed("rsync", ["rsync", "-a", "--delete", *extra, src + "/",
                                                  dr + "/"]), None)

        def tw_again(*extra):
            return lambda: (*self.timed("twyned", self.tw_argv(src, dt, *extra), self.tw_env(twd)),
                            None)

        self.row("local no-change rerun", [("rsync", rsync_again()), ("twyned", tw_again())], files)
        self.row("local rerun, -fastcheck false vs rsync -c",
                 [("rsync", rsync_again("-c")), ("twyned", tw_again("-fastcheck", "false"))], files)
        self.row("local, after %g%% changed, new, deleted" % a.mutate_pct,
                 [("rsync", rsync_again()), ("twyned", tw_again())], files,
                 per_round=lambda: self.mutate(src))

    def ssh_rows(self):
        a = self.a
        src = self.path("src")
        files = self.count_files(src)
        dr, dt = self.path("s-rsync"), self.path("s-tw")
        twc, tws = self.path("s-twhome"), self.path("s-twserver")

        def rsync_first():
            self.fresh(dr)
            return (*self.timed("rsync", self.rsync_ssh("-a", src + "/", "127.0.0.1:" + dr + "/")),
                    None)

        def tw_run(first, *extra):
            def run():
                if first:
                    self.fresh(dt)
                    self.fresh(twc)
                    self.fresh(tws)
                self.server_wrapper(tws)
                t, peak = self.timed("twyned", self.tw_argv(src, self.ssh_url(dt), *extra),
                                     self.tw_env(twc))
                return t, peak, self.server_peak()

            return run

        def rsync_again():
            return (*self.timed("rsync", self.rsync_ssh("-a", "--delete", src + "/",
                                                        "127.0.0.1:" + dr + "/")), None)

        self.row("ssh first sync", [("rsync", rsync_first), ("twyned", tw_run(True))], files)
        self.row("ssh no-change rerun", [("rsync", rsync_again), ("twyned", tw_run(False))], files)
        self.row("ssh, after %g%% changed, new, deleted" % a.mutate_pct,
                 [("rsync", rsync_again), ("twyned", tw_run(False))], files,
                 per_round=lambda: self.mutate(src))
        self.gone(dr)
        self.gone(dt)

    def delta_row(self):
        a = self.a
        src = self.fresh(self.path("d-src"))
        f = os.path.join(src, "big.dat")
        self.make_tree("bigfile", f, "--mib", a.big_mib)
        dr, dt = self.fresh(self.path("d-rsync")), self.fresh(self.path("d-tw"))
        twc, tws = self.fresh(self.path("d-twhome")), self.fresh(self.path("d-twserver"))
        try:
            self.timed("rsync", self.rsync_ssh("-a", src + "/", "127.0.0.1:" + dr + "/"))
            self.server_wrapper(tws)
            self.timed("twyned", self.tw_argv(src, self.ssh_url(dt)), self.tw_env(twc))
        except Failed as e:
            self.results.append({"label": "%d MiB file, 16 bytes changed every 64 KiB, ssh" %
                                 a.big_mib, "failed": "first copy: %s" % e})
            return

        def rsync_run():
            return (*self.timed("rsync", self.rsync_ssh("-a", src + "/", "127.0.0.1:" + dr + "/")),
                    None)

        def tw_run():
            self.server_wrapper(tws)
            t, peak = self.timed("twyned", self.tw_argv(src, self.ssh_url(dt)), self.tw_env(twc))
            return t, peak, self.server_peak()

        edits = [0]

        def edit():
            edits[0] += 1
            self.make_tree("edit", f, "--every-kib", 64, "--seed", 1000 + edits[0])
            settle()

        self.row("%d MiB file, 16 bytes changed every 64 KiB, ssh" % a.big_mib,
                 [("rsync", rsync_run), ("twyned", tw_run)], per_round=edit)
        for d in (src, dr, dt):
            self.gone(d)

    def huge_rows(self):
        a = self.a
        src = self.fresh(self.path("h-src"))
        self.make_tree("bigfile", os.path.join(src, "huge.dat"), "--mib", a.huge_mib)
        dr, ds, dt = self.path("h-rsync"), self.path("h-sock"), self.path("h-tw")
        twc, tws = self.path("h-twhome"), self.path("h-twserver")
        label = "1 GiB file" if a.huge_mib == 1024 else "%d MiB file" % a.huge_mib
        runs = []
        if self.ssh_opts:
            def rsync_run():
                self.fresh(dr)
                return (*self.timed("rsync", self.rsync_ssh("-a", "--whole-file", src + "/",
                                                            "127.0.0.1:" + dr + "/")), None)

            def tw_ssh():
                self.fresh(dt)
                self.fresh(twc)
                self.server_wrapper(self.fresh(tws))
                t, peak = self.timed("twyned", self.tw_argv(src, self.ssh_url(dt)),
                                     self.tw_env(twc))
                return t, peak, self.server_peak()

            runs += [("rsync", rsync_run), ("twyned", tw_ssh)]

        def tw_socket():
            self.fresh(ds)
            self.fresh(twc)
            env = self.tw_env(self.fresh(tws))
            port = free_port()
            speakfile = self.path("socket-server-peak")
            self.gone(speakfile)
            srv = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", speakfile, self.tw,
                                    "-socket", str(port), "-host", "127.0.0.1"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, start_new_session=True)
            line = srv.stderr.readline()
            if b"server started" not in line:
                srv.kill()
                srv.wait()
                raise Failed("socket server did not start: %r" % line)
            try:
                t, peak = self.timed("socket", self.tw_argv(
                    src, "socket://127.0.0.1:%d/%s" % (port, ds), "-killserver"), self.tw_env(twc))
            finally:
                timer = threading.Timer(30, srv.kill)
                timer.start()
                srv.wait()
                timer.cancel()
                srv.stderr.close()
            return t, peak, read_peak(speakfile)

        # The socket run counts as "socket"; its figures go into a row of their own below.
        runs += [("socket", tw_socket)]
        if not self.ssh_opts:
            runs = [("twyned", runs[0][1])]
        self.row(label + " over ssh and a socket root vs rsync -e ssh --whole-file", runs,
                 rounds=a.huge_rounds)
        res = self.results.pop()
        if "failed" in res:
            self.results.append({"label": label + ", ssh and socket root", "failed": res["failed"]})
        else:
            t = res["times"]
            if "rsync" in t:
                self.results.append({"label": label + " over ssh vs rsync --whole-file",
                                     "times": {"rsync": t["rsync"], "twyned": t["twyned"]},
                                     "peak": res["peak"], "speak": res["speak"], "files": None,
                                     "ref": "rsync", "mib": a.huge_mib})
                self.results.append({"label": label + " over a socket root vs rsync --whole-file",
                                     "times": {"rsync": t["rsync"], "twyned": t["socket"]},
                                     "peak": res["peaks"]["socket"],
                                     "speak": res["speaks"]["socket"], "files": None,
                                     "ref": "rsync", "mib": a.huge_mib})
            else:
                self.results.append({"label": label + " over a socket root (no ssh: no reference)",
                                     "times": {"twyned": t["twyned"]}, "peak": res["peak"],
                                     "speak": res["speak"], "files": None, "ref": None,
                                     "mib": a.huge_mib})
        for d in (src, dr, ds, dt):
            self.gone(d)

    # ---- sshd ------------------------------------------------------------------------------

    def start_sshd(self):
        if self.a.no_ssh:
            self.ssh_skip = "--no-ssh given"
            return
        tool = os.path.join(self.tools, "loopback-sshd")
        d = self.path("sshd")
        port = free_port()
        r = subprocess.run([tool, "start", d, str(port)], capture_output=True, text=True)
        if r.returncode != 0:
            self.ssh_skip = "the private sshd did not start: " + (r.stderr.strip() or "exit %d" %
                                                                   r.returncode)
            return
        self.sshd_dir = d
        opts = subprocess.run([tool, "ssh-options", d], capture_output=True, text=True,
                              check=True).stdout.split()
        self.ssh_opts = opts
        if not shutil.which("rsync"):
            self.ssh_skip = "rsync is missing"
            self.ssh_opts = None

    def stop_sshd(self):
        if getattr(self, "sshd_dir", None):
            subprocess.run([os.path.join(self.tools, "loopback-sshd"), "stop", self.sshd_dir])

    # ---- the whole run ---------------------------------------------------------------------

    def run(self):
        a = self.a
        os.makedirs(self.work, exist_ok=True)
        self.fresh(self.logs)
        src = self.path("src")
        log("building %d files in %s" % (a.files, src))
        self.fresh(src)
        self.make_tree("create", src, "--files", a.files)
        settle()
        only = set(a.only.split(",")) if a.only else {"local", "ssh", "delta", "huge"}
        self.start_sshd()
        try:
            if "local" in only:
                self.local_rows()
            if self.ssh_opts:
                if "ssh" in only:
                    self.ssh_rows()
                if "delta" in only:
                    self.delta_row()
            else:
                log("== ssh rows skipped: " + self.ssh_skip)
            if "huge" in only:
                self.huge_rows()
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
            json.dump({"args": vars(a), "rows": self.results}, f, indent=1)
        print()
        print("%d files (%.2f GiB), %d rounds (%d for the big file), order rotated; times min / "
              "median; ratio = twyned / reference in this run" %
              (a.files, self.tree_bytes / 2**30, a.rounds, a.huge_rounds))
        if self.ssh_skip:
            print("ssh rows skipped: " + self.ssh_skip)
        print()
        print("| work | reference | twyned | ratio | twyned peak memory |")
        print("|---|---|---|---|---|")
        for r in self.results:
            if "failed" in r:
                print("| %s | — | failed: %s | — | — |" % (r["label"], r["failed"]))
                continue
            t = r["times"]
            fig = lambda xs: "%.2f / %.2f s" % (min(xs), statistics.median(xs))
            tw = t["twyned"]
            refs = []
            ratio = "—"
            ref = r["ref"]
            if ref:
                rt = t[ref]
                refs.append("%s %s" % (ref, fig(rt)))
                ratio = "%.2f / %.2f" % (min(tw) / min(rt), statistics.median(tw) /
                                         statistics.median(rt))
            for n, xs in t.items():
                if n not in ("twyned", ref):
                    refs.append("%s %s (ratio %.2f / %.2f)" % (
                        n, fig(xs), min(tw) / min(xs), statistics.median(tw) / statistics.median(xs)))
            twfig = fig(tw)
            if r.get("mib"):
                twfig += " (%.0f MiB/s)" % (r["mib"] / statistics.median(tw))
            mem = []
            if r["peak"]:
                m = "client %.0f MiB" % (r["peak"] / 1024) if r["speak"] else "%.0f MiB" % (
                    r["peak"] / 1024)
                if r["files"]:
                    m += " (%.2f KiB per file)" % (r["peak"] / r["files"])
                mem.append(m)
            if r["speak"]:
                m = "server %.0f MiB" % (r["speak"] / 1024)
                if r["files"]:
                    m += " (%.2f KiB per file)" % (r["speak"] / r["files"])
                mem.append(m)
            print("| %s | %s | %s | %s | %s |" % (r["label"], "; ".join(refs) or "—", twfig, ratio,
                                                  ", ".join(mem) or "—"))


def settle():
    """Waits into the next second: twyned holds back a file modified in the current second (it may
    still be being written), which a user who syncs later never sees."""
    time.sleep(1.05 - time.time() % 1)


def read_peak(path):
    """The peak in KiB that GNU time wrote (its last line), or None."""
    try:
        with open(path) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def default_tools():
    """../shared/bench beside the project; from a linked worktree, beside the main checkout."""
    cands = [os.path.join(os.path.dirname(ROOT), "shared", "bench")]
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "--path-format=absolute",
                        "--git-common-dir"], capture_output=True, text=True)
    if r.returncode == 0:
        main_root = os.path.dirname(r.stdout.strip())
        cands.append(os.path.join(os.path.dirname(main_root), "shared", "bench"))
    for c in cands:
        if os.path.isdir(c):
            return c
    return cands[0]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--twyned", required=True, help="the twyned-text program to measure")
    p.add_argument("--files", type=int, help="files in the tree (100000)")
    p.add_argument("--rounds", type=int, help="rounds per row (3)")
    p.add_argument("--big-mib", type=int, help="size of the delta file (256)")
    p.add_argument("--huge-mib", type=int, help="size of the single-file row (1024)")
    p.add_argument("--huge-rounds", type=int, help="rounds of the single-file row (--rounds)")
    p.add_argument("--mutate-pct", type=float, default=1, help="percent changed/new/deleted (1)")
    p.add_argument("--timeout", type=int, default=1800, help="seconds one run may take (1800)")
    p.add_argument("--quick", action="store_true",
                   help="a small trial: 3000 files, 1 round, 32 MiB and 64 MiB files (the "
                   "size options still win)")
    p.add_argument("--no-ssh", action="store_true", help="skip the ssh rows")
    p.add_argument("--only", help="comma-separated groups of rows to run: local, ssh, delta, huge "
                   "(all)")
    p.add_argument("--keep", action="store_true", help="keep the trees afterwards")
    p.add_argument("--workdir", default=os.path.join(ROOT, "build", "bench", "e2e"),
                   help="where the trees go (build/bench/e2e)")
    p.add_argument("--tools", help="the folder of make-tree and loopback-sshd (../shared/bench "
                   "beside the project, or beside its main checkout)")
    a = p.parse_args()
    sizes = (3000, 1, 32, 64) if a.quick else (100000, 3, 256, 1024)
    for k, v in zip(("files", "rounds", "big_mib", "huge_mib"), sizes):
        if getattr(a, k) is None:
            setattr(a, k, v)
    if a.tools is None:
        a.tools = default_tools()
    if a.huge_rounds is None:
        a.huge_rounds = a.rounds
    for t in ("make-tree", "loopback-sshd"):
        if not os.access(os.path.join(a.tools, t), os.X_OK):
            sys.exit("e2e: %s not found in %s (give --tools)" % (t, a.tools))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored when started with &
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("e2e: stopped"))  # still stops the sshd
    b = Bench(a)
    b.tree_bytes = 0
    orig = b.make_tree

    def make_tree_counting(*args):
        orig(*args)
        if args[0] == "create":
            b.tree_bytes = sum(os.path.getsize(os.path.join(dp, n))
                               for dp, _, fs in os.walk(args[1]) for n in fs)

    b.make_tree = make_tree_counting
    b.run()


if __name__ == "__main__":
    main()
