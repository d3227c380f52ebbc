"""A timed probe of printgate's holds in the deployments a shop may run it
in, figures to read and no test: for each, an application (a raw ZMTP REQ
client in a process of its own, with the controls' identity) opens and
claims printer "1"; this probe opens its own instance of "1"; the
application drops its connection and reconnects 3 times, each time asking
GetClaimed on its handle (its device must stay its own while this probe's
claim answers 112); then the application is killed (SIGKILL) and the time
until this probe's claim succeeds is measured. One line per deployment:
what the application saw after its reconnects, the time to the next claim,
and whether printgate said once that it cannot follow the application.

Deployments: the service as the application's user; the service as
another user (nobody); as nobody with /proc mounted hidepid=2 in a mount
namespace of its own; the application not dumpable (both as nobody); the
service in a pid namespace of its own (host network); the application in
one; a worker that outlives its opener (the application forks, the child
keeps the connection, the opener exits; the worker is killed); the service
on tcp://[::]: and on tcp://[::ffff:127.0.0.1]: with IPv4 clients, and on
tcp://[::1]: with an IPv6 client. Run as root (it makes users' processes,
mounts and namespaces).

With --crowd N it times Open and Claim of new applications (with the
controls' identity and without one) beside no other process and beside N
other processes of 16 descriptors each, and a steady client's round trips
(GetMsSinceBoot one after another) beside those while no new process
connects and while --churn (300) new processes connect a second.

Usage: deployment_probe.py --printgate BIN --proto FILE --protoc BIN [--crowd N [--churn R]]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

from gate_support import Gate, load_protocol

APP = r"""
import ctypes, os, socket, struct, sys, time
host, port, nodump = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "nodump"
named = len(sys.argv) < 5 or sys.argv[4] != "none"
if nodump:
    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE 0
def frame(flags, body):
    return (bytes([flags | 2]) + struct.pack(">Q", len(body)) if len(body) > 255 else bytes([flags, len(body)])) + body
class Req:
    def __init__(self, serial):
        self.s = socket.create_connection((host, port))
        prop = lambda n, v: bytes([len(n)]) + n + struct.pack(">I", len(v)) + v
        ident = ("UPOS1-%d-%d" % (os.getpid(), serial)).encode() if named else b""
        ready = b"\x05READY" + prop(b"Socket-Type", b"REQ") + prop(b"Identity", ident)
        greeting = b"\xff" + bytes(8) + b"\x7f\x03\x00" + b"NULL".ljust(20, b"\0") + bytes(32)
        self.s.sendall(greeting + frame(4, ready))
        self.buf = b""
        self.take(64)
        self.frame()
    def take(self, n):
        while len(self.buf) < n:
            got = self.s.recv(65536)
            if not got:
                raise EOFError
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
    def frame(self):
        flags = self.take(1)[0]
        size = struct.unpack(">Q", self.take(8))[0] if flags & 2 else self.take(1)[0]
        return flags, self.take(size)
    def ask(self, body):
        self.s.sendall(frame(1, b"") + frame(0, body))
        frames = []
        while True:
            flags, data = self.frame()
            if flags & 4:
                continue
            frames.append(data)
            if not flags & 1:
                return frames[-1]
serial = 1
req = Req(serial)
print("ready %d" % os.getpid(), flush=True)
for line in sys.stdin:
    word, _, rest = line.strip().partition(" ")
    if word == "ask":
        print("reply " + req.ask(bytes.fromhex(rest)).hex(), flush=True)
    elif word == "steady":
        seconds, body = rest.split(" ")
        body, times, until = bytes.fromhex(body), [], time.monotonic() + float(seconds)
        while time.monotonic() < until:
            start = time.monotonic()
            req.ask(body)
            times.append(time.monotonic() - start)
        print("times " + ",".join("%.6f" % t for t in times), flush=True)
    elif word == "reconnect":
        req.s.close()
        serial += 1
        req = Req(serial)
        print("reconnected", flush=True)
    elif word == "handoff":
        child = os.fork()
        if child != 0:
            print("worker %d" % child, flush=True)
            os._exit(0)
"""

# New processes at a steady rate: each forked child connects without an
# identity, asks one request and exits.
CHURN = r"""
import os, socket, struct, sys, time
port, rate, seconds, body = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), bytes.fromhex(sys.argv[4])
def frame(flags, data):
    return bytes([flags, len(data)]) + data
ready = b"\x05READY" + bytes([11]) + b"Socket-Type" + struct.pack(">I", 3) + b"REQ"
hello = b"\xff" + bytes(8) + b"\x7f\x03\x00" + b"NULL".ljust(20, b"\0") + bytes(32) + frame(4, ready)
start = time.monotonic()
made = 0
while time.monotonic() < start + seconds:
    due = start + made / rate
    if time.monotonic() < due:
        time.sleep(due - time.monotonic())
    if os.fork() == 0:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(hello + frame(1, b"") + frame(0, body))
            got = b""
            while len(got) < 64 + 2:
                more = s.recv(65536)
                if not more:
                    break
                got += more
        finally:
            os._exit(0)
    made += 1
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
print("made %d" % made, flush=True)
"""

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class App:
    def __init__(self, host, port, wrap=(), nodump=False, identity=True):
        argv = list(wrap) + ["/usr/bin/python3", "-c", APP, host, str(port), "nodump" if nodump else "dump",
                             "identity" if identity else "none"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        word, _, pid = self.proc.stdout.readline().partition(" ")
        assert word == "ready", "the application did not start"
        self.pid = int(pid)  # as it knows itself
        self.kill_pid = self.proc.pid

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def ask(self, pb, **fields):
        answer = self.say("ask " + pb.Params(**fields).SerializeToString().hex())
        reply = pb.Params()
        reply.ParseFromString(bytes.fromhex(answer[len("reply "):]))
        return reply


def wrapper(folder, name, program, before):
    """A program that runs program with its arguments the way before says."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (before, program))
    os.chmod(path, 0o755)
    return path


def probe(args, pb, name, service_before="", prefix="tcp://127.0.0.1:", host="127.0.0.1", app_wrap=(),
          nodump=False, worker=False):
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o777)
        scenario = os.path.join(tmp, "usb.sim")
        with open(scenario, "w") as f:
            f.write("printer product=0x66 serial=SN0001\n")
        program = wrapper(os.path.join(tmp, "wrapped"), "printgate", args.printgate, service_before) if service_before else args.printgate
        env = {"KOV_USB_SIM": scenario, "PRINTGATE_ENDPOINT_PREFIX": prefix}
        gate = Gate(program, pb, tmp, extra_env=env)
        if ":" in host:
            # This probe's own client connects where the application does.
            import zmq
            six = gate.ctx.socket(zmq.REQ)
            six.setsockopt(zmq.IPV6, 1)
            six.setsockopt(zmq.LINGER, 0)
            six.setsockopt(zmq.RCVTIMEO, gate.timeout_ms)
            six.connect("tcp://[%s]:%d" % (host, gate.port))
            gate.sockets.append(six)
            gate.req = six
        for folder, _, files in os.walk(tmp):
            os.chmod(folder, 0o777)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o666)
        try:
            gate.ask(cmd=pb.PrintcoreInit)
            app = App(host, gate.port, app_wrap, nodump)
            app.ask(pb, cmd=pb.PrintcoreInit)
            opened = app.ask(pb, cmd=pb.PrintcoreOpen, strParam=["1"])
            claimed = app.ask(pb, cmd=pb.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[1000])
            mine = gate.ask(cmd=pb.PrintcoreOpen, strParam=["1"]).instHdl
            seen = []
            kill = app.kill_pid
            if worker:
                word, _, pid = app.say("handoff").partition(" ")
                kill = int(pid)
                app.proc.wait(timeout=10)
            for _ in range(3):
                if not worker:
                    app.say("reconnect")
                refused = gate.ask(cmd=pb.PrintcoreClaim, instHdl=mine, uint32Param=[1000]).errorCode
                still = app.ask(pb, cmd=pb.PrintcoreGetClaimed, instHdl=opened.instHdl)
                seen.append("%d/%d%s" % (refused, still.errorCode, list(still.boolParam)))
            os.kill(kill, signal.SIGKILL)
            start = time.monotonic()
            took = None
            while time.monotonic() - start < 30:
                if gate.ask(cmd=pb.PrintcoreClaim, instHdl=mine, uint32Param=[1000]).errorCode == 0:
                    took = time.monotonic() - start
                    break
                time.sleep(0.01)
            console = gate.console()
            notices = console.count("cannot be followed")
            ended = console.count("ended without ReleaseDevice and Close")
            print("%-44s open %d claim %d | after reconnects (probe's claim/app's GetClaimed): %s | next claim %s"
                  " | ended lines %d, cannot-follow lines %d" %
                  (name, opened.errorCode, claimed.errorCode, " ".join(seen),
                   "%.0f ms" % (took * 1000) if took is not None else "none in 30 s", ended, notices), flush=True)
            if os.environ.get("PROBE_CONSOLE"):
                print(console)
        finally:
            gate.close()


def crowd(args, pb, others):
    """Open and Claim (and Close) timed from a new application with the
    controls' identity and without one, beside others other processes of 16
    descriptors each (sleepers): the median and the worst of 10 of each."""
    null = [os.open("/dev/null", os.O_RDONLY) for _ in range(13)]
    sleepers = [subprocess.Popen(["sleep", "600"], pass_fds=null) for _ in range(others)]
    for fd in null:
        os.close(fd)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            scenario = os.path.join(tmp, "usb.sim")
            with open(scenario, "w") as f:
                f.write("printer product=0x66 serial=SN0001\n")
            gate = Gate(args.printgate, pb, tmp, extra_env={"KOV_USB_SIM": scenario})
            try:
                gate.ask(cmd=pb.PrintcoreInit)
                for identity in (True, False):
                    opens, claims = [], []
                    for _ in range(10):
                        app = App("127.0.0.1", gate.port, identity=identity)
                        app.ask(pb, cmd=pb.PrintcoreInit)
                        start = time.monotonic()
                        opened = app.ask(pb, cmd=pb.PrintcoreOpen, strParam=["1"])
                        opens.append(time.monotonic() - start)
                        start = time.monotonic()
                        app.ask(pb, cmd=pb.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[1000])
                        claims.append(time.monotonic() - start)
                        app.ask(pb, cmd=pb.PrintcoreReleaseDevice, instHdl=opened.instHdl)
                        app.ask(pb, cmd=pb.PrintcoreClose, instHdl=opened.instHdl)
                        app.proc.kill()
                        app.proc.wait()
                    ms = lambda xs: "median %.1f ms, worst %.1f ms" % (sorted(xs)[len(xs) // 2] * 1000, max(xs) * 1000)
                    print("%5d other processes, %-13s Open %s; Claim %s" %
                          (others, "identity:" if identity else "no identity:", ms(opens), ms(claims)), flush=True)
                steady(args, pb, gate, others)
            finally:
                gate.close()
    finally:
        for sleeper in sleepers:
            sleeper.kill()
        for sleeper in sleepers:
            sleeper.wait()


def steady(args, pb, gate, others, seconds=5.0):
    """The round trips of a steady client (GetMsSinceBoot one after another,
    with the controls' identity) while no new process connects and while
    args.churn new processes connect a second (each asks one request
    without an identity): the median, p99 and worst."""
    body = pb.Params(cmd=pb.PrintcoreGetMsSinceBoot).SerializeToString().hex()
    for rate in (0, args.churn):
        app = App("127.0.0.1", gate.port)
        churn = None
        if rate > 0:
            churn = subprocess.Popen(["/usr/bin/python3", "-c", CHURN, str(gate.port), str(rate), str(seconds), body],
                                     stdout=subprocess.PIPE, text=True)
        times = sorted(float(t) for t in app.say("steady %s %s" % (seconds, body))[len("times "):].split(","))
        made = churn.communicate()[0].strip() if churn else "made 0"
        app.proc.kill()
        app.proc.wait()
        print("%5d other processes, %4d new a second (%s): steady client %d round trips, median %.2f ms, "
              "p99 %.2f ms, worst %.2f ms" %
              (others, rate, made, len(times), times[len(times) // 2] * 1000, times[int(len(times) * 0.99)] * 1000,
               times[-1] * 1000), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--printgate", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--crowd", type=int, default=-1,
                        help="time Open and Claim beside this many other processes (and beside none) instead")
    parser.add_argument("--churn", type=int, default=300,
                        help="with --crowd: new processes a second beside the steady client")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as generated:
        pb = load_protocol(args.protoc, args.proto, generated)
        if args.crowd >= 0:
            for others in (0, args.crowd):
                crowd(args, pb, others)
            return 0
        nobody = " ".join(AS_NOBODY)
        cases = [
            ("the service as the application's user", {}),
            ("the service as nobody, the application root", {"service_before": nobody}),
            ("the service as nobody, hidepid=2", {
                "service_before": "unshare -m sh -c 'mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\"' "
                                  + nobody}),
            ("both as nobody, the application not dumpable",
             {"service_before": nobody, "app_wrap": AS_NOBODY, "nodump": True}),
            ("the service in a pid namespace of its own", {"service_before": "unshare -pf --mount-proc --kill-child"}),
            ("the application in a pid namespace of its own",
             {"app_wrap": ["unshare", "-pf", "--mount-proc", "--kill-child"]}),
            ("a worker that outlives its opener", {"worker": True}),
            ("tcp://[::]: with an IPv4 client", {"prefix": "tcp://[::]:"}),
            ("tcp://[::ffff:127.0.0.1]: with an IPv4 client", {"prefix": "tcp://[::ffff:127.0.0.1]:"}),
            ("tcp://[::1]: with an IPv6 client", {"prefix": "tcp://[::1]:", "host": "::1"}),
        ]
        for name, options in cases:
            if args.only and args.only not in name:
                continue
            try:
                probe(args, pb, name, **options)
            except Exception as e:  # a deployment that cannot be made here says why and the rest go on
                print("%-44s could not be probed: %r" % (name, e), flush=True)


if __name__ == "__main__":
    sys.exit(main())
