#!/usr/bin/env python3
"""The benchmark's own tools do what its figures rely on: make-tree gives the same bytes for the
same arguments, delay-relay carries every byte, holds it for its delay and keeps to its rate, and
loopback-sshd lets a client in with the environment it asks for."""
import fcntl
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")


def tool(name):
    return os.path.join(BENCH, name)


def digest(root):
    """sha256 over every file's relative name and bytes, in name order."""
    h = hashlib.sha256()
    for here, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            p = os.path.join(here, n)
            h.update(os.path.relpath(p, root).encode() + b"\0")
            with open(p, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


class Tmp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bench-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)


class MakeTree(Tmp):
    def test_same_bytes_as_the_figures_were_measured_on(self):
        # The digest of the trees every earlier figure was measured on: a change to the generator
        # (a draw more or less, another order) makes figures incomparable, and fails here.
        mt = tool("make-tree")
        d = os.path.join(self.dir, "D")
        big = os.path.join(self.dir, "big")
        for args in (["create", d, "--files", "300", "--depth", "2", "--fanout", "3", "--seed", "5"],
                     ["mutate", d, "--modify", "5", "--create", "5", "--delete", "5", "--seed", "7"],
                     ["bigfile", big, "--mib", "2"],
                     ["edit", big, "--every-kib", "64", "--seed", "9"]):
            subprocess.run([mt, *args], check=True)
        self.assertEqual(sum(len(fs) for _, _, fs in os.walk(d)), 300)  # 15 gone, 15 new
        self.assertEqual(os.path.getsize(big), 2 << 20)
        self.assertEqual(digest(self.dir),
                         "7750203d977bab9abeb77d49ccd99f8850eaab902d87a9be2072966e0ea3943d")


class DelayRelay(Tmp):
    def relay(self, *args, cmd=("cat",)):
        return subprocess.Popen([tool("delay-relay"), *args, "--", *cmd], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, bufsize=0)

    def test_carries_every_byte_both_ways_and_the_status(self):
        count = os.path.join(self.dir, "count")
        data = os.urandom(6 << 20)
        p = self.relay("--ms", "5", "--count", count)
        got = bytearray()
        reader = threading.Thread(target=lambda: got.extend(p.stdout.read()))
        reader.start()
        p.stdin.write(data)
        p.stdin.close()
        reader.join()
        self.assertEqual(p.wait(), 0)
        self.assertTrue(bytes(got) == data, "the bytes that came back differ")
        with open(count) as f:
            self.assertEqual(f.read().split(), [str(len(data))] * 2)
        q = self.relay("--ms", "1", cmd=("sh", "-c", "exit 3"))
        q.stdin.close()
        self.assertEqual(q.wait(), 3)

    def test_pipes_hold_a_burst_while_the_relay_is_busy(self):
        # The pipes on both sides of the relay hold 1 MiB, not the default 64 KiB: a writer on
        # either side would otherwise wait for the relay's thread.
        probe = ("import fcntl, sys; "
                 "print(fcntl.fcntl(0, 1032), fcntl.fcntl(1, 1032), file=sys.stderr)")
        r, w = os.pipe()
        p = subprocess.Popen([tool("delay-relay"), "--ms", "1", "--", sys.executable, "-c", probe],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=w, bufsize=0)
        os.close(w)
        sizes = os.read(r, 100).split()
        sizes += [fcntl.fcntl(p.stdin.fileno(), 1032), fcntl.fcntl(p.stdout.fileno(), 1032)]
        os.close(r)
        p.stdin.close()
        self.assertEqual(p.wait(), 0)
        self.assertEqual([int(x) for x in sizes], [1 << 20] * 4)

    def test_a_round_trip_costs_twice_the_delay(self):
        p = self.relay("--ms", "60")
        times = []
        for _ in range(3):
            t = time.monotonic()
            p.stdin.write(b"x")
            self.assertEqual(p.stdout.read(1), b"x")
            times.append(time.monotonic() - t)
        p.stdin.close()
        p.wait()
        self.assertGreaterEqual(min(times), 0.119)
        self.assertLess(min(times), 0.120 + 3.0)  # a busy machine may add, never remove

    def test_rate_bounds_each_direction(self):
        # 1.5 MB at 24 Mbit/s (3 MB/s) take at least 0.5 s to go through, whatever the delay.
        p = self.relay("--ms", "0", "--mbit", "24")
        t = time.monotonic()
        got = bytearray()
        reader = threading.Thread(target=lambda: got.extend(p.stdout.read()))
        reader.start()
        p.stdin.write(b"\0" * 1500000)
        p.stdin.close()
        reader.join()
        p.wait()
        spent = time.monotonic() - t
        self.assertEqual(len(got), 1500000)
        self.assertGreaterEqual(spent, 0.5)
        self.assertLess(spent, 0.5 + 5.0)

    def test_tcp_proxy(self):
        srv = socket.socket()
        self.addCleanup(srv.close)
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)

        def echo():
            c, _ = srv.accept()
            while True:
                b = c.recv(65536)
                if not b:
                    break
                c.sendall(b)
            c.close()

        threading.Thread(target=echo, daemon=True).start()
        count = os.path.join(self.dir, "count")
        r = subprocess.Popen([tool("delay-relay"), "--ms", "40", "--count", count, "--tcp", "0",
                              "127.0.0.1:%d" % srv.getsockname()[1]], stdout=subprocess.PIPE)
        self.addCleanup(r.stdout.close)
        self.addCleanup(r.wait)
        self.addCleanup(r.kill)
        port = int(r.stdout.readline())
        s = socket.create_connection(("127.0.0.1", port))
        t = time.monotonic()
        s.sendall(b"ping")
        self.assertEqual(s.recv(4), b"ping")
        self.assertGreaterEqual(time.monotonic() - t, 0.079)
        data = os.urandom(3 << 20)
        got = bytearray()

        def drain():
            while True:
                b = s.recv(65536)
                if not b:
                    return
                got.extend(b)

        reader = threading.Thread(target=drain)
        reader.start()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        reader.join()
        s.close()
        self.assertTrue(bytes(got) == data, "the bytes that came back differ")
        for _ in range(100):  # written once the connection is over
            if os.path.exists(count):
                break
            time.sleep(0.05)
        with open(count) as f:
            self.assertEqual(f.read().split(), [str(len(data) + 4)] * 2)


@unittest.skipUnless(shutil.which("sshd") or os.access("/usr/sbin/sshd", os.X_OK),
                     "no sshd (openssh-server)")
class LoopbackSshd(Tmp):
    def test_lets_a_client_in_with_its_environment(self):
        d = os.path.join(self.dir, "sshd")
        sshd = tool("loopback-sshd")
        r = subprocess.run([sshd, "start", d], capture_output=True, text=True)
        if r.returncode != 0 and "let no client in" in r.stderr and os.getuid() != 0:
            self.skipTest("sshd does not let this user in: " + r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(subprocess.run, [sshd, "stop", d])
        opts = subprocess.run([sshd, "options", d], capture_output=True, text=True,
                              check=True).stdout.split()
        out = subprocess.run(["ssh", *opts, "-o", "SendEnv=TWYNED", "127.0.0.1", "echo $TWYNED"],
                             capture_output=True, text=True, env={**os.environ, "TWYNED": "/x/y"},
                             stdin=subprocess.DEVNULL)
        self.assertEqual((out.returncode, out.stdout), (0, "/x/y\n"), out.stderr)
        subprocess.run([sshd, "stop", d], check=True)
        for _ in range(40):  # the server ends soon after the signal
            gone = subprocess.run(["ssh", *opts, "127.0.0.1", "true"], capture_output=True,
                                  stdin=subprocess.DEVNULL)
            if gone.returncode != 0:
                break
            time.sleep(0.05)
        self.assertNotEqual(gone.returncode, 0, "sshd still lets clients in after stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
