#!/usr/bin/env python3
"""Lists the CUDA fat-binary images inside a shared library (its .nv_fatbin
section), for toolkits without cuobjdump, and optionally checks them.

The section holds one fat-binary container per compiled object, each a
header (magic 0xBA55ED50, version, header size, payload size) followed by
entries: a header (kind 1 = PTX, 2 = ELF machine code; PTX ISA or ELF
version; target architecture; flags, 0x8000 = compressed) and the image.

  cuda_fatbin_images.py LIBRARY                 list the images
  cuda_fatbin_images.py LIBRARY --modules N     also check: N containers of
      exactly one sm_75 ELF and one compute_75 PTX each, plus at most one
      container of a single sm_75 ELF (the statically linked runtime's own),
      and no other image.
"""
import argparse
import struct
import sys

CONTAINER_MAGIC = 0xBA55ED50
KIND_NAMES = {1: "PTX", 2: "ELF"}
COMPRESSED = 0x8000


def section(path, name):
    """The bytes of section `name` of a 64-bit little-endian ELF file."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
    names = header(shstrndx)
    names_offset = names[4]
    for i in range(shnum):
        h = header(i)
        start = names_offset + h[0]
        end = data.index(b"\0", start)
        if data[start:end].decode() == name:
            return data[h[4]:h[4] + h[5]]
    return None


def containers(blob):
    """Yields (offset, [entries]) per container; an entry is a dict."""
    pos = 0
    while pos + 16 <= len(blob):
        magic, version, header_size, payload = struct.unpack_from("<IHHQ", blob, pos)
        if magic != CONTAINER_MAGIC:
            raise SystemExit(f"bad container magic {magic:#x} at offset {pos:#x}")
        entries = []
        e = pos + header_size
        end = e + payload
        while e < end:
            kind, _, entry_header, size = struct.unpack_from("<HHIQ", blob, e)
            minor, major, arch = struct.unpack_from("<HHI", blob, e + 24)
            flags, = struct.unpack_from("<Q", blob, e + 40)
            uncompressed, = struct.unpack_from("<Q", blob, e + 56) if entry_header >= 64 else (0,)
            entries.append({"kind": KIND_NAMES.get(kind, f"kind {kind}"), "arch": arch, "major": major,
                            "minor": minor, "compressed": bool(flags & COMPRESSED), "size": size,
                            "uncompressed": uncompressed})
            e += entry_header + size
        yield pos, entries
        pos = end
        pos = (pos + 7) & ~7


def describe(entry):
    target = ("compute_%d" if entry["kind"] == "PTX" else "sm_%d") % entry["arch"]
    version = f" (PTX ISA {entry['major']}.{entry['minor']})" if entry["kind"] == "PTX" else ""
    packing = (f"compressed {entry['size']} of {entry['uncompressed']} bytes" if entry["compressed"]
               else f"{entry['size']} bytes")
    return f"{entry['kind']} {target}{version}, {packing}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("library")
    parser.add_argument("--modules", type=int, help="expected number of kernel modules")
    args = parser.parse_args()
    blob = section(args.library, ".nv_fatbin")
    if blob is None:
        print(f"{args.library}: no .nv_fatbin section")
        return 1 if args.modules else 0
    found = list(containers(blob))
    modules = 0
    runtime = 0
    problems = []
    for index, (offset, entries) in enumerate(found):
        print(f"container {index} at {offset:#x}:")
        for entry in entries:
            print("  " + describe(entry))
        kinds = sorted((e["kind"], e["arch"]) for e in entries)
        if kinds == [("ELF", 75), ("PTX", 75)]:
            modules += 1
            if not all(e["compressed"] for e in entries if e["kind"] == "PTX"):
                problems.append(f"container {index}: PTX not compressed")
        elif kinds == [("ELF", 75)]:
            runtime += 1
        else:
            problems.append(f"container {index}: unexpected images {kinds}")
    print(f"{modules} kernel modules (sm_75 ELF + compute_75 PTX), {runtime} runtime image(s)")
    if args.modules is not None:
        if modules != args.modules:
            problems.append(f"expected {args.modules} kernel modules, found {modules}")
        if runtime > 1:
            problems.append(f"{runtime} containers of a lone sm_75 ELF (expected at most the runtime's one)")
        for problem in problems:
            print("FAIL: " + problem)
        return 1 if problems else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
