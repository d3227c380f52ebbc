"""printgate against hostile print data: each request below once killed the
service or kept its only request thread busy for minutes. Each is answered
with an error at once, and the same printer prints afterwards.

Usage: printgate_outside_data_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import tempfile
import time

from gate_support import Gate, GateCase, bitmaps, protocol_test_main

ARGS = None
PB = None

ESC = b"\x1b"
# UPOS constants as they travel in uint32Param.
ALIGN_CENTER = 0xFFFFFFFE   # -2
TEXT_NONE = 0xFFFFFFF5      # -11
SYMBOLOGY_CODE39 = 108
OPOS_E_ILLEGAL, OPOS_E_FAILURE = 106, 111
DIRECTIO_LOAD_LAYOUT = 4
# "At once" in seconds: far below the minutes the faults cost, far above an ASan build's time.
PROMPT = 30


def clip(on):
    """The barcode option sequence ESC|*#E KOVBCD;CLIP=... closed by the NUL
    in its modified UTF-8 form (C0 80)."""
    body = b"KOVBCD;CLIP=" + (b"TRUE" if on else b"FALSE")
    return ESC + b"|*%dE" % len(body) + body + b"\xc0\x80"


class OutsideData(GateCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.gate = Gate(ARGS.printgate, PB, self.tmp.name, timeout_ms=300000)
        self.out = os.path.join(self.gate.root, "dumps", "outside")
        os.makedirs(self.out)
        self.ok("Init", cmd=PB.PrintcoreInit)
        self.ok("ConfigValueSet bitmappath", cmd=PB.PrintcoreConfigValueSet,
                strParam=["./oemprinter/posprinter/driver/", "bitmappath", self.out + "/"])
        self.h = self.ok("Open", cmd=PB.PrintcoreOpen, strParam=["TEST1"]).instHdl
        self.ok("Claim", cmd=PB.PrintcoreClaim, instHdl=self.h, uint32Param=[1000])
        self.ok("Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=self.h, boolParam=[True])

    def refused(self, step, expected, **fields):
        """The reply's code, which must be `expected`, within PROMPT seconds."""
        started = time.monotonic()
        reply = self.gate.ask(**fields)
        elapsed = time.monotonic() - started
        self.assertIsNone(self.gate.proc.poll(), "%s: printgate ended\n%s" % (step, self.gate.console()))
        self.assertEqual(reply.errorCode, expected, "%s: %s" % (step, reply.errorText))
        self.assertLess(elapsed, PROMPT, step)
        return reply

    def assert_still_printing(self, step):
        before = len(bitmaps(self.out))
        self.ok(step + ": PrintBarcode after", cmd=PB.PrintcorePrintBarcode, instHdl=self.h, buffer=b"KOV39",
                uint32Param=[SYMBOLOGY_CODE39, 50, 2, ALIGN_CENTER, TEXT_NONE])
        self.ok(step + ": PrintNormal after", cmd=PB.PrintcorePrintNormal, instHdl=self.h, buffer=b"still here\n")
        self.assertEqual(len(bitmaps(self.out)), before + 2, step)

    def test_code39_of_too_many_modules_is_refused_with_and_without_clip(self):
        cases = [("40,330 '1' with CLIP", True, b"1" * 40330), ("100,000 '9' without CLIP", False, b"9" * 100000)]
        for name, on, data in cases:
            with self.subTest(case=name):
                self.ok(name + ": CLIP", cmd=PB.PrintcorePrintNormal, instHdl=self.h, buffer=clip(on))
                self.refused(name, OPOS_E_ILLEGAL, cmd=PB.PrintcorePrintBarcode, instHdl=self.h, buffer=data,
                             uint32Param=[SYMBOLOGY_CODE39, 50, 2, ALIGN_CENTER, TEXT_NONE])
                self.assert_still_printing(name)

    def test_label_file_whose_attribute_entities_explode_is_refused_at_once(self):
        # 110 KB: one entity of 50,000 "A" used 20,000 times in a text field's DATA TEXT.
        path = os.path.join(self.tmp.name, "exploding.xml")
        with open(path, "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE LABELFILE [<!ENTITY e "%s">]>\n'
                    '<LABELFILE><LAYOUT><FIELD ID="1" TYPE="4" POS_X="0" POS_Y="0" WIDTH="9000" HEIGHT="9000">'
                    '<DATA TEXT="%s"/></FIELD></LAYOUT></LABELFILE>\n' % ("A" * 50000, "&e;" * 20000))
        self.refused("DirectIO 4", OPOS_E_FAILURE, cmd=PB.PrintcoreDirectIO, instHdl=self.h,
                     uint32Param=[DIRECTIO_LOAD_LAYOUT, 0], strParam=[path])
        self.assert_still_printing("DirectIO 4")

    def test_a_label_beyond_what_a_label_addresses_is_refused_naming_why(self):
        # 8 dots a millimetre: 4,000 mm is 32,000 dots, within the 32,766 a
        # label holds; its gap to the next label counts unless REVERSION
        # keeps the label from growing by it.
        most = ", a label holds at most 32766"
        # (name, LAYOUT attributes, field POS_Y in um, result, text the reply holds)
        cases = [
            ("length and gap within", 'SIZE_Y="4000000" DISTANCE="50000"', 0, 0, None),
            ("length within, with the gap beyond", 'SIZE_Y="4000000" DISTANCE="200000"', 0, OPOS_E_ILLEGAL,
             "the label is 33600 dots long" + most),
            ("a gap that REVERSION leaves out", 'SIZE_Y="4000000" DISTANCE="200000" REVERSION="1"', 0, 0, None),
            ("a field reaching below the smallest coordinate", 'SIZE_Y="100000"', -5000000, OPOS_E_ILLEGAL,
             "field 1 reaches -39999 dots down the label" + most),
            ("a field reaching past the largest coordinate", 'SIZE_Y="100000"', 5000000, OPOS_E_ILLEGAL,
             "field 1 reaches 40000 dots down the label" + most),
        ]
        for name, layout, top, result, text in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp.name, "label.xml")
                with open(path, "w") as f:
                    f.write('<?xml version="1.0"?>\n<LABELFILE><LAYOUT SIZE_X="72000" %s>'
                            '<FIELD ID="1" TYPE="4" POS_X="0" POS_Y="%d" WIDTH="20000" HEIGHT="5000">'
                            '<DATA TEXT="x"/></FIELD></LAYOUT></LABELFILE>\n' % (layout, top))
                reply = self.refused(name, result, cmd=PB.PrintcoreDirectIO, instHdl=self.h,
                                     uint32Param=[DIRECTIO_LOAD_LAYOUT, 0], strParam=[path])
                if text is not None:
                    self.assertIn(text + ": " + path, reply.errorText)

    def test_replies_after_invalid_utf8_carry_only_valid_utf8(self):
        # A relative layout path is refused with a text that names it; its
        # two bytes 0xFF 0xFE are no UTF-8 and come back as U+FFFD each.
        request = PB.Params(cmd=PB.PrintcoreDirectIO, instHdl=self.h, uint32Param=[DIRECTIO_LOAD_LAYOUT, 0],
                            strParam=["rel@@.xml"]).SerializeToString()
        raw = self.gate.raw(request.replace(b"@@", b"\xff\xfe"))
        reply = self.gate.parse(raw)
        self.assertEqual(reply.errorCode, OPOS_E_ILLEGAL, reply.errorText)
        texts = [reply.errorText] + list(reply.strParam)
        for text in texts:
            # The C++ parser hands a string field that is no UTF-8 over as bytes.
            self.assertIsInstance(text, str, texts)
        self.assertIn("rel\ufffd\ufffd.xml", reply.errorText)
        self.assertTrue(any("rel\ufffd\ufffd.xml" in t for t in reply.strParam), texts)
        self.assertNotIn(b"\xff", raw)
        self.assert_still_printing("invalid UTF-8")


if __name__ == "__main__":
    protocol_test_main({"outside": OutsideData}, globals())
