"""What the Python tests of the request-reply services (printgate, drawerhub)
share: a free loopback port, the environment of a temporary root, and one
service process on it with its own folders and IPC prefix, its console in a
log file, and REQ clients with time-outs."""
import os
import re
import socket
import subprocess
import threading
import time

import zmq

TIMEOUT_MS = 10000

# What each line of a service log starts with: the local date and time to
# the millisecond and a blank.
LINE_STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ", re.M)


def unstamped(text):
    """A log's text with the stamp taken off the start of each line."""
    return LINE_STAMP.sub("", text)


def every_line_stamped(text):
    """Whether every line of text that has text starts with its stamp."""
    return all(LINE_STAMP.match(line + "\n") for line in text.split("\n") if line)


_GIVEN_PORTS = set()
_GIVEN_PORTS_LOCK = threading.Lock()


def free_port():
    """A loopback TCP port nothing listens on right now, and one this process
    has not been given before: the kernel may give a port just released back
    at the next bind, and services started side by side would share it."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with _GIVEN_PORTS_LOCK:
            if port not in _GIVEN_PORTS:
                _GIVEN_PORTS.add(port)
                return port


def test_ipc_prefix(name):
    """A test's IPC prefix: the run's lead (KOV_TEST_IPC_LEAD, which
    tools/run-tests sets so that what a run left is told from other runs'
    objects), then name."""
    return os.environ.get("KOV_TEST_IPC_LEAD", "") + name


def remove_ipc_objects(prefix):
    """Removes the named objects of prefix from /dev/shm (shared memory,
    mutexes, events "<prefix>.*" and semaphores "sem.<prefix>.*"), as a
    killed service leaves them."""
    for n in os.listdir("/dev/shm"):
        if n.startswith(prefix + ".") or n.startswith("sem." + prefix + "."):
            try:
                os.unlink(os.path.join("/dev/shm", n))
            except FileNotFoundError:
                pass


def root_environment(workdir, prefix, base=None):
    """base (default: this process's environment) with KOV_ROOT workdir/root,
    KOV_RUNTIME_ROOT workdir/run and KOV_IPC_PREFIX prefix; nothing is made."""
    env = dict(os.environ if base is None else base)
    env["KOV_ROOT"] = os.path.join(workdir, "root")
    env["KOV_RUNTIME_ROOT"] = os.path.join(workdir, "run")
    env["KOV_IPC_PREFIX"] = prefix
    return env


def service_pids(ports, programs=(b"printgate", b"drawerhub")):
    """The pids of the processes of programs whose first argument is one of ports."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and os.path.basename(argv[0]) in programs and argv[1].decode(errors="replace") in ports:
            found.append(int(pid))
    return found


def within(seconds, attempt, done):
    """Calls attempt() until done(its result) or seconds have passed; the
    last result and the seconds it took."""
    start = time.monotonic()
    while True:
        result = attempt()
        took = time.monotonic() - start
        if done(result) or took > seconds:
            return result, took


# The bound of a wait for what a test waits for (a line said, an instance
# ended): only a hung service reaches it, however loaded the machine.
SAFETY_S = 60.0


def until_said(console, *lines):
    """Reads console() until one of lines is in it; the text it read last."""
    text, _ = within(SAFETY_S, console, lambda text: any(line in text for line in lines))
    return text


class ServiceProcess:
    """One service process on its own port: KOV_ROOT is workdir/root,
    KOV_RUNTIME_ROOT workdir/run, KOV_IPC_PREFIX prefix; env adds or
    replaces variables; the arguments are the port unless args are given.
    Its standard output and error go to workdir/<name>-<port>-<n>.log, n
    counting the processes of the class, and its own log lies in the log
    folder (console() gives both); req is a REQ client connected to it."""

    started = 0

    def __init__(self, program, name, workdir, prefix, port=None, env=None, args=None, timeout_ms=TIMEOUT_MS):
        self.port = port or free_port()
        type(self).started += 1
        self.log_path = os.path.join(workdir, "%s-%d-%d.log" % (name, self.port, type(self).started))
        self.env = root_environment(workdir, prefix)
        self.root = self.env["KOV_ROOT"]
        self.runtime = self.env["KOV_RUNTIME_ROOT"]
        self.prefix = prefix
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.runtime, exist_ok=True)
        self.env.update(env or {})
        argv = [program] + (args if args is not None else [str(self.port)])
        self.log_name = os.path.basename(program) + ".log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, env=self.env, cwd=workdir)
        self.ctx = zmq.Context()
        self.sockets = []
        self.timeout_ms = timeout_ms
        self.req = self.client()

    def client(self, timeout_ms=None):
        """Another REQ socket connected to the service (closed with it)."""
        timeout_ms = timeout_ms or self.timeout_ms
        s = self.ctx.socket(zmq.REQ)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.RCVTIMEO, timeout_ms)
        s.setsockopt(zmq.SNDTIMEO, timeout_ms)
        s.connect("tcp://127.0.0.1:%d" % self.port)
        self.sockets.append(s)
        return s

    def reconnect(self, timeout_ms=None):
        """A new REQ client in place of req (after a time-out, or with
        another time-out)."""
        self.req.close(0)
        self.sockets.remove(self.req)
        self.req = self.client(timeout_ms)

    def raw(self, body, sock=None):
        """Sends body and answers the reply's bytes."""
        sock = sock or self.req
        sock.send(body)
        return sock.recv()

    def flood(self, bodies, count, window=100):
        """Sends count requests from one DEALER socket of this process, the
        bodies in turn, window of them before reading their replies, as a
        flood sends them; the number of replies."""
        dealer = self.ctx.socket(zmq.DEALER)
        dealer.setsockopt(zmq.LINGER, 0)
        dealer.setsockopt(zmq.RCVTIMEO, self.timeout_ms)
        dealer.connect("tcp://127.0.0.1:%d" % self.port)
        replies = 0
        try:
            for sent in range(0, count, window):
                ahead = min(window, count - sent)
                for i in range(ahead):
                    dealer.send_multipart([b"", bodies[(sent + i) % len(bodies)]])
                for _ in range(ahead):
                    dealer.recv_multipart()
                    replies += 1
        except zmq.Again:
            pass
        finally:
            dealer.close(0)
        return replies

    def wait(self, timeout=30):
        """The exit code, once the process has ended."""
        code = self.proc.wait(timeout=timeout)
        self.log.close()
        return code

    def output(self):
        """What the process wrote to its standard output and error (which
        are no terminal here: its start errors)."""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def service_log(self):
        """The service's own log in KOV_LOG_DIR (<program>.log, after its .bak),
        without the stamps its lines start with (service_log_stamped: with them)."""
        return unstamped(self.service_log_stamped())

    def service_log_stamped(self):
        """The service's own log as it lies in its files."""
        folder = self.env.get("KOV_LOG_DIR") or os.path.join(self.root, "log")
        text = ""
        for name in (self.log_name + ".bak", self.log_name):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def console(self):
        """Everything the service said: its standard output and error, then
        its log, without the lines' stamps."""
        return unstamped(self.output()) + self.service_log()

    def close(self):
        """Closes the clients and kills the process if it still runs."""
        for s in self.sockets:
            s.close(0)
        self.ctx.term()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()


# The client of ClientProcess: one REQ socket driven by lines on its standard
# input ("ask <hex>" answers "reply <hex>", or "none" after the time-out;
# "reconnect" makes a new socket; "leave" closes it and ends the process).
# Its identity argument: "identity" (the controls' form, a new one for each
# socket), "none", or "fixed:<text>" (text, with {pid} replaced by its pid,
# for every socket).
_CLIENT_SCRIPT = r"""
import binascii, os, sys, time, zmq
endpoint, identity, timeout_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
ctx, sockets = zmq.Context(), 0
def connect():
    global sockets
    sockets += 1
    s = ctx.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, timeout_ms)
    if identity == "identity":
        s.setsockopt(zmq.IDENTITY, ("UPOS1-%d-%d" % (os.getpid(), sockets)).encode())
    elif identity.startswith("fixed:"):
        s.setsockopt(zmq.IDENTITY, identity[len("fixed:"):].replace("{pid}", str(os.getpid())).encode())
    s.connect(endpoint)
    return s
s = connect()
print("ready %d" % os.getpid(), flush=True)
for line in sys.stdin:
    word, _, rest = line.strip().partition(" ")
    if word == "ask":
        s.send(binascii.unhexlify(rest))
        try:
            print("reply " + binascii.hexlify(s.recv()).decode(), flush=True)
        except zmq.Again:
            print("none", flush=True)
            s.close(0)
            s = connect()
    elif word == "reconnect":
        s.close(0)
        s = connect()
        print("reconnected", flush=True)
    elif word == "fork":
        child = os.fork()
        if child == 0:
            while True:
                time.sleep(600)
        print("forked %d" % child, flush=True)
    elif word == "leave":
        break
    elif word == "send_and_leave":
        s.send(binascii.unhexlify(rest))
        s.close(5000)
        ctx.term()
        sys.exit(0)
s.close(0)
ctx.term()
"""


def identity_argument(identity):
    """How ClientProcess's identity reaches its client script."""
    if isinstance(identity, str):
        return "fixed:" + identity
    return "identity" if identity else "none"


class ClientProcess:
    """A REQ client of a service in a process of its own, as a POS
    application's control is: with the identity "UPOS1-<pid>-<n>" the
    controls give their sockets (n counting its sockets), none (identity
    False), or the identity given as text for every socket it makes ("{pid}"
    in it stands for its own pid: "UPOS1-{pid}-1" reconnects with the
    identity of its first socket; "UPOS1-1-1" names another process). ask(body)
    gives the reply's bytes (None after the time-out); send(body) sends it and
    returns while the process waits for the answer; reconnect() drops the
    socket and makes a new one in the same process; send_and_leave(body)
    sends a request and ends without reading its answer; fork() makes a child
    that holds the same socket and sleeps; leave() ends the
    process without a word to the service; kill() ends it with SIGKILL."""

    def __init__(self, port, identity=True, timeout_ms=TIMEOUT_MS):
        argv = ["/usr/bin/python3", "-c", _CLIENT_SCRIPT, "tcp://127.0.0.1:%d" % port,
                identity_argument(identity), str(timeout_ms)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        word, _, pid = self.proc.stdout.readline().partition(" ")
        assert word == "ready", "the client process did not start"
        self.pid = int(pid)

    def _say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def ask(self, body):
        answer = self._say("ask " + body.hex())
        return bytes.fromhex(answer[len("reply "):]) if answer.startswith("reply ") else None

    def send(self, body):
        """Sends body and returns at once: the process waits for the answer
        (until its time-out, or until it is killed)."""
        self.proc.stdin.write("ask " + body.hex() + "\n")
        self.proc.stdin.flush()

    def reconnect(self):
        assert self._say("reconnect") == "reconnected"

    def fork(self):
        """Forks the process, as an application that starts a helper after
        it connected: the child holds the same socket and sleeps until
        killed. The child's pid."""
        word, _, pid = self._say("fork").partition(" ")
        assert word == "forked"
        return int(pid)

    def replies_after_reconnects(self, body, rounds):
        """The replies to body, asked once on each of rounds new sockets
        (None for each that got none within the time-out)."""
        replies = []
        for _ in range(rounds):
            self.reconnect()
            replies.append(self.ask(body))
        return replies

    def replies_beside(self, other, body, rounds):
        """The pairs of replies to body, asked by this client and then by
        other in each of rounds, other on a new socket after each round
        (None for each that got none within the time-out)."""
        pairs = []
        for _ in range(rounds):
            pairs.append((self.ask(body), other.ask(body)))
            other.reconnect()
        return pairs

    def send_and_leave(self, body):
        """Sends body and ends the process as soon as it is sent, never
        reading the answer; its exit code."""
        self.proc.stdin.write("send_and_leave " + body.hex() + "\n")
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)

    def leave(self):
        """Closes the socket and ends the process; its exit code."""
        self.proc.stdin.write("leave\n")
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)

    def kill(self):
        self.proc.kill()
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                stream.close()
