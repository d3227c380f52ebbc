"""Writes the image fixtures of platform_imaging_tests into a folder: a black
rectangle on white, 37 x 13 dots, the rectangle at x 5..20, y 3..9, in every
format and variant Pillow writes, plus an interlaced PNG written by hand.

Usage: make_fixtures.py FOLDER
"""
import os
import struct
import sys
import zlib

from PIL import Image

W, H = 37, 13
X0, X1, Y0, Y1 = 5, 20, 3, 9  # inclusive


def dark(x, y):
    return X0 <= x <= X1 and Y0 <= y <= Y1


def base():
    im = Image.new("L", (W, H), 255)
    for y in range(H):
        for x in range(W):
            if dark(x, y):
                im.putpixel((x, y), 0)
    return im


def transparent_rgba():
    # Opaque black rectangle, fully transparent (black) elsewhere: alpha over
    # white gives white around the rectangle.
    im = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    for y in range(H):
        for x in range(W):
            if dark(x, y):
                im.putpixel((x, y), (0, 0, 0, 255))
    return im


def red_transparent():
    # Palette image: index 0 red and transparent, index 1 black. Red would
    # dither dark; as transparency it becomes white.
    im = Image.new("P", (W, H), 0)
    im.putpalette([255, 0, 0, 0, 0, 0] + [0] * (3 * 254))
    for y in range(H):
        for x in range(W):
            if dark(x, y):
                im.putpixel((x, y), 1)
    return im


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def interlaced_png(path):
    # 8-bit grey, Adam7.
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, W, dx))
        ys = list(range(y0, H, dy))
        if not xs or not ys:
            continue
        for y in ys:
            raw += b"\x00" + bytes(0 if dark(x, y) else 255 for x in xs)
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 0, 0, 0, 1)
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    im = base()
    p = lambda name: os.path.join(folder, name)
    im.convert("1").save(p("bmp_1.bmp"))
    im.save(p("bmp_l.bmp"))
    im.convert("RGB").save(p("bmp_rgb.bmp"))
    im.convert("1").save(p("gif_1.gif"))
    im.convert("RGB").save(p("gif_p.gif"))
    red_transparent().save(p("gif_transparent.gif"), transparency=0)
    im.convert("RGBA").save(p("ico_png.ico"), sizes=[(W, H)])
    try:
        im.convert("RGBA").save(p("ico_bmp.ico"), sizes=[(W, H)], bitmap_format="bmp")
    except TypeError:
        pass
    im.save(p("jpg_l.jpg"), quality=100)
    im.convert("RGB").save(p("jpg_rgb.jpg"), quality=100)
    im.convert("CMYK").save(p("jpg_cmyk.jpg"), quality=100)
    im.convert("1").save(p("pcx_1.pcx"))
    im.save(p("pcx_l.pcx"))
    im.convert("P").save(p("pcx_p.pcx"))
    im.convert("RGB").save(p("pcx_rgb.pcx"))
    im.convert("1").save(p("png_1.png"))
    im.save(p("png_l.png"))
    im.convert("RGB").save(p("png_rgb.png"))
    im.convert("P").save(p("png_p.png"))
    im.convert("LA").save(p("png_la.png"))
    im.convert("I").point(lambda v: v * 257).convert("I;16").save(p("png_16.png"))
    transparent_rgba().save(p("png_transparent.png"))
    red_transparent().save(p("png_p_trns.png"), transparency=0)
    interlaced_png(p("png_interlaced.png"))
    im.convert("RGB").save(p("tga_rgb.tga"))
    im.convert("RGB").save(p("tga_rle.tga"), compression="tga_rle")
    im.convert("RGB").save(p("tga_topleft.tga"), orientation=1)
    im.save(p("tga_l.tga"))
    im.convert("P").save(p("tga_p.tga"))
    transparent_rgba().save(p("tga_transparent.tga"))


if __name__ == "__main__":
    main(sys.argv[1])
