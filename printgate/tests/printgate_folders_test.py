"""printgate keeps its files inside its folders: a client that names a place
outside (a "bitmappath" with "../../", a "bitmappath" naming a file, a
print-to-file folder swapped for a link after it was accepted, a printer log
outside the log folder) is refused, nothing is written outside, and printgate
goes on printing. A store file or a Kel folder named by OptionalPreInit is
taken only inside the configuration folder or the log folder: elsewhere Init
answers 106 with a line naming the path, and nothing is made.

Usage: printgate_folders_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import tempfile
import unittest

from gate_support import Gate, bitmaps, expect_ok, place_fonts, protocol_test_main
from service_process import within

ARGS = None
PB = None

DRIVER = "./oemprinter/posprinter/driver/"
APPARGS = "./oemprinter/classes/appargs/"
NOTE = b"thirty bytes of precious text\n"


def listing(folder):
    """Every path below folder, with the size of each file."""
    found = []
    for top, dirs, files in os.walk(folder):
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            found.append((os.path.relpath(path, folder), os.path.getsize(path) if os.path.isfile(path) else None))
    return sorted(found)


class FolderRefusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # The printer log's level is a number: stored beforehand in the
        # configuration store (ConfigValueSet stores text), with its file
        # outside the log folder.
        common = os.path.join(self.tmp.name, "common")
        store = os.path.join(common, "korvane", "commondata")
        os.makedirs(store)
        self.outside = os.path.join(self.tmp.name, "root", "outside")
        with open(os.path.join(store, "kelcfg.ini"), "wb") as f:
            f.write(b"# KELCFG VERSION 1.00#\r\n(./)\r\n(./oemprinter/)\r\n(./oemprinter/posprinter/)\r\n"
                    b"(./oemprinter/posprinter/driver/)\r\ntracefile==STR0:" +
                    os.path.join(self.outside, "printer.log").encode() + b"\r\ntracelevel==UI32:255\r\n")
        self.gate = Gate(ARGS.printgate, PB, self.tmp.name, timeout_ms=120000,
                         extra_env={"KOV_COMMONDATA_DIR": common})
        root = self.gate.root
        self.fonts = os.path.join(root, "fonts")
        self.dumps = os.path.join(root, "dumps")
        self.logs = os.path.join(root, "log")
        place_fonts(self.fonts)
        for folder in (self.dumps, self.logs, self.outside, os.path.join(self.dumps, "receipt"),
                       os.path.join(self.dumps, "job")):
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(self.dumps, "note.txt"), "wb") as f:
            f.write(NOTE)

    def tearDown(self):
        self.gate.close()
        self.tmp.cleanup()

    def ok(self, step, **fields):
        return expect_ok(self, self.gate, step, **fields)

    def config(self, section, key, value):
        return self.ok("ConfigValueSet " + key, cmd=PB.PrintcoreConfigValueSet, strParam=[section, key, value])

    def print_line(self, h, text):
        return self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=text + b"\n")

    def reload(self, h, bitmappath):
        """A new bitmappath counts from the next claim."""
        self.config(DRIVER, "bitmappath", bitmappath)
        self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])

    def assert_prints(self, h, folder, step):
        before = bitmaps(folder)
        reply = self.print_line(h, b"still printing after " + step.encode())
        self.assertEqual(reply.errorCode, 0, "%s: %s" % (step, reply.errorText))
        self.assertEqual(len(bitmaps(folder)), len(before) + 1, step)

    def test_places_outside_are_refused_and_printing_goes_on(self):
        g = self.gate
        root = g.root
        self.config(APPARGS, "fontspath", self.fonts + "/")
        self.config(APPARGS, "fontcache", self.fonts + "/fontcache/")
        # The printer log named outside the log folder: refused at Init, nothing written there.
        self.ok("Init", cmd=PB.PrintcoreInit)
        receipt = os.path.join(self.dumps, "receipt")
        self.config(DRIVER, "bitmappath", receipt + "/")
        h = self.ok("Open", cmd=PB.PrintcoreOpen, strParam=["TEST1"]).instHdl
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])
        self.assert_prints(h, receipt, "the start")
        outside_before = listing(self.outside)
        self.assertEqual(outside_before, [], "the printer log was written outside the log folder")

        with self.subTest("bitmappath with ../../"):
            escape = os.path.join(root, "escape")
            os.makedirs(escape)
            self.reload(h, receipt + "/../../escape/")
            # Refused: the print answers the failed write and names the folder.
            reply = self.print_line(h, b"climbs out")
            self.assertEqual(reply.errorCode, 111, reply.errorText)
            self.assertIn("outside its folder", reply.errorText)
            self.assertEqual(listing(escape), [])

        with self.subTest("bitmappath naming a file"):
            self.reload(h, os.path.join(self.dumps, "note.txt"))
            self.print_line(h, b"over the note")
            with open(os.path.join(self.dumps, "note.txt"), "rb") as f:
                self.assertEqual(f.read(), NOTE)

        with self.subTest("print-to-file folder swapped for a link after it was set"):
            self.reload(h, receipt + "/")
            job = os.path.join(self.dumps, "job")
            set_path = g.ask(cmd=PB.PrintcoreDirectIO, instHdl=h, uint32Param=[32, 0],
                             strParam=[os.path.join(job, "ticket.bmp")])
            self.assertEqual(set_path.errorCode, 0, set_path.errorText)
            os.rename(job, job + "-moved")
            os.symlink(self.outside, job)
            self.print_line(h, b"through the link")
            self.assertEqual(listing(self.outside), outside_before)
            os.remove(job)
            os.rename(job + "-moved", job)
            self.assert_prints(h, job, "the refused print-to-file path")

        # A fresh folder: file numbers start again at each claim.
        after = os.path.join(self.dumps, "after")
        self.reload(h, after + "/")
        self.assert_prints(h, after, "every refusal")
        self.assertEqual(listing(self.outside), outside_before, "written outside the folders")
        self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
        self.ok("Close", cmd=PB.PrintcoreClose, instHdl=h)
        self.ok("Exit", cmd=PB.PrintcoreExit)
        self.assertEqual(g.wait(), 0, g.console())

    def test_pre_init_paths_outside_the_service_folders_are_refused(self):
        g = self.gate
        config = os.path.join(self.tmp.name, "common", "korvane", "commondata")
        anywhere = os.path.join(self.tmp.name, "any")
        os.makedirs(os.path.join(anywhere, "dir"))
        os.symlink(anywhere, os.path.join(config, "elsewhere"))
        inside = os.path.join(config, "inside.ini")
        refused = [
            ("a store file anywhere", os.path.join(anywhere, "dir", "new.ini"), os.path.join(anywhere, "dir", "new.ini")),
            ("a Kel folder anywhere", "*--kel-init-kelpath %s --kel-trace 1" % os.path.join(anywhere, "dir2"),
             os.path.join(anywhere, "dir2")),
            ("a store file through a link in the configuration folder",
             os.path.join(config, "elsewhere", "dir", "new.ini"), os.path.join(config, "elsewhere", "dir", "new.ini")),
            ("a Kel folder climbing out of the log folder", "*--kel-init-diapath=%s/../../any --kel-mem-stat 1" % self.logs,
             "%s/../../any" % self.logs),
            ("a relative Kel folder", "*--kel-pers 1 --kel-init-perspath pers", "pers"),
            ("a store card folder anywhere", "*--kel-init-kovstorecard " + anywhere, anywhere),
            ("a log4cplus configuration in the log folder",
             "*--kel-trace-log4cplus 1 --kel-trace-configfile " + os.path.join(self.logs, "printgate.log"),
             os.path.join(self.logs, "printgate.log")),
            ("a store file inside with a Kel folder outside", inside + "*--kel-init-kelpath=" + anywhere, anywhere),
        ]
        for step, name, path in refused:
            with self.subTest(step):
                before = len(g.service_log())
                self.assertEqual(g.ask(cmd=PB.PrintcoreOptionalPreInit, strParam=[name]).errorCode, 0)
                self.assertEqual(g.ask(cmd=PB.PrintcoreInit).errorCode, 106)
                # The engine's lines reach the log through printgate's capture
                # of its standard output, a moment after the reply.
                said, _ = within(5, lambda: g.service_log()[before:],
                                 lambda text: "PrintcoreOptionalPreInit got an invalid filename!!!" in text)
                self.assertIn("PrintcoreOptionalPreInit got an invalid filename!!!", said)
                self.assertIn('"%s"' % path, said)
                self.assertEqual(listing(anywhere), [("dir", None)], "made outside the service's folders")
                self.assertFalse(os.path.exists(inside), "a refused pre-init name made its store file")
                self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "pers")))
        # Inside them, the store file and the Kel folder are taken: the store
        # is reopened there and Kel's trace is written into the folder.
        kel = os.path.join(self.logs, "kel")
        client = os.path.join(config, "client.ini")
        self.ok("OptionalPreInit", cmd=PB.PrintcoreOptionalPreInit,
                strParam=[client + "*--trcreaderon FALSE --kel-init-nokovhal --kel-init-kelpath %s --kel-trace 1" % kel])
        self.ok("Init", cmd=PB.PrintcoreInit)
        self.config("./client/", "key", "value")
        with open(client, "rb") as f:
            self.assertIn(b"key==STR0:value", f.read())
        self.assertTrue([n for n in os.listdir(kel) if n.endswith(".trace")], os.listdir(kel))
        self.assertEqual(listing(anywhere), [("dir", None)])
        self.ok("Exit", cmd=PB.PrintcoreExit)
        self.assertEqual(g.wait(), 0, g.console())


if __name__ == "__main__":
    protocol_test_main({"folders": FolderRefusals}, globals())
