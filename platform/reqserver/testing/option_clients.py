"""libzmq clients with the socket options POS applications set (heartbeats, a
handshake interval, relaxed and correlated REQ, reconnect intervals), each
with a monitor of its connection, for the tests and the probe of a service
that is busy with a long request: each connects and asks while the service
handles it (connected and greeted before it began); once it is over, each
says whether it kept its connection (no disconnect, no failed handshake) and
got its reply.

As a program (for a test in C++ that holds the service busy itself):
  option_clients.py ENDPOINT LONG_HEX FIRST_HEX SECOND_HEX SPAN_MS SIGNAL RESULT
the clients connect and ask FIRST once, an application with heartbeats asks
LONG, and the clients ask again (FIRST, the correlated one FIRST then
SECOND); SPAN_MS later the file SIGNAL is made (the test then ends the long
request); the replies are read and RESULT gets one line per client, the
application first: "name|lost|reply hex" (lost: what the monitor saw, ""
when nothing)."""
import sys
import time

import zmq
import zmq.utils.monitor

# The monitor events that say a connection was lost or never came up.
_LOST = {
    zmq.EVENT_DISCONNECTED: "disconnected",
    zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL: "handshake failed",
    zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL: "handshake failed (protocol)",
    zmq.EVENT_CLOSED: "closed",
}

# name: the socket options of the client, and whether it sends a second
# request before the first is answered (REQ_RELAXED allows it; with
# REQ_CORRELATE the reply to the first is dropped by the client and the
# second's is its reply).
OPTIONS = [
    ("HEARTBEAT_IVL 200 / HEARTBEAT_TIMEOUT 600", {zmq.HEARTBEAT_IVL: 200, zmq.HEARTBEAT_TIMEOUT: 600}, False),
    ("HANDSHAKE_IVL 1000", {zmq.HANDSHAKE_IVL: 1000}, False),
    ("REQ_RELAXED", {zmq.REQ_RELAXED: 1}, False),
    ("REQ_RELAXED + REQ_CORRELATE, asked again", {zmq.REQ_RELAXED: 1, zmq.REQ_CORRELATE: 1}, True),
    ("RECONNECT_IVL 100 / RECONNECT_IVL_MAX 1000", {zmq.RECONNECT_IVL: 100, zmq.RECONNECT_IVL_MAX: 1000}, False),
]

# Clients that connect (and greet) while the long request is handled.
LATE_OPTIONS = [
    ("HANDSHAKE_IVL 1000, connected during the request", {zmq.HANDSHAKE_IVL: 1000}, False),
    ("RECONNECT_IVL 100 / RECONNECT_IVL_MAX 1000, connected during the request",
     {zmq.RECONNECT_IVL: 100, zmq.RECONNECT_IVL_MAX: 1000}, False),
]

# Every client's name, in the order of the outcomes.
NAMES = [name for name, _, _ in OPTIONS + LATE_OPTIONS]

# The heartbeat settings of an application whose own request is the long one.
HEARTBEAT = OPTIONS[0][1]


class OptionClient:
    """One REQ client with options, its connection watched by a monitor."""

    def __init__(self, ctx, name, options, again, endpoint):
        self.name, self.again = name, again
        self.sock = ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.LINGER, 0)
        for option, value in options.items():
            self.sock.setsockopt(option, value)
        self.monitor = self.sock.get_monitor_socket()
        self.lost = []
        self.handshakes = 0
        self.sock.connect(endpoint)
        self.reply = None

    def watch(self):
        while self.monitor.poll(0):
            event = zmq.utils.monitor.recv_monitor_message(self.monitor)
            if event["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                self.handshakes += 1
            elif event["event"] in _LOST:
                self.lost.append(_LOST[event["event"]])

    def ask(self, first, second):
        self.sock.send(first)
        if self.again:
            self.sock.send(second)
        self.expected = second if self.again else first

    def outcome(self, answers):
        """answers: the reply each request body gets from the service."""
        self.watch()
        lost = ", ".join(sorted(set(self.lost)))
        if self.reply is None:
            got = "no reply"
        elif self.reply == answers.get(self.expected):
            got = "its reply"
        else:
            got = "another reply"
        kept = "kept its connection" if not self.lost else "lost it (%s, %d handshakes)" % (lost, self.handshakes)
        return "%s, %s" % (kept, got)

    def close(self):
        self.sock.disable_monitor()
        self.monitor.close()
        self.sock.close()


def start(ctx, endpoint, warm):
    """The clients of OPTIONS, connected to endpoint and greeted: each has
    asked warm once and read its reply (so that heartbeats run) before the
    long request begins."""
    clients = [OptionClient(ctx, name, options, again, endpoint) for name, options, again in OPTIONS]
    for c in clients:
        c.sock.send(warm)
    for c in clients:
        if c.sock.poll(30000):
            c.sock.recv()
        c.watch()
    return clients


def ask(ctx, endpoint, clients, first, second):
    """The clients of LATE_OPTIONS connect, and each client sends first (and
    second, if it asks again); all of them."""
    clients = clients + [OptionClient(ctx, name, options, again, endpoint) for name, options, again in LATE_OPTIONS]
    for c in clients:
        c.ask(first, second)
    return clients


def hold(clients, span_s):
    """Watches the clients' connections for span_s (the long request goes on)."""
    end = time.monotonic() + span_s
    while time.monotonic() < end:
        for c in clients:
            c.watch()
        time.sleep(0.02)


def collect(clients, bound_s):
    """Reads each client's reply: waits until each has it or has lost its
    connection (its monitor says so); bound_s only ends a wait on a service
    that hangs."""
    end = time.monotonic() + bound_s
    waiting = list(clients)
    while waiting and time.monotonic() < end:
        for c in list(waiting):
            if c.sock.poll(20):
                c.reply = c.sock.recv()
                waiting.remove(c)
            c.watch()
            if c in waiting and c.lost:
                waiting.remove(c)
    for c in clients:
        c.watch()


def main(argv):
    endpoint, long_body, first, second = argv[1], bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), bytes.fromhex(argv[4])
    span_s, signal, result = int(argv[5]) / 1000.0, argv[6], argv[7]
    ctx = zmq.Context()
    application = OptionClient(ctx, "the application of the long request", HEARTBEAT, False, endpoint)
    clients = start(ctx, endpoint, first)
    application.ask(long_body, long_body)
    time.sleep(0.2)  # the long request is taken before the clients ask
    clients = [application] + ask(ctx, endpoint, clients, first, second)
    hold(clients, span_s)
    open(signal, "w").close()
    collect(clients, 30.0)
    with open(result, "w") as out:
        for c in clients:
            out.write("%s|%s|%s\n" % (c.name, ", ".join(sorted(set(c.lost))), c.reply.hex() if c.reply else ""))
    for c in clients:
        c.close()
    ctx.term()


if __name__ == "__main__":
    main(sys.argv)
