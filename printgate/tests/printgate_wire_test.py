"""Wire tests of a running printgate: a pyzmq REQ client speaks the printer
protocol with Python code generated from the same uposprinter.proto.

Usage: printgate_wire_test.py --printgate BIN --proto FILE --protoc BIN --case NAME
Each run picks its own free loopback port (PRINTGATE_TEST_PORT overrides it).
"""
import multiprocessing
import os
import socket
import sys
import tempfile
import time
import unittest

import zmq

from gate_support import Gate, protocol_test_main, varint

ARGS = None
PB = None


def hexs(data):
    return " ".join("%02X" % b for b in data)


def boot_ns():
    return time.clock_gettime_ns(time.CLOCK_BOOTTIME)


class WireTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.gates = []

    def tearDown(self):
        for g in self.gates:
            g.close()
        self.tmp.cleanup()

    def start(self, **kw):
        g = Gate(ARGS.printgate, PB, self.tmp.name, **kw)
        self.gates.append(g)
        return g

    def exit_cleanly(self, g):
        reply = g.parse(g.call(cmd=PB.PrintcoreExit))
        self.assertTrue(reply.HasField("errorCode"))
        self.assertEqual(g.wait(), 0, g.console())
        self.assertTrue(g.console().endswith("Host port: %d\n" % g.port), g.console())

    def assert_still_serving(self, g):
        self.assertEqual(hexs(g.call(cmd=PB.PrintcoreMarkFeed, instHdl=1, uint32Param=[1])), "4A 00 50 00")


class Golden(WireTest):
    def test_golden_messages(self):
        P = PB.Params
        self.assertEqual(hexs(P(cmd=PB.PrintcoreInit).SerializeToString()), "08 03")
        self.assertEqual(hexs(P(cmd=PB.PrintcoreExit).SerializeToString()), "08 04")
        self.assertEqual(hexs(P(errorCode=0).SerializeToString()), "50 00")
        claim = P(cmd=PB.PrintcoreClaim, instHdl=1, uint32Param=[1000]).SerializeToString()
        self.assertEqual(hexs(claim), "08 07 10 01 22 02 E8 07")
        vpos = P(cmd=PB.PrintcoreSetPageModeVerticalPosition, instHdl=1, int32Param=[-5]).SerializeToString()
        self.assertEqual(hexs(vpos), "08 26 10 01 1A 0A FB FF FF FF FF FF FF FF FF 01")
        self.assertEqual(hexs(P(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=1, boolParam=[True]).SerializeToString()),
                         "08 1C 10 01 30 01")

        g = self.start()
        # Before Init the engine refuses with its reason; the reply is exactly
        # errorText and errorCode, in field order.
        def refusal(text, code):
            return hexs(bytes([0x4A, len(text)]) + text + bytes([0x50, code]))
        self.assertEqual(hexs(g.raw(claim)), refusal(b"engine not initialised", 111))
        self.assertEqual(hexs(g.raw(vpos)), refusal(b"printer not opened!", 101))
        # Init and Exit replies carry errorCode only, no errorText (the code is
        # the engine's and depends on what the engine of this build can start).
        init = g.raw(bytes([0x08, 0x03]))
        self.assertEqual(init[0], 0x50)
        self.assertEqual(init[1:], varint(g.parse(init).errorCode & 0xFFFFFFFFFFFFFFFF))

        before = boot_ns() // 1000000
        ms_reply = g.call(cmd=PB.PrintcoreGetMsSinceBoot)
        after = boot_ns() // 1000000
        ms = g.parse(ms_reply).uint64Param[0]
        self.assertTrue(before <= ms <= after, (before, ms, after))
        packed = varint(ms)
        self.assertEqual(hexs(ms_reply), hexs(bytes([0x2A, len(packed)]) + packed + bytes([0x50, 0x00])))

        before = boot_ns()
        ns = g.parse(g.call(cmd=PB.PrintcoreGetNsSinceBoot)).uint64Param[0]
        after = boot_ns()
        self.assertTrue(before <= ns <= after, (before, ns, after))

        self.assertEqual(hexs(g.call(cmd=PB.PrintcoreMarkFeed, instHdl=1, uint32Param=[3])), "4A 00 50 00")
        self.assertEqual(hexs(g.call(cmd=PB.PrintcoreGetPhysicalDeviceDescription, instHdl=1)),
                         "3A 00 4A 00 50 00")
        self.assertEqual(hexs(g.call(cmd=PB.PrintcorePrintNormal, instHdl=1)),
                         "1A 01 00 4A 00 50 FF FF FF FF FF FF FF FF FF 01")
        self.exit_cleanly(g)


class Robustness(WireTest):
    def test_bad_requests_get_an_error_and_the_next_request_is_answered(self):
        g = self.start(extra_env={"PRINTGATE_MAX_MESSAGE_BYTES": "4096"})
        unknown = len(PB.CmdTypePrn.values())  # the first number past the schema's commands
        cases = [
            ("garbage", b"\xff\xff\xff\xff\xff", 106, "request is not a valid Params message"),
            ("empty", b"", 106, "request carries no command"),
            ("unknown cmd", bytes([0x08, unknown, 0x3A, 0x01, 0x61, 0x3A, 0x01, 0x62, 0x3A, 0x01, 0x63]), 106,
             "unknown command %d" % unknown),
            ("handle 20, AsyncMode",
             PB.Params(cmd=PB.PrintcoreAsyncMode, instHdl=20, boolParam=[True]).SerializeToString(), 101,
             "invalid instance handle"),
            ("handle 20, GetCheckHealthText",
             PB.Params(cmd=PB.PrintcoreGetCheckHealthText, instHdl=20).SerializeToString(), 101,
             "invalid instance handle"),
        ]
        for name, body, code, text in cases:
            with self.subTest(name):
                reply = g.parse(g.raw(body))
                self.assertEqual(reply.errorCode, code)
                self.assertEqual(reply.errorText, text)
                self.assertFalse(reply.HasField("cmd"))
                self.assert_still_serving(g)

        with self.subTest("multi-frame"):
            good = PB.Params(cmd=PB.PrintcoreMarkFeed, instHdl=1).SerializeToString()
            g.req.send_multipart([good, good, good])
            frames = g.req.recv_multipart()
            self.assertEqual(len(frames), 1)
            reply = g.parse(frames[0])
            self.assertEqual((reply.errorCode, reply.errorText), (106, "request has more than one frame"))
            self.assert_still_serving(g)

        with self.subTest("oversized"):
            body = PB.Params(cmd=PB.PrintcorePrintNormal, instHdl=1, buffer=b"x" * 10000).SerializeToString()
            reply = g.parse(g.raw(body))
            why = "a frame of %d bytes, more than the largest accepted (4096 bytes)" % len(body)
            self.assertEqual((reply.errorCode, reply.errorText), (106, "request refused: " + why))
            self.assert_still_serving(g)

        with self.subTest("memory bitmap size check"):
            reply = g.parse(g.call(cmd=PB.PrintcorePrintMemoryBitmap, instHdl=1, buffer=b"\x00\x01\x00",
                                   uint32Param=[1, 1, 100, 1]))
            self.assertEqual(reply.errorCode, 106)
            self.assert_still_serving(g)
        self.exit_cleanly(g)
        refused = "Warning in UposPrinterZMQServer::rcvMsg(): request refused: a frame of "
        self.assertEqual(g.console().count(refused), 1, "one line for the oversized request")


class Lifecycle(WireTest):
    def test_port_argument_and_exit(self):
        g = self.start(extra_env={"PRINTGATE_ENDPOINT_PREFIX": "tcp://127.0.0.1:"})
        reply = g.parse(g.call(cmd=PB.PrintcoreOpen, strParam=["TEST1"]))
        self.assertEqual((reply.errorCode, reply.errorText, reply.instHdl), (111, "engine not initialised", 0))
        self.assertTrue(reply.HasField("instHdl"))
        self.exit_cleanly(g)
        console = g.console()
        self.assertIn("UposPrinterZMQServer::startServer(): Context created.\n", console)
        self.assertIn("UposPrinterZMQServer::lazyConnect() connection string: tcp://127.0.0.1:%d\n" % g.port, console)
        self.assertIn("UposPrinterZMQServer::lazyConnect() context/socket 1/1\n", console)

    def test_second_instance_on_a_taken_port_exits_with_minus_one(self):
        first = self.start()
        self.assert_still_serving(first)
        second = self.start(port=first.port)
        self.assertEqual(second.wait(), 255)
        self.assertIn("UposPrinterZMQServer::lazyConnect(): Address already in use errno: ", second.console())
        # Standard error names the endpoint and the cause: the control reads it there.
        self.assertIn("printgate could not bind tcp://127.0.0.1:%d: Address already in use\n" % first.port, second.output())
        self.assert_still_serving(first)
        self.exit_cleanly(first)


def zmtp10_peer(port, identity=b"hostile"):
    """A raw ZMTP/1.0 peer: an identity, then "a" (more) and "b" without the
    empty delimiter, then gone at once."""
    frame = lambda body, more: bytes([len(body) + 1, 1 if more else 0]) + body
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(frame(identity, False) + frame(b"a", True) + frame(b"b", False))


def dealer_peer(ctx, port):
    """A DEALER that sends one frame without a delimiter and closes."""
    d = ctx.socket(zmq.DEALER)
    d.setsockopt(zmq.LINGER, 1000)
    d.connect("tcp://127.0.0.1:%d" % port)
    d.send(b"x")
    d.close()


def parse_reply(data):
    """errorCode and errorText of a reply, read without the generated code."""
    fields, i = {}, 0
    def read_varint():
        nonlocal i
        value, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value
    while i < len(data):
        key = read_varint()
        if key & 7 == 0:
            fields[key >> 3] = read_varint()
        elif key & 7 == 2:
            n = read_varint()
            fields[key >> 3] = data[i:i + n]
            i += n
        else:
            raise ValueError("unexpected wire type")
    code = fields.get(10, 0)
    if code >= 1 << 63:
        code -= 1 << 64
    return code, fields.get(9, b"").decode("utf-8", "replace")


def load_client(port, client, count, timeout_ms, deadline_s, results):
    """One client process: count unknown-command requests, each carrying a
    command number unique to this client and request, so that a reply that
    went to the wrong client shows. Requests not sent by the deadline count
    as lost."""
    ctx = zmq.Context()
    deadline = time.monotonic() + deadline_s
    def connect():
        r = ctx.socket(zmq.REQ)
        r.setsockopt(zmq.LINGER, 0)
        r.setsockopt(zmq.RCVTIMEO, timeout_ms)
        r.setsockopt(zmq.IDENTITY, b"load-%d-%d" % (os.getpid(), client))
        r.connect("tcp://127.0.0.1:%d" % port)
        return r
    req = connect()
    replies = lost = misrouted = 0
    for i in range(count):
        if time.monotonic() > deadline:
            lost += count - i
            break
        command = 1000 + client * 100000 + i
        req.send(b"\x08" + varint(command))
        try:
            code, text = parse_reply(req.recv())
        except zmq.Again:
            lost += 1
            req.close(0)
            req = connect()
            continue
        replies += 1
        if (code, text) != (106, "unknown command %d" % command):
            misrouted += 1
    req.close(0)
    ctx.term()
    results.put((client, replies, lost, misrouted))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Hostile(WireTest):
    GOOD_TIMEOUT_MS = 5000

    def test_each_hostile_peer_is_followed_by_an_answered_request(self):
        g = self.start()
        self.assert_still_serving(g)  # bound: a raw peer can connect
        peers = [("raw ZMTP/1.0 a (more), b", lambda: zmtp10_peer(g.port)),
                 ("DEALER, one frame, closed", lambda: dealer_peer(g.ctx, g.port))]
        for name, peer in peers:
            for round_ in range(20):
                with self.subTest(peer=name, round=round_):
                    peer()
                    g.reconnect(timeout_ms=self.GOOD_TIMEOUT_MS)
                    self.assert_still_serving(g)
        self.exit_cleanly(g)
        console = g.console()
        self.assertIn("Warning in UposPrinterZMQServer::rcvMsg(): request dropped: no empty delimiter frame\n",
                      console)

    def test_load_with_hostile_peers_beside_loses_and_misroutes_nothing(self):
        clients = int(os.environ.get("PRINTGATE_LOAD_CLIENTS", "16"))
        count = int(os.environ.get("PRINTGATE_LOAD_REQUESTS", "2000"))
        g = self.start()
        self.assert_still_serving(g)
        rss_before = rss_kb(g.proc.pid)
        mp = multiprocessing.get_context("spawn")
        results = mp.Queue()
        procs = [mp.Process(target=load_client, args=(g.port, c, count, 3000, 150, results)) for c in range(clients)]
        started = time.monotonic()
        for p in procs:
            p.start()
        hostile = 0
        hostile_ctx = zmq.Context()
        while any(p.is_alive() for p in procs):
            (zmtp10_peer if hostile % 2 == 0 else lambda port: dealer_peer(hostile_ctx, port))(g.port)
            hostile += 1
            time.sleep(0.02)
        for p in procs:
            p.join()
        elapsed = time.monotonic() - started
        hostile_ctx.term()
        got = [results.get(timeout=10) for _ in procs]
        results.close()
        results.join_thread()
        replies = sum(r[1] for r in got)
        lost = sum(r[2] for r in got)
        misrouted = sum(r[3] for r in got)
        rss_after = rss_kb(g.proc.pid)
        print("printgate load: %d clients x %d requests = %d, replies %d, lost %d, misrouted %d, "
              "hostile peers %d, %.1f s (%.0f requests/s), RSS %d kB before, %d kB after"
              % (clients, count, clients * count, replies, lost, misrouted, hostile, elapsed,
                 clients * count / elapsed, rss_before, rss_after), file=sys.stderr)
        self.assertEqual(lost, 0)
        self.assertEqual(misrouted, 0)
        self.assertEqual(replies, clients * count)
        g.reconnect()
        self.assert_still_serving(g)
        self.exit_cleanly(g)


CASES = {"golden": Golden, "robustness": Robustness, "lifecycle": Lifecycle, "hostile": Hostile}


if __name__ == "__main__":
    protocol_test_main(CASES, globals())
