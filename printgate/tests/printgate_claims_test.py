"""A claim ends with the application that holds it, through the printer
protocol on a running printgate: an application (a client in a process of
its own, service_process.ClientProcess) opens and claims a printer; while it
lives, another client's claim of the printer answers 112, however often the
application drops its socket and reconnects; once it is killed, or leaves
without ReleaseDevice and Close, printgate releases and closes its instance
at once and says so in printgate.log, and the next client claims and prints
within 5 s. Who holds a claim is the process at the other end of its
connection, whatever pid its identity names (pid 1, a living process that
is no client); a client that makes a new socket with the identity of its
last one is answered, and the claims of the process that had the identity
before stay that process's. A handle is the application's that opened it:
a request on it from another process (without an identity, with the
application's own, or the test's process) changes nothing, prints nothing
and is answered as a handle no instance is open on, with the cause after
the engine's text; the application's own requests succeed, also from a new
socket of its process, without an identity, and after it forked.

Usage: printgate_claims_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import signal
import subprocess
import unittest

from gate_support import Gate, GateCase, bitmaps, expect_ok, protocol_test_main, temporary_folder
from service_process import ClientProcess, until_said, within

ARGS = None
PB = None
# The bound within which the next application must have the printer.
BOUND_S = 5.0


class Claims(GateCase):
    def setUp(self):
        self.tmp = temporary_folder()
        scenario = os.path.join(self.tmp.name, "usb.sim")
        with open(scenario, "w") as f:
            f.write("printer product=0x66 serial=SN0001\n")
        self.gate = Gate(ARGS.printgate, PB, self.tmp.name, extra_env={"KOV_USB_SIM": scenario})
        self.apps = []
        self.ok("Init", cmd=PB.PrintcoreInit)

    def tearDown(self):
        for app in self.apps:
            app.close()
        super().tearDown()

    def client(self, identity, timeout_ms=None):
        app = ClientProcess(self.gate.port, identity=identity, **({"timeout_ms": timeout_ms} if timeout_ms else {}))
        self.apps.append(app)
        return app

    def application(self, device, identity=True):
        """A client process that opened and claimed device; it and its handle."""
        app = ClientProcess(self.gate.port, identity=identity)
        self.apps.append(app)
        self.assertEqual(self.app_ask(app, cmd=PB.PrintcoreInit).errorCode, 0)
        opened = self.app_ask(app, cmd=PB.PrintcoreOpen, strParam=[device])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        claimed = self.app_ask(app, cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[1000])
        self.assertEqual(claimed.errorCode, 0, claimed.errorText)
        return app, opened.instHdl

    def app_ask(self, app, **fields):
        return self.gate.parse(app.ask(PB.Params(**fields).SerializeToString()))

    def claim(self, handle):
        return self.gate.ask(cmd=PB.PrintcoreClaim, instHdl=handle, uint32Param=[1000])

    def claimed_within_the_bound(self, handle):
        reply, took = within(BOUND_S, lambda: self.claim(handle), lambda r: r.errorCode == 0)
        self.assertEqual(reply.errorCode, 0, "%s\n%s" % (reply.errorText, self.gate.console()))
        self.assertLess(took, BOUND_S)

    def open_here(self, device):
        return expect_ok(self, self.gate, "Open", cmd=PB.PrintcoreOpen, strParam=[device]).instHdl

    def test_the_claim_of_an_application_that_ended_goes_to_the_next_within_5_s(self):
        # (device, how the application ends, whether it sends the controls' identity)
        cases = [("1", "kill", True), ("1", "leave", True), ("TEST1", "kill", False), ("TEST1", "leave", False)]
        for device, how, identity in cases:
            with self.subTest(device=device, how=how, identity=identity):
                app, held = self.application(device, identity)
                mine = self.open_here(device)
                refused = self.claim(mine)
                self.assertEqual((refused.errorCode, refused.errorText),
                                 (112, "cannot open printer driver: the printer is held by another application"))

                self.assertEqual(app.kill() if how == "kill" else app.leave(), -9 if how == "kill" else 0)
                self.claimed_within_the_bound(mine)
                self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=mine, boolParam=[True])
                printed = self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=mine, buffer=b"next\n")
                self.assertEqual(list(printed.int32Param), [0])
                line = ("printgate: the application of pid %d ended without ReleaseDevice and Close: "
                        "device \"%s\" (handle %d) released and closed\n" % (app.pid, device, held))
                self.assertIn(line, self.gate.console())
                # Its handle is closed: nothing of the ended application is left.
                gone = self.gate.ask(cmd=PB.PrintcoreGetClaimed, instHdl=held)
                self.assertEqual((gone.errorCode, gone.errorText), (101, "printer not opened!"))
                self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=mine)
                self.ok("Close", cmd=PB.PrintcoreClose, instHdl=mine)

    def test_an_application_that_lives_keeps_its_claim_across_its_reconnects(self):
        for identity in (True, False):
            with self.subTest(identity=identity):
                app, held = self.application("1", identity)
                mine = self.open_here("1")
                for _ in range(3):
                    # The control drops its socket after a time-out and makes a new one.
                    app.reconnect()
                    self.assertEqual(self.claim(mine).errorCode, 112)
                    still = self.app_ask(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
                    self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))
                self.assertNotIn("the application of pid %d ended" % app.pid, self.gate.console())
                app.leave()
                self.claimed_within_the_bound(mine)
                self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=mine)
                self.ok("Close", cmd=PB.PrintcoreClose, instHdl=mine)
                self.assertIn("the application of pid %d ended" % app.pid, self.gate.console())

    def ended_line(self, app, device, handle):
        return ("printgate: the application of pid %d ended without ReleaseDevice and Close: "
                "device \"%s\" (handle %d) released and closed\n" % (app.pid, device, handle))

    def test_a_claim_is_the_connection_s_process_s_whatever_pid_its_identity_names(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        for named in (1, sleeper.pid):
            with self.subTest(named=named):
                app, held = self.application("TEST1", "UPOS1-%d-1" % named)
                mine = self.open_here("TEST1")
                self.assertEqual(self.claim(mine).errorCode, 112)
                self.assertEqual(app.kill(), -9)
                self.claimed_within_the_bound(mine)
                self.assertIn(self.ended_line(app, "TEST1", held), self.gate.console())
                self.assertIsNone(sleeper.poll(), "the named process still lives")
                self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=mine)
                self.ok("Close", cmd=PB.PrintcoreClose, instHdl=mine)

    def test_a_claim_whose_sender_left_before_its_answer_ends(self):
        # Whichever the service sees first, the connection still open or
        # already closed, the claim ends: its sender never read the answer.
        app = ClientProcess(self.gate.port, identity="UPOS1-1-1")
        self.apps.append(app)
        self.assertEqual(self.app_ask(app, cmd=PB.PrintcoreInit).errorCode, 0)
        opened = self.app_ask(app, cmd=PB.PrintcoreOpen, strParam=["TEST1"])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        mine = self.open_here("TEST1")
        claim = PB.Params(cmd=PB.PrintcoreClaim, instHdl=opened.instHdl, uint32Param=[1000])
        self.assertEqual(app.send_and_leave(claim.SerializeToString()), 0)
        ended = ("printgate: the application of pid %d ended" % app.pid,
                 "printgate: an application whose connection closed ended")
        said = until_said(self.gate.console, *ended)
        self.assertTrue(any(line in said for line in ended), said)
        self.assertEqual(self.claim(mine).errorCode, 0, "the claim ended with its sender")
        self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=mine)
        self.ok("Close", cmd=PB.PrintcoreClose, instHdl=mine)

    def test_a_client_that_reconnects_with_its_identity_is_answered(self):
        app = self.client("UPOS1-{pid}-1", timeout_ms=3000)
        replies = app.replies_after_reconnects(PB.Params(cmd=PB.PrintcoreInit).SerializeToString(), 30)
        self.assertEqual([reply is not None and self.gate.parse(reply).errorCode for reply in replies], [0] * 30)

    def test_a_live_client_keeps_its_replies_whoever_takes_its_identity(self):
        # Another process connects with the live client's identity, asks, and
        # makes a new socket with it before each of the client's requests:
        # both are answered every time, and the claim stays the client's.
        app, held = self.application("TEST1")
        intruder = self.client("UPOS1-%d-1" % app.pid, timeout_ms=3000)
        served = PB.Params(cmd=PB.PrintcoreServedRoot).SerializeToString()
        codes = [tuple(reply is not None and self.gate.parse(reply).errorCode for reply in pair)
                 for pair in app.replies_beside(intruder, served, 5)]
        self.assertEqual(codes, [(0, 0)] * 5, "(the client's, the intruder's) each round")
        still = self.app_ask(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
        self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))

    def test_an_identity_taken_over_leaves_the_claim_with_its_first_process(self):
        app, held = self.application("1", "UPOS1-4242-1")
        mine = self.open_here("1")
        # Another process takes the identity over: it is answered, and it
        # neither holds the claim nor ends it when it ends.
        other = self.client("UPOS1-4242-1", timeout_ms=3000)
        self.assertEqual(self.app_ask(other, cmd=PB.PrintcoreInit).errorCode, 0)
        self.assertEqual(other.kill(), -9)
        self.assertEqual(self.claim(mine).errorCode, 112)
        still = self.app_ask(app, cmd=PB.PrintcoreGetClaimed, instHdl=held)
        self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]))
        self.assertNotIn("the application of pid %d ended" % other.pid, self.gate.console())
        self.assertEqual(app.kill(), -9)
        self.claimed_within_the_bound(mine)
        self.assertIn(self.ended_line(app, "1", held), self.gate.console())
        self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=mine)
        self.ok("Close", cmd=PB.PrintcoreClose, instHdl=mine)

    def test_a_flood_of_failing_claims_leaves_the_lines_before_it_in_the_log(self):
        # An application that held TEST1 ends (its line is written); then one
        # process claims the printer that another instance holds 30,000 times.
        # The lines before the flood stay in printgate.log or its .bak, and the
        # flood writes a few lines a second with their counts.
        app, held = self.application("TEST1")
        self.assertEqual(app.kill(), -9)
        mine = self.open_here("TEST1")
        self.claimed_within_the_bound(mine)
        other = self.open_here("TEST1")
        claim = PB.Params(cmd=PB.PrintcoreClaim, instHdl=other, uint32Param=[1]).SerializeToString()
        self.assertEqual(self.gate.flood([claim], 30000), 30000)
        # A count is written once its second is over: a flood shorter than a
        # second has its count written at the service's next step after it.
        counted = " more from the same process (pid %d) within 1 s\n" % os.getpid()
        log, _ = within(BOUND_S, self.gate.service_log, lambda text: counted in text)
        for earlier in ("UposPrinterZMQServer::lazyConnect() connection string: ",
                        self.ended_line(app, "TEST1", held)):
            self.assertIn(earlier, log)
        self.assertIn(counted, log)
        self.assertLess(log.count("\n"), 2000, "a few lines a second, not one a request")

    # The commands on a handle, in an order the application that holds the
    # handle (claimed and enabled) can run them one after the other, each
    # answering 0: (command, the request's fields but its handle).
    HANDLE_COMMANDS = [
        ("GetClaimed", {}),
        ("GetDeviceEnabled", {}),
        ("PrintNormal", {"buffer": b"a line of the application that sends it\n"}),
        ("ValidateEscString", {"buffer": b"a line\n"}),
        ("SetRecLineChars", {"uint32Param": [42]}),
        ("GetRecLineCharsList", {}),
        ("GetCheckHealthText", {}),
        ("GetState", {}),
        ("SetDeviceEnabled", {"boolParam": [False]}),
        ("ReleaseDevice", {}),
        ("Claim", {"uint32Param": [1000]}),
        ("Close", {}),
    ]

    def handle_request(self, command, fields, handle):
        return PB.Params(cmd=getattr(PB, "Printcore" + command), instHdl=handle, **fields)

    def unknown_handle_answer(self, command, fields):
        """The answer to command on a handle no instance is open on (20: the
        engine's table has 20 records)."""
        return self.gate.ask(**{"cmd": getattr(PB, "Printcore" + command), "instHdl": 20, **fields})

    def printing_application(self, make, device="TEST1"):
        """An application made by make() (a ClientProcess) that opened,
        claimed and enabled device: it and its handle."""
        app = make()
        self.apps.append(app)
        self.assertEqual(self.app_ask(app, cmd=PB.PrintcoreInit).errorCode, 0)
        opened = self.app_ask(app, cmd=PB.PrintcoreOpen, strParam=[device])
        self.assertEqual(opened.errorCode, 0, opened.errorText)
        for fields in ({"cmd": PB.PrintcoreClaim, "uint32Param": [1000]},
                       {"cmd": PB.PrintcoreSetDeviceEnabled, "boolParam": [True]}):
            reply = self.app_ask(app, instHdl=opened.instHdl, **fields)
            self.assertEqual(reply.errorCode, 0, reply.errorText)
        return app, opened.instHdl

    def test_a_handle_is_the_application_s_that_opened_it(self):
        receipts = os.path.join(self.gate.root, "dumps", "receipt")
        os.makedirs(receipts, exist_ok=True)
        self.ok("bitmappath", cmd=PB.PrintcoreConfigValueSet,
                strParam=["./oemprinter/posprinter/driver/", "bitmappath", receipts + "/"])

        def forked(app):
            """app, forked once its connection is made (a first answer) and before its Open."""
            self.assertEqual(self.app_ask(app, cmd=PB.PrintcoreServedRoot).errorCode, 0)
            self.addCleanup(os.kill, app.fork(), signal.SIGKILL)
            return app

        # How the application that opens the handle runs (a function that
        # makes it and opens its handle, then what it does before the table).
        owners = [
            ("the controls' identity", lambda: self.printing_application(lambda: ClientProcess(self.gate.port)), None),
            ("no identity", lambda: self.printing_application(lambda: ClientProcess(self.gate.port, False)), None),
            ("a new socket after its open",
             lambda: self.printing_application(lambda: ClientProcess(self.gate.port, False)), "reconnect"),
            ("forked before its open",
             lambda: self.printing_application(lambda: forked(ClientProcess(self.gate.port, False))), None),
            ("forked after its claim",
             lambda: self.printing_application(lambda: ClientProcess(self.gate.port, False)), "fork"),
        ]
        for owner, make, then in owners:
            with self.subTest(owner=owner):
                app, held = make()
                if then == "reconnect":
                    app.reconnect()
                elif then == "fork":
                    self.addCleanup(os.kill, app.fork(), signal.SIGKILL)
                printed = len(bitmaps(receipts))
                intruders = [("a process without an identity", self.client(False)),
                             ("a process with the application's identity", self.client("UPOS1-%d-1" % app.pid)),
                             ("the test's process", None)]
                for intruder, other in intruders:
                    for command, fields in self.HANDLE_COMMANDS:
                        body = self.handle_request(command, fields, held)
                        reply = (self.gate.parse(other.ask(body.SerializeToString())) if other is not None
                                 else self.gate.ask(**{"cmd": body.cmd, "instHdl": held, **fields}))
                        unknown = self.unknown_handle_answer(command, fields)
                        cause = "handle %d is another application's" % held
                        unknown.errorText = unknown.errorText + ": " + cause if unknown.errorText else cause
                        if unknown.HasField("instHdl"):
                            unknown.instHdl = held
                        self.assertEqual(reply, unknown, "%s: %s" % (intruder, command))
                self.assertEqual(len(bitmaps(receipts)), printed, "nothing of another process is printed")
                # The application's instance is as it was: claimed, enabled, printing.
                for command, fields in self.HANDLE_COMMANDS:
                    reply = self.app_ask(app, **{"cmd": getattr(PB, "Printcore" + command), "instHdl": held,
                                                 **fields})
                    self.assertEqual(reply.errorCode, 0, "the application's %s: %s" % (command, reply.errorText))
                    if command in ("GetClaimed", "GetDeviceEnabled"):
                        self.assertEqual(list(reply.boolParam), [True], command)
                self.assertEqual(len(bitmaps(receipts)), printed + 1, "the application's own print")
                app.kill()

    def test_another_process_s_claim_and_end_leave_the_application_s_instance(self):
        # The text of an answer, with what the engine says first; another
        # process's Claim of the handle, and its end, leave the application's
        # claim as it was.
        app, held = self.printing_application(lambda: ClientProcess(self.gate.port))
        intruder = self.client(False)
        answers = [(self.handle_request("PrintNormal", {"buffer": b"x\n"}, held),
                    (101, "printer not opened!: handle %d is another application's" % held)),
                   (self.handle_request("SetRecLineChars", {"uint32Param": [42]}, held),
                    (101, "invalid instance handle: handle %d is another application's" % held)),
                   (self.handle_request("Test", {"strParam": ["x"]}, held),
                    (109, "handle %d is another application's" % held)),
                   (self.handle_request("Claim", {"uint32Param": [1000]}, held),
                    (101, "printer not opened!: handle %d is another application's" % held))]
        for body, expected in answers:
            reply = self.gate.parse(intruder.ask(body.SerializeToString()))
            self.assertEqual((reply.errorCode, reply.errorText), expected, PB.CmdTypePrn.Name(body.cmd))
        # Open with the handle changes nothing either (the engine's answer for an instance already open).
        reopened = self.gate.parse(intruder.ask(PB.Params(cmd=PB.PrintcoreOpen, strParam=["TEST1"], instHdl=held)
                                                .SerializeToString()))
        self.assertEqual((reopened.errorCode, reopened.errorText, reopened.instHdl),
                         (110, "printer is already opened!", held))
        self.assertEqual(intruder.kill(), -9)
        for fields in ({"cmd": PB.PrintcoreGetClaimed}, {"cmd": PB.PrintcoreGetDeviceEnabled}):
            still = self.app_ask(app, instHdl=held, **fields)
            self.assertEqual((still.errorCode, list(still.boolParam)), (0, [True]), fields)
        self.assertEqual(self.app_ask(app, cmd=PB.PrintcorePrintNormal, instHdl=held, buffer=b"mine\n").errorCode, 0)
        self.assertNotIn("the application of pid %d ended" % intruder.pid, self.gate.console())
        self.assertNotIn("ended without", self.gate.console())

    def test_an_instance_only_opened_is_closed_with_its_application(self):
        app = ClientProcess(self.gate.port)
        self.apps.append(app)
        opened = self.app_ask(app, cmd=PB.PrintcoreOpen, strParam=["TEST1"], instHdl=7)
        self.assertEqual((opened.errorCode, opened.instHdl), (0, 7))
        app.kill()
        # Once printgate says so, the instance is closed and its handle free.
        line = "ended without ReleaseDevice and Close: device \"TEST1\" (handle 7) closed\n"
        self.assertIn(line, until_said(self.gate.console, line))
        again = self.gate.ask(cmd=PB.PrintcoreOpen, strParam=["TEST1"], instHdl=7)
        self.assertEqual((again.errorCode, again.instHdl), (0, 7), again.errorText)


if __name__ == "__main__":
    protocol_test_main({"claims": Claims}, globals())
