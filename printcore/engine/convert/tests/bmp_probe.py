"""Reads a printed bitmap with Pillow and prints what the tests look at.

  info FILE        width height left top right bottom ink  (the box of the
                   dark dots, -1 -1 -1 -1 without any; ink = dark dots)
  infos FILE...    the line of info for each file, in the order given, with
                   the number of stretches of rows holding dark dots, the
                   number of stretches of columns holding them and where the
                   first and the last of those begin added
  runs FILE ROW    the widths of the dark runs along one row
  column FILE X    the widths of the dark runs down one column
  inkin FILE L T R B  the dark dots inside the box (edges included)
"""
import sys

from PIL import Image


def dark(image):
    grey = image.convert("L")
    return grey, grey.load()


def runs(values):
    out, n = [], 0
    for v in values:
        if v:
            n += 1
        elif n:
            out.append(n)
            n = 0
    if n:
        out.append(n)
    return out


def info(path):
    grey = Image.open(path).convert("L")
    w, h = grey.size
    box = grey.point(lambda v: 255 if v < 128 else 0).getbbox()
    ink = sum(1 for v in grey.getdata() if v < 128)
    if box is None:
        box = (-1, -1, 0, 0)
    px = grey.load()
    inked = [any(px[x, y] < 128 for x in range(w)) for y in range(h)]
    stretches = len(runs(inked))
    columns = [any(px[x, y] < 128 for y in range(h)) for x in range(w)]
    starts = [x for x in range(w) if columns[x] and (x == 0 or not columns[x - 1])]
    first, last = (starts[0], starts[-1]) if starts else (-1, -1)
    return "%d %d %d %d %d %d %d %d %d %d %d" % (w, h, box[0], box[1], box[2] - 1, box[3] - 1, ink, stretches,
                                                len(starts), first, last)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "infos":
        for name in sys.argv[2:]:
            print(info(name))
        return
    grey, px = dark(Image.open(path))
    w, h = grey.size
    if command == "info":
        print(" ".join(info(path).split()[:7]))
    elif command == "runs":
        y = int(sys.argv[3])
        print(" ".join(str(n) for n in runs(px[x, y] < 128 for x in range(w))))
    elif command == "inkin":
        l, t, r, b = (int(v) for v in sys.argv[3:7])
        print(sum(1 for y in range(t, b + 1) for x in range(l, r + 1) if px[x, y] < 128))
    elif command == "column":
        x = int(sys.argv[3])
        print(" ".join(str(n) for n in runs(px[x, y] < 128 for y in range(h))))


main()
