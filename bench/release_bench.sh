#!/usr/bin/env bash
# The release side against an object store on loopback (scripts/swift-stack.sh,
# OpenStack Swift through rclone's swift backend), each figure beside its
# baseline in the same round:
#   push of the next build of the update benchmark's reference builds (the
#        old build already pushed) vs `rclone copy` of exactly the objects it
#        adds; and the bytes the push sent against those objects' bytes
#   prune of ten pushed builds to the current one (--keep 1 --grace 0): its
#        time and the objects it removes
# Rounds alternate the order of the push and its baseline; the report gives
# medians and spreads.
#
#   bench/release_bench.sh [--rounds N] [--pak BYTES] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
pak=1073741824
delay=0
help_lines=2,13
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-release-bench.XXXXXX")
cleanup() {
  "$here/scripts/swift-stack.sh" stop "$work/stack" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
publish="$build/src/korvex-publish"

echo "starting the object store…" >&2
eval "$("$here/scripts/swift-stack.sh" start "$work/stack" bench)"
export RCLONE_CONFIG
dest="swift:$CONTAINER/ref"
echo "making builds ($pak-byte pak)…" >&2
python3 "$here/bench/make_builds.py" "$work/builds" "$pak"
"$publish" "$work/builds/old/Game.app" "$work/out" --version 1.0 --build 1 >/dev/null
"$publish" push "$work/out" "$dest" >/dev/null
cp "$work/out/manifest.json" "$work/old.json"
"$publish" "$work/builds/new/Game.app" "$work/out" --version 1.1 --build 2 >/dev/null
cp "$work/out/manifest.json" "$work/new.json"

# The objects the next build adds, and their bytes.
python3 - "$work/old.json" "$work/new.json" "$work/out/files" > "$work/added.txt" <<'PY'
import json, sys
def objects(m):
    out = set()
    for f in m["files"]:
        out.update(c["h"] for c in (f.get("c") or [f]))
    if m.get("launcher"):
        out.add(m["launcher"]["h"])
    return out
old, new = (json.load(open(p)) for p in sys.argv[1:3])
for h in sorted(objects(new) - objects(old)):
    print(h)
PY
added_bytes=$(cd "$work/out/files" && xargs stat -c %s < "$work/added.txt" | awk '{s += $1} END {print s+0}')

# DEST back to the old build: the added objects removed, its manifest restored.
reset_dest() {
  rclone delete "$dest/files" --files-from-raw "$work/added.txt" --no-traverse >/dev/null 2>&1 || true
  rclone deletefile "$dest/manifests/2.json" >/dev/null 2>&1 || true
  rclone copyto "$work/old.json" "$dest/manifest.json" >/dev/null
}
results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds…" >&2
  push_s= copy_s= sent=
  for step in $( [ $((round % 2)) = 1 ] && echo "push copy" || echo "copy push"); do
    reset_dest
    rclone purge "swift:$CONTAINER/baseline" >/dev/null 2>&1 || true
    sync
    start=$(now)
    if [ "$step" = push ]; then
      "$publish" push "$work/out" "$dest" > "$work/push.out"
      push_s=$(since "$start")
      sent=$(sed -n 's/.* new objects, \([0-9]*\) bytes.*/\1/p' "$work/push.out")
    else
      rclone copy "$work/out/files" "swift:$CONTAINER/baseline/files" --files-from-raw "$work/added.txt" --no-traverse
      copy_s=$(since "$start")
    fi
  done
  echo "$push_s $copy_s $sent" >> "$results"
done

# Ten builds, each pushed, then pruned to the last.
echo "pushing ten builds for the prune…" >&2
python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(3)
pak = bytearray(rng.randbytes(64 << 20))
for n in range(1, 11):
    for _ in range(8):
        at = rng.randrange(len(pak) - 65536)
        pak[at:at + 65536] = rng.randbytes(65536)
    folder = f"{root}/{n}/Game.app"
    os.makedirs(f"{folder}/data", exist_ok=True)
    open(f"{folder}/data/game.pak", "wb").write(pak)
    for i in range(40):
        open(f"{folder}/data/{n}-{i}.bin", "wb").write(rng.randbytes(4096))
PY
for n in $(seq 1 10); do
  "$publish" "$work/small/$n/Game.app" "$work/out10" --version "$n" --build "$n" --app Game.app >/dev/null
  "$publish" push "$work/out10" "swift:$CONTAINER/ten" >/dev/null
done
before=$(rclone lsf "swift:$CONTAINER/ten/files" | wc -l)
start=$(now)
"$publish" prune "swift:$CONTAINER/ten" --keep 1 --grace 0 > "$work/prune.out"
prune_s=$(since "$start")
after=$(rclone lsf "swift:$CONTAINER/ten/files" | wc -l)

python3 - "$results" "$added_bytes" "$prune_s" "$before" "$after" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
added = int(sys.argv[2])
def show(name, values, unit):
    print(f"  {name:<40} median {statistics.median(values):8.2f}{unit}   spread {min(values):.2f}-{max(values):.2f}{unit}")
print(f"{len(rows)} rounds, OpenStack Swift on loopback through rclone's swift backend")
show("push / rclone copy of its new objects", [r[0] / r[1] for r in rows], "x")
show("push", [r[0] for r in rows], " s")
show("rclone copy", [r[1] for r in rows], " s")
print(f"  bytes the push sent: {int(rows[0][2])}; the new objects' bytes: {added} ({added / 1048576:.1f} MiB)")
print(f"  prune of 10 builds to 1: {float(sys.argv[3]):.2f} s, objects {sys.argv[4]} -> {sys.argv[5]}")
PY
