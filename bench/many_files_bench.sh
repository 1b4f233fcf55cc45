#!/usr/bin/env bash
# Many small files. Generated builds of COUNTS files (64 B to 2 KiB each, in
# folders of 100) are served by nginx on loopback; each measurement is taken
# in the same round as its baseline:
#   fresh install            vs curl --parallel --parallel-max 8 of the same
#                            objects, and vs that followed by sync
#   a start with nothing to do (every file installed)
#                            vs find -printf %s over the game folder plus
#                            curl of the manifest
#   --verify                 vs sha256sum of the game folder on two processes
# plus the peak anonymous memory and the longest main-thread stall of the
# install and of the start with nothing to do (bench/probe_launcher.cpp), the
# manifest's decoding apart, and the cost per file of the install. With
# --https nginx speaks HTTPS with HTTP/2 (a private authority, trusted through
# SSL_CERT_FILE) and curl runs --http2 --parallel-max 64.
# Rounds are interleaved; the report gives medians and spreads.
#
#   bench/many_files_bench.sh [--rounds N] [--counts "10000 50000"] [--https] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
counts="10000 50000"
help_lines=2,18
https=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --counts) counts=$2; shift 2 ;;
    --https) https=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-many.XXXXXX")
cleanup() {
  for d in "$work"/ngx-*; do kill "$(cat "$d/nginx.pid" 2>/dev/null)" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
tls=()
curl_opts=(--parallel --parallel-max 8)
if [ "$https" = 1 ]; then
  make_authority "$work/pki"
  curl_opts=(--cacert "$pki/ca.pem" --http2 --parallel --parallel-max 64)
fi

for n in $counts; do
  echo "making a build of $n files…" >&2
  python3 - "$work/builds/$n/Game.app" "$n" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(n)
os.makedirs(root)
with open(f"{root}/AppRun", "w") as f:
    f.write("#!/bin/sh\n")
os.chmod(f"{root}/AppRun", 0o755)
for i in range(n):
    d = f"{root}/data/{i // 100:04d}"
    if i % 100 == 0:
        os.makedirs(d)
    with open(f"{d}/{i}.bin", "wb") as f:
        f.write(rng.randbytes(rng.randint(64, 2048)))
PY
  "$build/src/korvex-publish" "$work/builds/$n/Game.app" "$work/srv-$n" --version 1 --build 1 >/dev/null
  base=$("$here/scripts/serve-folder.sh" "$work/srv-$n" "$work/ngx-$n" "${tls[@]}")
  printf -v "base_$n" %s "$base"
  python3 - "$work/srv-$n/manifest.json" "$base" > "$work/curl-$n.cfg" <<'PY'
import json, sys
seen = set()
for f in json.load(open(sys.argv[1]))["files"]:
    if f["h"] not in seen:
        seen.add(f["h"])
        print(f"url = {sys.argv[2]}files/{f['h']}\noutput = {f['h']}")
PY
done

headless() {  # URL [ARGS] -> seconds
  local start url=$1
  shift
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$url" "$build/src/korvex-launcher" --headless "$@" >/dev/null
  since "$start"
}
peak() {  # URL [MANIFEST] -> peak anonymous KiB, longest stall in ms of a run, with the probe; and the manifest's parse in ms, apart
  local parse=nan
  if [ -n "${2:-}" ]; then
    # (An older probe runs instead: against nothing, in a folder of its own.)
    XDG_DATA_HOME="$work/parse-data" KORVEX_UPDATE_URL=http://127.0.0.1:9/ KORVEX_PROBE_PARSE="$2" \
      "$build/bench/probe-launcher" --headless >/dev/null 2>"$work/parse.err" || true
    parse=$(awk '/manifest parse: [0-9.]+ ms/ {print $3}' "$work/parse.err" | grep . || echo nan)
  fi
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$1" "$build/bench/probe-launcher" --headless >/dev/null 2>"$work/probe.err"
  echo "$(awk '/peak anonymous memory/ {print $4}' "$work/probe.err") $(awk '/main-thread stall/ {print $3}' "$work/probe.err") $parse"
}
curl8() {  # CONFIG [sync] -> seconds
  local start
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  sync
  start=$(now)
  (cd "$work/curl" && curl -s --no-progress-meter "${curl_opts[@]}" -K "$1")
  [ "${2:-}" = sync ] && sync
  since "$start"
}
scan() {  # N -> seconds of find over the game folder plus the manifest's fetch
  local start n=$1 url
  url="base_$n"
  start=$(now)
  find "$work/data/Tessaravell/game" -printf '%s\n' > /dev/null
  curl -s -o /dev/null ${pki:+--cacert "$pki/ca.pem"} "${!url}manifest.json"
  since "$start"
}
hashes() {  # -> seconds of sha256sum over the game folder on two processes
  local start
  start=$(now)
  find "$work/data/Tessaravell/game" -type f -print0 | xargs -0 -n 500 -P 2 sha256sum > /dev/null
  since "$start"
}

results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  for n in $counts; do
    echo "round $round of $rounds, $n files…" >&2
    url="base_$n"
    rm -rf "$work/data"; sync
    install=$(headless "${!url}")
    plain=$(curl8 "$work/curl-$n.cfg")
    synced=$(curl8 "$work/curl-$n.cfg" sync)
    idle=$(headless "${!url}")
    find_time=$(scan "$n")
    idle_peak=$(peak "${!url}" "$work/srv-$n/manifest.json")
    verify=$(headless "${!url}" --verify)
    sums=$(hashes)
    rm -rf "$work/data"; sync
    install_peak=$(peak "${!url}")
    echo "$n $install $plain $synced $idle $find_time $verify $sums $idle_peak $install_peak" >> "$results"
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
by = {}
for r in rows:
    by.setdefault(int(r[0]), []).append(list(map(float, r[1:])))
def show(name, values, unit=""):
    print(f"  {name:<46} median {statistics.median(values):8.2f}{unit}   spread {min(values):.2f}-{max(values):.2f}{unit}")
for n, rs in sorted(by.items()):
    print(f"{n} files, {len(rs)} rounds:")
    show("install / curl", [r[0] / r[1] for r in rs], "x")
    show("install / (curl + sync)", [r[0] / r[2] for r in rs], "x")
    show("nothing to do / (find + manifest)", [r[3] / r[4] for r in rs], "x")
    show("--verify / sha256sum on 2 processes", [r[5] / r[6] for r in rs], "x")
    show("install, ms per file", [r[0] * 1000 / n for r in rs], " ms")
    show("peak anonymous memory, nothing to do", [r[7] / 1024 for r in rs], " MiB")
    show("longest main-thread stall, nothing to do", [r[8] for r in rs], " ms")
    show("manifest parse (apart, best of 5)", [r[9] for r in rs], " ms")
    show("peak anonymous memory, install", [r[10] / 1024 for r in rs], " MiB")
    show("longest main-thread stall, install", [r[11] for r in rs], " ms")
    print("  seconds:")
    for name, i in [("install", 0), ("  curl", 1), ("  curl + sync", 2), ("nothing to do", 3),
                    ("  find + manifest", 4), ("--verify", 5), ("  sha256sum", 6)]:
        show(name, [r[i] for r in rs], " s")
PY
