#!/usr/bin/python3
"""Reads persistence files on its own (without the library) and prints what
they hold, one line each, for the tests to compare:

    file <path> size <n> sound <0|1> count <n> used <n> records <id>:<type>:<len>:<value>,...
    same <0|1>            (last line: all files byte-identical)

A file is sound when every fixed field sits where the format puts it: "PERS",
the valid marks, version 1 and its zero byte, size 8192, the used end 32 + 16
per record, the limit 8176, the zero gaps, ascending ids and "OTTT".
"""
import struct
import sys

SIZE = 8192
MARK = 0x12345678


def check(data):
    if len(data) != SIZE:
        return False, 0, 0, []
    ok = data[0:4] == b"PERS" and data[8188:8192] == b"OTTT"
    mark_head, = struct.unpack_from("<I", data, 4)
    mark_tail, = struct.unpack_from("<I", data, 8184)
    version, pad, size, count, used, limit = struct.unpack_from("<BBHHHH", data, 8)
    ok = ok and mark_head == MARK and mark_tail == MARK
    ok = ok and version == 1 and pad == 0 and size == SIZE and limit == 8176
    ok = ok and used == 32 + 16 * count
    ok = ok and data[18:32] == bytes(14) and data[8176:8184] == bytes(8)
    records = []
    last = 0
    for i in range(count):
        rid, rtype, zero, length, reserved, value = struct.unpack_from("<IBBHII", data, 32 + 16 * i)
        ok = ok and rid > last and zero == 0 and reserved == 0
        last = rid
        records.append("%x:%s:%d:%d" % (rid, chr(rtype), length, value))
    ok = ok and data[used:8176] == bytes(8176 - used)
    return ok, count, used, records


def main():
    contents = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        contents.append(data)
        ok, count, used, records = check(data)
        print("file %s size %d sound %d count %d used %d records %s"
              % (path, len(data), 1 if ok else 0, count, used, ",".join(records)))
    print("same %d" % (1 if all(c == contents[0] for c in contents) else 0))


if __name__ == "__main__":
    main()
