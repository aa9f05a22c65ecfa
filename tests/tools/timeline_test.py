#!/usr/bin/env python3
"""oxsim run --timeline: valid Trace Event data whose spans nest, and an SVG picture that renders.

For examples/quickstart.json and examples/timeline_threads.json (several threads: simulated
threads, work-queue threads, DPCs), writes both forms, checks the JSON's structure and nesting,
parses the SVG, and renders it with headless Chromium to a PNG that must hold the picture.

Usage: timeline_test.py OXSIM SOURCE_DIR [KEEP_DIR]   (KEEP_DIR keeps the files for a person to look at)
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

oxsim, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
keep = sys.argv[3] if len(sys.argv) > 3 else None
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def check_trace(path, expect_categories, expect_tracks):
    data = json.load(open(path))
    events = data.get("traceEvents")
    if not isinstance(events, list) or not events:
        return fail(f"{path}: no traceEvents list")
    names = {}
    spans = {}
    categories = set()
    for e in events:
        for key in ("name", "ph", "pid", "tid"):
            if key not in e:
                return fail(f"{path}: an event without {key}: {e}")
        if e["ph"] == "M":
            if e["name"] == "thread_name":
                names[e["tid"]] = e["args"]["name"]
            continue
        if e["ph"] not in ("X", "i"):
            return fail(f"{path}: unknown phase {e['ph']}")
        if not isinstance(e.get("ts"), (int, float)):
            return fail(f"{path}: an event without a time: {e}")
        categories.add(e.get("cat"))
        if e["tid"] not in names:
            fail(f"{path}: track {e['tid']} has no name")
        if e["ph"] == "X":
            if not isinstance(e.get("dur"), (int, float)) or e["dur"] < 0:
                return fail(f"{path}: a span without a duration: {e}")
            spans.setdefault(e["tid"], []).append((e["ts"], e["ts"] + e["dur"], e["name"]))
    # On every track, two spans are either nested or apart.
    for tid, list_ in spans.items():
        stack = []
        for start, end, name in sorted(list_, key=lambda s: (s[0], -s[1])):
            while stack and stack[-1][1] <= start:
                stack.pop()
            if stack and end > stack[-1][1]:
                fail(f"{path}: on {names.get(tid)}, \"{name}\" [{start}, {end}] overlaps \"{stack[-1][2]}\" "
                     f"[{stack[-1][0]}, {stack[-1][1]}] without nesting in it")
            stack.append((start, end, name))
    missing = set(expect_categories) - categories
    if missing:
        fail(f"{path}: no {sorted(missing)} records (has {sorted(c for c in categories if c)})")
    for word in expect_tracks:
        if not any(word in n for n in names.values()):
            fail(f"{path}: no track named like \"{word}\" (tracks: {sorted(names.values())})")
    return names


def png_pixels(path):
    """Width, height and the set of distinct colours of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError(f"unexpected PNG form: depth {depth}, colour type {colour}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    colours, previous, at = set(), bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        for i in range(0, stride, channels * 7):
            colours.add(bytes(line[i:i + 3]))
        previous = line
    return width, height, colours


work = tempfile.mkdtemp(prefix="oxflt-timeline-")
try:
    cases = [
        ("quickstart", ["event", "filter", "callback", "pass", "queue"], ["process 200, thread 204"]),
        ("timeline_threads", ["event", "filter", "callback", "pass", "queue", "workQueue", "dpc", "timer"],
         ["critical work queue thread", "background work queue thread", "DPCs", "process 1200, thread 1000",
          "process 1300, thread 1008"]),
    ]
    for name, categories, tracks in cases:
        example = os.path.join(source, "examples", name + ".json")
        for form in ("json", "svg"):
            out = os.path.join(work, f"{name}.{form}")
            result = subprocess.run([oxsim, "run", "--hive", os.path.join(work, "hive.db"), "--timeline", out, example],
                                    capture_output=True, text=True, timeout=120)
            if result.returncode != 0 or not os.path.exists(out):
                fail(f"{name} --timeline {form}: exit {result.returncode}: {result.stderr}")
        names = check_trace(os.path.join(work, name + ".json"), categories, tracks) or {}
        svg_path = os.path.join(work, name + ".svg")
        try:
            root = ET.parse(svg_path).getroot()
        except ET.ParseError as error:
            fail(f"{name}.svg is not XML: {error}")
            continue
        texts = [t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text")]
        # The picture is of another run, whose work may have gone to other worker threads.
        for word in tracks + ["host (scenario steps)"]:
            if not any(word in t for t in texts):
                fail(f"{name}.svg has no lane like \"{word}\"")
        if not any(t.endswith(" ms") for t in texts):
            fail(f"{name}.svg has no time axis")
        width, height = int(float(root.get("width"))), int(float(root.get("height")))
        png = os.path.join(work, name + ".png")
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            fail("chromium is not installed (scripts/install-deps.sh installs it)")
            continue
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        f"--window-size={width},{height}", f"--screenshot={png}", "file://" + svg_path],
                       capture_output=True, timeout=120)
        if not os.path.exists(png):
            fail(f"chromium made no picture of {name}.svg")
            continue
        w, h, colours = png_pixels(png)
        # The white page, the lane stripes, text, and the colours of spans of several kinds.
        if (w, h) != (width, height) or len(colours) < 8:
            fail(f"{name}.png: {w}x{h} with {len(colours)} colours; expected {width}x{height} and a picture")
    if keep:
        os.makedirs(keep, exist_ok=True)
        for f in os.listdir(work):
            if f.endswith((".json", ".svg", ".png")):
                shutil.copy(os.path.join(work, f), keep)
finally:
    shutil.rmtree(work, ignore_errors=True)

print(f"timeline: {len(failures)} failures")
sys.exit(1 if failures else 0)
