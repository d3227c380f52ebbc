#!/usr/bin/python3
"""Checks an error-log file image byte by byte, written without the C++ code.

Usage: log_image_check.py FILE [CODE:COUNT ...]
Exits 0 when the layout holds and every CODE is in use with COUNT occurrences.
"""
import struct
import sys

MARK = 0x12345678


def fail(message):
    print("log image: " + message)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) != 16552:
        fail("size %d" % len(data))
    if data[0:4] != b"LOG ":
        fail("head %r" % data[0:4])
    if struct.unpack_from("<I", data, 4)[0] != MARK:
        fail("mark at 4")
    if data[8] != 1 or data[9] != 1:
        fail("version")
    if data[10:16] != bytes(6):
        fail("bytes 10..15 not zero")
    if data[16536:16544] != bytes(8):
        fail("bytes 16536..16543 not zero")
    if struct.unpack_from("<I", data, 16544)[0] != MARK:
        fail("mark at 16544")
    if data[16548:16552] != b"OTTT":
        fail("tail %r" % data[16548:16552])
    ring = data[16:16 + 16520]
    if struct.unpack_from("<I", ring, 0)[0] != MARK or struct.unpack_from("<I", ring, 16516)[0] != MARK:
        fail("ring marks")
    if struct.unpack_from("<H", ring, 4)[0] != 250:
        fail("capacity")
    count = struct.unpack_from("<H", ring, 16508)[0]
    if count > 250 or struct.unpack_from("<H", ring, 16510)[0] != 0:
        fail("count %d" % count)
    order = struct.unpack_from("<250h", ring, 16008)
    used = order[:count]
    if any(n < 0 or n >= 250 for n in used) or len(set(used)) != count:
        fail("order %r" % (used,))
    if any(n != -1 for n in order[count:]):
        fail("free order cells not -1")
    entries = {}
    for n in used:
        off = 8 + 64 * n
        code, task, prio, level, zero, first, last, extra, occurrences, line = struct.unpack_from(
            "<HhHBBIIIHH", ring, off)
        name = ring[off + 24:off + 44].split(b"\0")[0].decode()
        if zero != 0 or first > last or occurrences == 0:
            fail("entry %d" % n)
        entries[code] = (occurrences, task, level, name, line)
    for want in sys.argv[2:]:
        code, occurrences = (int(x) for x in want.split(":"))
        if code not in entries:
            fail("code %d missing (have %r)" % (code, sorted(entries)))
        if entries[code][0] != occurrences:
            fail("code %d count %d, not %d" % (code, entries[code][0], occurrences))
    print("log image ok: %d entries" % count)


main()
