"""Receipt lines in several scripts through printgate on the virtual printer
"TEST1", read back from the bitmaps it writes: the default face (the
built-in bitmap fonts) and the TrueType faces ESC|40fT and ESC|35fT (DejaVu
Sans, proportional) and ESC|48fT (DejaVu Sans Mono, monospaced), with the
fallback faces Garuda (Thai) and WenQuanYi Zen Hei (Chinese, Korean).

- order: with right-to-left on (DirectIO 37), each line is reordered as one
  line: every word, printed alone, is found once in the printed line, and
  the words stand in the order the bidirectional algorithm gives the line
  (left-to-right runs and numbers keep their order, brackets pair up).
- marks: combining marks take no advance and sit on their letter (decomposed
  Vietnamese); a Thai tone mark above an upper vowel is printed whole, and
  the tone mark of NO NU + MAI THO + SARA AM stands clear above the circle.
- columns: at RecLineChars 48, lines padded with blanks to 40 columns and
  ending in an 8-column price end at one dot whatever the item's script, in
  the default face and in ESC|48fT: a Thai letter takes a column and its
  marks none, a wide character two, a byte order mark none.
- nothing: every Default_Ignorable_Code_Point of Unicode's
  DerivedCoreProperties.txt (/usr/share/unicode) prints nothing and takes
  no room in every face: "a", all of them, "b" prints as "ab" does, and a
  padded 48-column line led by a byte order mark as the line without it.
- joiners: right to left, ZERO WIDTH JOINER joins the letters beside it
  (LAM ZWJ ALEF prints as initial LAM and final ALEF, not as their
  ligature) and ZERO WIDTH NON-JOINER parts them (both isolated, side by
  side, no gap between them).
- depth: THO THAN, YO YING, DO CHADA and TO PATAK print with their tails
  whole in the default face, alone as beside KO KAI with SARA U, on a line
  deeper than one of KO KAI.
- ink: a line is as high and as deep as the ink of every character: in all
  four faces, capitals with accents, '_', '|', descenders and cedillas print
  as many dots alone as between blank lines, the ones passing the default
  face's font make a line higher than one of "0", and "Hx 0" keeps its pitch.
- first print: on a printgate of its own, right to left in ESC|35fT, the
  first print of BEH BEH, LAM ALEF and SEEN LAM MEEM is their joined forms
  (as the forms written out print) and the same as the second print.

A table of what was measured is printed.

Usage: printgate_scripts_test.py --printgate BIN --proto FILE --protoc BIN
"""
import os
import tempfile
import unittest

from gate_support import Gate, bitmaps, expect_ok, place_fonts, protocol_test_main

ARGS = None
PB = None

ESC = "\x1b"
RIGHT_TO_LEFT = 37
FACES = {"default": "", "40fT": ESC + "|40fT", "48fT": ESC + "|48fT", "35fT": ESC + "|35fT"}


class Ink:
    """A printed bitmap as rows of pixels (ints, the leftmost pixel the
    highest bit), with what the checks ask of it."""

    def __init__(self, paths):
        from PIL import Image
        self.rows = []
        self.width = 0
        for path in paths:
            with Image.open(path) as im:
                im = im.convert("1")
                self.width = im.size[0]
                data = im.tobytes()
                stride = (im.size[0] + 7) // 8
                for y in range(im.size[1]):
                    # Pillow's "1" mode: 1 is white. Ink is the black pixels.
                    row = int.from_bytes(data[y * stride:(y + 1) * stride], "big") >> (stride * 8 - im.size[0])
                    self.rows.append(~row & ((1 << im.size[0]) - 1))

    def inked_rows(self):
        return [y for y, row in enumerate(self.rows) if row]

    def columns(self):
        """The first and last inked column (-1, -1 when blank)."""
        union = 0
        for row in self.rows:
            union |= row
        if not union:
            return -1, -1
        return self.width - union.bit_length(), self.width - 1 - ((union & -union).bit_length() - 1)

    def pixels(self):
        return sum(bin(row).count("1") for row in self.rows)

    def cropped(self):
        """The rows of the ink's box, each as an int of the box's width."""
        left, right = self.columns()
        ys = self.inked_rows()
        width = right - left + 1
        mask = (1 << width) - 1
        return [(row >> (self.width - 1 - right)) & mask for row in self.rows[ys[0]:ys[-1] + 1]], width

    def find(self, template):
        """The left columns where the template (the ink box of another
        print) stands in this bitmap, at any row."""
        rows, width = template
        mask = (1 << width) - 1
        found = set()
        for top in range(0, len(self.rows) - len(rows) + 1):
            for x in range(0, self.width - width + 1):
                shift = self.width - x - width
                if all(((self.rows[top + k] >> shift) & mask) == rows[k] for k in range(len(rows))):
                    found.add(x)
        return sorted(found)


class Scripts(unittest.TestCase):
    """One printgate for the whole class: claimed, its fonts prepared once."""

    table = []

    @staticmethod
    def start_gate(case, folder):
        """A printgate of its own in folder with the fonts placed, TEST1
        opened, claimed and enabled: (gate, handle, bitmap folder)."""
        # The first claim prepares the TrueType fonts: allow it time.
        gate = Gate(ARGS.printgate, PB, folder, timeout_ms=120000)
        fonts = os.path.join(gate.root, "fonts")
        out = os.path.join(gate.root, "dumps", "receipt")
        place_fonts(fonts)
        os.makedirs(out, exist_ok=True)
        for key, value in (("fontspath", fonts + "/"), ("fontcache", fonts + "/fontcache/")):
            expect_ok(case, gate, key, cmd=PB.PrintcoreConfigValueSet,
                      strParam=["./oemprinter/classes/appargs/", key, value])
        expect_ok(case, gate, "Init", cmd=PB.PrintcoreInit)
        expect_ok(case, gate, "bitmappath", cmd=PB.PrintcoreConfigValueSet,
                  strParam=["./oemprinter/posprinter/driver/", "bitmappath", out + "/"])
        h = expect_ok(case, gate, "Open", cmd=PB.PrintcoreOpen, strParam=["TEST1"]).instHdl
        expect_ok(case, gate, "Claim", cmd=PB.PrintcoreClaim, instHdl=h, uint32Param=[1000])
        expect_ok(case, gate, "Enable", cmd=PB.PrintcoreSetDeviceEnabled, instHdl=h, boolParam=[True])
        return gate, h, out

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.seen = []
        cls.gate, cls.h, cls.out = cls.start_gate(unittest.TestCase(), cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.gate.close()
        cls.tmp.cleanup()
        if cls.table:
            print("\n".join(cls.table))

    def ok(self, step, **fields):
        return expect_ok(self, self.gate, step, **fields)

    def right_to_left(self, on):
        self.ok("DirectIO 37", cmd=PB.PrintcoreDirectIO, instHdl=self.h, uint32Param=[RIGHT_TO_LEFT, 1 if on else 2],
                strParam=[""])

    def face(self, name, chars=None):
        """Chooses a face (ESC|#fT, or the default face) for the prints that
        follow, and RecLineChars after it (choosing a face resets it)."""
        self.print_ink(FACES[name] if name != "default" else ESC + "|1fT", "choose " + name)
        if chars is not None:
            self.ok("SetRecLineChars", cmd=PB.PrintcoreSetRecLineChars, instHdl=self.h, uint32Param=[chars])

    def print_ink(self, text, step=None):
        """The ink of one PrintNormal of a line of text."""
        self.ok(step or "PrintNormal " + repr(text), cmd=PB.PrintcorePrintNormal, instHdl=self.h,
                buffer=(text + "\n").encode())
        now = bitmaps(self.out)
        new = [p for p in now if p not in self.seen]
        self.__class__.seen = now
        self.assertTrue(new, "no bitmap for " + repr(text))
        return Ink(new)

    # -- order ---------------------------------------------------------------------------------

    def visual_order(self, face, line, words, brackets=()):
        """The words of a line printed right to left, from left to right as
        the bitmap shows them. Each word is printed alone first (brackets
        left to right, as they are drawn where they pair up), and must be
        found exactly once in the line."""
        self.face(face)
        templates = {}
        self.right_to_left(False)
        for word in brackets:
            templates[word] = self.print_ink(word).cropped()
        self.right_to_left(True)
        for word in words:
            templates[word] = self.print_ink(word).cropped()
        printed = self.print_ink(line)
        places = []
        for word, template in templates.items():
            found = printed.find(template)
            self.assertEqual(len(found), 1, "%s: %r found at %s in %r" % (face, word, found, line))
            places.append((found[0], word))
        self.right_to_left(False)
        return [word for _, word in sorted(places)], printed.columns()[1]

    def test_a_right_to_left_line_is_reordered_as_one_line(self):
        hebrew = "קוקה קולה Coca Cola Zero 1.5L 8.90 ₪"
        cases = [
            # A right-to-left paragraph: the Latin run keeps its order, the
            # shekel sign (its neutral blank before it) goes to the far left.
            ("default", hebrew, ["₪", "Coca", "Cola", "Zero", "1.5L", "8.90", "קולה", "קוקה"], ()),
            ("40fT", hebrew, ["₪", "Coca", "Cola", "Zero", "1.5L", "8.90", "קולה", "קוקה"], ()),
            ("35fT", hebrew, ["₪", "Coca", "Cola", "Zero", "1.5L", "8.90", "קולה", "קוקה"], ()),
            # The brackets pair up around the number and the word.
            ("default", "(קבלה 1234)", ["(", "1234", "קבלה", ")"], ("(", ")")),
            ("40fT", "(קבלה 1234)", ["(", "1234", "קבלה", ")"], ("(", ")")),
            # Left-to-right lines keep their order, flush right.
            ("default", "Καλημέρα σας φίλοι", ["Καλημέρα", "σας", "φίλοι"], ()),
            ("48fT", "Καλημέρα σας φίλοι", ["Καλημέρα", "σας", "φίλοι"], ()),
            ("default", "สวัสดี ราคา ๔๕ บาท", ["สวัสดี", "ราคา", "๔๕", "บาท"], ()),
            ("48fT", "สวัสดี ราคา ๔๕ บาท", ["สวัสดี", "ราคา", "๔๕", "บาท"], ()),
        ]
        for face, line, expected, brackets in cases:
            with self.subTest(face=face, line=line):
                words = [w for w in expected if w not in brackets]
                seen, right = self.visual_order(face, line, words, brackets)
                self.table.append("order  %-8s %-40s %s (ends at %d)" % (face, line, " | ".join(seen), right))
                self.assertEqual(seen, expected)
                self.assertGreaterEqual(right, 560, "a right-to-left line stands flush right")

    # -- marks ---------------------------------------------------------------------------------

    @staticmethod
    def band(ink):
        """How many rows the ink rises above its bottom row (the baseline
        of these words, which have no descender)."""
        ys = ink.inked_rows()
        return ys[-1] - ys[0]

    def test_marks_sit_on_their_letters_and_are_printed_whole(self):
        for face in ("default", "48fT", "40fT", "35fT"):
            with self.subTest(face=face):
                self.face(face, 48)
                plain = self.print_ink("Tieng")
                marked = self.print_ink("Tie\u0302\u0301ng")
                ti, tie = self.print_ink("Ti").columns(), self.print_ink("Tie").columns()
                # The accents take no advance: the line ends where "Tieng" ends.
                self.assertEqual(marked.columns(), plain.columns(), "Tie\\u0302\\u0301ng against Tieng")
                # Their ink stands over the e, above it.
                accents = [(y, x) for y, x in self.difference(marked, plain)]
                self.assertTrue(accents, "the accents leave ink")
                xs = [x for _, x in accents]
                self.assertGreaterEqual(min(xs), ti[1] - 1, "the accents start over the e")
                self.assertLessEqual(max(xs), tie[1] + 1, "the accents end over the e")
                # A Thai tone mark above an upper vowel is printed whole, and the
                # one before SARA AM stands clear above its circle.
                # The tone marks themselves: what they add to KO KAI, where
                # they stand low and clear of it.
                marks = {}
                for mark in ("่", "้"):
                    pixels = self.difference(self.print_ink("ก" + mark), self.print_ink("ก"))
                    rows = [y for y, _ in pixels]
                    marks[mark] = (len(pixels), max(rows) - min(rows) + 1)
                for line, without, mark in (("ปี่", "ปี", "่"), ("ที่", "ที", "่"), ("ฝั่ง", "ฝัง", "่"),
                                            ("น้ำ", "นำ", "้")):
                    full, bare = self.print_ink(line), self.print_ink(without)
                    rise = self.band(full) - self.band(bare)
                    pixels, height = marks[mark]
                    self.table.append("marks  %-8s %s: %d more pixels than %s (the mark has %d), %d rows higher "
                                      "(the mark is %d)" % (face, line, full.pixels() - bare.pixels(), without,
                                                            pixels, rise, height))
                    self.assertEqual(full.pixels() - bare.pixels(), pixels, line + ": the tone mark whole")
                    if line == "น้ำ":
                        self.assertGreater(rise, height, "the tone mark of น้ำ clear above the circle")
                    else:
                        self.assertGreaterEqual(rise, height - 1, line + ": the tone mark above the vowel")

    @staticmethod
    def difference(a, b):
        """The pixels of a that b lacks, with both bottom-aligned."""
        ya, yb = a.inked_rows()[-1], b.inked_rows()[-1]
        out = []
        for y, row in enumerate(a.rows):
            other = b.rows[y - ya + yb] if 0 <= y - ya + yb < len(b.rows) else 0
            extra = row & ~other
            x = 0
            while extra:
                if extra & (1 << (a.width - 1 - x)):
                    out.append((y, x))
                    extra &= ~(1 << (a.width - 1 - x))
                x += 1
        return out

    # -- columns -------------------------------------------------------------------------------

    def test_padded_prices_end_at_one_dot_whatever_the_script(self):
        price = "    8.90"
        items = [
            ("Latin", "Coffee 500 g", 12),
            ("Thai", "กขคงจฉชซฌญฎฏฐฑฒณดตถทธนบปผฝพฟภมยรลวศษสหอฮ", 40),
            ("Thai marks", "ปี่ ที่ กี่ ฝั่ง น้ำ ราคาสินค้า", 20),
            ("Vietnamese", "Tie\u0302\u0301ng Vie\u0323\u0302t", 10),
            ("Chinese", "中文字體測試價格商品名稱數量合計找零現金", 40),
            ("Korean", "한국어상품이름가격합계거스름돈현금감사합", 40),
            ("Greek", "Καλημέρα", 8),
            ("BOM", "\ufeffCoffee 500 g", 12),
        ]
        for face in ("default", "48fT"):
            with self.subTest(face=face):
                self.face(face, 48)
                one_line = len(self.print_ink("0").rows)
                ends = {}
                for name, item, columns in items:
                    ink = self.print_ink(item + " " * (40 - columns) + price)
                    self.assertLess(len(ink.rows), 2 * one_line, "%s: %s wraps" % (face, name))
                    ends[name] = ink.columns()[1]
                self.table.append("column %-8s %s" % (face, ", ".join("%s %d" % kv for kv in ends.items())))
                self.assertLessEqual(max(ends.values()) - min(ends.values()), 1, ends)
                self.assertLess(max(ends.values()), 576)
                # In the last column of 48 (each 576 / 48 = 12 dots in the default face).
                if face == "default":
                    self.assertGreaterEqual(min(ends.values()), 47 * 12)

    # -- nothing -------------------------------------------------------------------------------

    @staticmethod
    def default_ignorables():
        """The code points DerivedCoreProperties.txt gives the property
        Default_Ignorable_Code_Point (None without the file)."""
        path = "/usr/share/unicode/DerivedCoreProperties.txt"
        if not os.path.exists(path):
            return None
        codes = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split("#")[0].split(";")
                if len(fields) != 2 or fields[1].strip() != "Default_Ignorable_Code_Point":
                    continue
                first, _, last = fields[0].strip().partition("..")
                codes.extend(range(int(first, 16), int(last or first, 16) + 1))
        return codes

    def test_default_ignorable_code_points_print_nothing_and_take_no_room(self):
        codes = self.default_ignorables()
        self.assertIsNotNone(codes, "/usr/share/unicode/DerivedCoreProperties.txt cannot be read: the tests need "
                                    "the Debian package unicode-data")
        for code in (0x00AD, 0x200B, 0x200C, 0x200D, 0x2060, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF):
            self.assertIn(code, codes)
        every = "".join(map(chr, codes))
        padded = "Coffee 500 g" + " " * 28 + "    8.90"
        for face in FACES:
            with self.subTest(face=face):
                self.face(face, 48)
                ab = self.print_ink("ab")
                line = self.print_ink("a" + every + "b")
                self.assertEqual(line.rows, ab.rows, "%s: a, the %d ignorables, b against ab" % (face, len(codes)))
                plain = self.print_ink(padded)
                bom = self.print_ink("\ufeff" + padded)
                self.table.append("nothing %-7s a + %d ignorables + b: ink columns %s (ab %s); BOM + padded line: "
                                  "%d rows, ink columns %s (without the BOM %d rows, %s)" % (
                                      face, len(codes), line.columns(), ab.columns(), len(bom.rows), bom.columns(),
                                      len(plain.rows), plain.columns()))
                self.assertEqual(bom.rows, plain.rows, face + ": the padded line led by a byte order mark")

    # -- joiners -------------------------------------------------------------------------------

    def test_joiners_join_or_part_the_letters_beside_them(self):
        lam, alef = "\u0644", "\u0627"
        self.right_to_left(True)
        self.addCleanup(self.right_to_left, False)
        for face in ("default", "40fT", "48fT"):
            with self.subTest(face=face):
                self.face(face)
                joined = self.print_ink(lam + "\u200d" + alef)
                forms = self.print_ink("\ufedf\ufe8e")  # initial LAM, final ALEF
                ligature = self.print_ink(lam + alef)
                self.assertEqual(joined.rows, forms.rows, face + ": LAM ZWJ ALEF as initial LAM and final ALEF")
                self.assertNotEqual(joined.rows, ligature.rows, face + ": no LAM-ALEF ligature")
                parted = self.print_ink(lam + "\u200c" + alef)
                alone = {name: self.print_ink(letter) for name, letter in (("lam", lam), ("alef", alef))}
                places = {name: parted.find(ink.cropped()) for name, ink in alone.items()}
                width = parted.columns()[1] - parted.columns()[0] + 1
                letters = sum(ink.columns()[1] - ink.columns()[0] + 1 for ink in alone.values())
                self.table.append("joiners %-7s LAM ZWJ ALEF ink columns %s (initial LAM + final ALEF %s); "
                                  "LAM ZWNJ ALEF: LAM at %s, ALEF at %s, %d columns (the letters %d)" % (
                                      face, joined.columns(), forms.columns(), places["lam"], places["alef"], width,
                                      letters))
                # Isolated LAM on the right, isolated ALEF (a stroke, found
                # in LAM's stem too) on its left end, the whole ink of both
                # and nothing between them.
                lam_width = alone["lam"].columns()[1] - alone["lam"].columns()[0] + 1
                self.assertEqual(len(places["lam"]), 1, places)
                self.assertEqual(places["lam"][0] + lam_width - 1, parted.columns()[1], places)
                self.assertEqual(places["alef"][0], parted.columns()[0], places)
                self.assertEqual(parted.pixels(), sum(ink.pixels() for ink in alone.values()))
                self.assertLessEqual(width, letters, face + ": a gap between LAM and ALEF")

    # -- depth ---------------------------------------------------------------------------------

    def test_thai_letters_keep_their_tails(self):
        self.face("default", 48)
        ko = self.print_ink("\u0e01")
        for letter in ("\u0e10", "\u0e0d", "\u0e0e", "\u0e0f"):
            with self.subTest(letter=letter):
                alone = self.print_ink(letter)
                beside = self.print_ink(letter + " \u0e01\u0e38")
                # The letter's ink in the line beside KO KAI: its own columns.
                left, right = alone.columns()
                mask = ((1 << (right - left + 1)) - 1) << (alone.width - 1 - right)
                own = [row & mask for row in beside.rows if row & mask]
                self.table.append("depth   default %s: %d rows, %d dots alone; %d rows, %d dots beside กุ (ก %d rows)" % (
                    letter, len(alone.rows), alone.pixels(), len(beside.rows),
                    sum(bin(row).count("1") for row in own), len(ko.rows)))
                self.assertEqual(own, [row for row in alone.rows if row], letter + ": alone as beside กุ")
                self.assertGreater(len(alone.rows), len(ko.rows), letter + ": a line deeper than one of ก")

    # -- ink -----------------------------------------------------------------------------------

    def test_a_line_holds_the_ink_of_every_character(self):
        # The built-in font of the default face at 48 columns has 18 rows
        # above the baseline and 4 below: its accented capitals reach one row
        # higher, '_' and '|' one row lower; at 44 columns g, j, p, q and y
        # pass its 3 rows below.
        passing = {("default", 48): ("\u00c4\u00d6\u00dc\u00c0\u00c9", "_", "|"),
                   ("default", 44): ("gjpqy", "_", "|")}
        texts = ("\u00c4\u00d6\u00dc\u00c0\u00c9", "_", "|", "gjpqy", "\u00c7\u00e7\u00c5", "Hx 0")
        for face, chars in [(face, 48) for face in FACES] + [("default", 44)]:
            with self.subTest(face=face, chars=chars):
                self.face(face, chars)
                zero = self.print_ink("0")
                for text in texts:
                    alone = self.print_ink(text)
                    between = self.print_ink("\n" + text + "\n")
                    ys = alone.inked_rows()
                    self.table.append("ink     %-7s %d columns %-6s %d rows (0: %d), ink rows %d..%d, %d dots alone, "
                                      "%d between blank lines" % (face, chars, text, len(alone.rows), len(zero.rows),
                                                                  ys[0], ys[-1], alone.pixels(), between.pixels()))
                    self.assertEqual(alone.pixels(), between.pixels(), "%s: the line's ink whole" % text)
                    if text in passing.get((face, chars), ()):
                        self.assertGreater(len(alone.rows), len(zero.rows), text + ": a line as high as its ink")
                    if text == "Hx 0":
                        self.assertEqual(len(alone.rows), len(zero.rows), "a line of letters that fit keeps the pitch")

    # -- first print ---------------------------------------------------------------------------

    def test_arabic_prints_its_joined_forms_on_the_first_print(self):
        # A printgate of its own: nothing printed before, no font completed.
        words = (("\u0628\u0628", "\ufe91\ufe90"), ("\u0644\u0627", "\ufefb"),
                 ("\u0633\u0644\u0645", "\ufeb3\ufee0\ufee2"))
        with tempfile.TemporaryDirectory() as folder:
            gate, h, out = self.start_gate(self, folder)
            try:
                seen = []

                def ink(text):
                    expect_ok(self, gate, "PrintNormal " + repr(text), cmd=PB.PrintcorePrintNormal, instHdl=h,
                              buffer=(ESC + "|35fT" + text + "\n").encode())
                    new = [p for p in bitmaps(out) if p not in seen]
                    seen.extend(new)
                    self.assertTrue(new, "no bitmap for " + repr(text))
                    return Ink(new)

                expect_ok(self, gate, "DirectIO 37", cmd=PB.PrintcoreDirectIO, instHdl=h,
                          uint32Param=[RIGHT_TO_LEFT, 1], strParam=[""])
                first = [ink(word) for word, _ in words]
                second = [ink(word) for word, _ in words]
                written = [ink(forms) for _, forms in words]
                for (word, _), one, two, forms in zip(words, first, second, written):
                    self.table.append("first   35fT    %s: first print ink columns %s, %d dots; second %s, %d dots; "
                                      "the forms written out %s, %d dots" % (
                                          word, one.columns(), one.pixels(), two.columns(), two.pixels(),
                                          forms.columns(), forms.pixels()))
                    self.assertEqual(one.rows, forms.rows, word + ": the joined forms on the first print")
                    self.assertEqual(one.rows, two.rows, word + ": the first print as the second")
            finally:
                gate.close()


if __name__ == "__main__":
    protocol_test_main({"Scripts": Scripts}, globals())
