#!/usr/bin/env python3
"""Gives a Windows Installer package its package code and dates, in place.

Usage: stamp-summary.py PACKAGE.msi PACKAGE-CODE EPOCH

wixl writes a random package code (the summary's revision number) and the time of the build
as its creation and last-saved times. This rewrites those three properties of the stream
"\\x05SummaryInformation" with the given code ({GUID}) and the time EPOCH (seconds since
1970, UTC), so that the same sources give the same bytes. Nothing else of the file changes:
the values keep their sizes, and the stream is found through the compound file's own tables.
"""
import struct
import sys

FREE, END = 0xFFFFFFFF, 0xFFFFFFFE
SUMMARY = "\x05SummaryInformation"
PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64


def fail(message):
    sys.exit("stamp-summary: " + message)


def chain(table, first, limit):
    """The sector numbers of a chain, from FIRST to its end in TABLE."""
    out, sid = [], first
    while sid not in (END, FREE):
        if sid >= len(table) or len(out) > limit:
            fail("broken sector chain")
        out.append(sid)
        sid = table[sid]
    return out


def stream_offsets(data):
    """The file offset of every byte of the summary stream, and the stream's size."""
    if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
        fail("not a compound file")
    shift, mini_shift = struct.unpack_from("<HH", data, 0x1E)
    n_fat, first_dir, _, cutoff, first_minifat, n_minifat, first_difat, n_difat = struct.unpack_from(
        "<IIIIIIII", data, 0x2C
    )
    size = 1 << shift
    limit = len(data) // size + 1

    def sector(sid):
        return (sid + 1) * size

    difat = list(struct.unpack_from("<109I", data, 0x4C))
    sid = first_difat
    for _ in range(n_difat):
        entries = struct.unpack_from("<%dI" % (size // 4), data, sector(sid))
        difat.extend(entries[:-1])
        sid = entries[-1]
    fat = []
    for fat_sid in difat[:n_fat]:
        fat.extend(struct.unpack_from("<%dI" % (size // 4), data, sector(fat_sid)))

    def read_chain(first):
        return b"".join(data[sector(s) : sector(s) + size] for s in chain(fat, first, limit))

    minifat = []
    if n_minifat:
        raw = read_chain(first_minifat)
        minifat = list(struct.unpack_from("<%dI" % (len(raw) // 4), raw))

    directory = read_chain(first_dir)
    entries = [directory[i : i + 128] for i in range(0, len(directory), 128)]
    root_start = struct.unpack_from("<I", entries[0], 116)[0]
    container = chain(fat, root_start, limit)
    for entry in entries:
        name_len = struct.unpack_from("<H", entry, 64)[0]
        if name_len < 2 or entry[66] != 2:  # 2: a stream
            continue
        if entry[: name_len - 2].decode("utf-16-le") != SUMMARY:
            continue
        start, length = struct.unpack_from("<II", entry, 116)
        offsets = []
        if length < cutoff:
            mini = 1 << mini_shift
            for msid in chain(minifat, start, limit * (size // mini)):
                pos = msid * mini
                base = sector(container[pos // size]) + pos % size
                offsets.extend(range(base, base + mini))
        else:
            for s in chain(fat, start, limit):
                offsets.extend(range(sector(s), sector(s) + size))
        if len(offsets) < length:
            fail("the summary stream is shorter than its entry says")
        return offsets[:length], length
    fail("no summary information stream")


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: stamp-summary.py PACKAGE.msi PACKAGE-CODE EPOCH")
    path, code, epoch = sys.argv[1], sys.argv[2].upper(), int(sys.argv[3])
    if len(code) != 38 or code[0] != "{" or code[-1] != "}":
        fail("the package code must be a {GUID}")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    offsets, length = stream_offsets(data)
    stream = bytearray(data[o] for o in offsets)

    # The property set: a header, then one section (the summary's own) with its properties.
    (n_sections,) = struct.unpack_from("<I", stream, 24)
    if n_sections < 1:
        fail("the summary has no section")
    (section,) = struct.unpack_from("<I", stream, 28 + 16)
    _, count = struct.unpack_from("<II", stream, section)
    filetime = (epoch + 11644473600) * 10_000_000
    done = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        at = section + offset
        (vt,) = struct.unpack_from("<I", stream, at)
        if pid == PID_REVNUMBER and vt == VT_LPSTR:
            (n,) = struct.unpack_from("<I", stream, at + 4)
            if n != len(code) + 1:
                fail("the package code in the summary has another length")
            stream[at + 8 : at + 8 + n] = code.encode("ascii") + b"\0"
            done.add(pid)
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and vt == VT_FILETIME:
            struct.pack_into("<Q", stream, at + 4, filetime)
            done.add(pid)
    missing = {PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM} - done
    if missing:
        fail("the summary lacks properties %s" % sorted(missing))
    for o, b in zip(offsets, stream[:length]):
        data[o] = b
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main()
