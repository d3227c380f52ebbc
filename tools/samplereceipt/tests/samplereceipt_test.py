"""The sample receipt as the main command prints it: run-sample on one build
folder, with every folder and the IPC prefix of its own, then the receipt's
bitmaps read back: 576 dots wide, the logo, the Code 128 and the QR Code
symbol decoded by ZXingReader and zbarimg to the data samplereceipt sends.

Usage: samplereceipt_test.py --run-sample SCRIPT --build BUILD_DIR [--device NAME --transcript FILE]

With --device the receipt goes to that printer (an emulated USB line printer:
run under sim/usbemu's usbemu-run) and FILE, the printer's transcript, must
show the receipt's bands arriving.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "printgate", "tests"))
from gate_support import image_size, named_objects, remove_named_semaphores, zbar_symbols, zxing_symbols, test_ipc_prefix  # noqa: E402
from service_process import root_environment  # noqa: E402

ARGS = None
CODE128_DATA = "4006381333931"
QR_DATA = "https://kov.example/receipt/0815?total=12.70"


def dark_dots(path):
    from PIL import Image
    with Image.open(path) as im:
        return sum(1 for v in im.convert("L").getdata() if v < 128)


class SampleReceipt(unittest.TestCase):
    def test_run_sample_prints_the_receipt_and_its_symbols_decode(self):
        with tempfile.TemporaryDirectory(prefix="samplereceipt-test-") as tmp:
            prefix = test_ipc_prefix("srt%d" % os.getpid())
            env = root_environment(tmp, prefix)
            env["SAMPLERECEIPT_TIMEOUT_S"] = "240"
            for name in ("KOV_FONT_DIR", "KOV_DUMP_DIR", "KOV_USB_SIM"):
                env.pop(name, None)
            if ARGS.device:
                env["SAMPLERECEIPT_DEVICE"] = ARGS.device
                if os.path.exists(ARGS.transcript):
                    os.remove(ARGS.transcript)
            try:
                run = subprocess.run(["bash", ARGS.run_sample, ARGS.build], env=env, capture_output=True,
                                     text=True, timeout=280)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                paths = [line[len("receipt: "):] for line in run.stdout.splitlines() if line.startswith("receipt: ")]
                # Logo, text, Code 128, QR Code: one bitmap each, in the receipt folder.
                self.assertEqual(len(paths), 4, run.stdout)
                for path in paths:
                    self.assertEqual(os.path.dirname(path), os.path.join(tmp, "root", "dumps", "receipt"))
                    self.assertEqual(image_size(path)[0], 576, path)
                    self.assertGreater(dark_dots(path), 0, path)
                logo, text, code128, qr = paths
                self.assertEqual(zxing_symbols(code128), [("Code128", CODE128_DATA)])
                self.assertEqual(zbar_symbols(code128), [CODE128_DATA])
                self.assertEqual(zxing_symbols(qr), [("QRCode", QR_DATA)])
                self.assertEqual(zbar_symbols(qr), [QR_DATA])
                for path in (logo, text):
                    self.assertEqual(zxing_symbols(path), [], path)
                self.assertEqual(named_objects(prefix), [])
                if ARGS.device:
                    with open(ARGS.transcript) as f:
                        bands = [line for line in f if line.startswith("> 01 10 ")]
                    self.assertGreaterEqual(len(bands), 4, "bands on the printer")
            finally:
                remove_named_semaphores(prefix)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-sample", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--device")
    parser.add_argument("--transcript")
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(SampleReceipt)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
