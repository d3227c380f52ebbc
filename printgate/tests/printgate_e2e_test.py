"""printgate end to end on the real engine: a pyzmq REQ client drives a
receipt on the virtual printer "TEST1" through the printer protocol (Python
code generated from uposprinter.proto) and reads back the bitmaps the printer
wrote: each is 576 dots wide, and its barcodes decode with ZXingReader and
zbarimg to the data sent.

Usage: printgate_e2e_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import tempfile

from gate_support import Gate, GateCase, bitmaps, image_size, named_objects, place_fonts, protocol_test_main, \
    zbar_symbols, zxing_symbols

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


class EndToEnd(GateCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        # The first claim prepares the TrueType fonts: allow it time.
        self.gate = Gate(ARGS.printgate, PB, self.tmp.name, timeout_ms=120000)
        self.fonts = os.path.join(self.gate.root, "fonts")
        self.out = os.path.join(self.gate.root, "dumps", "receipt")
        place_fonts(self.fonts)
        os.makedirs(self.out)
        self.seen = []

    def new_bitmaps(self):
        """The bitmaps written since the last call."""
        now = bitmaps(self.out)
        new = [p for p in now if p not in self.seen]
        self.seen = now
        return new

    def config(self, section, key, value):
        return self.ok("ConfigValueSet " + key, cmd=PB.PrintcoreConfigValueSet, strParam=[section, key, value])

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
        self.assertTrue(typefaces.startswith("5009,5009,500c"), typefaces)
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


if __name__ == "__main__":
    protocol_test_main({"e2e": EndToEnd}, globals())
