"""Wire tests of a running drawerhub: a pyzmq REQ client speaks the cash-drawer
protocol with Python code generated from the same uposcashdrawer.proto.

Usage: drawerhub_wire_test.py --drawerhub BIN --proto FILE --protoc BIN
                              --libdir DIR --kovhalctl BIN --case NAME
Each drawerhub runs on its own free loopback port with its own folders and its
own state file of the simulated hardware library (found in --libdir).
"""
import argparse
import importlib
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "reqserver",
                                "testing"))
import option_clients  # noqa: E402
import service_process  # noqa: E402
from service_process import SAFETY_S, TIMEOUT_MS, ClientProcess, free_port, until_said, within  # noqa: E402

ARGS = None
PB = None


def hexs(data):
    return " ".join("%02X" % b for b in data)


class Hub(service_process.ServiceProcess):
    """One drawerhub process on its own port, with its own folders and its
    own state file of the simulated hardware library."""

    started = 0

    def __init__(self, workdir, port=None, args=None, extra_env=None):
        env = {
            "KOV_LIB_DIR": ARGS.libdir,
            "KOV_KOVHAL_STATE": os.path.join(workdir, "kovhal.state"),
        }
        env.update(extra_env or {})
        super().__init__(ARGS.drawerhub, "drawerhub", workdir, "dhw%d" % os.getpid(), port=port, env=env,
                         args=args, timeout_ms=TIMEOUT_MS)

    def call(self, sock=None, **fields):
        return self.parse(self.raw(PB.Params(**fields).SerializeToString(), sock))

    @staticmethod
    def parse(data):
        reply = PB.Params()
        reply.ParseFromString(data)
        return reply

    def kovhalctl(self, *args):
        subprocess.run([ARGS.kovhalctl] + list(args), env=self.env, check=True, stdout=subprocess.DEVNULL)


class WireTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.hubs = []

    def tearDown(self):
        for h in self.hubs:
            h.close()
        self.tmp.cleanup()

    def start(self, **kw):
        h = Hub(self.tmp.name, **kw)
        self.hubs.append(h)
        return h

    def exit_cleanly(self, h):
        self.assertEqual(hexs(h.raw(bytes([0x08, 0x01]))), "50 00")
        self.assertEqual(h.wait(), 0, h.console())
        self.assertTrue(h.console().endswith("Host port: %d\n" % h.port), h.console()[-200:])

    def open_test_drawer(self, h, name="KorvaneCashDrawerTest"):
        reply = h.call(cmd=PB.PrintcoreOpen, strParam=[name])
        self.assertEqual((reply.errorCode, reply.errorText), (0, "RETURN:[0] OK"))
        return reply.instHdl


class Schema(WireTest):
    def test_messages_from_python_match_the_wire(self):
        P = PB.Params
        self.assertEqual(hexs(P(cmd=PB.PrintcoreInit).SerializeToString()), "08 00")
        self.assertEqual(hexs(P(errorCode=0).SerializeToString()), "50 00")
        self.assertEqual(hexs(P(cmd=PB.PrintcoreClaim, instHdl=41, uint32Param=[1000]).SerializeToString()),
                         "08 04 10 29 22 02 E8 07")
        wait = P(cmd=PB.PrintcoreWaitForDrawerClose, instHdl=1, uint32Param=[4294967295, 1000, 100, 300])
        self.assertEqual(hexs(wait.SerializeToString()), "08 0F 10 01 22 0A FF FF FF FF 0F E8 07 64 AC 02")
        self.assertEqual(hexs(P(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=1, boolParam=[True]).SerializeToString()),
                         "08 07 10 01 30 01")
        self.assertEqual(len(PB.CmdTypeCashDrawer.keys()), 17)
        self.assertEqual(PB.CmdTypeCashDrawer.Value("PrintcoreWaitForDrawerClose"), 15)
        self.assertEqual(PB.DESCRIPTOR.GetOptions().java_outer_classname, "UposCashDrawerProtos")
        self.assertEqual(PB.DESCRIPTOR.package, "JposcashdrawerZMQ")

        h = self.start()
        self.assertEqual(hexs(h.raw(bytes([0x08, 0x00]))), "50 00")
        handle = self.open_test_drawer(h)
        # A packed bool from another writer is read: SetDeviceEnabled [true], then read back.
        packed = bytes([0x08, 0x07, 0x10]) + P(instHdl=handle).SerializeToString()[1:] + bytes([0x32, 0x01, 0x01])
        self.assertEqual(h.parse(h.raw(packed)).errorCode, 0)
        reply = h.raw(P(cmd=PB.PrintcoreGetDeviceEnabled, instHdl=handle).SerializeToString())
        self.assertEqual(hexs(reply), hexs(bytes([0x30, 0x01, 0x4A, 13]) + b"RETURN:[0] OK" + bytes([0x50, 0x00])))
        self.exit_cleanly(h)


class Replies(WireTest):
    def test_open_and_query_replies_byte_for_byte(self):
        h = self.start()
        h.call(cmd=PB.PrintcoreInit)
        handle = self.open_test_drawer(h)
        self.assertTrue(1 <= handle <= 32767, handle)
        second = self.open_test_drawer(h)
        self.assertNotEqual(second, handle)

        bad = h.raw(PB.Params(cmd=PB.PrintcoreOpen, strParam=["korvanecashdrawer"]).SerializeToString())
        text = b"RETURN:[109] Unknown device name"
        self.assertEqual(hexs(bad), hexs(bytes([0x10, 0x00, 0x4A, len(text)]) + text + bytes([0x50, 0x6D])))
        reply = h.parse(bad)
        self.assertEqual((reply.instHdl, reply.errorCode, reply.errorText), (0, 109, text.decode()))

        ok = b"RETURN:[0] OK"
        tail = bytes([0x4A, len(ok)]) + ok + bytes([0x50, 0x00])
        self.assertEqual(hexs(h.raw(PB.Params(cmd=PB.PrintcoreGetAsyncMode, instHdl=handle).SerializeToString())),
                         hexs(bytes([0x30, 0x00]) + tail))
        self.assertEqual(hexs(h.raw(PB.Params(cmd=PB.PrintcoreGetState, instHdl=handle).SerializeToString())),
                         hexs(bytes([0x22, 0x01, 0x02]) + tail))
        close = h.raw(PB.Params(cmd=PB.PrintcoreClose, instHdl=second).SerializeToString())
        self.assertEqual(h.parse(close).instHdl, second)
        self.assertEqual(h.call(cmd=PB.PrintcoreGetClaimed, instHdl=second).errorCode, 101)
        self.exit_cleanly(h)
        console = h.console()
        self.assertIn("\ncmd:2\n", console)
        self.assertIn("KorvaneCashDrawerTest\nRETURN:[0] OK\n", console)
        # The idle dots go to a terminal only: the log keeps the requests.
        self.assertNotIn("..", h.service_log())
        # Each line with text starts with the local date and time.
        self.assertTrue(service_process.every_line_stamped(h.service_log_stamped()), h.service_log_stamped()[-500:])

    def test_the_log_says_each_command_before_the_lines_it_writes(self):
        h = self.start()
        h.call(cmd=PB.PrintcoreInit)
        self.open_test_drawer(h)
        self.assertEqual(h.call(cmd=PB.PrintcoreOpen, strParam=["korvanecashdrawer"]).errorCode, 109)
        h.raw(bytes([0x08, 0x63]))
        self.exit_cleanly(h)
        log = h.service_log()
        # Every line is stamped: the empty line the console puts before each
        # command is left out of the log.
        expected = ("\ncmd:0\n"
                    "cmd:2\nKorvaneCashDrawerTest\nRETURN:[0] OK\n"
                    "cmd:2\nkorvanecashdrawer\nRETURN:[109] Unknown device name\n"
                    "UposCashDrawerZMQServer: request refused: unknown command 99\n"
                    "cmd:1\n")
        self.assertIn(expected, log)
        stamped = h.service_log_stamped()
        lines = stamped.split("\n")
        self.assertEqual(lines[-1], "", stamped[-200:])
        unstamped = [line for line in lines[:-1] if not service_process.LINE_STAMP.match(line + "\n")]
        self.assertEqual(unstamped, [], stamped[-500:])


class Robustness(WireTest):
    def assert_answered(self, h):
        reply = h.call(cmd=PB.PrintcoreGetAsyncMode, instHdl=1)
        self.assertTrue(reply.HasField("errorCode"))

    def test_bad_requests_get_106_and_the_next_request_is_answered(self):
        h = self.start(extra_env={"DRAWERHUB_MAX_MESSAGE_BYTES": "4096"})
        h.call(cmd=PB.PrintcoreInit)
        cases = [
            ("garbage", b"\xff\xff\xff\xff\xff", "request is not a valid Params message"),
            ("empty", b"", "request carries no command"),
            ("no cmd", bytes([0x10, 0x05, 0x3A, 0x01, 0x61]), "request carries no command"),
            ("cmd 99", bytes([0x08, 0x63]), "unknown command 99"),
        ]
        for name, body, text in cases:
            with self.subTest(name):
                reply = h.parse(h.raw(body))
                self.assertEqual((reply.errorCode, reply.errorText), (106, text))
                self.assert_answered(h)
        with self.subTest("two frames"):
            h.req.send(bytes([0x08, 0x00]), zmq.SNDMORE)
            h.req.send(bytes([0x08, 0x00]))
            reply = h.parse(h.req.recv())
            self.assertEqual((reply.errorCode, reply.errorText), (106, "request has more than one frame"))
            self.assert_answered(h)
        with self.subTest("oversized"):
            reply = h.parse(h.raw(bytes([0x08, 0x00]) + bytes([0x3A, 0x90, 0x4E]) + b"x" * 10000))
            why = "a frame of 10005 bytes, more than the largest accepted (4096 bytes)"
            self.assertEqual((reply.errorCode, reply.errorText), (106, "request refused: " + why))
            self.assert_answered(h)
        # None of them ran Init: one Exit ends drawerhub.
        self.exit_cleanly(h)
        self.assertIn("request refused: unknown command 99", h.console())
        refused = "Warning in UposCashDrawerZMQServer::rcvMsg(): request refused: " + why + "\n"
        self.assertEqual(h.console().count(refused), 1, "one line for the oversized request")


class Lifecycle(WireTest):
    def test_init_garbage_exit_ends(self):
        h = self.start()
        self.assertEqual(h.call(cmd=PB.PrintcoreInit).errorCode, 0)
        for body in (b"\x01", b"\xff\xff", b"\x08\x7f"):
            self.assertEqual(h.parse(h.raw(body)).errorCode, 106)
        self.exit_cleanly(h)
        console = h.console()
        self.assertIn("UposCashDrawerZMQServer::startServer(): Context created.\n", console)
        self.assertIn("UposCashDrawerZMQServer::lazyConnect() connection string: tcp://127.0.0.1:%d\n" % h.port,
                      console)
        self.assertIn("UposCashDrawerZMQServer::lazyConnect() context/socket 1/1\n", console)

    def test_exit_of_one_client_keeps_serving_the_other(self):
        h = self.start()
        other = h.client()
        self.assertEqual(h.call(cmd=PB.PrintcoreInit).errorCode, 0)
        self.assertEqual(h.call(other, cmd=PB.PrintcoreInit).errorCode, 0)
        self.assertEqual(h.call(cmd=PB.PrintcoreExit).errorCode, 0)
        self.assertIsNone(h.proc.poll())
        self.assertEqual(h.call(other, cmd=PB.PrintcoreGetAsyncMode, instHdl=1).errorCode, 101)
        self.assertEqual(hexs(h.raw(bytes([0x08, 0x01]), other)), "50 00")
        self.assertEqual(h.wait(), 0)
        self.assertTrue(h.console().endswith("Host port: %d\n" % h.port))

    def test_a_taken_port_exits_255_at_once(self):
        first = self.start()
        self.assertEqual(first.call(cmd=PB.PrintcoreInit).errorCode, 0)
        second = self.start(port=first.port)
        self.assertEqual(second.wait(), 255)
        self.assertIn("UposCashDrawerZMQServer::lazyConnect(): Address already in use errno: ", second.console())
        # Standard error names the endpoint and the cause: the control reads it there.
        self.assertIn("drawerhub could not bind tcp://127.0.0.1:%d: Address already in use\n" % first.port, second.output())
        self.assertEqual(first.call(cmd=PB.PrintcoreGetAsyncMode, instHdl=1).errorCode, 101)
        self.exit_cleanly(first)

    def test_ports_outside_the_range_exit_255(self):
        for port in ("0", "65536", "abc", "-5"):
            with self.subTest(port):
                h = self.start(port=free_port(), args=[port])
                self.assertEqual(h.wait(), 255)
                self.assertIn("the port must be a number from 1 to 65535", h.console())


class Drawer(WireTest):
    def test_a_port_drawer_opens_and_a_wait_holds_other_clients(self):
        h = self.start()
        h.kovhalctl("reset")
        h.call(cmd=PB.PrintcoreInit)
        handle = self.open_test_drawer(h, "KorvaneCashDrawer")
        self.assertEqual(h.call(cmd=PB.PrintcoreSetDeviceEnabled, instHdl=handle, boolParam=[True]).errorCode, 0)
        self.assertEqual(h.call(cmd=PB.PrintcoreClaim, instHdl=handle, uint32Param=[1000]).errorCode, 0)
        reply = h.call(cmd=PB.PrintcoreOpened, instHdl=handle)
        self.assertEqual(list(reply.boolParam), [False])
        reply = h.call(cmd=PB.PrintcoreOpenDrawer, instHdl=handle)
        self.assertEqual((reply.errorCode, reply.errorText), (0, "RETURN:[0] OK"))
        self.assertEqual(list(h.call(cmd=PB.PrintcoreOpened, instHdl=handle).boolParam), [True])

        # WaitForDrawerClose answers once the drawer closes; meanwhile another client waits.
        h.req.send(PB.Params(cmd=PB.PrintcoreWaitForDrawerClose, instHdl=handle,
                             uint32Param=[4294967295, 1000, 100, 300]).SerializeToString())
        other = h.client()
        other.send(PB.Params(cmd=PB.PrintcoreGetState, instHdl=handle).SerializeToString())
        poller = zmq.Poller()
        poller.register(h.req, zmq.POLLIN)
        poller.register(other, zmq.POLLIN)
        self.assertEqual(poller.poll(300), [], "nothing is answered while the drawer is open")
        h.kovhalctl("drawer", "0", "closed")
        wait = h.parse(h.req.recv())
        self.assertEqual((wait.errorCode, wait.errorText), (0, "RETURN:[0] OK"))
        self.assertEqual(h.parse(other.recv()).uint32Param[0], 2)

        h.kovhalctl("drawer", "0", "jammed")
        reply = h.call(cmd=PB.PrintcoreOpenDrawer, instHdl=handle)
        self.assertEqual((reply.errorCode, reply.errorText),
                         (111, "RETURN:[111] Error open cash drawer: the drawer on port 0 did not open within 100 ms "
                               "of its pulse (jammed, or no drawer connected)"))
        self.exit_cleanly(h)


class Busy(WireTest):
    """libzmq clients with the options applications set (heartbeats, a
    handshake interval, relaxed and correlated REQ, reconnect intervals),
    connected and greeted, ask while drawerhub handles a drawer wait: each
    keeps its connection through it and gets its reply once it is over, and
    the waiting application, which sends heartbeats itself, keeps its wait
    to the drawer's close."""

    # How long the wait lasts with the clients connected: longer than any of
    # their intervals (a heartbeat time-out of 600 ms, a handshake of 1000 ms).
    SPAN_S = 2.0

    def test_clients_with_every_option_keep_their_connections_through_a_drawer_wait(self):
        # Each wait lasts until what it waits for comes (a reply, a line, a
        # lost connection): only a hung service meets its bound.
        h = self.start()
        h.reconnect(int(SAFETY_S * 1000))
        h.kovhalctl("reset")
        app = h.ctx.socket(zmq.REQ)
        h.sockets.append(app)
        app.setsockopt(zmq.LINGER, 0)
        app.setsockopt(zmq.RCVTIMEO, int(SAFETY_S * 1000))
        for option, value in option_clients.HEARTBEAT.items():
            app.setsockopt(option, value)
        app.connect("tcp://127.0.0.1:%d" % h.port)
        self.assertEqual(h.call(app, cmd=PB.PrintcoreInit).errorCode, 0)
        handle = self.open_test_drawer(h, "KorvaneCashDrawer1")
        for fields in ({"cmd": PB.PrintcoreClaim, "uint32Param": [1000]},
                       {"cmd": PB.PrintcoreSetDeviceEnabled, "boolParam": [True]}, {"cmd": PB.PrintcoreOpenDrawer}):
            reply = h.call(app, instHdl=handle, **fields)
            self.assertEqual((reply.errorCode, reply.errorText), (0, "RETURN:[0] OK"), fields)
        served = PB.Params(cmd=PB.PrintcoreServedRoot).SerializeToString()
        init = PB.Params(cmd=PB.PrintcoreInit).SerializeToString()
        clients = option_clients.start(h.ctx, "tcp://127.0.0.1:%d" % h.port, served)
        try:
            waits = h.console().count("\ncmd:15\n")
            app.send(PB.Params(cmd=PB.PrintcoreWaitForDrawerClose, instHdl=handle,
                               uint32Param=[4294967295, 1000, 100, 300]).SerializeToString())
            within(SAFETY_S, h.console, lambda text: text.count("\ncmd:15\n") > waits)
            clients = option_clients.ask(h.ctx, "tcp://127.0.0.1:%d" % h.port, clients, served, init)
            option_clients.hold(clients, self.SPAN_S)
            h.kovhalctl("drawer", "0", "closed")
            wait = h.parse(app.recv())
            self.assertEqual((wait.errorCode, wait.errorText), (0, "RETURN:[0] OK"), "the application's own wait")
            option_clients.collect(clients, SAFETY_S)
            answers = {served: h.raw(served), init: h.raw(init)}
            outcomes = {c.name: c.outcome(answers) for c in clients}
        finally:
            for c in clients:
                c.close()
        self.assertEqual(outcomes, {name: "kept its connection, its reply" for name in option_clients.NAMES})
        self.assertNotIn("the application that asked for it has gone", h.console())


class Claims(WireTest):
    """A claim ends with the application (a client in a process of its own)
    that holds it: while it lives, another client's claim answers 102, also
    across its reconnects; once it is killed or leaves without Release and
    Close, drawerhub releases and closes its instance at once, says so in
    drawerhub.log, and the next client claims and opens the drawer within
    5 s, also one whose Claim was already waiting. Who holds a claim is the
    process at the other end of its connection, whatever pid its identity
    names; a client that reconnects with the identity of its last socket is
    answered, and the claims of the process that had it before stay its own.
    A handle is the application's that opened it: a request on it from
    another process changes nothing and is answered as a handle no slot
    holds, with the cause after the library's text; another process's Open
    with it gets an instance of its own."""

    BOUND_S = 5.0

    def setUp(self):
        super().setUp()
        self.apps = []
        self.hub = self.start()
        self.hub.kovhalctl("reset")
        self.assertEqual(self.hub.call(cmd=PB.PrintcoreInit).errorCode, 0)

    def tearDown(self):
        for app in self.apps:
            app.close()
        super().tearDown()

    def app_call(self, app, **fields):
        return self.hub.parse(app.ask(PB.Params(**fields).SerializeToString()))

    def client(self, identity, timeout_ms=None):
        app = ClientProcess(self.hub.port, identity=identity, **({"timeout_ms": timeout_ms} if timeout_ms else {}))
        self.apps.append(app)
        return app

    def application(self, device, identity=True):
        """A client process that opened and claimed device; it and its handle."""
        app = self.client(identity)
        self.assertEqual(self.app_call(app, cmd=PB.PrintcoreInit).errorCode, 0)
        opened = self.app_call(app, cmd=PB.PrintcoreOpen, strParam=[device])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        claimed = self.app_call(app, cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[0])
        self.assertEqual(claimed.errorCode, 0, claimed.errorText)
        return app, opened.instHdl

    def open_here(self, device):
        opened = self.hub.call(cmd=PB.PrintcoreOpen, strParam=[device])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        return opened.instHdl

    def claim(self, handle, timeout_ms=0):
        return self.hub.call(cmd=PB.PrintcoreClaim, instHdl=handle, uint32Param=[timeout_ms])

    def claimed_within_the_bound(self, handle):
        reply, took = within(self.BOUND_S, lambda: self.claim(handle), lambda r: r.errorCode == 0)
        self.assertEqual(reply.errorCode, 0, "%s\n%s" % (reply.errorText, self.hub.console()))
        self.assertLess(took, self.BOUND_S)

    def use_and_give_back(self, handle):
        for fields in ({"cmd": PB.PrintcoreSetDeviceEnabled, "boolParam": [True]}, {"cmd": PB.PrintcoreOpenDrawer},
                       {"cmd": PB.PrintcoreRelease}, {"cmd": PB.PrintcoreClose}):
            reply = self.hub.call(instHdl=handle, **fields)
            self.assertEqual((reply.errorCode, reply.errorText), (0, "RETURN:[0] OK"), fields)

    def assert_said(self, line):
        # drawerhub writes its console lines a few milliseconds after it says them.
        said, _ = within(self.BOUND_S, self.hub.console, lambda text: line in text)
        self.assertIn(line, said)

    def ended_line(self, app, device, handle):
        return ("drawerhub: the application of pid %d ended without ReleaseDevice and Close: device \"%s\" "
                "(handle %d) released and closed\n" % (app.pid, device, handle))

    def test_the_claim_of_an_application_that_ended_goes_to_the_next_within_5_s(self):
        cases = [("KorvaneCashDrawer1", "kill", True), ("KorvaneCashDrawer1", "leave", False),
                 ("KorvaneCashDrawerTest", "kill", False), ("KorvaneCashDrawerTest", "leave", True)]
        for device, how, identity in cases:
            with self.subTest(device=device, how=how, identity=identity):
                app, held = self.application(device, identity)
                mine = self.open_here(device)
                refused = self.claim(mine)
                self.assertEqual((refused.errorCode, refused.errorText), (102, "RETURN:[102] Device already claimed"))
                self.assertEqual(app.kill() if how == "kill" else app.leave(), -9 if how == "kill" else 0)
                self.claimed_within_the_bound(mine)
                self.assert_said(self.ended_line(app, device, held))
                gone = self.hub.call(cmd=PB.PrintcoreGetClaimed, instHdl=held)
                self.assertEqual((gone.errorCode, gone.errorText), (101, "RETURN:[101] Invalid handle"),
                                 "its handle is closed")
                self.use_and_give_back(mine)

    def test_a_waiting_claim_gets_the_drawer_when_its_holder_ends(self):
        app, held = self.application("KorvaneCashDrawer1")
        mine = self.open_here("KorvaneCashDrawer1")
        # The claim waits up to 5 s for the holder, which is killed meanwhile.
        self.hub.req.send(PB.Params(cmd=PB.PrintcoreClaim, instHdl=mine, uint32Param=[5000]).SerializeToString())
        app.kill()
        reply = self.hub.parse(self.hub.req.recv())
        self.assertEqual((reply.errorCode, reply.errorText), (0, "RETURN:[0] OK"), self.hub.console())
        self.assert_said(self.ended_line(app, "KorvaneCashDrawer1", held))
        self.use_and_give_back(mine)

    def test_an_application_that_lives_keeps_its_claim_across_its_reconnects(self):
        for identity in (True, False):
            with self.subTest(identity=identity):
                app, held = self.application("KorvaneCashDrawerTest", identity)
                mine = self.open_here("KorvaneCashDrawerTest")
                for _ in range(3):
                    app.reconnect()
                    self.assertEqual(self.claim(mine).errorCode, 102)
                    still = self.app_call(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
                    self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))
                self.assertNotIn("the application of pid %d ended" % app.pid, self.hub.console())
                app.leave()
                self.claimed_within_the_bound(mine)
                self.use_and_give_back(mine)

    def test_a_claim_is_the_connection_s_process_s_whatever_pid_its_identity_names(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        for named in (1, sleeper.pid):
            with self.subTest(named=named):
                app, held = self.application("KorvaneCashDrawer1", "UPOS1-%d-1" % named)
                mine = self.open_here("KorvaneCashDrawer1")
                self.assertEqual(self.claim(mine).errorCode, 102)
                self.assertEqual(app.kill(), -9)
                self.claimed_within_the_bound(mine)
                self.assert_said(self.ended_line(app, "KorvaneCashDrawer1", held))
                self.assertIsNone(sleeper.poll(), "the named process still lives")
                self.use_and_give_back(mine)

    def test_a_claim_whose_sender_left_before_its_answer_ends(self):
        # Whichever the service sees first, the connection still open or
        # already closed, the claim ends: its sender never read the answer.
        app = self.client("UPOS1-1-1")
        self.assertEqual(self.app_call(app, cmd=PB.PrintcoreInit).errorCode, 0)
        opened = self.app_call(app, cmd=PB.PrintcoreOpen, strParam=["KorvaneCashDrawer1"])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        mine = self.open_here("KorvaneCashDrawer1")
        claim = PB.Params(cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[0])
        self.assertEqual(app.send_and_leave(claim.SerializeToString()), 0)
        ended = ("drawerhub: the application of pid %d ended" % app.pid,
                 "drawerhub: an application whose connection closed ended")
        said = until_said(self.hub.console, *ended)
        self.assertTrue(any(line in said for line in ended), said)
        self.assertEqual(self.claim(mine).errorCode, 0, "the claim ended with its sender")
        self.use_and_give_back(mine)

    def test_a_client_that_reconnects_with_its_identity_is_answered(self):
        app = self.client("UPOS1-{pid}-1", timeout_ms=3000)
        replies = app.replies_after_reconnects(PB.Params(cmd=PB.PrintcoreInit).SerializeToString(), 30)
        self.assertEqual([reply is not None and self.hub.parse(reply).errorCode for reply in replies], [0] * 30)

    def test_a_wait_ends_with_the_application_that_asked_for_it(self):
        # A opens, claims and enables the drawer, opens it and waits for it to
        # close; A is killed while the drawer stays open. The others are served
        # within the bound, drawerhub.log says A ended, and the next client
        # claims and uses the drawer.
        for what, beeps in (("no tone", [4294967295, 1000, 100, 300]), ("a tone 2^31 ms away", [2 ** 31, 440, 100, 0]),
                            ("in a tone of 2^31 ms", [0, 440, 2 ** 31, 0])):
            with self.subTest(what):
                app, held = self.application("KorvaneCashDrawer1")
                for fields in ({"cmd": PB.PrintcoreSetDeviceEnabled, "boolParam": [True]},
                               {"cmd": PB.PrintcoreOpenDrawer}):
                    self.assertEqual(self.app_call(app, instHdl=held, **fields).errorCode, 0, fields)
                waits = self.hub.console().count("\ncmd:15\n")
                app.send(PB.Params(cmd=PB.PrintcoreWaitForDrawerClose, instHdl=held, uint32Param=beeps)
                         .SerializeToString())
                within(self.BOUND_S, self.hub.console, lambda text: text.count("\ncmd:15\n") > waits)
                self.assertEqual(app.kill(), -9)
                state = self.hub.call(cmd=PB.PrintcoreGetState, instHdl=held)
                self.assertEqual((state.errorCode, state.errorText), (101, "RETURN:[101] Invalid handle"),
                                 "A's instance is closed")
                self.assert_said(self.ended_line(app, "KorvaneCashDrawer1", held))
                self.assert_said("RETURN:[111] Wait ended: the application that asked for it has gone\n")
                mine = self.open_here("KorvaneCashDrawer1")
                self.claimed_within_the_bound(mine)
                self.use_and_give_back(mine)

    def test_an_application_that_forks_after_connecting_holds_its_claim_until_both_have_closed(self):
        # Both processes hold the connection its Claim came over: the one
        # found holding it is watched with the connection. The claim stays
        # while one of them lives, whichever ends first, and ends at an idle
        # step once both have closed, with no other request arriving.
        for first in ("parent", "child"):
            with self.subTest(first=first):
                app = self.client(False)
                self.assertEqual(self.app_call(app, cmd=PB.PrintcoreInit).errorCode, 0)
                child = app.fork()
                self.addCleanup(lambda pid=child: subprocess.run(["kill", "-9", str(pid)], stderr=subprocess.DEVNULL))
                opened = self.app_call(app, cmd=PB.PrintcoreOpen, strParam=["KorvaneCashDrawer1"])
                self.assertEqual(opened.errorCode, 0, opened.errorText)
                claimed = self.app_call(app, cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[0])
                self.assertEqual(claimed.errorCode, 0, claimed.errorText)
                mine = self.open_here("KorvaneCashDrawer1")
                ends = [lambda: app.kill(), lambda: os.kill(child, signal.SIGKILL)]
                if first == "child":
                    ends.reverse()
                ends[0]()
                refused = self.claim(mine)
                self.assertEqual(refused.errorCode, 102, "the claim stays while one of them lives")
                ends[1]()
                lines = [("drawerhub: the application of pid %d ended without ReleaseDevice and Close: "
                          "device \"KorvaneCashDrawer1\" (handle %d) released and closed\n" % (pid, opened.instHdl))
                         for pid in (app.pid, child)]
                said, _ = within(self.BOUND_S, self.hub.console, lambda text: any(line in text for line in lines))
                self.assertTrue(any(line in said for line in lines), "released at an idle step:\n" + said)
                self.claimed_within_the_bound(mine)
                self.use_and_give_back(mine)

    # The commands on a handle, in an order the application that holds the
    # handle (claimed) can run them one after the other: (command, the
    # request's fields but its handle, the application's code).
    HANDLE_COMMANDS = [
        ("GetClaimed", {}, 0),
        ("SetDeviceEnabled", {"boolParam": [True]}, 0),
        ("GetDeviceEnabled", {}, 0),
        ("OpenDrawer", {}, 0),
        ("Opened", {}, 0),
        ("WaitForDrawerClose", {"uint32Param": [0, 0, 0, 0]}, 0),
        ("GetState", {}, 0),
        ("SetAsyncMode", {"boolParam": [False]}, 0),
        ("GetAsyncMode", {}, 0),
        ("DirectIO", {"uint32Param": [1, 7], "strParam": ["x"]}, 104),
        ("SetDeviceEnabled", {"boolParam": [False]}, 0),
        ("Release", {}, 0),
        ("Claim", {"uint32Param": [0]}, 0),
        ("Close", {}, 0),
    ]

    def handle_request(self, command, fields, handle):
        return PB.Params(cmd=getattr(PB, "Printcore" + command), instHdl=handle, **fields)

    def test_a_handle_is_the_application_s_that_opened_it(self):
        def forked_before_open():
            # Forked once its connection is made (a first answer): both processes hold it.
            app = self.client(False)
            self.assertEqual(self.app_call(app, cmd=PB.PrintcoreServedRoot).errorCode, 0)
            self.addCleanup(lambda pid=app.fork(): subprocess.run(["kill", "-9", str(pid)], stderr=subprocess.DEVNULL))
            return app

        owners = [("the controls' identity", lambda: self.client(True), None),
                  ("no identity", lambda: self.client(False), None),
                  ("a new socket after its claim", lambda: self.client(False), "reconnect"),
                  ("forked before its open", forked_before_open, None),
                  ("forked after its claim", lambda: self.client(False), "fork")]
        for owner, make, then in owners:
            with self.subTest(owner=owner):
                app = make()
                self.assertEqual(self.app_call(app, cmd=PB.PrintcoreInit).errorCode, 0)
                opened = self.app_call(app, cmd=PB.PrintcoreOpen, strParam=["KorvaneCashDrawerTest"])
                self.assertEqual(opened.errorCode, 0, opened.errorText)
                held = opened.instHdl
                claimed = self.app_call(app, cmd=PB.PrintcoreClaim, instHdl=held, uint32Param=[0])
                self.assertEqual(claimed.errorCode, 0, claimed.errorText)
                if then == "reconnect":
                    app.reconnect()
                elif then == "fork":
                    self.addCleanup(lambda pid=app.fork(): subprocess.run(["kill", "-9", str(pid)],
                                                                          stderr=subprocess.DEVNULL))
                intruders = [("a process without an identity", self.client(False)),
                             ("a process with the application's identity", self.client("UPOS1-%d-1" % app.pid)),
                             ("the test's process", None)]
                for intruder, other in intruders:
                    for command, fields, _ in self.HANDLE_COMMANDS:
                        body = self.handle_request(command, fields, held)
                        reply = (self.hub.parse(other.ask(body.SerializeToString())) if other is not None
                                 else self.hub.call(**{"cmd": body.cmd, "instHdl": held, **fields}))
                        # The answer to a handle that no slot holds (0), with the cause after its text.
                        unknown = self.hub.call(**{"cmd": body.cmd, "instHdl": 0, **fields})
                        unknown.errorText += ": handle %d is another application's" % held
                        if unknown.HasField("instHdl"):
                            unknown.instHdl = held
                        self.assertEqual(reply, unknown, "%s: %s" % (intruder, command))
                        self.assertEqual(reply.errorCode, 101, "%s: %s" % (intruder, command))
                for command, fields, code in self.HANDLE_COMMANDS:
                    reply = self.app_call(app, **{"cmd": getattr(PB, "Printcore" + command), "instHdl": held,
                                                  **fields})
                    self.assertEqual(reply.errorCode, code, "the application's %s: %s" % (command, reply.errorText))
                    if command in ("GetClaimed", "GetDeviceEnabled"):
                        self.assertEqual(list(reply.boolParam), [True], command)
                app.kill()

    def test_another_process_s_claim_open_and_end_leave_the_application_s_instance(self):
        app, held = self.application("KorvaneCashDrawerTest")
        intruder = self.client(False)
        claim = self.handle_request("Claim", {"uint32Param": [0]}, held)
        refused = self.hub.parse(intruder.ask(claim.SerializeToString()))
        self.assertEqual((refused.errorCode, refused.errorText),
                         (101, "RETURN:[101] Invalid handle: handle %d is another application's" % held))
        # An Open that names the handle gets an instance of the intruder's own.
        opened = self.hub.parse(intruder.ask(PB.Params(cmd=PB.PrintcoreOpen, strParam=["KorvaneCashDrawerTest"],
                                                       instHdl=held).SerializeToString()))
        self.assertEqual((opened.errorCode, opened.errorText), (0, "RETURN:[0] OK"))
        self.assertNotIn(opened.instHdl, (0, held))
        self.assertEqual(intruder.kill(), -9)
        self.assert_said("drawerhub: the application of pid %d ended without ReleaseDevice and Close: device "
                         "\"KorvaneCashDrawerTest\" (handle %d) closed\n" % (intruder.pid, opened.instHdl))
        still = self.app_call(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
        self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))
        self.assertNotIn("(handle %d)" % held, self.hub.console())
        self.assertEqual(self.app_call(app, cmd=PB.PrintcoreClose, instHdl=held).errorCode, 0)

    def test_a_live_client_keeps_its_replies_whoever_takes_its_identity(self):
        # Another process connects with the live client's identity, asks, and
        # makes a new socket with it before each of the client's requests:
        # both are answered every time, and the claim stays the client's.
        app, held = self.application("KorvaneCashDrawerTest")
        intruder = self.client("UPOS1-%d-1" % app.pid, timeout_ms=3000)
        served = PB.Params(cmd=PB.PrintcoreServedRoot).SerializeToString()
        codes = [tuple(reply is not None and self.hub.parse(reply).errorCode for reply in pair)
                 for pair in app.replies_beside(intruder, served, 5)]
        self.assertEqual(codes, [(0, 0)] * 5, "(the client's, the intruder's) each round")
        still = self.app_call(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
        self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))

    def test_an_identity_taken_over_leaves_the_claim_with_its_first_process(self):
        app, held = self.application("KorvaneCashDrawerTest", "UPOS1-4242-1")
        mine = self.open_here("KorvaneCashDrawerTest")
        # Another process takes the identity over: it is answered, and it
        # neither holds the claim nor ends it when it ends.
        other = self.client("UPOS1-4242-1", timeout_ms=3000)
        self.assertEqual(self.app_call(other, cmd=PB.PrintcoreInit).errorCode, 0)
        self.assertEqual(other.kill(), -9)
        self.assertEqual(self.claim(mine).errorCode, 102)
        still = self.app_call(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
        self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))
        self.assertNotIn("the application of pid %d ended" % other.pid, self.hub.console())
        self.assertEqual(app.kill(), -9)
        self.claimed_within_the_bound(mine)
        self.assert_said(self.ended_line(app, "KorvaneCashDrawerTest", held))
        self.use_and_give_back(mine)


CASES = {"schema": Schema, "replies": Replies, "robustness": Robustness, "lifecycle": Lifecycle, "drawer": Drawer,
         "busy": Busy, "claims": Claims}


def main():
    global ARGS, PB
    parser = argparse.ArgumentParser()
    parser.add_argument("--drawerhub", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--protoc", default="protoc")
    parser.add_argument("--libdir", required=True)
    parser.add_argument("--kovhalctl", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    ARGS = parser.parse_args()
    with tempfile.TemporaryDirectory() as gen:
        proto_dir, proto_file = os.path.split(os.path.abspath(ARGS.proto))
        subprocess.run([ARGS.protoc, "--python_out=" + gen, "-I", proto_dir, proto_file], check=True,
                       stderr=subprocess.DEVNULL)
        sys.path.insert(0, gen)
        PB = importlib.import_module("uposcashdrawer_pb2")
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(CASES[ARGS.case])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
