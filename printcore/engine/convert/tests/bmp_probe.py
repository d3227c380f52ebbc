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
  bandsets LH COUNT FILE... [LH COUNT FILE... ...]  for each set of COUNT
                   files, stacked in the order given, a line: its rows, then
                   the first and the last column holding dark dots of each
                   band of LH rows ("-1 -1" for a blank band)
  bandinks LH COUNT FILE... [...]  for each set of COUNT files, stacked, a
                   line: its rows, then the dark dots of each band of LH rows
  hri FILE         where the human-readable line of an upright linear symbol
                   stands against its bars, one line each: "bars L R" (the
                   columns of the bars' dark dots, at the middle of the
                   tallest bar), "bottom S G" (the last rows of the shortest
                   and of the longest bar), "guards" followed by the column
                   stretches (FIRST-LAST) of the bars reaching below the
                   shortest bar, "digits" followed by the column stretches
                   of the dark dots below the bars that are no part of a
                   bar, "rows T B" (the rows of those dots; -1 -1 without
                   any)
  cellsets TOP LH CELL N COUNT FILE... [...]  for each set of COUNT files,
                   stacked, a line: "same" when the N cells of CELL columns
                   in the band of LH rows from row TOP hold the same dots,
                   else the first cell that differs from the first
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


def inked(paths):
    images = [Image.open(p).convert("L").point(lambda v: 255 if v < 128 else 0) for p in paths]
    out = Image.new("L", (max(i.size[0] for i in images), sum(i.size[1] for i in images)), 0)
    y = 0
    for i in images:
        out.paste(i, (0, y))
        y += i.size[1]
    return out


def sets(args, numbers):
    """The sets of a command line: numbers values, a count, that many files."""
    i = 0
    while i < len(args):
        values = [int(v) for v in args[i:i + numbers]]
        count = int(args[i + numbers])
        yield values, args[i + numbers + 1:i + numbers + 1 + count]
        i += numbers + 1 + count


def bands(args, measure):
    """For each set of a band command: its rows and measure(band) of each band."""
    for (lh,), paths in sets(args, 1):
        ink = inked(paths)
        w, h = ink.size
        out = [str(h)]
        for top in range(0, h, lh):
            out += measure(ink.crop((0, top, w, min(top + lh, h))))
        print(" ".join(out))


def extent(band):
    box = band.getbbox()
    return [str(box[0]), str(box[2] - 1)] if box else ["-1", "-1"]


def dots(band):
    return [str(band.histogram()[255])]


def stretches(flags):
    """The first and last index of each run of true values."""
    out, start = [], None
    for i, v in enumerate(list(flags) + [False]):
        if v and start is None:
            start = i
        elif not v and start is not None:
            out.append("%d-%d" % (start, i - 1))
            start = None
    return out


def hri(px, w, h):
    def down(x, y):  # the last row of the dark run through (x, y)
        while y + 1 < h and px[x, y + 1] < 128:
            y += 1
        return y
    # The tallest dark run is a bar; its middle row crosses every bar.
    best = (0, 0, 0)
    for x in range(w):
        y = 0
        while y < h:
            if px[x, y] < 128:
                end = down(x, y)
                best = max(best, (end - y + 1, x, (y + end) // 2))
                y = end + 1
            else:
                y += 1
    row = best[2]
    bars = [x for x in range(w) if px[x, row] < 128]
    if not bars:
        print("bars -1 -1\nbottom -1 -1\nguards\ndigits\nrows -1 -1")
        return
    bottom = {x: down(x, row) for x in bars}
    shortest = min(bottom.values())
    text = [[px[x, y] < 128 and not (x in bottom and y <= bottom[x]) for x in range(w)] for y in range(row + 1, h)]
    rows = [i + row + 1 for i, r in enumerate(text) if any(r)]
    print("bars %d %d" % (bars[0], bars[-1]))
    print("bottom %d %d" % (shortest, max(bottom.values())))
    print(" ".join(["guards"] + stretches(x in bottom and bottom[x] > shortest for x in range(w))))
    print(" ".join(["digits"] + stretches(any(r[x] for r in text) for x in range(w))))
    print("rows %d %d" % ((rows[0], rows[-1]) if rows else (-1, -1)))


def cellsets(args):
    for (top, lh, cell, n), paths in sets(args, 4):
        ink = inked(paths)
        first = ink.crop((0, top, cell, top + lh)).tobytes()
        differs = [k for k in range(1, n) if ink.crop((k * cell, top, (k + 1) * cell, top + lh)).tobytes() != first]
        print(differs[0] if differs else "same")


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "bandsets":
        bands(sys.argv[2:], extent)
        return
    if command == "bandinks":
        bands(sys.argv[2:], dots)
        return
    if command == "cellsets":
        cellsets(sys.argv[2:])
        return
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
    elif command == "hri":
        hri(px, w, h)
    elif command == "column":
        x = int(sys.argv[3])
        print(" ".join(str(n) for n in runs(px[x, y] < 128 for y in range(h))))


main()
