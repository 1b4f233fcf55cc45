#!/usr/bin/env bash
# The speed cap held over time: a build of 400 small files and a 24 MiB pak
# on nginx (loopback), installed with --limit-rate RATE; the bytes the
# loopback carries are sampled every 250 ms, and every 5 s window while the
# install runs is compared with the cap (the first and last second left out:
# the manifest, and the flush). Prints the slowest and fastest window as a
# share of the cap. Run it on a quiet machine: other loopback traffic counts.
#
#   bench/cap_bench.sh [--rate 2M] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rate=2M
[ "${1:-}" = --rate ] && { rate=$2; shift 2; }
[ "${1:-}" = -h ] || [ "${1:-}" = --help ] && { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
build=$(cd "${1:-$here/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-cap.XXXXXX")
cleanup() { kill "$(cat "$work/ngx/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
python3 - "$work/build/Game.app" <<'PY'
import os, random, sys
root = sys.argv[1]; rng = random.Random(3)
for i in range(400):
    d = f"{root}/data/{i // 40}"; os.makedirs(d, exist_ok=True)
    open(f"{d}/{i}.bin", "wb").write(rng.randbytes(2048))
open(f"{root}/data/game.pak", "wb").write(rng.randbytes(24 << 20))
PY
"$build/src/korvex-publish" "$work/build/Game.app" "$work/srv" --version 1 --build 1 >/dev/null
base=$("$here/scripts/serve-folder.sh" "$work/srv" "$work/ngx")
XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$base" "$build/src/korvex-launcher" --headless --limit-rate "$rate" >/dev/null &
pid=$!
: > "$work/samples"
while kill -0 "$pid" 2>/dev/null; do
  echo "$(date +%s.%N) $(awk '$1 == "lo:" {print $2}' /proc/net/dev)" >> "$work/samples"
  sleep 0.25
done
wait "$pid"
python3 - "$work/samples" "$rate" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
text = sys.argv[2]; mult = {"K": 1024, "M": 1024**2, "G": 1024**3}
cap = float(text[:-1]) * mult[text[-1]] if text[-1] in mult else float(text)
start, end = rows[0][0] + 1, rows[-1][0] - 1
ratios = []
for i, (t0, b0) in enumerate(rows):
    if t0 < start: continue
    for t1, b1 in rows[i:]:
        if t1 - t0 >= 5:
            if t1 <= end: ratios.append((b1 - b0) / (t1 - t0) / cap)
            break
print(f"cap {text}: {len(ratios)} windows of 5 s, {rows[-1][0] - rows[0][0]:.1f} s in all")
if ratios: print(f"  slowest {min(ratios):.3f} of the cap, fastest {max(ratios):.3f}")
PY
