"""Writes the label-file fixtures of printcore_xmllabel_tests into a folder.

Embedded images are encoded with base64 and digested with hashlib here, so
the reader's own base64 and MD5 are checked against independent code.
"""
import base64
import hashlib
import os
import random
import sys

out = sys.argv[1]
big = "--big" in sys.argv[2:]  # only the files around the size limit
MIB = 1024 * 1024


def write(name, text):
    mode = "wb" if isinstance(text, bytes) else "w"
    with open(os.path.join(out, name), mode) as f:
        f.write(text)


def md5(data, upper=True):
    digest = hashlib.md5(data).hexdigest()
    return digest.upper() if upper else digest


def icon(field_id, rscid, x=0):
    return ('<FIELD ID="%d" TYPE="7" POS_X="%d" POS_Y="0" WIDTH="10000" HEIGHT="10000">'
            '<DATA RSCID="%s"/></FIELD>' % (field_id, x, rscid))


def logo(rscid, data, digest, parts=None, size=None):
    parts = parts or [base64.b64encode(data).decode()]
    body = "".join('<DATA SIZE="%d" PART="%d">%s</DATA>' % (len(p), i + 1, p) for i, p in enumerate(parts))
    return ('<LOGO RSCID="%s" NAME="logo" FILENAME="logo.bmp"><PARENTS/>'
            '<FILE SIZE="%s" MD5="%s" FILENAME="logo.bmp" PARTS="%d">%s</FILE></LOGO>'
            % (rscid, len(data) if size is None else size, digest, len(parts), body))


def labelfile(*children, doctype=""):
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + doctype + "<LABELFILE>" + "".join(children) + "</LABELFILE>\n"


# File sizes around the limit: a LAYOUT, then blank padding between elements.
def padded(name, size):
    head = '<LABELFILE><LAYOUT NAME="big"/>'
    tail = "</LABELFILE>"
    room = size - len(head) - len(tail)
    chunks = []
    while room > 0:
        n = min(room, MIB)
        if n >= 4:
            chunks.append("<p/>" + " " * (n - 4))
        else:
            chunks.append(" " * n)
        room -= n
    text = head + "".join(chunks) + tail
    assert len(text) == size
    write(name, text)


def big_logo(name, width, height):
    # A logo of width x height dots in parts of 768 KiB, each under libxml2's
    # limit for one text node.
    row = (width + 15) // 16 * 2
    data = bytes([width >> 8, width & 255, height >> 8, height & 255]) + bytes([0x5A]) * (row * height)
    part = 768 * 1024
    parts = [base64.b64encode(data[i:i + part]).decode() for i in range(0, len(data), part)]
    icon_field = '<FIELD ID="5" TYPE="7" POS_X="0" POS_Y="0" WIDTH="10000" HEIGHT="10000"><DATA RSCID="12"/></FIELD>'
    write(name, '<LABELFILE><LAYOUT>' + icon_field + '</LAYOUT>' + logo("12", data, md5(data), parts) + '</LABELFILE>')
    return len(data)


if big:
    padded("size_16mib.xml", 16 * MIB)
    padded("size_16mib_plus1.xml", 16 * MIB + 1)
    padded("size_20mib.xml", 20 * MIB)
    # Images of exactly 8 MiB and of 8 MiB + 2 bytes (the next size a logo can have).
    assert big_logo("image_8mib.xml", 1348 * 8, 6223) == 8 * MIB
    assert big_logo("image_8mib_plus2.xml", 4098 * 8, 2047) == 8 * MIB + 2
    sys.exit(0)


# The small sample logo: 16 x 2 dots, rows FF 00 and 81 00.
SMALL = bytes([0x00, 0x10, 0x00, 0x02, 0xFF, 0x00, 0x81, 0x00])
assert md5(SMALL) == "C27B94E06C35D9106668B1CEF5720693"
assert base64.b64encode(SMALL) == b"ABAAAv8AgQA="
ICONS = "<LAYOUT>" + icon(5, "12") + icon(6, "13", 12000) + icon(7, "12", 24000) + "</LAYOUT>"
write("logo.xml", labelfile(ICONS, logo("12", SMALL, md5(SMALL))))
write("logo_lower.xml", labelfile(ICONS, logo("12", SMALL, md5(SMALL, upper=False))))
write("logo_first.xml", labelfile(logo("12", SMALL, md5(SMALL)), ICONS))
# DATA RSCID is read with its base (010 = 8), LOGO RSCID in decimal (010 = 10).
write("logo_octal.xml", labelfile("<LAYOUT>" + icon(5, "010") + icon(6, "10", 12000) + "</LAYOUT>",
                                  logo("010", SMALL, md5(SMALL))))

# A 40 x 20 logo in three parts with blanks, tabs and line breaks.
random.seed(26)
rows = []
for _ in range(20):
    rows += [random.randrange(256) for _ in range(5)] + [0]
SPLIT = bytes([0x00, 40, 0x00, 20] + rows)
# Each part encodes its own bytes (a multiple of 3 but the last), as a writer
# with a part size does; base64.encodebytes breaks the lines.
chunks = [SPLIT[:42], SPLIT[42:84], SPLIT[84:]]
encoded = [base64.encodebytes(c).decode() for c in chunks]
parts = ["\n  " + encoded[0], "\t" + encoded[1].replace("A", " A", 3) + " ", encoded[2] + "\r\n"]
write("logo_split.bin", SPLIT)
write("logo_split.xml", labelfile("<LAYOUT>" + icon(9, "77") + "</LAYOUT>", logo("77", SPLIT, md5(SPLIT), parts)))

# Images that must be dropped.
LAYOUT1 = "<LAYOUT>" + icon(5, "12") + "</LAYOUT>"
write("size_minus1.xml", labelfile(LAYOUT1, logo("12", SMALL, md5(SMALL), size=-1)))
write("size_1e9.xml", labelfile(LAYOUT1, logo("12", SMALL, md5(SMALL), size=10 ** 9)))
write("size_above_8mib.xml", labelfile(LAYOUT1, logo("12", SMALL, md5(SMALL), size=8 * MIB + 1)))
LONGER = SMALL + b"\xAA\xBB\xCC\xDD"
write("base64_beyond_size.xml", labelfile(LAYOUT1, logo("12", LONGER, md5(SMALL), size=8)))
# Fewer bytes than SIZE: a 16 x 4 logo of which two rows are given; the
# zero-filled buffer has the right digest and logo size, the count is short.
TALL = bytes([0x00, 0x10, 0x00, 0x04, 0xFF, 0x00, 0x81, 0x00, 0, 0, 0, 0])
write("base64_short.xml", labelfile(LAYOUT1, logo("12", TALL[:8], md5(TALL), size=12)))
# A header that asks for more rows than the bytes hold.
LIAR = bytes([0x00, 0x20, 0x00, 0x02, 0xFF, 0x00, 0x81, 0x00])
write("logo_header_lies.xml", labelfile(LAYOUT1, logo("12", LIAR, md5(LIAR))))

# Entities and DTDs: nothing is fetched or substituted.
write("secret.txt", "ABAAAv8AgQA=")
entity_logo = ('<LOGO RSCID="12"><FILE SIZE="8" MD5="%s"><DATA>&ext;</DATA></FILE></LOGO>' % md5(SMALL))
write("external_entity.xml", labelfile(LAYOUT1, entity_logo, doctype='<!DOCTYPE LABELFILE [<!ENTITY ext SYSTEM "file://%s">]>'
                                       % os.path.join(out, "secret.txt")))
write("network_entity.xml", labelfile(LAYOUT1, entity_logo,
                                      doctype='<!DOCTYPE LABELFILE [<!ENTITY ext SYSTEM "http://127.0.0.1:9/x">]>'))
write("fields.dtd", '<!ATTLIST FIELD TYPE CDATA "4" WIDTH CDATA "9000" HEIGHT CDATA "9000">')
write("external_dtd.xml", labelfile('<LAYOUT><FIELD ID="1"/></LAYOUT>',
                                    doctype='<!DOCTYPE LABELFILE SYSTEM "%s">' % os.path.join(out, "fields.dtd")))
write("network_dtd.xml", labelfile('<LAYOUT><FIELD ID="1"/></LAYOUT>',
                                   doctype='<!DOCTYPE LABELFILE SYSTEM "http://127.0.0.1:9/label.dtd">'))
laughs = "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1)) * 10) for i in range(1, 10))
laughs = '<!DOCTYPE LABELFILE [<!ENTITY lol0 "lol">' + laughs + "]>"
TEXTBOX = 'TYPE="4" POS_X="0" POS_Y="0" WIDTH="40000" HEIGHT="9000"'
write("entity_expansion_attribute.xml", labelfile('<LAYOUT><FIELD %s><DATA TEXT="&lol9;"/></FIELD></LAYOUT>' % TEXTBOX,
                                                  doctype=laughs))
write("entity_expansion_text.xml", labelfile(LAYOUT1, '<LOGO RSCID="12"><FILE SIZE="8" MD5="%s"><DATA>&lol9;</DATA>'
                                             '</FILE></LOGO>' % md5(SMALL), doctype=laughs))


# Names that look like paths are only read.
write("path_names.xml", labelfile('<LAYOUT NAME="../x" SCHMUCKETIKETT="../../x">' + icon(5, "12") + "</LAYOUT>",
                                  '<LOGO RSCID="12" FILENAME="../x" NAME="../x" ID="/tmp/x"><FILE SIZE="8" MD5="%s" '
                                  'FILENAME="../../x"><DATA>%s</DATA></FILE></LOGO>'
                                  % (md5(SMALL), base64.b64encode(SMALL).decode())))
# Values at and beyond 32 bits.
write("huge_numbers.xml", labelfile(
    '<LAYOUT DPM="4000000000" SIZE_X="99999999999" SIZE_Y="-99999999999" POS_X="2147483647" POS_Y="-2147483648" '
    'DISTANCE="2147483647" HEAD_LENGTH="-2147483648" LABEL_X="2147483647" FORM_FEED="2147483647" ID="99999999999">'
    '<FIELD ID="1" TYPE="2" POS_X="2147483647" POS_Y="-2147483648" WIDTH="2147483647" HEIGHT="-2147483648"/>'
    '<FIELD ID="2" TYPE="65540" POS_X="0" POS_Y="0" WIDTH="9000" HEIGHT="9000"/>'
    '<FIELD ID="3" TYPE="6" POS_X="0" POS_Y="0" WIDTH="9000" HEIGHT="9000">'
    '<DATA CODE_DOTS="99999999999" CODE_HEIGHT="-99999999999" CODE_ID="99999" CODE_FLAGS="0xFFFFFFFFFFFF"/></FIELD>'
    "</LAYOUT>"))
write("not_wellformed.xml", '<LABELFILE><LAYOUT><FIELD TYPE="4"></LAYOUT>')
write("no_layout.xml", "<LABELFILE><OTHER/><layout/></LABELFILE>")
write("empty.xml", "")

# Every kind of field on one label, for the render comparison with the label
# built in code (the test builds the same fields).
RENDER = bytes([0x00, 0x20, 0x00, 0x10] + [0xF0, 0x0F, 0x3C, 0xC3] * 16)
write("render_logo.bin", RENDER)
write("render.xml", labelfile(
    '<LAYOUT SIZE_X="80000" SIZE_Y="60000" POS_X="1000" POS_Y="2000" NAME="render" ID="4">'
    '<FIELD ID="1" TYPE="1" POS_X="1000" POS_Y="1000" WIDTH="70000" HEIGHT="1000"><ATTRS SIZE="3"/></FIELD>'
    '<FIELD ID="2" TYPE="2" POS_X="1000" POS_Y="4000" WIDTH="70000" HEIGHT="14000"><ATTRS FRAME="8"/></FIELD>'
    '<FIELD ID="3" TYPE="4" POS_X="3000" POS_Y="6000" WIDTH="60000" HEIGHT="10000">'
    '<ATTRS FONT="20503" ADJUST_H="2"/><DATA ENCTEXT="Receipt @230042"/></FIELD>'
    '<FIELD ID="4" TYPE="11" POS_X="3000" POS_Y="19000" WIDTH="60000" HEIGHT="5000">'
    '<ATTRS FONT="20499"/><DATA TEXT="Thank you"/></FIELD>'
    '<FIELD ID="5" TYPE="6" POS_X="3000" POS_Y="25000" WIDTH="70000" HEIGHT="16000">'
    '<DATA CODE_ID="3" CODE_DOTS="2" CODE_FLAGS="0xA1" CODE_DP10MM="80" CODE_STR="LBL-20231215"/></FIELD>'
    '<FIELD ID="6" TYPE="7" POS_X="3000" POS_Y="43000" WIDTH="8000" HEIGHT="4000"><DATA RSCID="0x2A"/></FIELD>'
    '<FIELD ID="7" TYPE="10" POS_X="20000" POS_Y="43000" WIDTH="10000" HEIGHT="10000"><DATA RSCID="5"/></FIELD>'
    '<FIELD ID="8" TYPE="40" POS_X="40000" POS_Y="43000" WIDTH="25000" HEIGHT="12000">'
    '<DATA HOUR="10" MINUTE="10" SECOND="30" TEXT="10:10"/></FIELD>'
    "</LAYOUT>",
    logo("42", RENDER, md5(RENDER))))
