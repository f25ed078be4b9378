#!/usr/bin/env python3
"""Picture files made without any image library, for the tests and fuzz seeds of the
user pictures: a baseline JPEG encoder, a BMP writer and a PNG writer and reader of our
own, in plain Python (zlib only), so that what the server's decoder reads and what its
encoder writes are checked against bytes that neither libjpeg nor libpng made.

  picture_bytes.py jpeg WIDTH HEIGHT OUT [--grey] [--quality Q] [--progressive]
      writes a test picture (a smooth colour pattern) as a baseline JPEG; with
      --progressive the grey pattern as a progressive JPEG of 64 scans
  picture_bytes.py png WIDTH HEIGHT OUT
      writes the same pattern as an 8-bit RGB PNG
  picture_bytes.py bmp WIDTH HEIGHT OUT [--grey] [--top-down]
      writes it as an uncompressed BMP: 24 bits a pixel, or with --grey 8 bits a pixel
      and a grey palette; rows bottom-up unless --top-down
  picture_bytes.py compare PNG WIDTH HEIGHT [--grey]
      reads PNG (8-bit RGB or RGBA, not interlaced) and prints the largest difference of
      a sample from the pattern, or "size W H" when the size is not WIDTH x HEIGHT

The JPEG is sequential, 8 bits, one scan, 4:4:4 YCbCr (or one grey component), with the
quantisation tables of the JPEG standard scaled to the quality and Huffman tables built
for the picture (every symbol that occurs gets a code of the same length).
"""
import math
import struct
import sys
import zlib

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21,
    28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61,
    54, 47, 55, 62, 63,
]
LUMA_Q = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29,
    51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121,
    120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA_Q = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99,
    99, 99, 99, 99,
] + [99] * 32
COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]
SCALE = [math.sqrt(0.5) if u == 0 else 1.0 for u in range(8)]


def pattern(width, height, grey=False):
    """The test picture: rows of (r, g, b), smooth enough for a JPEG to keep it close."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r = int(255 * x / max(1, width - 1))
            g = int(255 * y / max(1, height - 1))
            b = int(127 + 100 * math.sin((x + y) / 9.0))
            if grey:
                r = g = b = (r + g) // 2
            row.append((r, g, b))
        rows.append(row)
    return rows


def scaled_table(base, quality):
    quality = min(100, max(1, quality))
    factor = 5000 // quality if quality < 50 else 200 - 2 * quality
    return [min(255, max(1, (q * factor + 50) // 100)) for q in base]


def fdct(block):
    """The 8x8 forward DCT of 64 level-shifted samples (row by row)."""
    tmp = [[sum(block[y * 8 + x] * COS[u][x] for x in range(8)) for u in range(8)] for y in range(8)]
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = sum(tmp[y][u] * COS[v][y] for y in range(8))
            out[v * 8 + u] = 0.25 * SCALE[u] * SCALE[v] * s
    return out


def category(value):
    return 0 if value == 0 else abs(value).bit_length()


def magnitude_bits(value, size):
    return value if value >= 0 else value + (1 << size) - 1


def block_symbols(coefficients, quant, previous_dc):
    """(dc symbol, dc bits), then [(ac symbol, bits, size)] of one block."""
    q = [int(round(coefficients[ZIGZAG[i]] / quant[ZIGZAG[i]])) for i in range(64)]
    diff = q[0] - previous_dc
    size = category(diff)
    dc = (size, magnitude_bits(diff, size), size)
    ac = []
    run = 0
    last = max([i for i in range(1, 64) if q[i] != 0], default=0)
    for i in range(1, last + 1):
        if q[i] == 0:
            run += 1
            continue
        while run > 15:
            ac.append((0xF0, 0, 0))
            run -= 16
        size = category(q[i])
        ac.append(((run << 4) | size, magnitude_bits(q[i], size), size))
        run = 0
    if last < 63:
        ac.append((0x00, 0, 0))
    return q[0], dc, ac


def huffman_table(symbols):
    """Codes of one length for every symbol used: (BITS, HUFFVAL, {symbol: (code, length)})."""
    used = sorted(set(symbols)) or [0]
    length = max(1, (len(used)).bit_length())  # len(used) < 2**length: the all-ones code stays free
    bits = [0] * 16
    bits[length - 1] = len(used)
    return bits, used, {s: (i, length) for i, s in enumerate(used)}


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def write(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.count += 1
            if self.count == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = 0
                self.count = 0

    def finish(self):
        while self.count:
            self.write(1, 1)
        return bytes(self.out)


def segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def encode_jpeg(rows, grey=False, quality=90):
    height, width = len(rows), len(rows[0])
    if grey:
        planes = [[[p[0] for p in row] for row in rows]]
    else:
        ycc = [[(0.299 * r + 0.587 * g + 0.114 * b, -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                 0.5 * r - 0.418688 * g - 0.081312 * b + 128) for (r, g, b) in row] for row in rows]
        planes = [[[p[c] for p in row] for row in ycc] for c in range(3)]
    tables = [scaled_table(LUMA_Q, quality), scaled_table(CHROMA_Q, quality)]
    table_of = [0] if grey else [0, 1, 1]
    blocks = []  # per block in scan order: per component (dc, ac)
    previous = [0] * len(planes)
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            unit = []
            for c, plane in enumerate(planes):
                samples = [plane[min(by + y, height - 1)][min(bx + x, width - 1)] - 128.0
                           for y in range(8) for x in range(8)]
                previous[c], dc, ac = block_symbols(fdct(samples), tables[table_of[c]], previous[c])
                unit.append((dc, ac))
            blocks.append(unit)
    classes = 1 if grey else 2
    dc_tables, ac_tables = [], []
    for t in range(classes):
        comps = [c for c in range(len(planes)) if table_of[c] == t]
        dc_tables.append(huffman_table([u[c][0][0] for u in blocks for c in comps]))
        ac_tables.append(huffman_table([s[0] for u in blocks for c in comps for s in u[c][1]]))
    writer = BitWriter()
    for unit in blocks:
        for c, (dc, ac) in enumerate(unit):
            t = table_of[c]
            code, length = dc_tables[t][2][dc[0]]
            writer.write(code, length)
            writer.write(dc[1], dc[2])
            for symbol, bits, size in ac:
                code, length = ac_tables[t][2][symbol]
                writer.write(code, length)
                writer.write(bits, size)
    out = b"\xff\xd8"
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    for t in range(classes):
        out += segment(0xDB, bytes([t]) + bytes(tables[t][ZIGZAG[i]] for i in range(64)))
    components = b"".join(bytes([c + 1, 0x11, table_of[c]]) for c in range(len(planes)))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, len(planes)) + components)
    for t in range(classes):
        for kind, table in ((0, dc_tables[t]), (1, ac_tables[t])):
            out += segment(0xC4, bytes([(kind << 4) | t]) + bytes(table[0]) + bytes(table[1]))
    scan = bytes([len(planes)]) + b"".join(bytes([c + 1, (table_of[c] << 4) | table_of[c]])
                                           for c in range(len(planes)))
    out += segment(0xDA, scan + b"\x00\x3f\x00")
    return out + writer.finish() + b"\xff\xd9"


def encode_progressive_grey(rows, quality=90):
    """A progressive grey JPEG of 64 scans: the DC coefficients first, then each of the 63
    AC coefficients in a scan of its own (spectral selection, no successive approximation)."""
    height, width = len(rows), len(rows[0])
    plane = [[p[0] for p in row] for row in rows]
    table = scaled_table(LUMA_Q, quality)
    blocks = []
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            samples = [plane[min(by + y, height - 1)][min(bx + x, width - 1)] - 128.0 for y in range(8) for x in range(8)]
            c = fdct(samples)
            blocks.append([int(round(c[ZIGZAG[i]] / table[ZIGZAG[i]])) for i in range(64)])
    scans = []  # per scan: [(symbol, bits, size)] of every block
    previous, dc = 0, []
    for q in blocks:
        size = category(q[0] - previous)
        dc.append((size, magnitude_bits(q[0] - previous, size), size))
        previous = q[0]
    scans.append(dc)
    for k in range(1, 64):
        scans.append([(category(q[k]), magnitude_bits(q[k], category(q[k])), category(q[k])) for q in blocks])
    dc_table = huffman_table([symbol for symbol, _, _ in scans[0]])
    ac_table = huffman_table([symbol for scan in scans[1:] for symbol, _, _ in scan])
    out = b"\xff\xd8" + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, bytes([0]) + bytes(table[ZIGZAG[i]] for i in range(64)))
    out += segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += segment(0xC4, bytes([0x00]) + bytes(dc_table[0]) + bytes(dc_table[1]))
    out += segment(0xC4, bytes([0x10]) + bytes(ac_table[0]) + bytes(ac_table[1]))
    for k, scan in enumerate(scans):
        out += segment(0xDA, bytes([1, 1, 0x00, k, k, 0]))
        codes = (dc_table if k == 0 else ac_table)[2]
        writer = BitWriter()
        for symbol, bits, size in scan:
            # An AC value of 0 is the symbol 0x00: an end-of-band run of one block.
            code, length = codes[symbol]
            writer.write(code, length)
            writer.write(bits, size)
        out += writer.finish()
    return out + b"\xff\xd9"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def encode_bmp(rows, grey=False, top_down=False):
    height, width = len(rows), len(rows[0])
    bits = 8 if grey else 24
    stride = (width * bits + 31) // 32 * 4
    palette = b"".join(bytes([v, v, v, 0]) for v in range(256)) if grey else b""
    order = rows if top_down else rows[::-1]
    pixels = b""
    for row in order:
        line = bytes(p[0] for p in row) if grey else b"".join(bytes([b, g, r]) for (r, g, b) in row)
        pixels += line + bytes(stride - len(line))
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0, len(pixels),
                       2835, 2835, 256 if grey else 0, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def decode_png(data):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG without interlace."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unexpected PNG form %r" % (header,))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prior[i], prior[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prior = line
    return width, height, rows


def main(argv):
    grey = "--grey" in argv
    quality = int(argv[argv.index("--quality") + 1]) if "--quality" in argv else 90
    command = argv[1]
    if command in ("jpeg", "png", "bmp"):
        width, height, out = int(argv[2]), int(argv[3]), argv[4]
        rows = pattern(width, height, grey)
        if command == "jpeg" and "--progressive" in argv:
            data = encode_progressive_grey(pattern(width, height, True), quality)
        elif command == "jpeg":
            data = encode_jpeg(rows, grey, quality)
        elif command == "png":
            data = encode_png(rows)
        else:
            data = encode_bmp(rows, grey, "--top-down" in argv)
        with open(out, "wb") as f:
            f.write(data)
        return 0
    if command == "compare":
        with open(argv[2], "rb") as f:
            width, height, rows = decode_png(f.read())
        if (width, height) != (int(argv[3]), int(argv[4])):
            print("size %d %d" % (width, height))
            return 1
        expected = pattern(width, height, grey)
        print(max(abs(a - b) for r1, r2 in zip(rows, expected) for p1, p2 in zip(r1, r2) for a, b in zip(p1, p2)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
