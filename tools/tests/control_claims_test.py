"""A claim ends with the POS application that holds it, through the
controls: on a fresh root (tools/kov-setup, "LP" the maker's line printer "1"
of a KOV_USB_SIM scenario, "Till" the simulated drawer KorvaneCashDrawer1),
application A (claim_host) opens and claims the device through its control,
which starts printgate or drawerhub from its own folder; A is killed with -9,
or leaves without ReleaseDevice and Close; application B then opens, claims
and prints (or opens the drawer) within 5 s of A's end, and the service's log
names the device A held. The services of the test's ports are stopped at the
end.

Usage: control_claims_test.py --bin PROGRAM_DIR --kov-setup SCRIPT --host CLAIM_HOST
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "printgate", "tests"))
from gate_support import free_port, remove_named_semaphores, test_ipc_prefix  # noqa: E402
from service_process import root_environment, service_pids  # noqa: E402

ARGS = None
OWN_SETTINGS = ("KOV_", "PRINTERCTL_", "DRAWERCTL_", "PRINTGATE_", "DRAWERHUB_")
BOUND_S = 5.0


class ControlClaims(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="control-claims-test-")
        self.prefix = test_ipc_prefix("ctlcl%d" % os.getpid())
        self.ports = [str(free_port()), str(free_port())]
        own = {k: v for k, v in os.environ.items() if not k.startswith(OWN_SETTINGS)}
        self.env = root_environment(self.tmp.name, self.prefix, own)
        self.env["PRINTERCTL_ENDPOINT"] = "tcp://127.0.0.1:" + self.ports[0]
        self.env["DRAWERCTL_ENDPOINT"] = "tcp://127.0.0.1:" + self.ports[1]
        scenario = os.path.join(self.tmp.name, "usb.sim")
        with open(scenario, "w") as f:
            f.write("printer product=0x66 serial=SN0001\n")
        self.env["KOV_USB_SIM"] = scenario
        run = subprocess.run(["bash", ARGS.kov_setup, "--printer", "LP=1", "--drawer", "Till=KorvaneCashDrawer1",
                              ARGS.bin], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def tearDown(self):
        # The service A's control started serves on after A (B's was refused
        # the port): the test stops what it started.
        for pid in service_pids(self.ports):
            os.kill(pid, signal.SIGKILL)
        remove_named_semaphores(self.prefix)
        self.tmp.cleanup()

    def host(self, kind, device, then):
        return subprocess.Popen([ARGS.host, kind, device, then], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def service_log(self, kind):
        path = os.path.join(self.env["KOV_ROOT"], "log", "printgate.log" if kind == "printer" else "drawerhub.log")
        with open(path, errors="replace") as f:
            return f.read()

    def test_the_next_application_claims_and_uses_the_device_within_5_s(self):
        # (control, device key, the device the service knows, the step that uses it)
        devices = [("printer", "LP", "1", "PrintNormal = 0"), ("drawer", "Till", "KorvaneCashDrawer1", "OpenDrawer = 0")]
        for kind, key, device, use in devices:
            for how in ("kill", "exit"):
                with self.subTest(kind=kind, how=how):
                    a = self.host(kind, key, "hold" if how == "kill" else "exit")
                    said = []
                    for line in a.stdout:
                        said.append(line)
                        if line.startswith(("holding", "leaving")):
                            break
                    self.assertIn("ClaimDevice(1000) = 0\n", said)
                    if how == "kill":
                        a.send_signal(signal.SIGKILL)
                    else:
                        said.append(a.stdout.read())
                    a.stdout.close()
                    # One that leaves ends cleanly although the threads of its
                    # control, left open, still run while the process ends.
                    code = a.wait(timeout=60)
                    self.assertEqual(code, -9 if how == "kill" else 0, "".join(said))
                    ended = time.monotonic()

                    self.assert_the_next_application_claims_and_uses(kind, key, device, use, a, ended)

    def assert_the_next_application_claims_and_uses(self, kind, key, device, use, a, ended):
        """B opens, claims within BOUND_S of A's end (at ended) and uses the
        device; the service's log names what A held."""
        b = self.host(kind, key, "use")
        claimed_after = None
        transcript = []
        for line in b.stdout:
            transcript.append(line)
            if line == "ClaimDevice(1000) = 0\n":
                claimed_after = time.monotonic() - ended
        self.assertEqual(b.wait(timeout=60), 0, "".join(transcript))
        self.assertIn(use + "\n", transcript)
        self.assertIsNotNone(claimed_after, "".join(transcript))
        self.assertLess(claimed_after, BOUND_S)
        self.assertIn("the application of pid %d ended without ReleaseDevice and Close: device \"%s\" "
                      % (a.pid, device), self.service_log(kind))

    def test_a_wait_for_the_drawer_ends_with_the_application_that_asked(self):
        # A opens the drawer and waits for it to close; it is killed while the
        # drawer stays open: the next application claims and opens the drawer.
        a = self.host("drawer", "Till", "wait")
        said = []
        for line in a.stdout:
            said.append(line)
            if line == "waiting\n":
                break
        self.assertIn("OpenDrawer = 0\n", said)
        deadline = time.monotonic() + BOUND_S
        while " cmd:15\n" not in self.service_log("drawer") and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIn(" cmd:15\n", self.service_log("drawer"), "the wait reached drawerhub")
        a.send_signal(signal.SIGKILL)
        a.stdout.close()
        self.assertEqual(a.wait(timeout=60), -9, "".join(said))
        ended = time.monotonic()
        self.assert_the_next_application_claims_and_uses("drawer", "Till", "KorvaneCashDrawer1", "OpenDrawer = 0",
                                                         a, ended)
        self.assertIn("RETURN:[111] Wait ended: the application that asked for it has gone\n",
                      self.service_log("drawer"))

    def test_an_application_is_served_while_another_process_takes_its_identity(self):
        # Another process makes a new DEALER socket named after each of the
        # application's first sockets every 100 ms and asks on it: the
        # application's every call through the POS-printer control answers 0.
        a = self.host("printer", "LP", "use")
        intruder = subprocess.Popen(["/usr/bin/python3", "-c", INTRUDER, self.env["PRINTERCTL_ENDPOINT"], str(a.pid)],
                                    env=self.env)
        self.addCleanup(intruder.wait)
        self.addCleanup(intruder.kill)
        transcript = a.stdout.read()
        a.stdout.close()
        self.assertEqual(a.wait(timeout=60), 0, transcript)
        self.assertIn("PrintNormal = 0\n", transcript)
        self.assertIsNone(intruder.poll(), "the intruder ran all along")


# Every 100 ms a new DEALER socket with the identity "UPOS1-<pid>-<n>" (n = 1,
# 2, 3 in turn) of the application pid, which asks once and is closed.
INTRUDER = r"""
import sys, time, zmq
endpoint, pid = sys.argv[1], int(sys.argv[2])
ctx = zmq.Context()
n = 0
while True:
    s = ctx.socket(zmq.DEALER)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.IDENTITY, ("UPOS1-%d-%d" % (pid, n % 3 + 1)).encode())
    s.connect(endpoint)
    s.send_multipart([b"", b"\x08\x63"])
    time.sleep(0.1)
    s.close()
    n += 1
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--kov-setup", required=True)
    parser.add_argument("--host", required=True)
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ControlClaims)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
