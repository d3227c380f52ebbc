#!/usr/bin/python3
"""Timed probes of a service's request server under load (figures to read,
not a test): each starts the service program on a free loopback port with
folders of its own, runs its load and prints what it measured.

  transport_probe.py PROBE --program BIN --proto FILE [options]

PROBE:
  requests  one DEALER asks a quiet request (printgate GetMsSinceBoot,
            drawerhub ServedRoot) 100,000 times a round, 5 rounds: RSS after each
  unread    --peers N raw peers greet and stream small valid requests
            without reading any reply, for --seconds: RSS over time, what
            they got sent, whether a REQ client is served meanwhile
  nodelim   36 DEALERs from 6 processes send messages without the empty
            delimiter for --seconds: a REQ client's latencies, RSS
  busy      drawerhub: an application with heartbeats waits for its drawer
            (4.5 s); clients with each socket option connect and ask meanwhile:
            a line per client (needs --libdir and --kovhalctl)
  idle      2 processes open --connections greeted idle connections in all:
            the service's CPU and RSS, a new client's reply, refusals in the
            log; printgate: a PrintNormal on TEST1 and its bitmap (the root
            prepared by --kov-setup)
  junk      an application that ended leaves its line; 3 processes then
            open connections that send junk and close, for --seconds: whether
            the line is still in the log (or its .bak), the most identical
            lines in one millisecond; then 2,000 connections that send junk
            and close, and the "did not greet" lines said --after seconds later

Options: --env NAME=VALUE (for the service, repeatable: a program of another
build with LD_LIBRARY_PATH), --protoc BIN, --seconds N, --peers N,
--connections N, --after N, --libdir DIR, --kovhalctl BIN, --kov-setup SCRIPT.
"""
import argparse
import collections
import importlib
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import option_clients  # noqa: E402
import service_process  # noqa: E402

ARGS = None
PB = None

# A ZMTP 3.0 greeting of a NULL client and its READY as a DEALER.
GREETING = b"\xff" + b"\0" * 8 + b"\x7f\x03\x00NULL" + b"\0" * 16 + b"\x00" + b"\0" * 31
_READY_BODY = b"\x05READY\x0bSocket-Type" + (6).to_bytes(4, "big") + b"DEALER"
READY = bytes([0x04, len(_READY_BODY)]) + _READY_BODY


def frame(body, more=False):
    return bytes([0x01 if more else 0x00, len(body)]) + body


def request_frames(body):
    """A request as a DEALER sends it: the empty delimiter, then the body."""
    return frame(b"", more=True) + frame(body)


def body(**fields):
    return PB.Params(**fields).SerializeToString()


def service_name():
    return os.path.basename(ARGS.program)


def quiet_body():
    return body(cmd=PB.PrintcoreGetMsSinceBoot) if service_name() == "printgate" else body(cmd=PB.PrintcoreServedRoot)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_s(pid):
    """The process's user and system time so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(workdir, env=None):
    extra = dict(e.split("=", 1) for e in ARGS.env)
    extra.update(env or {})
    if ARGS.libdir:
        extra.setdefault("KOV_LIB_DIR", ARGS.libdir)
        extra.setdefault("KOV_KOVHAL_STATE", os.path.join(workdir, "kovhal.state"))
    s = service_process.ServiceProcess(ARGS.program, service_name(), workdir, "probe%d" % os.getpid(), env=extra,
                                       timeout_ms=20000)
    # Answered once it listens.
    s.req.send(body(cmd=PB.PrintcoreServedRoot))
    s.req.recv()
    return s


class Latency:
    """A REQ client asking the quiet request every 50 ms on a thread of its own."""

    def __init__(self, port):
        self.times, self.lost, self.stop = [], 0, threading.Event()
        self.ctx = zmq.Context()
        self.thread = threading.Thread(target=self.run, args=(port,))
        self.thread.start()

    def run(self, port):
        sock = None
        while not self.stop.is_set():
            if sock is None:
                sock = self.ctx.socket(zmq.REQ)
                sock.setsockopt(zmq.LINGER, 0)
                sock.connect("tcp://127.0.0.1:%d" % port)
            begun = time.monotonic()
            sock.send(quiet_body())
            if sock.poll(20000):
                sock.recv()
                self.times.append(time.monotonic() - begun)
            else:
                self.lost += 1
                sock.close()
                sock = None
            self.stop.wait(0.05)
        if sock is not None:
            sock.close()

    def end(self):
        self.stop.set()
        self.thread.join()
        self.ctx.term()
        if not self.times:
            return "no reply (%d lost)" % self.lost
        return "median %.1f ms, worst %.1f ms, %d asked, %d without a reply within 20 s" % (
            statistics.median(self.times) * 1000, max(self.times) * 1000, len(self.times) + self.lost, self.lost)


def probe_requests(workdir):
    s = start(workdir)
    dealer = s.ctx.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.connect("tcp://127.0.0.1:%d" % s.port)
    quiet = quiet_body()
    print("RSS at the start: %.1f MB" % rss_mb(s.proc.pid))
    for round_ in range(5):
        for _ in range(1000):
            for _ in range(100):
                dealer.send_multipart([b"", quiet])
            for _ in range(100):
                dealer.recv_multipart()
        print("after round %d (%d requests): RSS %.1f MB" % (round_ + 1, (round_ + 1) * 100000, rss_mb(s.proc.pid)))
    dealer.close()
    s.close()


def stream_unread(port, sent, broken, stop):
    """A peer that greets and streams requests, never reading a byte."""
    sock = socket.create_connection(("127.0.0.1", port))
    request = request_frames(quiet_body()) * 64
    try:
        sock.sendall(GREETING + READY)
        while not stop.is_set():
            sock.settimeout(0.5)
            try:
                sent[0] += sock.send(request)
            except socket.timeout:
                continue
    except OSError:
        broken[0] += 1
    finally:
        sock.close()


def probe_unread(workdir):
    s = start(workdir)
    pid = s.proc.pid
    stop = threading.Event()
    sent, broken = [0], [0]
    peers = [threading.Thread(target=stream_unread, args=(s.port, sent, broken, stop)) for _ in range(ARGS.peers)]
    print("RSS at the start: %.1f MB" % rss_mb(pid))
    latency = Latency(s.port)
    for p in peers:
        p.start()
    begun = time.monotonic()
    while time.monotonic() - begun < ARGS.seconds:
        time.sleep(10)
        print("after %3.0f s: RSS %.1f MB, %.1f MB sent by the peers" % (time.monotonic() - begun, rss_mb(pid),
                                                                      sent[0] / 1e6))
    stop.set()
    for p in peers:
        p.join()
    print("peers broken off: %d of %d" % (broken[0], ARGS.peers))
    print("a REQ client meanwhile: " + latency.end())
    s.close()


_NODELIM_SCRIPT = r"""
import sys, time, zmq
ctx = zmq.Context()
socks = []
for i in range(6):
    d = ctx.socket(zmq.DEALER); d.setsockopt(zmq.LINGER, 0); d.setsockopt(zmq.SNDHWM, 100000)
    d.connect(sys.argv[1]); socks.append(d)
body, end = bytes.fromhex(sys.argv[2]), time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    for d in socks:
        try:
            d.send(body, zmq.NOBLOCK)
        except zmq.Again:
            time.sleep(0.001)
for d in socks:
    d.close()
ctx.term()
"""


def probe_nodelim(workdir):
    s = start(workdir)
    pid = s.proc.pid
    print("RSS at the start: %.1f MB" % rss_mb(pid))
    latency = Latency(s.port)
    senders = [subprocess.Popen(["/usr/bin/python3", "-c", _NODELIM_SCRIPT, "tcp://127.0.0.1:%d" % s.port,
                                 quiet_body().hex(), str(ARGS.seconds)]) for _ in range(6)]
    most = 0.0
    while any(p.poll() is None for p in senders):
        time.sleep(1)
        most = max(most, rss_mb(pid))
    print("RSS at most %.1f MB, at the end %.1f MB" % (most, rss_mb(pid)))
    print("a REQ client meanwhile: " + latency.end())
    s.close()


def probe_busy(workdir):
    """Twice: an application without heartbeats waits while the clients ask,
    then an application with heartbeats waits alone."""
    s = start(workdir)
    subprocess.run([ARGS.kovhalctl, "reset"], env=s.env, check=True, stdout=subprocess.DEVNULL)
    for heartbeats in (False, True):
        app = s.ctx.socket(zmq.REQ)
        app.setsockopt(zmq.LINGER, 0)
        for option, value in (option_clients.HEARTBEAT if heartbeats else {}).items():
            app.setsockopt(option, value)
        app.connect("tcp://127.0.0.1:%d" % s.port)

        def ask(**fields):
            app.send(body(**fields))
            return PB.Params.FromString(app.recv())

        ask(cmd=PB.PrintcoreInit)
        handle = ask(cmd=PB.PrintcoreOpen, strParam=["KorvaneCashDrawer1"]).instHdl
        ask(cmd=PB.PrintcoreClaim, instHdl=handle, uint32Param=[1000])
        ask(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=handle, boolParam=[True])
        ask(cmd=PB.PrintcoreOpenDrawer, instHdl=handle)
        served, init = body(cmd=PB.PrintcoreServedRoot), body(cmd=PB.PrintcoreInit)
        clients = [] if heartbeats else option_clients.start(s.ctx, "tcp://127.0.0.1:%d" % s.port, served)
        app.send(body(cmd=PB.PrintcoreWaitForDrawerClose, instHdl=handle, uint32Param=[4294967295, 1000, 100, 300]))
        time.sleep(0.2)
        if not heartbeats:
            clients = option_clients.ask(s.ctx, "tcp://127.0.0.1:%d" % s.port, clients, served, init)
        option_clients.hold(clients, 4.5)
        subprocess.run([ARGS.kovhalctl, "drawer", "0", "closed"], env=s.env, check=True, stdout=subprocess.DEVNULL)
        who = "an application with heartbeats" if heartbeats else "an application without heartbeats"
        if app.poll(10000):
            wait = PB.Params.FromString(app.recv())
            print("%s, its own 4.5 s wait: %d %s" % (who, wait.errorCode, wait.errorText))
            ask(cmd=PB.PrintcoreRelease, instHdl=handle)
            ask(cmd=PB.PrintcoreClose, instHdl=handle)
        else:
            print("%s, its own 4.5 s wait: no reply" % who)
        option_clients.collect(clients, 10.0)
        answers = {served: s.raw(served), init: s.raw(init)}
        for c in clients:
            print("  meanwhile %s: %s" % (c.name, c.outcome(answers)))
            c.close()
        app.close()
        subprocess.run([ARGS.kovhalctl, "reset"], env=s.env, check=True, stdout=subprocess.DEVNULL)
        time.sleep(0.5)
    gone = "the application that asked for it has gone" in s.console()
    print("the log says a wait's application has gone: %s" % ("yes" if gone else "no"))
    s.close()


_IDLE_SCRIPT = r"""
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count, hello = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
socks, refused = [], 0
for i in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(hello)
        socks.append(s)
    except OSError:
        refused += 1
print("open %d refused-or-failed %d" % (len(socks), refused), flush=True)
sys.stdin.readline()
kept = 0
for s in socks:
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
    except BlockingIOError:
        kept += 1
    except OSError:
        pass
print("kept open by the service: %d" % kept, flush=True)
sys.stdin.readline()
"""


def printgate_ready(s):
    """Init, TEST1 opened, claimed and enabled (the root made by kov-setup); its handle."""
    subprocess.run([ARGS.kov_setup, os.path.dirname(ARGS.program)], env=s.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.call = lambda **f: PB.Params.FromString(s.raw(body(**f)))
    s.call(cmd=PB.PrintcoreInit)
    h = s.call(cmd=PB.PrintcoreOpen, strParam=["TEST1"]).instHdl
    s.call(cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
    s.call(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])
    return h


def bitmaps(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.join(folder, n) for n in names if n.endswith(".bmp")]
    return sorted(found)


def probe_idle(workdir):
    s = start(workdir)
    pid = s.proc.pid
    printing = service_name() == "printgate" and ARGS.kov_setup
    handle = printgate_ready(s) if printing else 0
    print("RSS at the start: %.1f MB" % rss_mb(pid))
    each = ARGS.connections // 2
    hello = (GREETING + READY).hex()
    holders = [subprocess.Popen(["/usr/bin/python3", "-c", _IDLE_SCRIPT, str(s.port), str(n), hello],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for n in (each, ARGS.connections - each)]
    for h in holders:
        print("a holder process: " + h.stdout.readline().strip())
    time.sleep(2)
    before, begun = cpu_s(pid), time.monotonic()
    time.sleep(5)
    print("the service's CPU over 5 s: %.0f %%, RSS %.1f MB" % (100 * (cpu_s(pid) - before) / (time.monotonic() - begun),
                                                               rss_mb(pid)))
    for h in holders:
        h.stdin.write("count\n")
        h.stdin.flush()
        print("a holder process: " + h.stdout.readline().strip())
    fresh = s.ctx.socket(zmq.REQ)
    fresh.setsockopt(zmq.LINGER, 0)
    fresh.connect("tcp://127.0.0.1:%d" % s.port)
    begun = time.monotonic()
    fresh.send(quiet_body())
    print("a new client: " + ("answered in %.1f ms" % ((time.monotonic() - begun) * 1000) if fresh.poll(20000) and
                              fresh.recv() is not None else "no reply within 20 s"))
    fresh.close()
    if printing:
        earlier = bitmaps(s.root)
        reply = s.call(cmd=PB.PrintcorePrintNormal, instHdl=handle, buffer=b"a receipt beside the flood\n")
        print("PrintNormal: %d %s; new bitmaps: %d" % (reply.errorCode, reply.errorText,
                                                      len(set(bitmaps(s.root)) - set(earlier))))
    log = s.service_log()
    refusals = collections.Counter(re.sub(r"\d+ more", "N more", re.sub(r"pid \d+", "pid N", line))
                                   for line in log.splitlines() if "refused" in line)
    print("refusal lines in the log: %d" % sum(refusals.values()))
    for line, count in refusals.most_common():
        print("  %5d %s" % (count, line))
    for h in holders:
        h.stdin.close()
        h.wait()
    s.close()


_JUNK_SCRIPT = r"""
import socket, sys, time
port, end, n = int(sys.argv[1]), time.monotonic() + float(sys.argv[2]), 0
while time.monotonic() < end:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n" + bytes(48))
        s.close()
        n += 1
    except OSError:
        time.sleep(0.001)
print(n, flush=True)
"""

_STAMP_MS = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$")


def most_in_one_ms(stamped):
    counts = collections.Counter()
    for line in stamped.splitlines():
        m = _STAMP_MS.match(line)
        if m:
            counts[m.groups()] += 1
    return counts.most_common(1)[0] if counts else (("", ""), 0)


def probe_junk(workdir):
    s = start(workdir)
    app = service_process.ClientProcess(s.port)
    device = "TEST1" if service_name() == "printgate" else "KorvaneCashDrawerTest"
    app.ask(body(cmd=PB.PrintcoreInit))
    app.ask(body(cmd=PB.PrintcoreOpen, strParam=[device]))
    app.kill()
    ended = "the application of pid %d ended without" % app.pid
    service_process.within(10, s.console, lambda text: ended in text)
    print("the application's line said: %s" % ("yes" if ended in s.service_log() else "no"))
    floods = [subprocess.Popen(["/usr/bin/python3", "-c", _JUNK_SCRIPT, str(s.port), str(ARGS.seconds)],
                               stdout=subprocess.PIPE, text=True) for _ in range(3)]
    total = sum(int(f.communicate()[0].strip() or 0) for f in floods)
    log = s.service_log_stamped()
    (at, line), count = most_in_one_ms(log)
    print("%d junk connections from 3 processes in %d s; the application's line still in the log: %s" %
          (total, ARGS.seconds, "yes" if ended in log else "no"))
    print("the most identical lines in one millisecond: %d (%s)" % (count, line[:100]))
    s.close()
    # On a service of its own, so that no line of the flood is counted.
    s = start(os.path.join(workdir, "again"))
    greet = "did not greet"
    for _ in range(2000):
        j = socket.create_connection(("127.0.0.1", s.port))
        j.sendall(b"\x01\x02junk")
        j.close()
    time.sleep(ARGS.after)
    print("2,000 connections that sent junk and closed: %d \"%s\" lines %d s later" %
          (s.service_log().count(greet), greet, ARGS.after))
    s.close()


def stuck_mid_frame(port, size, short, sent):
    """A peer that greets, begins a DEALER request whose body frame is size
    bytes and stops short bytes before its end; it holds its connection."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(GREETING + READY + frame(b"", more=True) + b"\x02" + size.to_bytes(8, "big"))
    sock.settimeout(0.5)
    piece, left = b"m" * 65536, size - short
    stalled = 0
    while left > 0 and stalled < 4:
        try:
            n = sock.send(piece[:min(len(piece), left)])
            left -= n
            sent[0] += n
            stalled = 0
        except socket.timeout:
            stalled += 1  # the service reads it no further
    return sock


def probe_midframe(workdir):
    """ARGS.peers peers each stuck 4 KiB short of a 64 MiB frame: the
    service's RSS and a REQ client's round trips meanwhile."""
    s = start(workdir)
    pid = s.proc.pid
    print("RSS at the start: %.1f MB" % rss_mb(pid))
    latency = Latency(s.port)
    sent = [0]
    peers = [stuck_mid_frame(s.port, 64 << 20, 4096, sent) for _ in range(ARGS.peers)]
    begun = time.monotonic()
    while time.monotonic() - begun < ARGS.seconds:
        time.sleep(5)
        print("after %3.0f s: RSS %.1f MB, %.1f MB sent by the peers" % (time.monotonic() - begun, rss_mb(pid),
                                                                      sent[0] / 1e6))
    print("a REQ client meanwhile: " + latency.end())
    for p in peers:
        p.close()
    s.close()


PROBES = {"requests": probe_requests, "unread": probe_unread, "nodelim": probe_nodelim, "busy": probe_busy,
          "idle": probe_idle, "junk": probe_junk, "midframe": probe_midframe}


def main():
    global ARGS, PB
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("probe", choices=sorted(PROBES))
    parser.add_argument("--program", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--protoc", default="/usr/bin/protoc")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--peers", type=int, default=1)
    parser.add_argument("--connections", type=int, default=20068)
    parser.add_argument("--after", type=int, default=34)
    parser.add_argument("--libdir")
    parser.add_argument("--kovhalctl")
    parser.add_argument("--kov-setup")
    ARGS = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as gen:
        proto_dir, proto_file = os.path.split(os.path.abspath(ARGS.proto))
        subprocess.run([ARGS.protoc, "--python_out=" + gen, "-I", proto_dir, proto_file], check=True,
                       stderr=subprocess.DEVNULL)
        sys.path.insert(0, gen)
        PB = importlib.import_module(os.path.splitext(proto_file)[0] + "_pb2")
        with tempfile.TemporaryDirectory() as workdir:
            try:
                PROBES[ARGS.probe](workdir)
            finally:
                # A service the probe killed leaves its named objects.
                service_process.remove_ipc_objects("probe%d" % os.getpid())


if __name__ == "__main__":
    main()
