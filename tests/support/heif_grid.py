#!/usr/bin/env python3
"""Puts HEVC tiles made by heif-enc (each a one-image HEIC of the same tile size and settings)
together into one grid image of the given output size, laid out as phones lay out their photos.
    tests/support/heif_grid.py OUT.heic WIDTH HEIGHT COLUMNS ROWS TILE.heic...   (tiles row by row)"""
import struct
import sys


def boxes(data, start=0, end=None):
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8:
            break
        yield kind.decode("latin-1"), at, size
        at += size


def find(data, path, start=0, end=None):
    """The box at path (a list of types, full boxes 'meta' and 'iprp' children walked)."""
    for kind, at, size in boxes(data, start, end):
        if kind == path[0]:
            if len(path) == 1:
                return data[at:at + size]
            inner = at + (12 if kind == "meta" else 8)
            return find(data, path[1:], inner, at + size)
    raise SystemExit("no box " + "/".join(path))


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind.encode()) + payload


def full(kind, version, flags, payload):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def main():
    out, width, height, cols, rows = sys.argv[1], *map(int, sys.argv[2:6])
    tiles = [open(p, "rb").read() for p in sys.argv[6:]]
    assert len(tiles) == cols * rows
    hvcc = find(tiles[0], ["meta", "iprp", "ipco", "hvcC"])
    ispe = find(tiles[0], ["meta", "iprp", "ipco", "ispe"])
    datas = [find(t, ["mdat"])[8:] for t in tiles]

    grid_id, ids = 1, list(range(2, 2 + len(tiles)))
    infe = [full("infe", 2, 0, struct.pack(">HH4s", grid_id, 0, b"grid") + b"\0")]
    infe += [full("infe", 2, 1, struct.pack(">HH4s", i, 0, b"hvc1") + b"\0") for i in ids]
    iinf = full("iinf", 0, 0, struct.pack(">H", len(infe)) + b"".join(infe))
    iref = full("iref", 0, 0, box("dimg", struct.pack(">HH", grid_id, len(ids)) +
                                  b"".join(struct.pack(">H", i) for i in ids)))
    grid_ispe = full("ispe", 0, 0, struct.pack(">II", width, height))
    ipco = box("ipco", ispe + grid_ispe + hvcc)  # indices 1, 2, 3
    assoc = [struct.pack(">HB", grid_id, 1) + bytes([2])]
    assoc += [struct.pack(">HB", i, 2) + bytes([0x83, 1]) for i in ids]
    ipma = full("ipma", 0, 0, struct.pack(">I", len(assoc)) + b"".join(assoc))
    iprp = box("iprp", ipco + ipma)
    hdlr = full("hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 12 + b"\0")
    pitm = full("pitm", 0, 0, struct.pack(">H", grid_id))
    grid = struct.pack(">BBBBHH", 0, 0, rows - 1, cols - 1, width, height)
    payloads = [grid] + datas

    def iloc(first_offset):
        entries, at = [], first_offset
        for item, p in zip([grid_id] + ids, payloads):
            entries.append(struct.pack(">HHHII", item, 0, 1, at, len(p)))
            at += len(p)
        return full("iloc", 0, 0, bytes([0x44, 0x00]) + struct.pack(">H", len(entries)) +
                    b"".join(entries))

    ftyp = box("ftyp", b"heic" + struct.pack(">I", 0) + b"mif1heicmiaf")
    meta_wo_iloc = hdlr + pitm + iinf + iref + iprp
    meta_size = 12 + len(meta_wo_iloc) + len(iloc(0))
    first = len(ftyp) + meta_size + 8
    meta = full("meta", 0, 0, hdlr + pitm + iloc(first) + iinf + iref + iprp)
    with open(out, "wb") as f:
        f.write(ftyp + meta + box("mdat", b"".join(payloads)))


main()
