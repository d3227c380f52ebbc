"""printgate end to end on the real engine: a pyzmq REQ client drives
receipts through the printer protocol (Python code generated from
uposprinter.proto) and reads back the bitmaps the printer wrote.

- e2e: a receipt on the virtual printer "TEST1": each bitmap is 576 dots
  wide, and its barcodes decode with ZXingReader and zbarimg to the data sent.
- calls: every call answers for itself on "TEST1": a cut, a broken escape or
  a failure reports in its own call, and the next receipt holds its own
  lines only; feeds and many lines print whole in their own call, a
  request whose bitmaps would pass the bound is refused before it prints
  and leaves no file (in the bitmap folder or printed to a file), and
  print to file keeps every row of a call.
- cutter: the R5 printer of a KOV_USB_SIM scenario, a printer with a cutter:
  text, a barcode, a logo and the cut behind a receipt, checked in the
  simulator's transcript and the bitmaps of the jobs, and the status after
  paper out, with the cover open and with both.
- bitmaps: on "TEST1" every print answered 0 has a bitmap of its own, none
  replacing an earlier one: two applications one after the other, a
  printgate restarted, two printgates at once on one bitmap folder; a print
  into a bitmap folder that cannot be written (outside the dump folder, a
  link) answers 111 naming the folder and why, and writes nothing.
- store: printgates on one configuration store and one IPC prefix, side by
  side and one after another, each claiming and printing: the store's two
  named semaphores stay while one of them runs and go with the last.

Usage: printgate_e2e_test.py --printgate BIN --proto FILE --protoc BIN --case NAME
"""
import os
import tempfile
import unittest

from gate_support import Gate, bitmaps, expect_ok, image_size, named_objects, place_fonts, protocol_test_main, \
    test_ipc_prefix, zbar_symbols, zxing_symbols, write_box_png

ARGS = None
PB = None

ESC = b"\x1b"
QR_DATA = b"https://kov.example/e2e?id=42"
CODE128_DATA = b"KOV-2024-0042"
# UPOS constants as they travel in uint32Param.
ALIGN_CENTER = 0xFFFFFFFE   # -2
TEXT_BELOW = 0xFFFFFFF3     # -13
SYMBOLOGY_CODE128 = 110
TRANSACTION_START, TRANSACTION_END = 11, 12
HANDLE_NONE = 20


def qr_sequence(data):
    """ESC|*#R with s#h#w#a#t#d<data>e, # counting from "s" to "e"."""
    request = b"s204h200w4a-2t-11d" + data + b"e"
    return ESC + b"|*%dR" % len(request) + request


class Receipts(unittest.TestCase):
    """A printgate on its own folders with the font substitutes placed."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.gate = None
        self.seen = []

    def tearDown(self):
        if self.gate is not None:
            self.gate.close()
        self.tmp.cleanup()

    def start(self, extra_env=None, name=None):
        """A printgate (a former one closed first) with fonts and a bitmap folder."""
        if self.gate is not None:
            self.gate.close()
        workdir = os.path.join(self.tmp.name, name) if name else self.tmp.name
        os.makedirs(workdir, exist_ok=True)
        # The first claim prepares the TrueType fonts: allow it time.
        self.gate = Gate(ARGS.printgate, PB, workdir, extra_env=extra_env, timeout_ms=120000)
        self.fonts = os.path.join(self.gate.root, "fonts")
        self.out = os.path.join(self.gate.root, "dumps", "receipt")
        place_fonts(self.fonts)
        os.makedirs(self.out, exist_ok=True)
        self.seen = []
        return self.gate

    def ok(self, step, **fields):
        return expect_ok(self, self.gate, step, **fields)

    def new_bitmaps(self):
        """The bitmaps written since the last call."""
        now = bitmaps(self.out)
        new = [p for p in now if p not in self.seen]
        self.seen = now
        return new

    def config(self, section, key, value):
        return self.ok("ConfigValueSet " + key, cmd=PB.PrintcoreConfigValueSet, strParam=[section, key, value])

    def ready(self, device):
        """Init with the fonts and the bitmap folder; the device opened,
        claimed and enabled; its handle."""
        self.config("./oemprinter/classes/appargs/", "fontspath", self.fonts + "/")
        self.config("./oemprinter/classes/appargs/", "fontcache", self.fonts + "/fontcache/")
        self.ok("Init", cmd=PB.PrintcoreInit)
        self.config("./oemprinter/posprinter/driver/", "bitmappath", self.out + "/")
        h = self.ok("Open", cmd=PB.PrintcoreOpen, strParam=[device]).instHdl
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])
        return h

    def close_down(self, h):
        self.ok("ReleaseDevice", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
        self.ok("Close", cmd=PB.PrintcoreClose, instHdl=h)
        self.ok("Exit", cmd=PB.PrintcoreExit)
        self.assertEqual(self.gate.wait(), 0, self.gate.console())


class EndToEnd(Receipts):
    def setUp(self):
        super().setUp()
        self.start()

    def test_a_receipt_through_printgate_prints_and_its_barcodes_decode(self):
        g = self.gate
        # Configuration arrives by ConfigValueSet, before Init as well.
        self.config("./oemprinter/classes/appargs/", "fontspath", self.fonts + "/")
        self.config("./oemprinter/classes/appargs/", "fontcache", self.fonts + "/fontcache/")
        self.ok("Init", cmd=PB.PrintcoreInit)
        self.config("./oemprinter/posprinter/driver/", "bitmappath", self.out + "/")

        # The trace writer opened by Init takes lines; without a text 100003.
        self.ok("TrcPut", cmd=PB.PrintcoreTrcPut, uint32Param=[3, 50327891, 17], strParam=["e2e: after Init"])
        self.assertEqual(g.ask(cmd=PB.PrintcoreTrcPut, uint32Param=[3, 50327891, 18]).errorCode, 100003)

        opened = self.ok("Open", cmd=PB.PrintcoreOpen, strParam=["TEST1"])
        self.assertEqual(opened.errorText, "printer open:TEST1")
        h = opened.instHdl
        self.assertTrue(1 <= h < HANDLE_NONE, h)
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])

        typefaces = self.ok("GetFontTypefaceList", cmd=PB.PrintcoreGetFontTypefaceList, instHdl=h).strParam[0]
        self.assertTrue(typefaces.startswith("500a,3c0f,500e"), typefaces)
        self.assertTrue(typefaces.endswith(",SimSun,Arial Unicode,Andale Mono"), typefaces)

        # Text and a QR Code symbol in one PrintNormal: one bitmap.
        printed = self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h,
                          buffer=ESC + b"|40fT" + ESC + b"|cA" + ESC + b"|bCKOV END TO END\n" + ESC + b"|48fTLine two\n" +
                          qr_sequence(QR_DATA) + b"\n")
        self.assertEqual(list(printed.int32Param), [0])
        text_and_qr = self.new_bitmaps()
        self.assertEqual(len(text_and_qr), 1, text_and_qr)

        barcode = self.ok("PrintBarcode", cmd=PB.PrintcorePrintBarcode, instHdl=h, buffer=CODE128_DATA,
                          uint32Param=[SYMBOLOGY_CODE128, 100, 2, ALIGN_CENTER, TEXT_BELOW])
        self.assertEqual(list(barcode.int32Param), [0])
        code128 = self.new_bitmaps()
        self.assertEqual(len(code128), 1, code128)

        # Two PrintNormal inside a transaction come out as one bitmap at its end.
        self.ok("TransactionPrint 11", cmd=PB.PrintcoreTransactionPrint, instHdl=h, uint32Param=[TRANSACTION_START])
        self.ok("PrintNormal 1 of 2", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"Transaction line 1\n")
        self.ok("PrintNormal 2 of 2", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"Transaction line 2\n")
        self.assertEqual(self.new_bitmaps(), [], "nothing is printed before the transaction ends")
        self.ok("TransactionPrint 12", cmd=PB.PrintcoreTransactionPrint, instHdl=h, uint32Param=[TRANSACTION_END])
        transaction = self.new_bitmaps()
        self.assertEqual(len(transaction), 1, transaction)

        versions = self.ok("DirectIO 10", cmd=PB.PrintcoreDirectIO, instHdl=h, uint32Param=[10, 0], strParam=[""])
        self.assertIn("bldlib:01.0014,keliconlib:01.0004", versions.strParam[0])
        healthy = self.ok("CheckHealth 1", cmd=PB.PrintcoreCheckHealth, instHdl=h, uint32Param=[1])
        self.assertEqual(list(healthy.boolParam), [True])

        self.ok("ReleaseDevice", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
        closed = self.ok("Close", cmd=PB.PrintcoreClose, instHdl=h)
        self.assertEqual(closed.instHdl, HANDLE_NONE)
        self.ok("Exit", cmd=PB.PrintcoreExit)
        self.assertEqual(g.wait(), 0, g.console())

        for path in text_and_qr + code128 + transaction:
            with self.subTest(bitmap=os.path.basename(path)):
                self.assertEqual(image_size(path)[0], 576)
        for path, fmt, data in [(text_and_qr[0], "QRCode", QR_DATA), (code128[0], "Code128", CODE128_DATA)]:
            with self.subTest(symbol=fmt):
                self.assertEqual(zxing_symbols(path), [(fmt, data.decode())])
                self.assertEqual(zbar_symbols(path), [data.decode()])
        self.assertEqual(zxing_symbols(transaction[0]), [], "the transaction holds text only")
        self.assertEqual(named_objects(g.prefix), [], "objects left under the IPC prefix")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def bmp_rows(path):
    """The rows of a BMP file (its height, stored top-down or bottom-up)."""
    with open(path, "rb") as f:
        header = f.read(26)
    return abs(int.from_bytes(header[22:26], "little", signed=True))


class Calls(Receipts):
    """Each call answers for itself on "TEST1" (no cutter: data that cuts is refused, 106)."""

    def rows_of(self, step, h, data):
        """The rows the virtual printer wrote for one PrintNormal of data that must answer 0."""
        self.ok(step, cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=data)
        return sum(bmp_rows(p) for p in self.new_bitmaps())

    def test_a_call_prints_all_it_was_given_in_that_call(self):
        self.start()
        h = self.ready("TEST1")
        # The first call after the claim, longer than the band memory: every row is written.
        lines = b"".join(b"hello\n" for _ in range(3500))
        first = self.rows_of("3500 lines, the first call after the claim", h, lines)
        line = self.rows_of("a lone line", h, b"hello\n")
        self.assertGreater(line, 0)
        self.assertEqual(first, 3500 * line)
        # Feeds that end a call are that call's rows; the next call holds its own line only.
        for feeds in (1000, 40000):
            with self.subTest(feeds=feeds):
                self.assertEqual(self.rows_of("feeds", h, (ESC + b"|lF") * feeds), feeds)
                self.assertEqual(self.rows_of("the line after the feeds", h, b"hello\n"), line)
        # More lines than one label holds print whole, in as many labels as they need.
        self.assertEqual(self.rows_of("3500 lines", h, lines), 3500 * line)
        self.assertEqual(self.rows_of("the line after the lines", h, b"hello\n"), line)
        # A request whose bitmaps would pass the bound (64 MiB) is refused before it prints.
        reply = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=(ESC + b"|100lF") * 20000)
        self.assertEqual(reply.errorCode, 106, reply.errorText)
        self.assertIn("maxbitmapbytes", reply.errorText)
        self.assertEqual(self.new_bitmaps(), [], "nothing of the refused request is written")
        self.assertEqual(self.rows_of("the line after the refused request", h, b"hello\n"), line)
        self.close_down(h)

    def test_a_bound_written_as_text_holds_and_a_text_that_is_no_number_is_refused(self):
        # ConfigValueSet stores every value as text: the engine reads the
        # bound from it, so a print that passes it is refused and writes nothing.
        self.start()
        self.config("./oemprinter/posprinter/driver/", "maxbitmapbytes", "72000")
        h = self.ready("TEST1")
        reply = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"x\n" * 3000)
        self.assertEqual(reply.errorCode, 106, reply.errorText)
        self.assertIn("maxbitmapbytes", reply.errorText)
        self.assertEqual(self.new_bitmaps(), [], "nothing of the refused request is written")
        refused = self.gate.ask(cmd=PB.PrintcoreConfigValueSet,
                                strParam=["./oemprinter/posprinter/driver/", "maxbitmapbytes", "lots"])
        self.assertEqual(refused.errorCode, 106, refused.errorText)
        self.assertIn("maxbitmapbytes", refused.errorText)
        self.close_down(h)

    def test_a_refused_request_writes_nothing_and_print_to_file_keeps_every_row(self):
        self.start()
        h = self.ready("TEST1")
        dumps = os.path.join(self.gate.root, "dumps")
        folder = os.path.join(dumps, "p")
        os.makedirs(folder)

        def files():
            return sorted(os.path.join(d, n) for d, _, names in os.walk(dumps) for n in names)

        tall = os.path.join(self.gate.root, "tall.png")
        write_box_png(tall, 556, 31980)  # 576 x 32000 dots: 30 of them pass the 64 MiB bound
        self.ok("SetBitmap", cmd=PB.PrintcoreSetBitmap, instHdl=h, strParam=[tall],
                uint32Param=[1, 0xFFFFFFF5, ALIGN_CENTER])
        feeds = (b"abc" + ESC + b"|1lF") * 100
        rows = self.rows_of("text and feeds into the bitmap folder", h, feeds)
        for output in ("the bitmap folder", "print to file"):
            with self.subTest(output):
                if output == "print to file":
                    self.ok("DirectIO 32", cmd=PB.PrintcoreDirectIO, instHdl=h, uint32Param=[32, 0],
                            strParam=[os.path.join(folder, "f.bmp")])
                before = files()
                reply = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=(ESC + b"|1B") * 30)
                self.assertEqual(reply.errorCode, 106, reply.errorText)
                self.assertIn("maxbitmapbytes", reply.errorText)
                self.assertEqual(files(), before, "nothing of the refused request is written")
        # Each part the call hands to the printer (the cached text before
        # each feed, the last feed) is a file of its own, with every row.
        self.ok("PrintNormal to file", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=feeds)
        parts = ["f.bmp"] + ["f_%d.bmp" % n for n in range(2, 102)]
        self.assertEqual(sorted(os.listdir(folder)), sorted(parts))
        self.assertEqual(sum(bmp_rows(os.path.join(folder, n)) for n in parts), rows)
        self.assertEqual(self.new_bitmaps(), [], "nothing in the printer's own numbered files")
        self.close_down(h)

    def test_a_failed_call_reports_in_its_own_call_and_leaves_nothing_for_the_next(self):
        self.start()
        h = self.ready("TEST1")
        # The bitmap of a lone line: every next receipt below must print exactly this.
        self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"Second call\n")
        alone = self.new_bitmaps()
        self.assertEqual(len(alone), 1, alone)
        reference = read(alone[0])
        not_an_image = os.path.join(self.gate.root, "not-an-image.png")
        with open(not_an_image, "w") as f:
            f.write("no image\n")
        unhandled = "PrintcoreUPOSTypeFollows there are still unhandled ESCs"
        no_cutter = "paper cut refused: the printer TEST1 has no cutter"
        # (name, cached text before the call, request, result, error text, bitmaps of the call)
        cases = [
            # TEST1 has no cutter: data that cuts prints nothing.
            ("cut behind a line", None, dict(cmd=PB.PrintcorePrintNormal, buffer=b"Line one\n" + ESC + b"|100fP"),
             106, no_cutter + ": ESC|100fP at byte 9", 0),
            ("feed and cut behind a line", None, dict(cmd=PB.PrintcorePrintNormal, buffer=b"Third\n" + ESC + b"|fP"),
             106, no_cutter + ": ESC|fP at byte 6", 0),
            ("lone ESC at the end", None, dict(cmd=PB.PrintcorePrintNormal, buffer=b"abc\x1b"), 106,
             unhandled + ": ESC at byte 3", 0),
            ("lone ESC in waiting text", None, dict(cmd=PB.PrintcorePrintNormal, buffer=b"one\ntwo\x1b"), 106,
             unhandled + ": ESC at byte 7", 0),
            # The refused bytes as sent: DEL escaped, a NUL as the pair C0 80
            # it was sent as, the offset counting both bytes of each pair.
            ("DEL in a refused sequence", None,
             dict(cmd=PB.PrintcorePrintNormal, buffer=b"ab" + ESC + b"|*6EKOVC\x7fxcd\n"), 106,
             unhandled + ": ESC|*6EKOVC\\x7fx at byte 2", 0),
            ("NUL in a refused sequence", None,
             dict(cmd=PB.PrintcorePrintNormal, buffer=b"ab" + ESC + b"|*6EKOVC\xc0\x80xcd\n"), 106,
             unhandled + ": ESC|*6EKOVC\\xc0\\x80x at byte 2", 0),
            ("NULs before a refused sequence", None,
             dict(cmd=PB.PrintcorePrintNormal, buffer=b"x\xc0\x80y\xc0\x80" + ESC + b"|99Z\n"), 106,
             "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence: ESC|99Z at byte 6", 0),
            ("failed cut after a feed", None,
             dict(cmd=PB.PrintcorePrintNormal,
                  buffer=b"x\n" + ESC + b"|1lF" + ESC + b"|fPafter fcut\n" + ESC + b"|1lF"), 106,
             no_cutter + ": ESC|fP at byte 7", 0),
            ("missing bitmap after a line", None,
             dict(cmd=PB.PrintcorePrintNormal, buffer=b"done\n" + ESC + b"|2lF" + ESC + b"|7B"), 106,
             "Path is empty/referenced bitmap not found: ESC|7B at byte 10", 1),
            ("PrintBitmap of no image", b"Total 5.00",
             dict(cmd=PB.PrintcorePrintBitmap, strParam=[not_an_image], uint32Param=[0xFFFFFFF5, ALIGN_CENTER]),
             106, "referenced bitmap could not be read:" + not_an_image, 1),
            ("PrintBarcode too big", b"Total 5.00",
             dict(cmd=PB.PrintcorePrintBarcode, buffer=b"X" * 120, uint32Param=[SYMBOLOGY_CODE128, 100, 9,
                                                                               ALIGN_CENTER, TEXT_BELOW]),
             111, "Barcode or other content too big for field", 1),
        ]
        for name, cached, request, result, text, printed in cases:
            with self.subTest(name):
                if cached is not None:
                    self.ok("PrintNormal (waits)", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=cached)
                    self.assertEqual(self.new_bitmaps(), [])
                reply = self.gate.ask(instHdl=h, **request)
                self.assertEqual((reply.errorCode, reply.errorText), (result, text))
                if reply.int32Param:
                    self.assertEqual(list(reply.int32Param), [result], "the extended code of the call")
                self.assertEqual(len(self.new_bitmaps()), printed, "what the call printed before its failure")
                self.ok("PrintNormal after " + name, cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"Second call\n")
                after = self.new_bitmaps()
                self.assertEqual(len(after), 1, after)
                self.assertEqual(read(after[0]), reference, "the next receipt holds its own line only")
        self.close_down(h)


R5_PAPER_OUT, R5_COVER_OPEN = "paper=out", "cover=open"
R5_DEVICE = "3"  # the first R5 printer
CUT_DATA = b"KOV-CUT-0042"


class Cutter(Receipts):
    """printgate on the R5 printer of a KOV_USB_SIM scenario: it has a cutter."""

    def start_on_r5(self, name, *knobs):
        folder = os.path.join(self.tmp.name, name)
        os.makedirs(folder, exist_ok=True)
        transcript = os.path.join(folder, "r5-transcript.txt")
        scenario = os.path.join(folder, "scenario.txt")
        with open(scenario, "w") as f:
            f.write("r5 serial=CUT0001 %s transcript=%s\n" % (" ".join(knobs), transcript))
        self.start(extra_env={"KOV_USB_SIM": scenario}, name=name)
        return transcript

    def transcript_since(self, path, start):
        with open(path) as f:
            lines = f.read().splitlines()
        return lines[start:], len(lines)

    def test_a_receipt_with_a_logo_a_barcode_and_a_cut(self):
        transcript = self.start_on_r5("ready")
        h = self.ready(R5_DEVICE)
        _, mark = self.transcript_since(transcript, 0)

        def step(name, expected_jobs, **request):
            """One request; its jobs in the transcript and its bitmaps."""
            nonlocal mark
            reply = self.ok(name, instHdl=h, **request)
            lines, mark = self.transcript_since(transcript, mark)
            commands = [line[2:] for line in lines if line.startswith("> ")]
            jobs = [c for c in commands if c.startswith("Start.Printjob")]
            self.assertEqual(len(jobs), expected_jobs, commands)
            printed = self.new_bitmaps()
            self.assertEqual(len(printed), expected_jobs, printed)
            return reply, commands, printed

        _, _, text = step("PrintNormal text", 1, cmd=PB.PrintcorePrintNormal,
                          buffer=ESC + b"|cA" + ESC + b"|bCKOV CUTTER ROAD\nSecond line\n")
        _, _, code = step("PrintBarcode", 1, cmd=PB.PrintcorePrintBarcode, buffer=CUT_DATA,
                          uint32Param=[SYMBOLOGY_CODE128, 100, 2, ALIGN_CENTER, TEXT_BELOW])
        png = os.path.join(self.gate.root, "logo.png")
        write_box_png(png, 200, 30)
        self.ok("SetBitmap", cmd=PB.PrintcoreSetBitmap, instHdl=h, strParam=[png],
                uint32Param=[1, 0xFFFFFFF5, ALIGN_CENTER])
        self.ok("SetLogo", cmd=PB.PrintcoreSetLogo, instHdl=h, uint32Param=[1],
                buffer=ESC + b"|1B" + ESC + b"|cAKORVANE MARKET\n")
        _, _, logo = step("PrintNormal logo", 1, cmd=PB.PrintcorePrintNormal, buffer=ESC + b"|tL")
        # The receipt that ends in a cut: its line is printed, then the paper
        # is fed to the cutter and cut, all in this call.
        _, commands, cut = step("PrintNormal cut", 1, cmd=PB.PrintcorePrintNormal,
                                buffer=b"Line one\n" + ESC + b"|100fP")
        self.assertTrue(commands[0].startswith("Start.Printjob"), commands)
        self.assertIn("Paper.Cut", commands)
        cut_at = commands.index("Paper.Cut")
        feeds = [c for c in commands[:cut_at] if c.startswith("Paper.Feed")]
        self.assertTrue(feeds, "the paper is fed to the cutter before the cut: %s" % commands)
        self.assertIn("Get.State", commands[cut_at:], "paper and cover are checked after the cut")
        _, commands, after = step("PrintNormal after the cut", 1, cmd=PB.PrintcorePrintNormal,
                                  buffer=b"Next receipt\n")
        self.assertNotIn("Paper.Cut", commands)
        status = self.ok("GetRecEmptyAndCoverOpen", cmd=PB.PrintcoreGetRecEmptyAndCoverOpen, instHdl=h)
        self.assertEqual(list(status.boolParam), [False, False, False])
        self.close_down(h)

        for path in text + code + logo + cut + after:
            with self.subTest(bitmap=os.path.basename(path)):
                self.assertEqual(image_size(path)[0], 640)
        self.assertEqual(zxing_symbols(code[0]), [("Code128", CUT_DATA.decode())])
        self.assertEqual(zbar_symbols(code[0]), [CUT_DATA.decode()])
        self.assertGreater(image_size(logo[0])[1], 30, "the logo's box and its line")

    def test_the_status_after_paper_out_and_with_the_cover_open(self):
        # (scenario knob, GetRecEmptyAndCoverOpen, PrintNormal result, its extended code)
        for knobs, status, result, extended in [((R5_PAPER_OUT,), [True, False, False], 114, 203),
                                                ((R5_COVER_OPEN,), [False, False, True], 201, 201),
                                                # the cover ranks first when both hold
                                                ((R5_PAPER_OUT, R5_COVER_OPEN), [True, False, True], 201, 201)]:
            with self.subTest(knobs):
                self.start_on_r5("-".join(k.replace("=", "-") for k in knobs), *knobs)
                h = self.ready(R5_DEVICE)
                reply = self.ok("GetRecEmptyAndCoverOpen", cmd=PB.PrintcoreGetRecEmptyAndCoverOpen, instHdl=h)
                self.assertEqual(list(reply.boolParam), status)
                printed = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"x\n")
                self.assertEqual((printed.errorCode, list(printed.int32Param)), (result, [extended]),
                                 printed.errorText)
                self.close_down(h)
                self.gate = None


class SharedStore(Receipts):
    def test_printgates_on_one_store_claim_and_the_last_to_end_leaves_no_semaphore(self):
        prefix = test_ipc_prefix("pgsem%d" % os.getpid())
        semaphores = lambda: sorted(n for n in os.listdir("/dev/shm") if n.startswith("sem." + prefix + "."))
        try:
            self.start(extra_env={"KOV_IPC_PREFIX": prefix})
            first = self.gate
            h = self.ready("TEST1")  # prepares the fonts of the store for the later ones
            self.assertEqual(len(semaphores()), 2, semaphores())
            for n in range(2):
                with self.subTest("printgate %d beside the first" % (n + 2)):
                    # Its claim is answered within the request time-out: a
                    # writer waiting for a wake-up on another semaphore would
                    # wait for the dead-reader repair, or for ever.
                    self.gate = Gate(ARGS.printgate, PB, self.tmp.name, extra_env={"KOV_IPC_PREFIX": prefix})
                    other = self.ready("TEST1")
                    self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=other, buffer=b"beside\n")
                    self.close_down(other)
                    self.gate.close()
                    self.assertEqual(len(semaphores()), 2, "an end while the first printgate lives removed them")
            self.gate = first
            self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"after them\n")
            self.close_down(h)
            self.assertEqual(semaphores(), [], "the last printgate left the store's semaphores")
        finally:
            for name in semaphores():
                os.unlink(os.path.join("/dev/shm", name))


class KeptBitmaps(Receipts):
    """On "TEST1" every print answered 0 has a file of its own, and a print
    that cannot be written is not answered 0."""

    def print_kept(self, step, h, files):
        """A PrintNormal that must answer 0 and add exactly one file to the
        bitmap folder, leaving every earlier one (files: name -> bytes) as it was."""
        self.ok(step, cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=step.encode() + b"\n")
        now = {n: read(os.path.join(self.out, n)) for n in os.listdir(self.out)}
        added = sorted(set(now) - set(files))
        self.assertEqual(len(added), 1, "%s: %s" % (step, added))
        for name, data in files.items():
            self.assertEqual(now.get(name), data, "%s replaced %s" % (step, name))
        files.update(now)

    def open_claimed(self):
        h = self.ok("Open", cmd=PB.PrintcoreOpen, strParam=["TEST1"]).instHdl
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])
        return h

    def test_no_print_replaces_an_earlier_one(self):
        prefix = "pgbmp%d" % os.getpid()
        semaphores = lambda: [n for n in os.listdir("/dev/shm") if n.startswith("sem." + prefix + ".")]
        files = {}
        try:
            self.start(extra_env={"KOV_IPC_PREFIX": prefix})
            # Two applications one after the other on one printgate.
            h = self.ready("TEST1")
            self.print_kept("the first application", h, files)
            self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
            self.ok("Close", cmd=PB.PrintcoreClose, instHdl=h)
            h = self.open_claimed()
            self.print_kept("the second application", h, files)
            self.close_down(h)
            # A printgate restarted on the same folders.
            self.start(extra_env={"KOV_IPC_PREFIX": prefix})
            h = self.ready("TEST1")
            self.print_kept("after the restart", h, files)
            # Two printgates at once on one bitmap folder, taking turns.
            first = self.gate
            second = Gate(ARGS.printgate, PB, self.tmp.name, extra_env={"KOV_IPC_PREFIX": prefix}, timeout_ms=120000)
            self.gate = second
            other = self.ready("TEST1")
            for n in range(3):
                self.gate = second
                self.print_kept("beside, print %d" % n, other, files)
                self.gate = first
                self.print_kept("the first, print %d" % n, h, files)
            self.gate = second
            self.close_down(other)
            second.close()
            self.gate = first
            self.close_down(h)
            self.assertEqual(len(files), 9, sorted(files))  # 1 + 1 + 1 + 3 x 2 prints
            self.assertTrue(all(n.startswith("prn100_") for n in files), sorted(files))
        finally:
            for name in semaphores():
                os.unlink(os.path.join("/dev/shm", name))

    def test_a_print_that_cannot_be_written_answers_111_naming_the_folder(self):
        self.start()
        h = self.ready("TEST1")
        dumps = os.path.join(self.gate.root, "dumps")
        outside = os.path.join(self.gate.root, "outside")
        os.makedirs(outside)
        linked = os.path.join(dumps, "linked")
        os.symlink(outside, linked)

        def files():
            return sorted(os.path.join(d, n) for top in (dumps, outside) for d, _, names in os.walk(top)
                          for n in names)

        def reload(bitmappath):
            self.config("./oemprinter/posprinter/driver/", "bitmappath", bitmappath)
            self.ok("Release", cmd=PB.PrintcoreReleaseDevice, instHdl=h)
            self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
            self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])

        lines = b"".join(b"line %d\n" % n for n in range(3500))  # more than the band memory holds
        for case, bitmappath, cause in (("outside the dump folder", outside + "/", "outside its folder"),
                                        ("a link in the dump folder", linked + "/", "a symbolic link on the way")):
            with self.subTest(case):
                reload(bitmappath)
                before = files()
                for data in (b"a receipt\n", lines):
                    reply = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=data)
                    self.assertEqual(reply.errorCode, 111, reply.errorText)
                    self.assertIn("the bitmap folder %s/ cannot be written (%s)" % (bitmappath.rstrip("/"), cause),
                                  reply.errorText)
                self.assertEqual(files(), before, "a bitmap was written")
        with self.subTest("the link swapped in after the folder was taken"):
            folder = os.path.join(dumps, "swapped")
            os.makedirs(folder)
            reload(folder + "/")
            self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"before the swap\n")
            os.rename(folder, folder + "-moved")
            os.symlink(outside, folder)
            before = files()
            reply = self.gate.ask(cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"through the link\n")
            self.assertEqual(reply.errorCode, 111, reply.errorText)
            self.assertIn("the bitmap folder %s/ cannot be written (a symbolic link on the way)" % folder,
                          reply.errorText)
            self.assertEqual(files(), before, "a bitmap was written")
        with self.subTest("an empty bitmappath writes no bitmaps, and answers 0"):
            reload("")
            before = files()
            self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"no files\n")
            self.assertEqual(files(), before)
        # Printing goes on once the folder is one that can be written.
        reload(self.out + "/")
        self.ok("PrintNormal", cmd=PB.PrintcorePrintNormal, instHdl=h, buffer=b"printing again\n")
        self.assertEqual(len(self.new_bitmaps()), 1)
        self.close_down(h)


if __name__ == "__main__":
    protocol_test_main({"e2e": EndToEnd, "calls": Calls, "cutter": Cutter, "store": SharedStore,
                        "bitmaps": KeptBitmaps}, globals())
