"""A control talks only to the service of its own root: two roots A and B
set up by tools/kov-setup (each with its own KOV_ROOT, KOV_RUNTIME_ROOT and
KOV_IPC_PREFIX) name the same endpoints (PRINTERCTL_ENDPOINT,
DRAWERCTL_ENDPOINT). Application A (claim_host) opens and claims through its
control, which starts the service from its own folder, and leaves without
ReleaseDevice and Close, so A's service stays up on the endpoint.
Application B then opens the same device key: Open answers 111 and the
control's ErrorString names the endpoint and the root and prefix that
service serves; nothing of B is printed into A's bitmap folder, and A's
service still runs and serves A's next application. Nor does a control take
a service of its own root that runs with other settings: with one setting of
its own that decides where the service's output goes or which printers,
drawers and libraries it reaches (KOV_DUMP_DIR, KOV_USB_SIM, KOV_LIB_DIR,
...), B of A's root is refused at Open the same way, ErrorString naming the
setting and both values; with every setting given explicitly as the value
A's service resolved it to (a variable set to its default, a trailing "/", a
link to the folder), B is served as A is. The services of the test's ports
are stopped at the end.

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

    def host(self, root, kind, then, **settings):
        """claim_host of root (with settings of its own) on the device key of kind: its exit code and transcript."""
        device = "LP" if kind == "printer" else "Till"
        run = subprocess.run([ARGS.host, kind, device, then], env=dict(self.envs[root], **settings),
                             capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout + run.stderr

    def receipts(self, root, dumps=None):
        folder = os.path.join(dumps or os.path.join(self.envs[root]["KOV_ROOT"], "dumps"), "receipt")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def leave_a_service(self, kind, program, port):
        """A opens, claims and leaves without ReleaseDevice and Close: the service it leaves running."""
        code, said = self.host("A", kind, "exit")
        self.assertEqual(code, 0, said)
        served_by = service_pids([port], (program.encode(),))
        self.assertEqual(len(served_by), 1, said)
        return served_by

    def assert_refused(self, kind, program, port, code, said, cause, served_by, before, b_dumps):
        """B's Open answered 111 with cause; nothing printed into A's folder or B's; A's service serves on."""
        self.assertNotEqual(code, 0, said)
        self.assertIn('Open("%s") = 111\n' % ("LP" if kind == "printer" else "Till"), said)
        self.assertIn(cause, said)
        self.assertNotIn("ClaimDevice(1000) = 0", said)
        self.assertEqual(self.receipts("A"), before, "B printed into A's bitmap folder")
        self.assertEqual(self.receipts("B", b_dumps), [])
        # B's control may have started a service of its own, which finds
        # the port taken and ends; A's serves on.
        self.assertIn(served_by[0], service_pids([port], (program.encode(),)), "B's control stopped A's service")

    def test_an_application_of_another_root_is_refused_at_open_and_the_first_root_serves_on(self):
        # (control, the service program, the endpoint's port, the step that uses the device)
        for kind, program, port, use in (("printer", "printgate", self.ports[0], "PrintNormal = 0"),
                                         ("drawer", "drawerhub", self.ports[1], "OpenDrawer = 0")):
            with self.subTest(kind=kind):
                served_by = self.leave_a_service(kind, program, port)
                before = self.receipts("A")

                code, said = self.host("B", kind, "use")
                a = self.envs["A"]
                b = self.envs["B"]
                cause = "the %s at tcp://127.0.0.1:%s serves another root: %s (prefix %s), not this " \
                        "application's %s (prefix %s)" % (program, port, os.path.realpath(a["KOV_ROOT"]),
                                                          a["KOV_IPC_PREFIX"], os.path.realpath(b["KOV_ROOT"]),
                                                          b["KOV_IPC_PREFIX"])
                self.assert_refused(kind, program, port, code, said, cause, served_by, before, None)

                code, said = self.host("A", kind, "use")
                self.assertEqual(code, 0, said)
                self.assertIn(use + "\n", said)
                if kind == "printer":
                    self.assertEqual(len(self.receipts("A")), len(before) + 1, said)


    def test_an_application_of_the_root_with_other_settings_is_refused_at_open_and_one_with_the_same_is_served(self):
        a = self.envs["A"]
        root = os.path.realpath(a["KOV_ROOT"])
        run = os.path.realpath(a["KOV_RUNTIME_ROOT"])
        bin_dir = os.path.realpath(ARGS.bin)
        other = os.path.join(self.tmp.name, "other")

        def folder(name):
            path = os.path.join(other, name)
            os.makedirs(path, exist_ok=True)
            return path

        scenario = os.path.join(folder("sim"), "usb.sim")
        with open(scenario, "w") as f:
            f.write("printer product=0x66 serial=SN0001 paper=out\n")
        link = os.path.join(self.tmp.name, "root-link")
        os.symlink(root, link)
        # (setting, B's value, the value A's service answers as the text names it; None: B is served)
        printgate = [
            ("KOV_DUMP_DIR", folder("dumps"), root + "/dumps"),
            ("KOV_LOG_DIR", folder("log"), root + "/log"),
            ("KOV_COMMONDATA_DIR", folder("commondata"), root),
            ("KOV_RUNTIME_DIR", folder("run"), run),
            ("KOV_USB_SIM", scenario, "unset"),
            ("KOV_LIB_DIR", folder("lib"), bin_dir),
        ]
        printgate_same = {"KOV_DUMP_DIR": root + "/dumps/", "KOV_LOG_DIR": link + "/log",
                          "KOV_COMMONDATA_DIR": link, "KOV_RUNTIME_DIR": run + "/", "KOV_USB_SIM": "",
                          "KOV_LIB_DIR": bin_dir + "/"}
        drawerhub = [
            ("KOV_LOG_DIR", folder("log"), root + "/log"),
            ("KOV_RUNTIME_DIR", folder("run"), run),
            ("KOV_LIB_DIR", folder("lib"), bin_dir),
            ("KOV_KOVHAL_STATE", os.path.join(other, "kovhal.state"), run + "/kovhal.state"),
            # Not absolute: the simulated HAL takes its default, so does the comparison.
            ("KOV_KOVHAL_STATE", "kovhal.state", None),
        ]
        drawerhub_same = {"KOV_LOG_DIR": link + "/log/", "KOV_RUNTIME_DIR": run, "KOV_LIB_DIR": bin_dir,
                          "KOV_KOVHAL_STATE": run + "/kovhal.state"}
        for kind, program, port, cases, same, use in (
                ("printer", "printgate", self.ports[0], printgate, printgate_same, "PrintNormal = 0"),
                ("drawer", "drawerhub", self.ports[1], drawerhub, drawerhub_same, "OpenDrawer = 0")):
            with self.subTest(kind=kind):
                served_by = self.leave_a_service(kind, program, port)
                before = self.receipts("A")
                for name, value, theirs in cases:
                    with self.subTest(setting=name, value=value):
                        code, said = self.host("A", kind, "use", **{name: value})
                        if theirs is None:
                            self.assertEqual(code, 0, said)
                            self.assertIn(use + "\n", said)
                            continue
                        cause = "the %s at tcp://127.0.0.1:%s runs with other settings: %s %s, not this " \
                                "application's %s" % (program, port, name, theirs, os.path.realpath(value))
                        self.assert_refused(kind, program, port, code, said, cause, served_by, before,
                                            folder("dumps"))

                code, said = self.host("A", kind, "use", **same)
                self.assertEqual(code, 0, said)
                self.assertIn(use + "\n", said)
                self.assertEqual(service_pids([port], (program.encode(),)), served_by, said)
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
