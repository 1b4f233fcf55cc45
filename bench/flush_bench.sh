#!/usr/bin/env bash
# A fresh install of 400 files of 2 KiB from nginx on loopback, on a quiet
# disk and right after another program has written 1 GiB to the same file
# system without flushing it (a film being copied): the install must wait
# only for its own files. Each launcher given is run side by side, in
# interleaved rounds; the report gives medians and the busy/quiet ratio.
#
#   bench/flush_bench.sh [--rounds N] [BUILD_DIR] [OTHER_LAUNCHER]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
pak=0
delay=0
help_lines=2,8
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
shift || true
launchers=("$build/src/korvex-launcher")
[ $# -gt 0 ] && launchers+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
work=$(mktemp -d "$here/.flush-bench.XXXXXX")  # on the disk the install goes to
cleanup() {
  kill "$(cat "$work/ngx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/build/Game.app" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(4)
os.makedirs(root)
with open(f"{root}/AppRun", "w") as f:
    f.write("#!/bin/sh\n")
os.chmod(f"{root}/AppRun", 0o755)
for i in range(400):
    d = f"{root}/data/{i // 50:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/{i}.bin", "wb") as f:
        f.write(rng.randbytes(2048))
PY
"$build/src/korvex-publish" "$work/build/Game.app" "$work/srv" --version 1 --build 1 >/dev/null
base=$("$here/scripts/serve-folder.sh" "$work/srv" "$work/ngx")

install() {  # LAUNCHER busy|quiet -> seconds
  local start
  rm -rf "$work/data" "$work/dirty"
  sync
  [ "$2" = busy ] && dd if=/dev/zero of="$work/dirty" bs=1M count=1024 status=none
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$base" "$1" --headless >/dev/null
  since "$start"
}

results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds…" >&2
  for i in "${!launchers[@]}"; do
    echo "$i $(install "${launchers[$i]}" quiet) $(install "${launchers[$i]}" busy)" >> "$results"
  done
done
rm -f "$work/dirty"

python3 - "$results" "${launchers[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
names = sys.argv[2:]
med = {}
for i, name in enumerate(names):
    rs = [list(map(float, r[1:])) for r in rows if int(r[0]) == i]
    q, b = statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)
    med[i] = (q, b)
    print(f"{name}:")
    print(f"  quiet  median {q:.3f} s   spread {min(r[0] for r in rs):.3f}-{max(r[0] for r in rs):.3f}")
    print(f"  busy   median {b:.3f} s   spread {min(r[1] for r in rs):.3f}-{max(r[1] for r in rs):.3f}")
    print(f"  busy / quiet {b / q:.2f}x")
if len(names) > 1:
    print(f"this build / the other: quiet {med[0][0] / med[1][0]:.2f}x, busy {med[0][1] / med[1][1]:.2f}x")
PY
