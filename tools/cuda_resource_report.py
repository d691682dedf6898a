#!/usr/bin/env python3
"""The resource report of the CUDA kernel modules: registers, shared memory,
stack and spills per kernel, from the assembler's verbose report. The build
keeps each module's report beside its object (cmake/keep_nvcc_report.sh);
a module whose kept report is missing or older than its object is compiled
again with the build's own nvcc command (from compile_commands.json). Fails
when a kernel whose name matches --no-spills (default: the quantised
product's tile kernels) spills registers.

  cuda_resource_report.py BUILD_DIR [--no-spills REGEX] [--jobs N]
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(?:, used \d+ barriers)?(?:, (\d+) bytes smem)?")


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def kept_report(command, directory):
    """The report the build kept beside the module's object, when it is at
    least as new as the object; else None."""
    words = shlex.split(command)
    if "-o" not in words:
        return None
    obj = os.path.join(directory, words[words.index("-o") + 1])
    kept = obj + ".report"
    try:
        if os.path.getmtime(kept) >= os.path.getmtime(obj):
            with open(kept) as f:
                return f.read()
    except OSError:
        pass
    return None


def compiled_report(command, directory, output):
    """Runs one module's nvcc command into `output` and returns its report."""
    words = shlex.split(command)
    if "-o" in words:
        words[words.index("-o") + 1] = output
    if not any(w.startswith("-Xptxas") and "-v" in w for w in words):
        words += ["-Xptxas=-v"]
    run = subprocess.run(words, cwd=directory, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"nvcc failed:\n{run.stderr}")
    return run.stderr


def parse(text):
    """The kernels of one module's assembler report."""
    kernels = []
    current = None
    for line in text.splitlines():
        m = ENTRY.search(line)
        if m:
            current = {"name": m.group(1), "arch": m.group(2), "stack": 0, "spill_stores": 0, "spill_loads": 0,
                       "registers": 0, "smem": 0}
            kernels.append(current)
            continue
        if current is None:
            continue
        m = FRAME.search(line)
        if m:
            current["stack"], current["spill_stores"], current["spill_loads"] = map(int, m.groups())
        m = USED.search(line)
        if m:
            current["registers"] = int(m.group(1))
            current["smem"] = int(m.group(2) or 0)
    return kernels


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--no-spills", default=r"qmatmul_tile")
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    commands = json.load(open(os.path.join(args.build_dir, "compile_commands.json")))
    modules = sorted((c for c in commands if c["file"].endswith(".cu")), key=lambda c: c["file"])
    if not modules:
        print("no CUDA modules in compile_commands.json")
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        def one(item):
            """A module's file, its kernels, and whether it was compiled again."""
            index, entry = item
            text = kept_report(entry["command"], entry["directory"])
            if text is not None:
                return entry["file"], parse(text), False
            text = compiled_report(entry["command"], entry["directory"], os.path.join(scratch, f"{index}.o"))
            return entry["file"], parse(text), True
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(one, enumerate(modules)))
    compiled = sum(1 for _, _, again in results if again)
    print(f"{len(modules)} modules: {len(modules) - compiled} reports kept by the build, {compiled} compiled again")
    failures = []
    pattern = re.compile(args.no_spills)
    for path, kernels, _ in results:
        print(os.path.basename(path))
        names = demangle([k["name"] for k in kernels])
        for kernel, name in zip(kernels, names):
            spills = kernel["spill_stores"] + kernel["spill_loads"]
            print(f"  {name:70s} {kernel['arch']} {kernel['registers']:4d} registers {kernel['smem']:6d} B smem "
                  f"{kernel['stack']:5d} B stack {spills:5d} B spills")
            if spills and pattern.search(name):
                failures.append(f"{name} spills {kernel['spill_stores']} bytes / loads {kernel['spill_loads']} bytes")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
