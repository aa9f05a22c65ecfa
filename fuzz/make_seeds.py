#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora under fuzz/corpus/<target>/ (run from anywhere)."""
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def prop(pid, data, length=None):
    return struct.pack("<II", pid, len(data) if length is None else length) + data


def entry(etype, data, size=None):
    return struct.pack("<II", 8 + len(data) if size is None else size, etype) + data


# Property reader: 4-byte id, 4-byte starting cursor, then the record.
def reader_input(pid, cursor, record):
    return struct.pack("<II", pid, cursor) + record


magic = prop(0, b"TCOL")
property_seeds = {
    "collection_record": reader_input(5, 0, magic + prop(5, "item".encode("utf-16-le")) + prop(5, b"") + prop(6, b"\x01\x00\x00\x00")),
    "cursor_mid_record": reader_input(5, 12, magic + prop(5, b"a") + prop(5, b"bc")),
    "truncated_last": reader_input(2, 0, prop(1, b"\x01\x02") + prop(2, b"\x03\x04\x05", length=4)),
    "wrapping_length": reader_input(3, 0, prop(1, b"\x01") + prop(2, b"\x00" * 8, length=0xFFFFFFEF) + prop(3, b"\x03")),
    "partial_header": reader_input(1, 0, prop(1, b"\x01") + b"\x03\x00\x00\x00\x00\x00\x00"),
    "cursor_past_end": reader_input(0, 100, magic),
}

# Extended verdict lookup: 4-byte wanted type, then the buffer.
def verdict_input(etype, buffer):
    return struct.pack("<I", etype) + buffer


verdict_seeds = {
    "two_entries": verdict_input(2, entry(1, b"\xaa" * 4) + entry(2, b"")),
    "duplicate_types": verdict_input(7, entry(5, b"") + entry(7, b"\x01" * 8) + entry(7, b"\x02" * 4)),
    "overlong_second": verdict_input(2, entry(1, b"\xaa" * 4) + entry(2, b"\x00" * 4, size=200)),
    "zero_size": verdict_input(3, entry(1, b"\xaa" * 4) + entry(2, b"\x00" * 8, size=0)),
    "short_buffer": verdict_input(0, b"\x08\x00\x00"),
}

for target, seeds in (("fuzz_property_record", property_seeds), ("fuzz_ex_verdict_lookup", verdict_seeds)):
    directory = ROOT / target
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data)
