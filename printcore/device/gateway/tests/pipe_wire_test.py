#!/usr/bin/python3
"""Wire tests of the named pipes and the cash-drawer gateway: pipehost holds
the endpoint (or the gateway over the simulated Bixolon printer), a raw
AF_UNIX socket of this script is the other end.

Usage: pipe_wire_test.py --host PIPEHOST --libdir BIXOLON_SIM_DIR --case pipes|peer|gateway
"""
import argparse
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

GATE = "\\\\.\\pipe\\kovprngate"


class Host:
    def __init__(self, path, env):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)
        self.lines = queue.Queue()
        self.other = []  # lines that were not answers
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for out in self.proc.stdout:
            self.lines.put(out.rstrip("\n"))
        self.lines.put(None)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            try:
                out = self.lines.get(timeout=10)
            except queue.Empty:
                raise AssertionError("no answer to " + line)
            if out is None:
                raise AssertionError("pipehost ended at " + line)
            if out.startswith("= "):
                return out[2:]
            self.other.append(out)

    def close(self):
        try:
            if self.proc.poll() is None:
                self.ask("quit")
        except (AssertionError, OSError):
            pass
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=20)


def expect(got, want, what):
    if got != want:
        raise AssertionError("%s: got %r, want %r" % (what, got, want))


def until(pred, what, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.002)
    raise AssertionError("timed out: " + what)


def connect(host, name):
    path = host.ask("path " + name).split(" ", 1)[1]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    end = time.monotonic() + 10
    while True:
        try:
            s.connect(path)
            return s
        except (ConnectionRefusedError, FileNotFoundError):
            if time.monotonic() > end:
                raise
            time.sleep(0.005)


def quiet(s, seconds=0.2):
    """What arrives within a short time (b"" when nothing)."""
    s.settimeout(seconds)
    try:
        return s.recv(16)
    except socket.timeout:
        return b""


def recv_exact(s, n, seconds=10):
    s.settimeout(seconds)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def case_pipes(host, tmp):
    expect(host.ask("open \\\\.\\pipe\\" + "n" * 90 + " 1 4 0"), "open 1", "99-character name")
    expect(any("basecom CBaseCom::CBaseCom line:94 Pipe Library Version  06.0001" in l for l in host.other), True,
           "banner")
    expect(host.ask("send 41"), "send 0 20102", "send without client")
    s = connect(host, "\\\\.\\pipe\\" + "n" * 90)
    until(lambda: host.ask("state").startswith("state 1"), "connected")
    s.sendall(b"AB\0")
    expect(host.ask("wait 3"), "count 3", "three bytes")
    expect(host.ask("find 0"), "find 3", "NUL at position 3")
    expect(host.ask("read 3"), "read 414200", "read")
    # 20 bytes into a ring of 12: the first 12 stay.
    s.sendall(bytes(range(0x61, 0x61 + 20)))
    until(lambda: host.ask("busy") == "busy 1", "overflow")
    until(lambda: int(host.ask("calls").split()[1]) >= 6, "all chunks")
    expect(host.ask("count"), "count 12", "ring full")
    expect(host.ask("read 12"), "read " + bytes(range(0x61, 0x61 + 12)).hex(), "first bytes kept")
    expect(host.ask("busy"), "busy 1", "busy until cleared")
    expect(host.ask("clear"), "clear", "clear")
    expect(host.ask("busy"), "busy 0", "cleared")
    # The client goes: broken (2), stopped (3), busy; a clear re-arms it.
    s.close()
    until(lambda: host.ask("state") == "state 2 3", "stopped after disconnect")
    expect(host.ask("busy"), "busy 1", "disconnected")
    expect(host.ask("error"), "error 20101", "read failed")
    host.ask("clear")
    expect(host.ask("state"), "state 0 0", "re-armed")
    s = connect(host, "\\\\.\\pipe\\" + "n" * 90)
    until(lambda: host.ask("state").startswith("state 1"), "next client")
    s.sendall(b"Z")
    expect(host.ask("wait 1"), "count 1", "next client's byte")
    s.close()
    host.ask("close")
    expect(host.ask("open \\\\.\\pipe\\" + "n" * 91 + " 1 4 0"), "open 0", "100-character name")


def case_peer(host, tmp):
    if os.geteuid() != 0:
        print("skipped: needs root to run a client under another user")
        return
    import pwd
    nobody = pwd.getpwnam("nobody")
    expect(host.ask("open \\\\.\\pipe\\guarded 1 100 0"), "open 1", "open")
    path = host.ask("path \\\\.\\pipe\\guarded").split(" ", 1)[1]
    # Open the file modes, so that only the credential check stands in the way.
    for p in (tmp, os.path.dirname(path), path):
        os.chmod(p, 0o777)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                s.connect(path)
                s.sendall(b"BXL.OCD\0")
                data = s.recv(16)
                os._exit(0 if data == b"" else 1)  # closed without a word
            except (ConnectionResetError, BrokenPipeError, PermissionError):
                os._exit(0)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    expect(os.WEXITSTATUS(status), 0, "another user is refused")
    expect(host.ask("state"), "state 0 0", "still waiting")
    expect(host.ask("count"), "count 0", "nothing of the refused peer")
    s = connect(host, "\\\\.\\pipe\\guarded")
    s.sendall(b"ok")
    expect(host.ask("wait 2"), "count 2", "own user served")
    s.close()


def case_gateway(host, tmp):
    expect(host.ask("gate close -1"), "gate -1", "close of -1")
    expect(host.ask("gate open"), "gate 0", "open")
    expect(host.ask("gate again"), "gate 0", "same handle again")
    s = connect(host, GATE)
    expect(host.ask("drawer 1"), "drawer 1", "drawer open")
    s.sendall(b"BXL.GST\0")
    expect(recv_exact(s, 2), b"\x31\x00", "state of an open drawer")
    host.ask("drawer 0")
    s.sendall(b"BXL.OCD\0")
    expect(recv_exact(s, 7), b"RET_OK\0", "open the drawer")
    expect(host.ask("drawerstate"), "drawer 1", "the drawer opened")
    s.sendall(b"HELLO\0")
    expect(recv_exact(s, 10), b"RET_ERROR\0", "unknown request")
    # Without its NUL a request gets no answer until the NUL comes.
    s.sendall(b"BXL.GST")
    expect(quiet(s), b"", "no answer without NUL")
    s.sendall(b"\0")
    expect(recv_exact(s, 2), b"1\0", "answer after the NUL")
    # 101 bytes without a NUL are dropped unanswered.
    s.sendall(b"x" * 101)
    expect(quiet(s), b"", "101 bytes dropped")
    got = b""
    for _ in range(20):
        s.sendall(b"BXL.GST\0")
        got = quiet(s)
        if got:
            break
    expect(got, b"1\0", "answered again after the drop")
    s.sendall(b"BXL.GST\0BXL.OCD\0")
    expect(recv_exact(s, 9), b"1\0RET_OK\0", "two requests, two answers in order")
    s.close()
    # The pipe is re-armed for the next client.
    s = connect(host, GATE)
    s.sendall(b"BXL.GST\0")
    expect(recv_exact(s, 2), b"1\0", "next client")
    s.close()
    expect(host.ask("gate close"), "gate 0", "close")
    expect(host.ask("gate close"), "gate -1", "closed once")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--case", required=True, choices=["pipes", "peer", "gateway"])
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="kov_pipewire_")
    env = dict(os.environ)
    for key in ("KOV_RUNTIME_DIR", "KOV_IPC_GROUP", "KOV_LOG_DIR", "KOV_STORECARD_DIR", "KOV_DUMP_DIR"):
        env.pop(key, None)
    prefix = os.environ.get("KOV_TEST_IPC_LEAD", "") + "pw%d" % os.getpid()
    env.update({"KOV_ROOT": tmp, "KOV_RUNTIME_ROOT": tmp, "KOV_IPC_PREFIX": prefix,
                "KOV_LIB_DIR": args.libdir, "KOV_FIRMWARE_DIR": os.path.join(tmp, "fw")})
    host = Host(args.host, env)
    try:
        {"pipes": case_pipes, "peer": case_peer, "gateway": case_gateway}[args.case](host, tmp)
    finally:
        host.close()
        shutil.rmtree(tmp, ignore_errors=True)
        for name in os.listdir("/dev/shm"):
            if name.startswith((prefix + ".", "sem." + prefix + ".")):
                os.unlink(os.path.join("/dev/shm", name))
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
