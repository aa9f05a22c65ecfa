#!/usr/bin/env python3
"""Every command and example in README.md works as written.

- Each ```json block is a whole scenario: `oxsim validate` accepts it and `oxsim run` runs it.
- Each `build/release/oxsim ...` line of a ```sh block runs (from a scratch folder that sees the
  tree's examples, with the default hive under a scratch state directory) and exits 0; the synopsis
  lines (with [OPTIONS] and NAMES) name commands and options that `oxsim ... --help` lists.
- The scripts and presets the other commands use exist, every folder of the layout exists, and
  every example file named exists.

Usage: readme_test.py OXSIM SOURCE_DIR
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

oxsim, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
failures = []


def fail(message):
    failures.append(message)
    print("FAIL:", message)


def blocks(kind):
    return re.findall(r"```" + kind + r"\n(.*?)```", readme, re.S)


scratch = tempfile.mkdtemp(prefix="oxflt-readme-")
try:
    os.symlink(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(scratch, "state"))

    def run(args, what):
        result = subprocess.run(args, cwd=scratch, env=env, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            fail(f"{what}: exit {result.returncode}\n{result.stdout[-2000:]}{result.stderr[-2000:]}")
        return result

    for number, text in enumerate(blocks("json"), 1):
        path = os.path.join(scratch, f"readme_{number}.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        run([oxsim, "validate", path], f"json example {number} (validate)")
        run([oxsim, "run", "--hive", os.path.join(scratch, "examples.db"), path], f"json example {number} (run)")

    commands = 0
    for text in blocks("sh"):
        for line in text.splitlines():
            command = line.split("  #")[0].strip()
            if not command.startswith("build/release/oxsim "):
                continue
            words = command.split()
            if "[" in command or any(w.isupper() and len(w) > 1 for w in words):
                # A synopsis: its command and options exist.
                sub = [w for w in words[1:] if not w.startswith("[") and (w.islower() and w.isalpha())]
                help_text = run([oxsim] + sub + ["--help"], f"help of {' '.join(sub)}").stdout
                for option in re.findall(r"\[(-[-\w]+|-\w)", command):
                    if option not in help_text:
                        fail(f"synopsis \"{command}\": {option} is not an option of oxsim {' '.join(sub)}")
                continue
            commands += 1
            run(["bash", "-c", oxsim + command[len("build/release/oxsim"):]], command)
    if commands == 0:
        fail("no oxsim command found in the README")

    for script in set(re.findall(r"\bscripts/[\w.-]+\.sh", readme)):
        if not os.access(os.path.join(source, script), os.X_OK):
            fail(f"{script} is named but is not an executable script")
    presets = json.load(open(os.path.join(source, "CMakePresets.json")))
    names = {p["name"] for kind in ("configurePresets", "buildPresets", "testPresets") for p in presets.get(kind, [])}
    for preset in set(re.findall(r"--preset ([\w-]+)", readme)):
        if preset not in names:
            fail(f"the preset {preset} does not exist")
    layout = re.search(r"## Layout\s+```\n(.*?)```", readme, re.S)
    if layout is None:
        fail("the layout block is missing")
    else:
        for line in layout.group(1).splitlines():
            head = line.split("  ")[0]
            for folder in re.findall(r"([\w/]+)/(?=\s|$)", head):
                if not os.path.isdir(os.path.join(source, folder)):
                    fail(f"the layout names {folder}/, which does not exist")
    for example in set(re.findall(r"examples/[\w*.-]+\.json", readme)):
        if not glob.glob(os.path.join(source, example)):
            fail(f"{example} does not exist")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

print(f"README: {len(failures)} failures")
sys.exit(1 if failures else 0)
