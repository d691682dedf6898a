#!/usr/bin/env python3
"""Writes a synthetic float32 checkpoint (weights.npz, config.json,
tokenizer.vocab) of a decoder shape for timing the converter:

    bench/synthetic_checkpoint.py OUT_DIR [--shape 1b|small]

The 1b shape is the common 1.1B layout (hidden 2048, 22 layers, 32 heads,
4 key-value heads, MLP 5632, vocabulary 32000): about 4.4 GB. Values are
normal draws (spread 0.02, norms near 1) tiled from a pool, so every block
still has its own values. Entries are stored (no compression), ZIP64."""
import json
import os
import random
import struct
import sys
import zipfile

SHAPES = {
    "1b": dict(hidden=2048, layers=22, heads=32, kv_heads=4, head_dim=64, mlp=5632, vocab=32000),
    "small": dict(hidden=512, layers=4, heads=8, kv_heads=4, head_dim=64, mlp=1408, vocab=32000),
}


def main():
    out = sys.argv[1]
    shape = SHAPES[sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--shape" else "1b"]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    pool_count = 1 << 22
    pool = struct.pack("<%df" % pool_count, *(rng.gauss(0.0, 0.02) for _ in range(pool_count)))
    h, d = shape["hidden"], shape["head_dim"]

    def arrays():
        yield "embedding", (shape["vocab"], h)
        for i in range(shape["layers"]):
            p = "layers.%d." % i
            yield p + "attention_norm", (h,)
            yield p + "wq", (shape["heads"] * d, h)
            yield p + "wk", (shape["kv_heads"] * d, h)
            yield p + "wv", (shape["kv_heads"] * d, h)
            yield p + "wo", (h, shape["heads"] * d)
            yield p + "mlp_norm", (h,)
            yield p + "gate", (shape["mlp"], h)
            yield p + "up", (shape["mlp"], h)
            yield p + "down", (h, shape["mlp"])
        yield "final_norm", (h,)
        yield "output", (shape["vocab"], h)

    with zipfile.ZipFile(os.path.join(out, "weights.npz"), "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
        for index, (name, dims) in enumerate(arrays()):
            header = "{'descr': '<f4', 'fortran_order': False, 'shape': (%s), }" % (
                ", ".join(str(x) for x in dims) + ("," if len(dims) == 1 else ""))
            header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
            count = 1
            for x in dims:
                count *= x
            with archive.open(name + ".npy", "w", force_zip64=True) as entry:
                entry.write(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode())
                if len(dims) == 1:
                    entry.write(struct.pack("<%df" % count, *(1.0 + rng.uniform(-0.2, 0.2) for _ in range(count))))
                    continue
                left, start = 4 * count, (index * 1237 * 4) % len(pool)
                while left > 0:
                    piece = pool[start:start + left]
                    entry.write(piece)
                    left -= len(piece)
                    start = 0
    config = dict(network_type=0, hidden=h, layers=shape["layers"], heads=shape["heads"], kv_heads=shape["kv_heads"],
                  head_dim=d, mlp=shape["mlp"], context=4096, rope_base=10000.0, eps=1e-05, vocab=shape["vocab"],
                  unk_id=0, bos_id=1, eos_id=2, rope_layout="interleaved", embedding_scale=1.0,
                  mlp_activation="silu", tied_output=False)
    with open(os.path.join(out, "config.json"), "w") as f:
        f.write(json.dumps(config, indent=1).replace("false", "false"))
    with open(os.path.join(out, "tokenizer.vocab"), "w") as f:
        f.write("<unk>\t0\n<s>\t0\n</s>\t0\n")
        for i in range(3, shape["vocab"]):
            f.write("t%d\t-%d\n" % (i, i))


if __name__ == "__main__":
    main()
