"""Reads a printed bitmap with Pillow and prints what the tests look at.

  info FILE        width height left top right bottom ink  (the box of the
                   dark dots, -1 -1 -1 -1 without any; ink = dark dots)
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


def main():
    command, path = sys.argv[1], sys.argv[2]
    grey, px = dark(Image.open(path))
    w, h = grey.size
    if command == "info":
        box = grey.point(lambda v: 255 if v < 128 else 0).getbbox()
        ink = sum(1 for v in grey.getdata() if v < 128)
        if box is None:
            box = (-1, -1, 0, 0)
        print(w, h, box[0], box[1], box[2] - 1, box[3] - 1, ink)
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
