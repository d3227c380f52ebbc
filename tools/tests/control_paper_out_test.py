"""A line printer's paper out reaches a POS application through the
POS-printer control: on a fresh root (tools/kov-setup) whose device key
"Printer1" names the maker's line printer "1", the sample host oposprint
drives the control, which starts printgate from its own folder on the
simulated USB printers of a KOV_USB_SIM scenario. With paper the print
answers 0; without, the synchronous PrintNormal answers 114 and, in
asynchronous mode, the job ends in an ErrorEvent with ResultCode 114 and
ResultCodeExtended 203 (paper empty). Afterwards no printgate of the test's
port runs any more.

Every output method that answers 114 without paper carries ResultCodeExtended
203 and the ErrorString "out of paper error", as the application (claim_host)
reads them through the control, on the line printer "1" and the R5 printer
"3", and with the cover open 201 and "Cover open!"; and the bitmap folder,
which shows what the printer printed, holds no file of those calls, where
with paper each of them prints one.

Usage: control_paper_out_test.py --bin PROGRAM_DIR --kov-setup SCRIPT --host CLAIM_HOST
"""
import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "printgate", "tests"))
from gate_support import free_port, remove_named_semaphores, test_ipc_prefix  # noqa: E402
from service_process import root_environment, service_pids  # noqa: E402

ARGS = None
OWN_SETTINGS = ("KOV_", "PRINTERCTL_", "DRAWERCTL_", "PRINTGATE_", "DRAWERHUB_")


class ControlStatus(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="printerctl-status-test-")
        self.prefix = test_ipc_prefix("ctlst%d" % os.getpid())
        self.port = str(free_port())
        own = {k: v for k, v in os.environ.items() if not k.startswith(OWN_SETTINGS)}
        self.env = root_environment(self.tmp.name, self.prefix, own)
        self.env["PRINTERCTL_ENDPOINT"] = "tcp://127.0.0.1:" + self.port
        run = subprocess.run(["bash", ARGS.kov_setup, ARGS.bin], env=self.env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # The device key names the line printer "1" instead of the virtual printer.
        registry = os.path.join(self.env["KOV_ROOT"], "registry.reg")
        with open(registry) as f:
            text = f.read()
        self.assertIn('"UPOSDeviceName"="TEST1"', text)
        with open(registry, "w") as f:
            f.write(text.replace('"UPOSDeviceName"="TEST1"', '"UPOSDeviceName"="1"', 1))

    def tearDown(self):
        left = service_pids([self.port], (b"printgate",))
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        remove_named_semaphores(self.prefix)
        self.tmp.cleanup()
        self.assertEqual(left, [], "a printgate of the test's port was still running")

    def oposprint(self, knobs, *options):
        """oposprint on a line printer 0x66 with the scenario knobs: its
        exit code and transcript."""
        scenario = os.path.join(self.tmp.name, "usb.sim")
        with open(scenario, "w") as f:
            f.write("printer product=0x66 serial=SN0001 %s\n" % knobs)
        env = dict(self.env, KOV_USB_SIM=scenario)
        # A whole line: a text without its line end waits in the engine for the next call.
        run = subprocess.run([os.path.join(ARGS.bin, "oposprint"), "--text", "hello\n", *options], env=env,
                             capture_output=True, text=True, timeout=240)
        return run.returncode, run.stdout + run.stderr

    def test_paper_out_is_the_print_result_and_the_error_event(self):
        # (knobs, options, lines the transcript holds, lines it must not hold)
        cases = [
            ("", [], ["PrintNormal = 0"], ["ErrorEvent"]),
            ("paper=out", [], ["PrintNormal = 114"], ["PrintNormal = 0"]),
            ("paper=out", ["--async", "--wait-ms", "3000"],
             ["AsyncMode = TRUE = 0", "PrintNormal = 0",
              "event ErrorEvent ResultCode=114 ResultCodeExtended=203 ErrorLocus=1 on the creating thread; "
              "answered clear"], ["OutputCompleteEvent OutputID=1 "]),
        ]
        for knobs, options, present, absent in cases:
            with self.subTest(knobs=knobs, options=options):
                _, transcript = self.oposprint(knobs, *options)
                for line in present:
                    self.assertIn(line, transcript)
                for line in absent:
                    self.assertNotIn(line, transcript)
                self.assertIn("Close = 0", transcript)

    def use_device(self, device):
        """The device key "Printer1" names the maker's printer device."""
        registry = os.path.join(self.env["KOV_ROOT"], "registry.reg")
        with open(registry) as f:
            text = f.read()
        with open(registry, "w") as f:
            f.write(re.sub(r'"UPOSDeviceName"="[^"]*"', '"UPOSDeviceName"="%s"' % device, text, count=1))

    def outputs(self, scenario_line):
        """claim_host calls every output method on the simulated printer of
        scenario_line: its transcript, and the files of the bitmap folder
        afterwards."""
        bitmap = os.path.join(self.tmp.name, "dot.bmp")
        with open(bitmap, "wb") as f:
            f.write(one_dot_bmp())
        scenario = os.path.join(self.tmp.name, "usb.sim")
        with open(scenario, "w") as f:
            f.write(scenario_line + "\n")
        env = dict(self.env, KOV_USB_SIM=scenario)
        folder = os.path.join(self.env["KOV_ROOT"], "dumps", "receipt")
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        run = subprocess.run([ARGS.host, "printer", "Printer1", "outputs", bitmap], env=env, capture_output=True,
                             text=True, timeout=240)
        transcript = run.stdout + run.stderr
        self.assertIn("ClaimDevice(1000) = 0\n", transcript)
        self.assertIn("Close = 0", transcript)
        return transcript, sorted(os.listdir(folder))

    def test_every_output_method_that_answers_114_carries_the_extended_code(self):
        # (method as claim_host names its step, its result without paper): a
        # method the control does not offer answers 106, one that prints
        # nothing 0, one that would feed or cut (MarkFeed, the R5's cut) the
        # printer's state, and every 114 carries the printer's extended code
        # (203 receipt paper empty, 201 cover open) and its text, every other
        # result 0. The line printers "1" have no cutter; the R5 printer "3"
        # has one.
        common = [
            ("PrintNormal", 114),
            ("PrintBarCode", 114),
            ("PrintBitmap", 114),
            ("PrintMemoryBitmap", 114),
            ("MarkFeed", 114),
            ("TransactionPrint start", 0),
            ("PrintNormal in the transaction", 0),
            ("TransactionPrint end", 114),
            ("PageModePrint page mode", 109),  # no page layout on these printers
            ("PageModePrint cancel", 0),
            ("RotatePrint", 106),
            ("PrintTwoNormal", 106),
            ("PrintImmediate", 106),
            ("ValidateData", 0),
        ]
        # (device, its printer and state in the scenario, its cut, the extended code of a 114, its text)
        states = [
            ("1", "printer product=0x66 serial=SN0001 paper=out", 106, 203, "out of paper error"),
            ("3", "r5 serial=CUT0001 paper=out", 114, 203, "out of paper error"),
            ("1", "printer product=0x68 serial=SN0001 cover=open", 106, 201, "Cover open!"),
        ]
        for device, printer, cut, code, text in states:
            with self.subTest(printer=printer):
                self.use_device(device)
                transcript, files = self.outputs(printer)
                for method, result in common + [("CutPaper", cut)]:
                    with self.subTest(method=method):
                        self.assertIn("\n%s = %d\n" % (method, result), transcript)
                        extended = code if result == 114 else 0
                        self.assertIn("\n%s ResultCodeExtended = %d\n" % (method, extended), transcript)
                        if result == 114:
                            self.assertIn("\n%s ErrorString: %s\n" % (method, text), transcript)
                # Nothing was printed: the bitmap folder, which shows what
                # the printer printed, holds no file of the refused calls.
                self.assertEqual(files, [], transcript)

    def test_with_paper_the_bitmap_folder_holds_what_each_call_printed(self):
        # The calls that answer 114 without paper each print one file with
        # it: the folder of the run without paper is empty for what they did
        # not print, not for want of writing.
        for device, printer in [("1", "printer product=0x66 serial=SN0001"), ("3", "r5 serial=CUT0001")]:
            with self.subTest(device=device):
                self.use_device(device)
                transcript, files = self.outputs(printer)
                for method in ("PrintNormal", "PrintBarCode", "PrintBitmap", "PrintMemoryBitmap",
                               "TransactionPrint end"):
                    self.assertIn("\n%s = 0\n" % method, transcript)
                self.assertEqual(files, ["prn00%s_000%d.bmp" % (device, n) for n in range(1, 6)], transcript)


def one_dot_bmp():
    """A 1 x 1 bitmap of 24 bits, black."""
    pixels = b"\x00\x00\x00\x00"  # one pixel, the row padded to 4 bytes
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--kov-setup", required=True)
    parser.add_argument("--host", required=True)
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ControlStatus)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
