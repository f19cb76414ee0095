#!/usr/bin/env python3
"""Writes the photo reader's test files into a folder: small pictures of every layout the reader
takes, files with metadata in each container, and damaged or hostile files.

Usage: make_photo_fixtures.py FOLDER

PNG, TIFF and the EXIF blocks are written here byte by byte; JPEG, WebP and HEIF files come
from Debian's tools (cjpeg, exiftool, cwebp, img2webp, webpmux, heif-enc, tiffcp) and CMYK
JPEG and MPO from Pillow. A file whose tool is missing is left out; its test then skips.
"""

import os
import shutil
import struct
import subprocess
import sys
import zlib

OUT = sys.argv[1] if len(sys.argv) > 1 else "."


def path(name):
    return os.path.join(OUT, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def have(tool):
    return shutil.which(tool) is not None


def run(*args):
    return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# ---- EXIF blocks and ICC profiles ---------------------------------------------------


def exif_block(entries, big=False):
    """A TIFF-header EXIF block with one directory of SHORT entries: [(tag, value)]."""
    e = ">" if big else "<"
    out = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8)
    out += struct.pack(e + "H", len(entries))
    for tag, value in sorted(entries):
        out += struct.pack(e + "HHIHH", tag, 3, 1, value, 0)
    return out + struct.pack(e + "I", 0)


def icc_profile(size, space=b"RGB "):
    head = struct.pack(">I4sI4s4s4s6H4s", size, b"lcms", 0x02100000, b"mntr", space, b"XYZ ",
                       2024, 1, 1, 0, 0, 0, b"acsp")
    data = head + bytes(128 - len(head)) + struct.pack(">I", 0)
    return data + bytes((i * 7) % 256 for i in range(size - len(data)))


# ---- PNG -----------------------------------------------------------------------------


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, extra=b"", after=b"", interlace=0):
    """rows: raw scanlines without filter bytes (already packed)."""
    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw))
            + after + chunk(b"IEND", b""))


def rgb_rows(pixels):
    return [bytes(v for p in row for v in p) for row in pixels]


QUAD = [[(255, 0, 0), (0, 0, 255), (0, 0, 255)], [(0, 255, 0), (255, 255, 255), (0, 0, 0)]]  # 3 × 2


def make_png():
    write("palette_trns.png", png(2, 2, 8, 3, [b"\0\1", b"\2\0"],
                                  chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255]))
                                  + chunk(b"tRNS", bytes([255, 0, 128]))))
    write("rgb_trns.png", png(2, 1, 8, 2, [bytes([0, 0, 0, 255, 255, 255])], chunk(b"tRNS", bytes(6))))
    write("grey16.png", png(2, 1, 16, 0, [struct.pack(">HH", 65535, 1)]))
    write("rgb16.png", png(1, 1, 16, 2, [struct.pack(">HHH", 0x1234, 0xABCD, 0xFF00)]))
    write("greyalpha16.png", png(1, 1, 16, 4, [struct.pack(">HH", 0x8000, 0x4000)]))
    write("greyalpha8.png", png(1, 1, 8, 4, [bytes([100, 50])]))
    write("rgba_opaque.png", png(2, 1, 8, 6, [bytes([1, 2, 3, 255, 4, 5, 6, 255])]))
    write("grey1.png", png(2, 1, 1, 0, [bytes([0b10000000])]))
    write("grey4.png", png(1, 1, 4, 0, [bytes([0xF0])]))
    rows = rgb_rows(QUAD)
    write("exif6.png", png(3, 2, 8, 2, rows, chunk(b"eXIf", exif_block([(274, 6)], big=True))))
    hexed = exif_block([(274, 8)]).hex()
    text = "\nexif\n%8d\n%s\n" % (len(hexed) // 2, "\n".join(hexed[i:i + 72] for i in range(0, len(hexed), 72)))
    write("rawprofile8.png", png(3, 2, 8, 2, rows,
                                 chunk(b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(text.encode()))))
    xmp = b'<x:xmpmeta><rdf:Description tiff:Orientation="3"/></x:xmpmeta>'
    write("xmp3.png", png(3, 2, 8, 2, rows, chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp)))
    write("iccp.png", png(1, 1, 8, 2, [bytes(3)],
                          chunk(b"iCCP", b"ICC Profile\0\0" + zlib.compress(icc_profile(300)))))
    # 64 MB of zeros in about 64 KB: refused, the picture still reads.
    bomb = zlib.compress(bytes(64 << 20), 9)
    write("iccp_bomb.png", png(1, 1, 8, 2, [bytes(3)], chunk(b"iCCP", b"ICC Profile\0\0" + bomb)))
    write("ztxt_bomb.png", png(1, 1, 8, 2, [bytes(3)], chunk(b"zTXt", b"Raw profile type exif\0\0" + bomb)))

    # Animated: the default picture (red) is the first frame; the second frame is blue.
    fctl = lambda seq: chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, 2, 2, 0, 0, 1, 10, 0, 0))
    blue = zlib.compress(b"".join(b"\0" + bytes([0, 0, 255] * 2) for _ in range(2)))
    anim = png(2, 2, 8, 2, [bytes([255, 0, 0] * 2)] * 2,
               chunk(b"acTL", struct.pack(">II", 2, 0)) + fctl(0),
               fctl(1) + chunk(b"fdAT", struct.pack(">I", 2) + blue))
    write("anim.png", anim)

    # Interlaced (Adam7) 3 × 3: value = 10 × row + column in every channel.
    passes = [(0, 0, 8, 8), (0, 4, 8, 8), (4, 0, 8, 4), (0, 2, 4, 4), (2, 0, 4, 2), (0, 1, 2, 2), (1, 0, 2, 1)]
    raw = b""
    for y0, x0, dy, dx in passes:
        for y in range(y0, 3, dy):
            xs = list(range(x0, 3, dx))
            if xs:
                raw += b"\0" + bytes(v for x in xs for v in [10 * y + x] * 3)
    ihdr = struct.pack(">IIBBBBB", 3, 3, 8, 2, 0, 0, 1)
    write("interlaced.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
          + chunk(b"IEND", b""))

    whole = png(64, 64, 8, 2, [bytes(range(192))] * 64)
    write("truncated.png", whole[: len(whole) - 40])
    write("huge.png", png(14000, 13000, 8, 2, [b""]))
    # 10,000 × 10,000 black-and-white: 12 KB on disk, a full-size picture in memory.
    line = zlib.compressobj(9)
    body = b"".join(line.compress(b"\0" + bytes(1250)) for _ in range(10000)) + line.flush()
    ihdr = struct.pack(">IIBBBBB", 10000, 10000, 1, 0, 0, 0, 0)
    write("big10k.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", body) + chunk(b"IEND", b""))


# ---- TIFF ------------------------------------------------------------------------------

TYPES = {1: "B", 2: "s", 3: "H", 4: "I", 7: "s", 8: "h", 11: "f"}


def tiff(width, height, bits, samples, photometric, pixel_bytes, tags=(), big=False, fmt=1, extra=None):
    """An uncompressed one-strip TIFF. tags: [(tag, type, values or bytes)]."""
    e = ">" if big else "<"
    entries = [(256, 4, [width]), (257, 4, [height]), (258, 3, [bits] * samples), (259, 3, [1]),
               (262, 3, [photometric]), (273, 4, [0]), (277, 3, [samples]), (278, 4, [height]),
               (279, 4, [len(pixel_bytes)]), (284, 3, [1]), (339, 3, [fmt] * samples)]
    if extra is not None:
        entries.append((338, 3, [extra]))
    entries += list(tags)
    entries.sort(key=lambda t: t[0])
    head = 8
    ifd_size = 2 + 12 * len(entries) + 4
    data_at = head + ifd_size
    blobs = b""
    fields = []
    for tag, kind, values in entries:
        raw = values if isinstance(values, bytes) else struct.pack(e + TYPES[kind] * len(values), *values)
        count = len(raw) if kind in (1, 2, 7) else len(values)
        if len(raw) <= 4:
            fields.append((tag, kind, count, raw.ljust(4, b"\0"), None))
        else:
            fields.append((tag, kind, count, None, data_at + len(blobs)))
            blobs += raw + (b"\0" if len(raw) % 2 else b"")
    pixels_at = data_at + len(blobs)
    out = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8) + struct.pack(e + "H", len(fields))
    for tag, kind, count, inline, offset in fields:
        if tag == 273:
            inline = struct.pack(e + "I", pixels_at)
        out += struct.pack(e + "HHI", tag, kind, count) + (inline if inline is not None else struct.pack(e + "I", offset))
    return out + struct.pack(e + "I", 0) + blobs + pixel_bytes


def make_tiff():
    icc = icc_profile(200)
    # 2 × 2 RGB 16-bit: first pixel 65535,1,0 then three pixels of 32768.
    px = [65535, 1, 0] + [32768] * 9
    for big, name in ((False, "rgb16_le.TIF"), (True, "rgb16_be.tif")):
        e = ">" if big else "<"
        write(name, tiff(2, 2, 16, 3, 2, struct.pack(e + "12H", *px), [(34675, 7, icc)], big=big))
    shutil.copy(path("rgb16_le.TIF"), path("rgb16_le_named.png"))
    # 3 wide, 2 high, turned by its orientation tag: value = 1000 × (row × 3 + column).
    write("orient6_16.tif", tiff(3, 2, 16, 3, 2, struct.pack("<18H", *[1000 * (i // 3) for i in range(18)]),
                                 [(274, 3, [6])]))
    write("rgba16_opaque.tif", tiff(1, 2, 16, 4, 2, struct.pack("<8H", 1, 2, 3, 65535, 4, 5, 6, 65535), extra=2))
    write("cmyk16.tif", tiff(1, 1, 16, 4, 5, struct.pack("<4H", 0, 0xFFFF, 0x8000, 0), [(34675, 7, icc)]))
    write("cmyk8.tif", tiff(1, 1, 8, 4, 5, bytes([0, 255, 128, 0])))
    write("grey16.tif", tiff(2, 1, 16, 1, 1, struct.pack("<2H", 65535, 0)))
    write("float_grey.tif", tiff(2, 1, 32, 1, 1, struct.pack("<2f", 2.0, 0.5), fmt=3))
    write("int16_grey.tif", tiff(2, 1, 16, 1, 1, struct.pack("<2h", -5, 300), fmt=2))
    write("white_is_zero.tif", tiff(2, 1, 8, 1, 0, bytes([0, 255])))
    cmap = [0] * 768
    cmap[1], cmap[256 + 1], cmap[512 + 1] = 65535, 0, 32896  # entry 1: red 255, blue 128
    write("palette8.tif", tiff(2, 1, 8, 1, 3, bytes([0, 1]), [(320, 3, cmap)]))
    write("rgba8_assoc.tif", tiff(1, 1, 8, 4, 2, bytes([64, 0, 0, 128]), extra=1))
    write("huge16.tif", tiff(14000, 13000, 16, 3, 2, bytes(12)))
    # The EXIF pointer leads back to the first directory: refused, the picture still reads.
    write("exif_loop.tif", tiff(1, 1, 8, 3, 2, bytes(3), [(34665, 4, [8])]))
    # Three hundred samples a pixel: read through libtiff's own conversion or refused, never held.
    write("many_samples.tif", tiff(2, 2, 8, 300, 2, bytes(2 * 2 * 300)))
    whole = tiff(8, 8, 16, 3, 2, bytes(8 * 8 * 6))
    write("truncated16.tif", whole[:-100])
    if have("tiffcp"):
        for option, name in ((["-c", "zip"], "rgb16_zip.tif"), (["-c", "lzw"], "rgb16_lzw.tif"),
                             (["-8"], "rgb16_bigtiff.tif"), (["-t", "-w", "16", "-l", "16"], "rgb16_tiled.tif")):
            run("tiffcp", *option, path("rgb16_le.TIF"), path(name))


# ---- JPEG, WebP and HEIF through Debian's tools ------------------------------------------


def ppm_quadrants(name, width=64, height=48):
    """Left top red, left bottom green, right half blue."""
    rows = []
    for y in range(height):
        row = b""
        for x in range(width):
            row += bytes((0, 0, 255) if x >= width // 2 else (255, 0, 0) if y < height // 2 else (0, 255, 0))
        rows.append(row)
    write(name, b"P6\n%d %d\n255\n" % (width, height) + b"".join(rows))


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def make_jpeg():
    if not have("cjpeg"):
        return
    ppm_quadrants("quad.ppm")
    with open(path("quad.jpg"), "wb") as f:
        subprocess.run(["cjpeg", "-quality", "95", path("quad.ppm")], stdout=f, check=True)
    base = open(path("quad.jpg"), "rb").read()
    with open(path("grey.jpg"), "wb") as f:
        subprocess.run(["cjpeg", "-grayscale", path("quad.ppm")], stdout=f, check=True)
    # The profile's segments announce three but only two are there: no profile.
    prof = icc_profile(2000)
    parts = [segment(0xE2, b"ICC_PROFILE\0" + bytes([i + 1, 3]) + prof[i * 1000:(i + 1) * 1000]) for i in range(2)]
    write("icc_incomplete.jpg", base[:2] + parts[1] + parts[0] + base[2:])
    write("truncated.jpg", base[: len(base) - 100])  # cut inside the picture data
    # The frame header claims 14000 × 13000.
    sof = base.index(b"\xff\xc0")
    write("huge.jpg", base[: sof + 5] + struct.pack(">HH", 13000, 14000) + base[sof + 9:])
    shutil.copy(path("quad.jpg"), path("jpeg_named.tif"))
    if have("exiftool"):
        shutil.copy(path("quad.jpg"), path("orient6.jpg"))
        run("exiftool", "-q", "-overwrite_original", "-Orientation#=6", path("orient6.jpg"))
        shutil.copy(path("quad.jpg"), path("xmp8.jpg"))
        run("exiftool", "-q", "-overwrite_original", "-XMP-tiff:Orientation#=8", path("xmp8.jpg"))
        write("big.icc", icc_profile(100000))
        shutil.copy(path("quad.jpg"), path("icc2.jpg"))
        run("exiftool", "-q", "-overwrite_original", "-ICC_Profile<=" + path("big.icc"), path("icc2.jpg"))
    try:
        from PIL import Image
    except ImportError:
        return
    cmyk = Image.new("CMYK", (8, 8), (0, 255, 128, 0))
    cmyk.save(path("cmyk.jpg"), quality=100, icc_profile=icc_profile(300, b"CMYK"))
    frames = [Image.new("RGB", (16, 16), (255, 0, 0)), Image.new("RGB", (16, 16), (0, 0, 255))]
    try:
        frames[0].save(path("two.mpo"), format="MPO", save_all=True, append_images=frames[1:], quality=95)
    except (KeyError, ValueError, OSError):
        pass


def make_webp():
    if have("cwebp"):
        write("alpha.png", png(2, 1, 8, 6, [bytes([255, 0, 0, 128, 0, 255, 0, 255])]))
        run("cwebp", "-quiet", "-lossless", path("alpha.png"), "-o", path("alpha.webp"))
        write("solid.png", png(3, 2, 8, 2, rgb_rows(QUAD)))
        run("cwebp", "-quiet", "-lossless", path("solid.png"), "-o", path("solid.webp"))
        if have("webpmux") and os.path.exists(path("solid.webp")):
            write("exif6.bin", exif_block([(274, 6)]))
            run("webpmux", "-set", "exif", path("exif6.bin"), path("solid.webp"), "-o", path("exif6.webp"))
            write("web.icc", icc_profile(400))
            run("webpmux", "-set", "icc", path("web.icc"), path("solid.webp"), "-o", path("icc.webp"))
    if have("img2webp"):
        write("red.png", png(4, 4, 8, 2, [bytes([255, 0, 0] * 4)] * 4))
        write("blue.png", png(4, 4, 8, 2, [bytes([0, 0, 255] * 4)] * 4))
        run("img2webp", "-lossless", path("red.png"), path("blue.png"), "-o", path("anim.webp"))


def heif_with_rotation(data, angle):
    """Adds an irot property (angle × 90° counter-clockwise) to the primary picture of a HEIF file."""
    def boxes(start, end):
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            yield at, size, kind
            at += size

    meta = next((a, s) for a, s, k in boxes(0, len(data)) if k == b"meta")
    inner = list(boxes(meta[0] + 12, meta[0] + meta[1]))
    iprp = next((a, s) for a, s, k in inner if k == b"iprp")
    iloc = next((a, s) for a, s, k in inner if k == b"iloc")
    pitm = next((a, s) for a, s, k in inner if k == b"pitm")
    primary = struct.unpack(">H", data[pitm[0] + 12:pitm[0] + 14])[0]
    parts = list(boxes(iprp[0] + 8, iprp[0] + iprp[1]))
    ipco = next((a, s) for a, s, k in parts if k == b"ipco")
    ipma = next((a, s) for a, s, k in parts if k == b"ipma")
    count = len(list(boxes(ipco[0] + 8, ipco[0] + ipco[1])))
    irot = struct.pack(">I4sB", 9, b"irot", angle)

    # ipma (version 0, flags 0): entries of item id (16 bits), count, one byte per association.
    body = bytearray(data[ipma[0] + 12:ipma[0] + ipma[1]])
    entries = struct.unpack(">I", body[:4])[0]
    at = 4
    for _ in range(entries):
        item, n = struct.unpack(">HB", body[at:at + 3])
        if item == primary:
            body[at + 2] = n + 1
            body[at + 3 + n:at + 3 + n] = bytes([0x80 | (count + 1)])
            break
        at += 3 + n
    new_ipma = struct.pack(">I4s", 12 + len(body), b"ipma") + data[ipma[0] + 8:ipma[0] + 12] + bytes(body)
    grow = 10
    new_ipco = struct.pack(">I4s", ipco[1] + 9, b"ipco") + data[ipco[0] + 8:ipco[0] + ipco[1]] + irot
    new_iprp = struct.pack(">I4s", iprp[1] + grow, b"iprp") + new_ipco + new_ipma

    # iloc: offsets of items stored in the file (construction method 0) move by `grow`.
    loc = bytearray(data[iloc[0]:iloc[0] + iloc[1]])
    version = loc[8]
    sizes = loc[12]
    off_size, len_size = sizes >> 4, sizes & 15
    base_size, index_size = loc[13] >> 4, (loc[13] & 15) if version in (1, 2) else 0
    p = 14
    n_items = struct.unpack(">H", loc[p:p + 2])[0] if version < 2 else struct.unpack(">I", loc[p:p + 4])[0]
    p += 2 if version < 2 else 4

    def read(n):
        return int.from_bytes(loc[p:p + n], "big") if n else 0

    for _ in range(n_items):
        p += 2 if version < 2 else 4
        method = 0
        if version in (1, 2):
            method = struct.unpack(">H", loc[p:p + 2])[0] & 15
            p += 2
        p += 2
        base = read(base_size)
        if method == 0 and base_size:
            loc[p:p + base_size] = (base + grow).to_bytes(base_size, "big")
        p += base_size
        extents = struct.unpack(">H", loc[p:p + 2])[0]
        p += 2
        for _ in range(extents):
            p += index_size
            offset = read(off_size)
            if method == 0 and not base_size and off_size:
                loc[p:p + off_size] = (offset + grow).to_bytes(off_size, "big")
            p += off_size + len_size
    out = bytearray(data)
    out[iloc[0]:iloc[0] + iloc[1]] = loc
    out[iprp[0]:iprp[0] + iprp[1]] = new_iprp
    out[meta[0]:meta[0] + 4] = struct.pack(">I", meta[1] + grow)
    return bytes(out)


def make_heif():
    if not (have("heif-enc") and os.path.exists(path("orient6.jpg"))):
        return
    if not run("heif-enc", "-q", "90", "-o", path("plain.heic"), path("orient6.jpg")):
        return
    # As a camera stores it: the pixels as taken, a rotation of 90° clockwise (270° counter-
    # clockwise) in the container, and orientation 6 in its EXIF data too.
    data = open(path("plain.heic"), "rb").read()
    write("rotated.heic", heif_with_rotation(data, 3))


def main():
    os.makedirs(OUT, exist_ok=True)
    make_png()
    make_tiff()
    make_jpeg()
    make_webp()
    make_heif()


if __name__ == "__main__":
    main()
