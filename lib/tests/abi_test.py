#!/usr/bin/env python3
"""libquorvel from another language: the shared library loaded with ctypes
and driven through its C interface alone, against a real helper.

The test starts the end-to-end helper build (its socket lies under the
build tree), has it launch the stand-in engine printing numbered lines, and
follows them with qv_follow and qv_next: every line numbered one more than
the last, and the engine's own counter with no line missing or repeated.
It then restarts the helper (SIGTERM, wait, start again, the engine again
through a second handle), reconnects the first handle, and expects a gap
that says the helper restarted, then the new helper's lines, again exactly
once. qv_fd must be readable whenever qv_next has something to hand out
(a line, a gap, the loss of the connection) and quiet once it has nothing.

  abi_test.py --lib LIB --helper BIN --engine BIN --e2e-dir DIR
              [--preload RUNTIME]

--preload: the sanitizer runtime an instrumented LIB needs (python itself
is not instrumented). The test runs itself again with it in LD_PRELOAD and
leak checking off for python; the helper and the engine get the
environment the test was started with.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

QV_OK, QV_TIMEOUT, QV_GAP, QV_PLAIN = 0, 1, 2, 3
QV_E_CONNECTION = -2

# The engine's lines: its counter (ten digits) and a blank, then filler.
NUMBERED = re.compile(rb"^(\d{10}) ")
EXITED = b"tarnix process exited"


class Line(ctypes.Structure):
    _fields_ = [
        ("seq", ctypes.c_int64),
        ("time_ms", ctypes.c_int64),
        ("level", ctypes.c_char_p),
        ("message", ctypes.c_void_p),
        ("message_length", ctypes.c_size_t),
        ("after_seq", ctypes.c_int64),
        ("helper_restarted", ctypes.c_int),
    ]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def load(path):
    lib = ctypes.CDLL(path)
    h = ctypes.c_void_p
    sigs = {
        "qv_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(h)]),
        "qv_close": (None, [h]),
        "qv_fd": (ctypes.c_int, [h]),
        "qv_version": (ctypes.c_int, [h, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_int64)]),
        "qv_start": (ctypes.c_int, [h, ctypes.c_char_p, ctypes.c_char_p,
                                    ctypes.c_char_p, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int64)]),
        "qv_stop": (ctypes.c_int, [h, ctypes.c_int,
                                   ctypes.POINTER(ctypes.c_int)]),
        "qv_follow": (ctypes.c_int, [h, ctypes.c_int64, ctypes.c_int]),
        "qv_next": (ctypes.c_int, [h, ctypes.c_int,
                                   ctypes.POINTER(ctypes.POINTER(Line))]),
        "qv_reconnect": (ctypes.c_int, [h, ctypes.c_int]),
        "qv_last_seq": (ctypes.c_int64, [h]),
        "qv_error_code": (ctypes.c_int64, [h]),
        "qv_error_message": (ctypes.c_char_p, [h]),
        "qv_result_name": (ctypes.c_char_p, [ctypes.c_int]),
        "qv_helper_build": (ctypes.c_int, [h, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_void_p)]),
        "qv_library_version": (ctypes.c_char_p, []),
        "qv_library_build": (ctypes.c_char_p, []),
        "qv_free": (None, [ctypes.c_void_p]),
        "qv_access": (ctypes.c_int, [h, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_void_p)]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


class Handle:
    """One qv_client, failing the test with the library's own words."""

    def __init__(self, lib, sock):
        self.lib = lib
        self.h = ctypes.c_void_p()
        rc = lib.qv_open(sock.encode(), ctypes.byref(self.h))
        self.expect(rc, QV_OK, "qv_open")

    def describe(self, rc):
        return "%s (%d: %s)" % (self.lib.qv_result_name(rc).decode(),
                                self.lib.qv_error_code(self.h),
                                self.lib.qv_error_message(self.h).decode())

    def expect(self, rc, want, what):
        check(rc == want, "%s: %s, want %s" %
              (what, self.describe(rc), self.lib.qv_result_name(want).decode()))

    def fd(self):
        return self.lib.qv_fd(self.h)

    def readable(self, timeout_ms):
        p = select.poll()
        p.register(self.fd(), select.POLLIN)
        return bool(p.poll(timeout_ms))

    def next(self, timeout_ms):
        """(result, line as a dict or None)."""
        out = ctypes.POINTER(Line)()
        rc = self.lib.qv_next(self.h, timeout_ms, ctypes.byref(out))
        if rc not in (QV_OK, QV_GAP):
            check(not out, "qv_next %s handed a line out" % rc)
            return rc, None
        l = out.contents
        line = {
            "seq": l.seq,
            "level": l.level,
            "message": ctypes.string_at(l.message, l.message_length),
            "after_seq": l.after_seq,
            "helper_restarted": l.helper_restarted,
        }
        self.lib.qv_free(out)
        return rc, line

    def close(self):
        self.lib.qv_close(self.h)
        self.h = None


class Follow:
    """What the caller has seen: the last seq, and the engine's counter."""

    def __init__(self, handle):
        self.handle = handle
        self.seq = 0
        self.counter = None  # the engine's last number, None before any
        self.lines = 0

    def take(self, line):
        check(line["seq"] == self.seq + 1,
              "seq %d after %d: %r" % (line["seq"], self.seq, line))
        self.seq = line["seq"]
        self.lines += 1
        m = NUMBERED.match(line["message"])
        if m:
            n = int(m.group(1))
            want = 0 if self.counter is None else self.counter + 1
            check(n == want, "engine line %d after %s" % (n, self.counter))
            self.counter = n

    def next_ready(self, timeout_ms=10000):
        """The next event, as a caller watching qv_fd gets it: the
        descriptor turns readable, and qv_next then returns at once."""
        h = self.handle
        check(h.readable(timeout_ms),
              "qv_fd not readable within %d ms (last seq %d)" %
              (timeout_ms, self.seq))
        rc, line = h.next(0)
        check(rc != QV_TIMEOUT, "qv_fd readable but qv_next timed out")
        return rc, line

    def lines_until(self, enough):
        """Takes lines until enough(line) holds for one."""
        while True:
            rc, line = self.next_ready()
            self.handle.expect(rc, QV_OK, "qv_next")
            self.take(line)
            if enough(line):
                return line

    def drain_quiet(self):
        """Takes what is left, then checks qv_fd is quiet while qv_next has
        nothing."""
        while True:
            rc, line = self.handle.next(300)
            if rc == QV_TIMEOUT:
                break
            self.handle.expect(rc, QV_OK, "qv_next")
            self.take(line)
        check(not self.handle.readable(0),
              "qv_fd readable while qv_next has nothing")


class Helper:
    """The end-to-end helper build, its paths under e2e_dir, which is made a
    link to a fresh directory of the test's own (as the C++ end-to-end tests
    do)."""

    def __init__(self, binary, e2e_dir, env):
        self.binary = binary
        self.e2e_dir = e2e_dir
        self.sock = os.path.join(e2e_dir, "run", "helper.sock")
        self.env = env
        self.proc = None
        self.real = tempfile.mkdtemp(prefix="quorvel-abi-")
        os.chmod(self.real, 0o755)
        if os.path.islink(e2e_dir):
            os.unlink(e2e_dir)
        elif os.path.exists(e2e_dir):
            shutil.rmtree(e2e_dir)
        os.symlink(self.real, e2e_dir)
        self.log = os.path.join(self.real, "helper.log")

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, env=self.env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            check(self.proc.poll() is None,
                  "the helper exited: %s" % self.log_text())
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect(self.sock)
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise Failure("the helper does not accept: %s" % self.log_text())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        self.proc = None
        check(rc == 0, "the helper exited with %d: %s" % (rc, self.log_text()))

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")[-4000:]

    def cleanup(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
        if os.path.islink(self.e2e_dir):
            os.unlink(self.e2e_dir)
        shutil.rmtree(self.real, ignore_errors=True)


def start_engine(handle, engine, script):
    pid = ctypes.c_int64()
    rc = handle.lib.qv_start(handle.h, engine.encode(), script.encode(), None,
                             10000, ctypes.byref(pid))
    handle.expect(rc, QV_OK, "qv_start")
    check(pid.value > 1, "qv_start gave pid %d" % pid.value)


def run(args, env):
    lib = load(args.lib)
    check(lib.qv_library_version() == b"1.2.0",
          "library version %r" % lib.qv_library_version())
    helper = Helper(args.helper, args.e2e_dir, env)
    try:
        # Numbered lines at a steady pace, for as long as the test needs.
        script = os.path.join(helper.real, "engine.script")
        with open(script, "w") as f:
            f.write("seqpace 100000000 60 1000 5\n")
        helper.start()

        a = Handle(lib, helper.sock)
        version, protocol = ctypes.c_void_p(), ctypes.c_int64()
        a.expect(lib.qv_version(a.h, 10000, ctypes.byref(version),
                                ctypes.byref(protocol)), QV_OK, "qv_version")
        check(ctypes.string_at(version) == b"1.2.0" and protocol.value == 1,
              "version %r, protocol %d" % (ctypes.string_at(version),
                                           protocol.value))
        lib.qv_free(version)
        # The helper and the library were built from one tree: one identity.
        build = ctypes.c_void_p()
        a.expect(lib.qv_helper_build(a.h, 10000, ctypes.byref(build)), QV_OK,
                 "qv_helper_build")
        own = lib.qv_library_build()
        check(ctypes.string_at(build) == own and
              re.match(rb"^1\.2\.0(\+[0-9A-Za-z.-]+)?$", own),
              "helper build %r, library build %r" %
              (ctypes.string_at(build), own))
        lib.qv_free(build)

        # What this connection may do: everything, in a build without rules.
        told = ctypes.c_void_p()
        a.expect(lib.qv_access(a.h, 10000, ctypes.byref(told)), QV_OK,
                 "qv_access")
        text = ctypes.string_at(told)
        lib.qv_free(told)
        check(b'"receivesOutput":true' in text and
              b'"mayControl":true' in text and b'"rules":' in text,
              "access %r" % text)

        start_engine(a, args.engine, script)
        a.expect(lib.qv_follow(a.h, 0, 10000), QV_OK, "qv_follow")
        f = Follow(a)
        f.lines_until(lambda l: f.counter is not None and f.counter >= 1500)
        check(lib.qv_last_seq(a.h) == f.seq,
              "qv_last_seq %d, last line %d" % (lib.qv_last_seq(a.h), f.seq))

        # The helper goes away: every line read before the loss comes out
        # once, then the loss itself, which qv_fd signals too.
        helper.stop()
        while True:
            rc, line = f.next_ready()
            if rc != QV_OK:
                break
            f.take(line)
        a.expect(rc, QV_E_CONNECTION, "qv_next after the helper ended")
        check(a.readable(0), "qv_fd quiet after the loss")
        rc, _ = a.next(0)
        a.expect(rc, QV_E_CONNECTION, "qv_next again after the loss")
        lost_after = f.seq

        # A new helper, and a new engine started by another handle, before
        # the first handle reconnects: the new numbering began at 1.
        helper.start()
        b = Handle(lib, helper.sock)
        start_engine(b, args.engine, script)
        b.close()
        a.expect(lib.qv_reconnect(a.h, 10000), QV_OK, "qv_reconnect")
        rc, gap = f.next_ready()
        a.expect(rc, QV_GAP, "qv_next after the reconnect")
        check(gap["helper_restarted"] == 1 and gap["after_seq"] == lost_after,
              "gap %r after seq %d" % (gap, lost_after))
        # The first number after the gap: 1, or 0 when the new helper had
        # no line yet; its first line is 1 either way.
        check(gap["seq"] in (0, 1), "the new helper's first line is %d" %
              gap["seq"])
        check(gap["level"] == b"" and gap["message"] == b"",
              "gap with text %r" % gap)
        f.seq = 0
        f.counter = None
        f.lines_until(lambda l: f.counter is not None and f.counter >= 1500)

        # Stopping the engine: its last lines, the exit notice, then nothing.
        was_running = ctypes.c_int(-1)
        a.expect(lib.qv_stop(a.h, 10000, ctypes.byref(was_running)), QV_OK,
                 "qv_stop")
        check(was_running.value == 1, "qv_stop: was_running %d" %
              was_running.value)
        f.lines_until(lambda l: l["message"] == EXITED)
        f.drain_quiet()
        a.close()
        helper.stop()
        print("followed %d lines, last seq %d" % (f.lines, f.seq))
    finally:
        helper.cleanup()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lib", required=True)
    p.add_argument("--helper", required=True)
    p.add_argument("--engine", required=True)
    p.add_argument("--e2e-dir", required=True)
    p.add_argument("--preload", default="")
    args = p.parse_args()

    if os.geteuid() != 0:
        print("SKIP: the helper must run as root")
        return 0

    marker = "QUORVEL_ABI_TEST_CHILD_ENV"
    if args.preload and marker not in os.environ:
        # Again, with the sanitizer runtime first in python; what the test
        # was started with is kept for the helper and the engine.
        env = dict(os.environ)
        env[marker] = repr(dict(os.environ))
        prior = env.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = args.preload + (" " + prior if prior else "")
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    child_env = dict(os.environ)
    if marker in os.environ:
        import ast
        child_env = ast.literal_eval(os.environ[marker])

    try:
        run(args, child_env)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
