"""An installation to build a POS application against: the build is
installed into a temporary prefix (cmake --install BUILD --prefix P), a
small application (receipt_app.cpp) is compiled there with the README's
one pkg-config command only, and a fresh root is prepared with the installed
kov-setup, which writes an application's own device keys too. The
application opens "Printer1", prints the README's receipt (its print-data
sequences as the README writes them), a Code 128 symbol and the README's QR
Code example through the control and the printgate it starts from the
installation, and closes; the receipt's bitmap shows what its sequences say,
both symbols decode from the printed BMPs, the service has ended and no
named object of the run's prefix is left. The same application built with the
README's CMake lines (find_package(kov)) opens the device key that kov-setup
wrote for it. A second application (interfaces_app.cpp, beside the first)
calls both controls through their installed dual interfaces by slot; the
installed headers include nothing the installation lacks.

Usage: install_test.py --build BUILD_DIR --readme README.md --app receipt_app.cpp
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

ARGS = None
INTERFACES_APP = None
CODE128 = "KOV-0123456789"
QR_CODE = "RECEIPT 0042"
# Variables that would move a folder, a library or a service: a fresh root
# has none of them.
OWN_SETTINGS = ("KOV_", "PRINTERCTL_", "DRAWERCTL_", "PRINTGATE_", "DRAWERHUB_", "PKG_CONFIG_")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_block_lines(text):
    """The lines of the README's indented command blocks, stripped."""
    return [line.strip() for line in text.splitlines() if line.startswith("    ")]


def services_on(port, program=b"printgate"):
    """The pids of the service's processes (printgate, drawerhub) serving port."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and os.path.basename(argv[0]) == program and argv[1] == str(port).encode():
            found.append(int(pid))
    return found


def named_objects(prefix, semaphores=False):
    """The shared memory of /dev/shm under the prefix (with semaphores too:
    every entry)."""
    leads = (prefix + ".", "sem." + prefix + ".") if semaphores else (prefix + ".",)
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(leads))


def zbar_symbols(path):
    out = subprocess.run(["zbarimg", "-q", "--raw", "--nodbus", path], capture_output=True, text=True,
                         timeout=60).stdout
    return [line for line in out.splitlines() if line]


class Installation(unittest.TestCase):
    runs = 0

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="install-test-")
        cls.prefix = os.path.join(cls.tmp.name, "opt-kov")
        run = subprocess.run(["cmake", "--install", ARGS.build, "--prefix", cls.prefix], capture_output=True,
                             text=True, timeout=300)
        if run.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + run.stdout + run.stderr)
        with open(ARGS.readme, encoding="utf-8") as f:
            cls.readme = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp.name, prefix="app-")
        type(self).runs += 1
        self.ipc_prefix = os.environ.get("KOV_TEST_IPC_LEAD", "") + "inst%dr%d" % (os.getpid(), self.runs)
        self.port = free_port()
        self.drawer_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(OWN_SETTINGS)}
        env.update({
            "KOV_ROOT": os.path.join(self.work, "root"),
            "KOV_RUNTIME_ROOT": os.path.join(self.work, "run"),
            "KOV_IPC_PREFIX": self.ipc_prefix,
            "PRINTERCTL_ENDPOINT": "tcp://127.0.0.1:%d" % self.port,
            "DRAWERCTL_ENDPOINT": "tcp://127.0.0.1:%d" % self.drawer_port,
            "PKG_CONFIG_PATH": os.path.join(self.prefix, "lib", "pkgconfig"),
        })
        self.env = env
        shutil.copy(ARGS.app, os.path.join(self.work, "receipt_app.cpp"))
        shutil.copy(INTERFACES_APP, os.path.join(self.work, "interfaces_app.cpp"))

    def tearDown(self):
        left = services_on(self.port) + services_on(self.drawer_port, b"drawerhub")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        for name in named_objects(self.ipc_prefix, semaphores=True):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except FileNotFoundError:
                pass
        self.assertEqual(left, [], "the printgate or drawerhub of the test's ports was still running")

    def shell(self, command, timeout=300):
        return subprocess.run(["bash", "-c", command], cwd=self.work, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def kov_setup(self):
        setup = os.path.join(self.prefix, "lib", "kov", "kov-setup")
        run = subprocess.run([setup, "--printer", "ShopPrinter=TEST1", "--drawer", "ShopDrawer=KorvaneCashDrawer1"],
                             env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for line in ("device POSPrinter\\Printer1 UPOSDeviceName = TEST1",
                     "device POSPrinter\\ShopPrinter UPOSDeviceName = TEST1",
                     "device CashDrawer\\ShopDrawer UPOSDeviceName = KorvaneCashDrawer1",
                     "kov-setup: ready; the programs are in " + os.path.join(self.prefix, "lib", "kov")):
            self.assertIn(line + "\n", run.stdout)

    def print_receipt(self, program, device):
        """Runs the application on device; its transcript. The symbol decodes
        from a BMP of the run, printgate ends and nothing named is left."""
        run = subprocess.run([program] + ([device] if device else []), cwd=self.work, env=self.env,
                             capture_output=True, text=True, timeout=180)
        transcript = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, transcript)
        for line in ('Open("%s") = 0' % (device or "Printer1"), "PrintNormal = 0", "PrintBarCode = 0",
                     "PrintNormal QR Code = 0", "Close = 0", "receipt_app succeeded"):
            self.assertIn(line + "\n", run.stdout)
        folder = os.path.join(self.env["KOV_ROOT"], "dumps", "receipt")
        found = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".bmp"))
        self.expect_the_receipt(found[0] if found else None, transcript)
        symbols = [s for bmp in found for s in zbar_symbols(bmp)]
        self.assertIn(CODE128, symbols, "no Code 128 %s in %s:\n%s" % (CODE128, found, transcript))
        self.assertIn(QR_CODE, symbols, "no QR Code %s in %s:\n%s" % (QR_CODE, found, transcript))
        deadline = time.monotonic() + 30
        while services_on(self.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(services_on(self.port), [], "printgate ended at the last Close")
        deadline = time.monotonic() + 5
        while named_objects(self.ipc_prefix, semaphores=True) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(named_objects(self.ipc_prefix, semaphores=True), [],
                         "no named object stays after a clean run")
        return run.stdout

    def expect_the_receipt(self, bmp, transcript):
        """The receipt's text, the run's first bitmap, as its sequences
        shape it: a centred header twice as high as the lines below it, which
        start at the left edge; the total's line underlined."""
        self.assertIsNotNone(bmp, transcript)
        image = Image.open(bmp).convert("1")
        width, height = image.size
        pixels = image.load()
        rows = [[x for x in range(width) if pixels[x, y] == 0] for y in range(height)]
        inked = [y for y in range(height) if rows[y]]
        # Bands of inked rows: the header, then the three lines.
        bands = []
        for y in inked:
            if bands and y - bands[-1][-1] <= 5:
                bands[-1].append(y)
            else:
                bands.append([y])
        self.assertEqual(len(bands), 4, "%s: %d text bands" % (bmp, len(bands)))
        header, lines = bands[0], bands[1:]
        header_columns = [x for y in header for x in rows[y]]
        self.assertAlmostEqual((min(header_columns) + max(header_columns)) / 2, width / 2, delta=8, msg=bmp)
        for band in lines:
            self.assertLess(min(x for y in band for x in rows[y]), 4, bmp)
            self.assertGreater(len(header), 1.6 * len(band), "the header is double height")
        def longest_run(y):
            longest = run = 0
            for x in range(width):
                run = run + 1 if pixels[x, y] == 0 else 0
                longest = max(longest, run)
            return longest
        underlined = [max(longest_run(y) for y in band) > 100 for band in lines]
        self.assertEqual(underlined, [False, False, True], "only the total's line is underlined")

    def test_the_installation_holds_what_an_application_builds_against(self):
        for part in ("include/kov/platform/com/object.h", "include/kov/platform/com/dispatch.h",
                     "include/kov/platform/com/activation.h", "include/kov/platform/com/message_queue.h",
                     "include/kov/oposkit/opos_constants.h", "include/kov/oposkit/opos_events.h",
                     "include/kov/printerctl/ctl/pos_printer_interfaces.h",
                     "include/kov/drawerctl/ctl/cash_drawer_interfaces.h",
                     "lib/kov/libkovcomslots.so",
                     "lib/kov/libkov_platform_com.a", "lib/kov/libprinterctl.so", "lib/kov/printgate",
                     "lib/kov/kov-setup", "lib/pkgconfig/kov.pc", "lib/cmake/kov/kovConfig.cmake",
                     "lib/udev/rules.d/70-kov-printers.rules"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, part)), part)
        with open(os.path.join(self.prefix, "lib", "pkgconfig", "kov.pc")) as f:
            self.assertIn("prefix=%s\n" % self.prefix, f.read(), "the .pc names the prefix installed to")

    def test_the_installed_headers_include_only_installed_headers(self):
        """Every installed header compiles on its own with the installation's
        include folder alone: none reaches for a header it does not hold."""
        include = os.path.join(self.prefix, "include", "kov")
        headers = sorted(os.path.relpath(os.path.join(d, n), include)
                         for d, _, names in os.walk(include) for n in names if n.endswith(".h"))
        self.assertIn("printerctl/ctl/pos_printer_interfaces.h", headers)
        self.assertIn("drawerctl/ctl/cash_drawer_interfaces.h", headers)
        for header in headers:
            with self.subTest(header=header):
                run = subprocess.run(["c++", "-std=c++20", "-fsyntax-only", "-x", "c++", "-", "-I", include],
                                     input='#include "%s"\n' % header, cwd=self.work, capture_output=True,
                                     text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_an_application_calls_both_controls_by_slot(self):
        """interfaces_app.cpp, built with the README's command, asks each
        control for its installed interface and calls it by slot: the printer
        prints, the drawer opens, both services end with the last Close."""
        command = "c++ -std=c++20 -o receipt_app receipt_app.cpp $(pkg-config --cflags --libs kov)"
        built = self.shell(command.replace("receipt_app", "interfaces_app"))
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.kov_setup()
        run = subprocess.run([os.path.join(self.work, "interfaces_app"), "ShopPrinter", "ShopDrawer"], cwd=self.work,
                             env=self.env, capture_output=True, text=True, timeout=180)
        transcript = run.stdout + run.stderr
        self.assertEqual(run.returncode, 0, transcript)
        for line in ('printer Open("ShopPrinter") = 0', "printer ClaimDevice = 0", "printer DeviceEnabled = TRUE = 0",
                     "printer RecLineChars = 44 = 0", "printer RecLineChars 44", "printer PrintNormal = 0",
                     "printer Close = 0", 'drawer Open("ShopDrawer") = 0', "drawer ClaimDevice = 0",
                     "drawer DeviceEnabled = TRUE = 0", "drawer OpenDrawer = 0", "drawer DrawerOpened TRUE",
                     "drawer Close = 0", "interfaces_app succeeded"):
            self.assertIn(line + "\n", run.stdout, transcript)
        folder = os.path.join(self.env["KOV_ROOT"], "dumps", "receipt")
        self.assertEqual(len([n for n in os.listdir(folder) if n.endswith(".bmp")]), 1, transcript)
        deadline = time.monotonic() + 30
        while (services_on(self.port) or services_on(self.drawer_port, b"drawerhub")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(services_on(self.port) + services_on(self.drawer_port, b"drawerhub"), [],
                         "printgate and drawerhub ended at the last Close")

    def test_the_readme_call_by_slot_is_the_applications(self):
        """The README's call through IOPOSPOSPrinter stands in interfaces_app.cpp as it is written."""
        lines = self.readme.splitlines()
        start = lines.index('    #include "printerctl/ctl/pos_printer_interfaces.h"')
        end = next(n for n in range(start, len(lines)) if lines[n].strip().startswith("printer->ClaimDevice("))
        with open(INTERFACES_APP, encoding="utf-8") as f:
            app = [line.strip() for line in f.read().splitlines()]
        for line in lines[start:end + 1]:
            if line.strip():
                self.assertIn(line.strip(), app)

    def test_device_options_refuse_what_is_not_one_key_and_a_device(self):
        kovsetup = os.path.join(self.prefix, "lib", "kov", "kovsetup")
        for args in (["--printer"], ["--printer", "Receipt"], ["--printer", "=TEST1"], ["--printer", "Receipt="],
                     ["--drawer", "Till\\1=KorvaneCashDrawer1"], ["--drawer", "a/b=KorvaneCashDrawer1"],
                     ["--printer", "Rec\teipt=TEST1"], ["--scanner", "Scan=TEST1"], ["Receipt=TEST1"]):
            with self.subTest(args=args):
                run = subprocess.run([kovsetup] + args, env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn("usage: kovsetup", run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.env["KOV_ROOT"], "registry.reg")),
                                 "nothing is written")

    def test_the_application_prints_the_readme_qr_code_example(self):
        lines = self.readme.splitlines()
        start = lines.index("    std::string QrCodeSequence(const std::string& data) {")
        end = lines.index("    }", start)
        example = [line[4:] for line in lines[start:end + 1]]
        with open(ARGS.app, encoding="utf-8") as f:
            app = f.read().splitlines()
        self.assertIn("\n".join(example), "\n".join(app), "receipt_app.cpp holds the README's function as it stands")
        self.assertIn('QrCodeSequence("%s")' % QR_CODE, self.readme)
        self.assertIn('QrCodeSequence("%s")' % QR_CODE, "\n".join(app))

    def test_the_application_prints_the_readme_receipt(self):
        lines = self.readme.splitlines()
        start = lines.index("    // A centred, bold, double-size header, then normal lines; ESC|N ends")
        end = next(n for n in range(start, len(lines)) if lines[n].endswith(";"))
        example = [line[4:] for line in lines[start:end + 1]]
        with open(ARGS.app, encoding="utf-8") as f:
            app = f.read()
        self.assertIn("\n".join(example) + "\n", app, "receipt_app.cpp holds the README's receipt as it stands")
        self.assertIn("Text(kReceipt)", app)
        # Each sequence of the receipt is one of the README's table (whose
        # cells write the sequence's "|" as "\|").
        table = "\n".join(line for line in lines if line.startswith("| `ESC\\|"))
        for sequence in ("ESC|cA", "ESC|bC", "ESC|4C", "ESC|N", "ESC|uC", "ESC|#lF"):
            self.assertTrue("`%s`" % sequence.replace("|", "\\|") in table, sequence + " is in the README's table")

    def test_the_readme_command_builds_an_application_that_prints(self):
        command = "c++ -std=c++20 -o receipt_app receipt_app.cpp $(pkg-config --cflags --libs kov)"
        self.assertIn(command, readme_block_lines(self.readme), "the README gives this command")
        built = self.shell(command)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.kov_setup()
        self.print_receipt(os.path.join(self.work, "receipt_app"), None)

    def test_the_readme_cmake_lines_build_it_too(self):
        match = re.search(r"\n((?:    .*\n)*    find_package\(kov REQUIRED\)\n(?:    .*\n)*)", self.readme)
        self.assertIsNotNone(match, "the README gives the CMake lines")
        lines = "".join(line[4:] + "\n" for line in match.group(1).splitlines())
        with open(os.path.join(self.work, "CMakeLists.txt"), "w") as f:
            f.write(lines)
        build = os.path.join(self.work, "build")
        configured = self.shell("cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH=%s" % self.prefix)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = self.shell("cmake --build build")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.kov_setup()
        self.print_receipt(os.path.join(build, "receipt_app"), "ShopPrinter")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--app", required=True)
    ARGS = parser.parse_args()
    INTERFACES_APP = os.path.join(os.path.dirname(os.path.abspath(ARGS.app)), "interfaces_app.cpp")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Installation)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
