"""The road of a POS application on a fresh root: tools/kov-setup prepares
it (twice: the second run changes nothing), then postestapp, with nothing set
but KOV_ROOT, KOV_RUNTIME_ROOT, KOV_IPC_PREFIX and the controls' endpoints
(free ports, so that parallel runs never meet), prints its receipt through
the POS-printer control and the printgate it starts from its own folder, and
opens the drawer through the cash-drawer control and drawerhub on the
simulated hardware library. The receipt's BMP lies in $KOV_ROOT/dumps/receipt
and its EAN-13 decodes; a later run with another dump folder prints into that
one, not into the folder of the run before. Afterwards no service of the
test's ports runs any more.

Usage: pos_road_test.py --bin PROGRAM_DIR --kov-setup SCRIPT
"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "printgate", "tests"))
from gate_support import bitmaps, free_port, named_objects, remove_named_semaphores, zbar_symbols, test_ipc_prefix  # noqa: E402
from service_process import root_environment, service_pids  # noqa: E402

ARGS = None
EAN13 = "4006381333931"
# Variables that would move a folder, a library or a service: a fresh root
# has none of them.
OWN_SETTINGS = ("KOV_", "PRINTERCTL_", "DRAWERCTL_", "PRINTGATE_", "DRAWERHUB_")



class PosRoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pos-road-test-")
        self.prefix = test_ipc_prefix("road%d" % os.getpid())
        self.ports = [str(free_port()), str(free_port())]
        own = {k: v for k, v in os.environ.items() if not k.startswith(OWN_SETTINGS)}
        self.env = root_environment(self.tmp.name, self.prefix, own)
        self.env.update({
            "PRINTERCTL_ENDPOINT": "tcp://127.0.0.1:" + self.ports[0],
            "DRAWERCTL_ENDPOINT": "tcp://127.0.0.1:" + self.ports[1],
        })

    def tearDown(self):
        left = service_pids(self.ports)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        remove_named_semaphores(self.prefix)
        self.tmp.cleanup()
        self.assertEqual(left, [], "a service of the test's ports was still running")

    def kov_setup(self):
        run = subprocess.run(["bash", ARGS.kov_setup, ARGS.bin], env=self.env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def root_files(self):
        """The registry and the configuration store, as kov-setup left them."""
        root = self.env["KOV_ROOT"]
        out = {}
        for name in ("registry.reg", "korvane/commondata/kelcfg.ini"):
            with open(os.path.join(root, name), "rb") as f:
                out[name] = f.read()
        return out

    def postestapp(self, env):
        """Runs postestapp, closes the drawer once it reports it open, and
        gives its exit code and transcript."""
        pos = subprocess.Popen([os.path.join(ARGS.bin, "postestapp")], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in pos.stdout] + [lines.put(None)])
        reader.start()
        transcript = []
        deadline = time.monotonic() + 240
        while True:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                pos.kill()
                break
            if line is None:
                break
            transcript.append(line)
            if line == "drawer is open: close it to go on\n":
                subprocess.run([os.path.join(ARGS.bin, "kovhalctl"), "drawer", "0", "closed"], env=env, check=True)
        reader.join()
        return pos.wait(), "".join(transcript)

    def expect_receipt(self, folder, transcript):
        found = bitmaps(folder)
        self.assertTrue(found, "no bitmap in %s:\n%s" % (folder, transcript))
        self.assertTrue(any(zbar_symbols(bmp) == [EAN13] for bmp in found),
                        "no EAN-13 %s in %s" % (EAN13, found))

    def test_kov_setup_then_postestapp_prints_and_opens_the_drawer(self):
        first = self.kov_setup()
        self.assertIn("device POSPrinter\\Printer1 UPOSDeviceName = TEST1\n", first)
        self.assertIn("device CashDrawer\\CashDrawer1 UPOSDeviceName = KorvaneCashDrawer1\n", first)
        files = self.root_files()
        self.assertEqual(self.kov_setup(), first, "a second run does the same")
        self.assertEqual(self.root_files(), files, "a second run changes nothing")

        status, transcript = self.postestapp(self.env)
        self.assertEqual(status, 0, transcript)
        for line in ('printer Open("Printer1") = 0', "printer PrintBarCode = 0", 'drawer Open("CashDrawer1") = 0',
                     "drawer OpenDrawer = 0", "drawer event StatusUpdateEvent Data=0 on the creating thread",
                     "postestapp succeeded"):
            self.assertIn(line + "\n", transcript)
        receipts = os.path.join(self.env["KOV_ROOT"], "dumps", "receipt")
        self.expect_receipt(receipts, transcript)
        for bmp in bitmaps(receipts):
            os.unlink(bmp)

        # A later run with another dump folder prints there, not into the last one.
        later = dict(self.env, KOV_DUMP_DIR=os.path.join(self.tmp.name, "later-dumps"))
        status, transcript = self.postestapp(later)
        self.assertEqual(status, 0, transcript)
        self.expect_receipt(os.path.join(later["KOV_DUMP_DIR"], "receipt"), transcript)
        self.assertEqual(bitmaps(receipts), [], "nothing in the first run's folder")

        deadline = time.monotonic() + 30
        while service_pids(self.ports) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(named_objects(self.prefix), [])


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import tools_test_main  # noqa: E402
    tools_test_main.run(PosRoad, globals())
