"""A control talks only to the service of its own root: two roots A and B
set up by tools/kov-setup (each with its own KOV_ROOT, KOV_RUNTIME_ROOT and
KOV_IPC_PREFIX) name the same endpoints (PRINTERCTL_ENDPOINT,
DRAWERCTL_ENDPOINT). Application A (claim_host) opens and claims through its
control, which starts the service from its own folder, and leaves without
ReleaseDevice and Close, so A's service stays up on the endpoint.
Application B then opens the same device key: Open answers 111 and the
control's ErrorString names the endpoint and the root and prefix that
service serves; nothing of B is printed into A's bitmap folder, and A's
service still runs and serves A's next application. The services of the
test's ports are stopped at the end.

Usage: control_roots_test.py --bin PROGRAM_DIR --kov-setup SCRIPT --host CLAIM_HOST
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "printgate", "tests"))
from gate_support import free_port  # noqa: E402
from service_process import remove_ipc_objects, root_environment, service_pids, test_ipc_prefix  # noqa: E402

ARGS = None
OWN_SETTINGS = ("KOV_", "PRINTERCTL_", "DRAWERCTL_", "PRINTGATE_", "DRAWERHUB_")


class ControlRoots(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="control-roots-test-")
        self.ports = [str(free_port()), str(free_port())]
        own = {k: v for k, v in os.environ.items() if not k.startswith(OWN_SETTINGS)}
        self.envs = {}
        for name in ("A", "B"):
            prefix = test_ipc_prefix("ctlrt%s%d" % (name, os.getpid()))
            env = root_environment(os.path.join(self.tmp.name, name), prefix, own)
            env["PRINTERCTL_ENDPOINT"] = "tcp://127.0.0.1:" + self.ports[0]
            env["DRAWERCTL_ENDPOINT"] = "tcp://127.0.0.1:" + self.ports[1]
            run = subprocess.run(["bash", ARGS.kov_setup, "--printer", "LP=TEST1", "--drawer",
                                  "Till=KorvaneCashDrawer1", ARGS.bin], env=env, capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.envs[name] = env

    def tearDown(self):
        for pid in service_pids(self.ports):
            os.kill(pid, signal.SIGKILL)
        # What the killed services left under the test's prefixes goes too.
        for env in self.envs.values():
            remove_ipc_objects(env["KOV_IPC_PREFIX"])
        self.tmp.cleanup()

    def host(self, root, kind, then):
        """claim_host of root on the device key of kind: its exit code and transcript."""
        device = "LP" if kind == "printer" else "Till"
        run = subprocess.run([ARGS.host, kind, device, then], env=self.envs[root], capture_output=True, text=True,
                             timeout=120)
        return run.returncode, run.stdout + run.stderr

    def receipts(self, root):
        folder = os.path.join(self.envs[root]["KOV_ROOT"], "dumps", "receipt")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_an_application_of_another_root_is_refused_at_open_and_the_first_root_serves_on(self):
        # (control, the service program, the endpoint's port, the step that uses the device)
        for kind, program, port, use in (("printer", "printgate", self.ports[0], "PrintNormal = 0"),
                                         ("drawer", "drawerhub", self.ports[1], "OpenDrawer = 0")):
            with self.subTest(kind=kind):
                code, said = self.host("A", kind, "exit")
                self.assertEqual(code, 0, said)
                served_by = service_pids([port], (program.encode(),))
                self.assertEqual(len(served_by), 1, said)
                before = self.receipts("A")

                code, said = self.host("B", kind, "use")
                self.assertNotEqual(code, 0, said)
                a = self.envs["A"]
                b = self.envs["B"]
                self.assertIn('Open("%s") = 111\n' % ("LP" if kind == "printer" else "Till"), said)
                cause = "the %s at tcp://127.0.0.1:%s serves another root: %s (prefix %s), not this " \
                        "application's %s (prefix %s)" % (program, port, os.path.realpath(a["KOV_ROOT"]),
                                                          a["KOV_IPC_PREFIX"], os.path.realpath(b["KOV_ROOT"]),
                                                          b["KOV_IPC_PREFIX"])
                self.assertIn(cause, said)
                self.assertNotIn("ClaimDevice(1000) = 0", said)
                self.assertEqual(self.receipts("A"), before, "B printed into A's bitmap folder")
                self.assertEqual(self.receipts("B"), [])
                # B's control may have started a service of its own, which finds
                # the port taken and ends; A's serves on.
                self.assertIn(served_by[0], service_pids([port], (program.encode(),)),
                              "B's control stopped A's service")

                code, said = self.host("A", kind, "use")
                self.assertEqual(code, 0, said)
                self.assertIn(use + "\n", said)
                if kind == "printer":
                    self.assertEqual(len(self.receipts("A")), len(before) + 1, said)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--kov-setup", required=True)
    parser.add_argument("--host", required=True)
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ControlRoots)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
