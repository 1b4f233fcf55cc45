#!/usr/bin/env python3
"""Writes two builds of a synthetic game for the update benchmark.

old/: one large pak and a few hundred small files.
new/: the same with about twenty scattered 4 KiB edits and one 100 KiB
insertion in the pak, and a few small files changed, removed and added.
With "in-place" as the third argument the pak only has its edits: every byte
keeps its offset, as in a pak a game's tools rewrite where it stands.
"""
import os
import random
import sys

root = sys.argv[1]
pak_size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
in_place = len(sys.argv) > 3 and sys.argv[3] == "in-place"
rng = random.Random(1)

def write(path, data, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if executable:
        os.chmod(path, 0o755)

old, new = os.path.join(root, "old", "Game.app"), os.path.join(root, "new", "Game.app")
def random_bytes(n):
    return b"".join(rng.randbytes(min(1 << 24, n - i)) for i in range(0, n, 1 << 24))

pak = bytearray(random_bytes(pak_size))
write(f"{old}/AppRun", b"#!/bin/sh\necho old\n", True)
write(f"{old}/data/game.pak", pak)
small = {f"data/assets/{i // 50}/{i}.bin": rng.randbytes(rng.randrange(2000, 60000)) for i in range(300)}
for p, d in small.items():
    write(f"{old}/{p}", d)

for _ in range(20):
    at = rng.randrange(0, len(pak) - 4096)
    pak[at:at + 4096] = rng.randbytes(4096)
at = rng.randrange(0, len(pak))
if not in_place:
    pak[at:at] = rng.randbytes(100 * 1024)
write(f"{new}/AppRun", b"#!/bin/sh\necho new\n", True)
write(f"{new}/data/game.pak", pak)
for i, (p, d) in enumerate(small.items()):
    if i % 60 == 1:
        continue  # removed
    write(f"{new}/{p}", rng.randbytes(len(d)) if i % 60 == 2 else d)
for i in range(5):
    write(f"{new}/data/added/{i}.bin", rng.randbytes(10000))
