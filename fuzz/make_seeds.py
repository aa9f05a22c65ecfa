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

# Filter records: property records of one saved filter.
def predicate(pid, ptype, flags, data):
    return struct.pack("<IIII", pid, flags, ptype, len(data)) + data


def filter_record(flags, predicates=b"", count=0, extra=b""):
    record = (prop(0, struct.pack("<I", 0xFEE17A01)) + prop(2, struct.pack("<I", flags)) + prop(3, struct.pack("<I", 0x120))
              + prop(4, struct.pack("<I", 0)) + prop(9, struct.pack("<I", 3)) + prop(5, b"\x11" * 16)
              + prop(6, struct.pack("<I", count)))
    if count:
        record += prop(7, predicates)
    return record + extra


array = (predicate(501, 0, 0, "*.exe".encode("utf-16-le")) + predicate(502, 23, 0, struct.pack("<I", 503))
         + predicate(831, 15, 0, bytes([1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0]))
         + predicate(504, 13, 0, "a*\0b*\0".encode("utf-16-le")) + predicate(505, 9, 0, struct.pack("<II", 1, 0xFF)))
hours = struct.pack("<II", 29, 1) + b"\xff" * 21
intervals = struct.pack("<IIII", 24, 2, 1, 0) + struct.pack("<II", 0, 10080)
filter_seeds = {
    "predicates_schedule_verdict": filter_record(0x80 | 0x10 | 0x2, array, 5, prop(8, intervals) + prop(12, struct.pack("<I", 1))),
    "hour_map": filter_record(0x80, extra=prop(8, hours)),
    "no_predicates": filter_record(0),
    "count_above_array": filter_record(0, predicate(1, 2, 0, b"\x01\x00\x00\x00"), 2),
    "schedule_size_mismatch": filter_record(0x80, extra=prop(8, struct.pack("<II", 64, 3))),
    "entry_past_property": filter_record(0, struct.pack("<IIII", 1, 0, 2, 4) + b"\x01", 1),
}

# Volume answers: records of request, mode, status index, length and the bytes (see the target).
def answer(request, mode, status, data):
    return bytes([request, mode, status, len(data)]) + data


def points(links):
    out = bytearray(8 + 24 * len(links))
    for i, link in enumerate(links):
        text = link.encode("utf-16-le")
        struct.pack_into("<IH", out, 8 + 24 * i, len(out), len(text))
        out += text
    struct.pack_into("<II", out, 0, len(out), len(links))
    return bytes(out)


DEVICE_NAME, UNIQUE_ID, HOTPLUG, MOUNT_POINTS, DOS_NAME = 1, 2, 3, 4, 5
FILE_SYSTEM_NAME, ATTRIBUTE_INFO, VOLUME_INFO = 8, 9, 10
name = "\\Device\\FuzzVolume".encode("utf-16-le")
wrapped = bytearray(points(["\\??\\Volume{00000000-0000-0000-0000-000000000001}"]))
struct.pack_into("<I", wrapped, 4, 0x0AAAAAAB)
wrapped = bytes(wrapped)
volume_seeds = {
    "truthful": b"",
    "device_name_lies": answer(DEVICE_NAME, 0, 0, struct.pack("<H", 0x7FFE) + name[:8]),
    "device_name_grows": answer(DEVICE_NAME, 1, 0, b"\x10"),
    "pending_growth": b"".join(answer(r, 1 | 4, 0, b"") for r in (UNIQUE_ID, MOUNT_POINTS)),
    "points_wrapping_count": answer(MOUNT_POINTS, 0, 0, wrapped),
    "short_hotplug_and_label": answer(HOTPLUG, 0, 0, b"\x08\x00\x00\x00") + answer(VOLUME_INFO, 0, 0, bytes(12) + struct.pack("<I", 200)),
    "odd_dos_name": answer(DOS_NAME, 0, 0, b"F\x00:"),
    "object_name_outside": answer(FILE_SYSTEM_NAME, 0, 0, struct.pack("<HHIQ", 8, 8, 0, 0x1000)),
    "attributes_claim": answer(ATTRIBUTE_INFO, 2, 0, struct.pack("<I", 0xFFFFFFF0)),
}

# Option rebuild: values under OptionData. A canonical name: flags 1, type, 8 GUID bytes, the digit,
# a suffix; a raw name: flags 0, type, length, UTF-16 units. Flags 2 repeats the data to 4 times its
# length.
def option_value(registry_type, digit, data, guid=b"\x01\x02\x03\x04\x05\x06\x07\x08", suffix=b"", flags=1):
    return (bytes([flags, registry_type]) + guid + bytes([ord(digit), len(suffix)]) + suffix
            + struct.pack("<H", len(data)) + data)


def raw_value(registry_type, name, data):
    units = name.encode("utf-16-le")
    return bytes([0, registry_type, len(units) // 2]) + units + struct.pack("<H", len(data)) + data


option_seeds = {
    "four_types": option_value(4, "1", b"\x01\x00\x00\x00") + option_value(4, "2", b"\x10\x20\x30\x40", guid=b"\x02" * 8)
    + option_value(4, "3", b"\x01\x02\x03\x04\x05\x06\x07\x08", guid=b"\x03" * 8)
    + option_value(1, "4", "text\0".encode("utf-16-le"), guid=b"\x04" * 8),
    "odd_and_short": option_value(1, "4", b"a\x00b", guid=b"\x05" * 8) + option_value(4, "3", b"\x07", guid=b"\x06" * 8),
    "bad_digit_and_suffix": option_value(4, "5", b"\x01\x00\x00\x00") + option_value(1, "4", b"x\x00", suffix=b"tail"),
    "long_string": option_value(1, "4", b"ab" * 0x2100, flags=3),
    "short_names": raw_value(4, "{01020304-0506-0708-0102-030405060708}.", b"\x01\x00\x00\x00") + raw_value(4, "", b""),
    "duplicate_guid": option_value(4, "1", b"\x01") + option_value(4, "2", b"\x02\x00\x00\x00"),
}


# Settings: repeated {name index, registry type, length, data}; names as settings_fuzz.cpp lists
# them (0 TimingType, 1 TimedStartLock, 2 ResetSettings, 3-5 WorkerThreads*, 6 unrelated).
def setting(index, rtype, data):
    return bytes([index, rtype, len(data)]) + data


settings_seeds = {
    "timing_type_dword": setting(0, 4, struct.pack("<I", 2)),
    "timing_type_short": setting(0, 4, b"\x01"),
    "start_lock_qword": setting(1, 11, struct.pack("<Q", 0)),
    "reset_settings": setting(2, 4, struct.pack("<I", 1)),
    "worker_threads_huge": setting(3, 4, struct.pack("<I", 0xFFFFFFFF)) + setting(4, 4, struct.pack("<I", 0)),
    "worker_threads_string": setting(5, 1, "7\0".encode("utf-16-le")),
}


# Answers: a shape byte, then per delivery a status byte and per indication a verdict word, a
# length byte and an extended verdict (entry size and type words, then data).
def consumer_answer(verdict, ex=b""):
    return struct.pack("<I", verdict) + bytes([len(ex)]) + ex


answer_seeds = {
    "final_both": bytes([0]) + bytes([0]) + consumer_answer(0x4) + consumer_answer(0x4),
    "failure_status": bytes([0]) + bytes([1]) + consumer_answer(0x20000) + consumer_answer(0),
    "ex_verdict": bytes([0]) + bytes([0]) + consumer_answer(0x1004, entry(1, b"\x2a\x00")) + consumer_answer(0x4, entry(2, b"")),
    "per_call_passes": bytes([1]) + bytes([0]) + consumer_answer(0x4) + bytes([0]) + consumer_answer(0x200, entry(7, b"x", size=0xFFFF)),
    "notify_dispatch": bytes([0x1E]) + bytes([0]) + consumer_answer(0xFFFFFFFF),
    "truncated": bytes([0]) + bytes([0]) + b"\x04\x00",
}

for target, seeds in (("fuzz_property_record", property_seeds), ("fuzz_ex_verdict_lookup", verdict_seeds),
                      ("fuzz_filter_record", filter_seeds), ("fuzz_volume_answers", volume_seeds),
                      ("fuzz_option_rebuild", option_seeds), ("fuzz_settings", settings_seeds),
                      ("fuzz_consumer_answer", answer_seeds)):
    directory = ROOT / target
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (directory / name).write_bytes(data)
