#!/usr/bin/env python3
"""The resource report of the CUDA kernel modules: compiles every module
again with the build's own nvcc command (from compile_commands.json) and
the assembler's verbose report, and prints registers, shared memory, stack
and spills per kernel. Fails when a kernel whose name matches --no-spills
(default: the quantised product's tile kernels) spills registers.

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


def report(command, directory, output):
    """Runs one module's nvcc command into `output` and parses the report."""
    words = shlex.split(command)
    if "-o" in words:
        words[words.index("-o") + 1] = output
    if not any(w.startswith("-Xptxas") and "-v" in w for w in words):
        words += ["-Xptxas=-v"]
    run = subprocess.run(words, cwd=directory, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"nvcc failed:\n{run.stderr}")
    kernels = []
    current = None
    for line in run.stderr.splitlines():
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
            index, entry = item
            return entry["file"], report(entry["command"], entry["directory"], os.path.join(scratch, f"{index}.o"))
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(one, enumerate(modules)))
    failures = []
    pattern = re.compile(args.no_spills)
    for path, kernels in results:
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
