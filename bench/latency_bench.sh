#!/usr/bin/env bash
# Installs and updates through a loopback proxy that holds every piece of data
# DELAY ms each way (tests/support/latency_proxy.cpp), next to curl fetching
# the same objects with eight transfers at once, in the same round:
#   fresh install of 400 files of 2 KiB      vs curl --parallel --parallel-max 8
#   fresh install of a 256 MiB chunked pak   vs the same curl of its chunks
#   the same for a pak cut into the largest chunks (4 MiB), with the
#   launcher's peak anonymous memory for both paks
#   delta update of the reference workload   vs the same update on plain loopback
#   fresh install of the 256 MiB pak and the 400 small files together vs the
#   same curl of all their objects, with the time to the last small file
# With --https, nginx speaks HTTPS with HTTP/2 (a private authority, trusted
# through SSL_CERT_FILE) and only the first two workloads run, each against
# curl --http2 --parallel-max 64 and curl --http1.1 --parallel-max 8 (the
# pak's curls followed by sync, as the launcher flushes what it writes).
# Rounds are interleaved; the report gives medians and spreads.
#
#   bench/latency_bench.sh [--rounds N] [--delay MS] [--pak BYTES] [--https] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
delay=25
pak=1073741824
https=0
help_lines=2,15
for a in "$@"; do [ "$a" = --https ] && https=1; done
set -- $(for a in "$@"; do [ "$a" = --https ] || printf '%s\n' "$a"; done)
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-latency.XXXXXX")
pids=()
cleanup() {
  for d in "$work"/ngx-*; do kill "$(cat "$d/nginx.pid" 2>/dev/null)" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "making builds…" >&2
python3 - "$work/builds" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
for i in range(400):
    write(f"{root}/small/Game.app/data/{i // 40}/{i}.bin", rng.randbytes(2048))
write(f"{root}/pak/Game.app/data/game.pak", b"".join(rng.randbytes(1 << 24) for _ in range(16)))
# Both: the pak first in the listing, the small files behind it.
for d in ("small", "pak"):
    for dirpath, _, names in os.walk(f"{root}/{d}/Game.app"):
        for n in names:
            src = os.path.join(dirpath, n)
            dst = src.replace(f"{root}/{d}/", f"{root}/mixed/", 1)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.link(src, dst)
# A short pattern repeated never meets the cut rule: every chunk is as large as it may be.
write(f"{root}/pak4/Game.app/data/game.pak", b"".join(rng.randbytes(16) * (1 << 18) for _ in range(64)))
PY
[ "$https" = 1 ] || python3 "$here/bench/make_builds.py" "$work/builds/ref" "$pak"

tls=()
if [ "$https" = 1 ]; then
  make_authority "$work/pki"
fi

# Each workload on a server of its own, with a proxy in front of it.
serve() {  # NAME FOLDER... -> sets direct_NAME and proxied_NAME
  local name=$1 base port proxied
  base=$("$here/scripts/serve-folder.sh" "$work/srv-$name" "$work/ngx-$name" "${tls[@]}")
  port=${base##*:}
  port=${port%/}
  "$build/tests/latency-proxy" "$port" "$delay" > "$work/proxy-$name.port" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/proxy-$name.port" ] && break; sleep 0.05; done
  proxied="${base%%:*}://${base#*://}"
  proxied="${proxied%:*}:$(head -1 "$work/proxy-$name.port")/"
  printf -v "direct_$name" %s "$base"
  printf -v "proxied_$name" %s "$proxied"
}
publish() { "$build/src/korvex-publish" "$1" "$2" --version "$3" --build "$4" >/dev/null; }
publish "$work/builds/small/Game.app" "$work/srv-small" 1 1
publish "$work/builds/pak/Game.app" "$work/srv-pak" 1 1
serve small
serve pak
if [ "$https" = 0 ]; then
  publish "$work/builds/pak4/Game.app" "$work/srv-pak4" 1 1
  publish "$work/builds/mixed/Game.app" "$work/srv-mixed" 1 1
  publish "$work/builds/ref/old/Game.app" "$work/srv-ref" 1.0 1
  cp "$work/srv-ref/manifest.json" "$work/ref-old.json"
  publish "$work/builds/ref/new/Game.app" "$work/srv-ref" 1.1 2
  cp "$work/srv-ref/manifest.json" "$work/ref-new.json"
  serve pak4
  serve mixed
  serve ref
fi

objects() {  # MANIFEST URL -> a curl config of every object
  python3 - "$1" "$2" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
seen = set()
for f in m["files"]:
    for c in (f.get("c") or [f]):
        if c["h"] not in seen:
            seen.add(c["h"])
            print(f"url = {sys.argv[2]}files/{c['h']}\noutput = {c['h']}")
PY
}
objects "$work/srv-small/manifest.json" "$proxied_small" > "$work/small.cfg"
objects "$work/srv-pak/manifest.json" "$proxied_pak" > "$work/pak.cfg"
if [ "$https" = 0 ]; then
  objects "$work/srv-pak4/manifest.json" "$proxied_pak4" > "$work/pak4.cfg"
  objects "$work/srv-mixed/manifest.json" "$proxied_mixed" > "$work/mixed.cfg"
fi
# The small files' objects, by the size they are written at.
[ "$https" = 1 ] || small_objects=$(python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
print(" ".join(f["h"] for f in m["files"] if not f.get("c") and f["s"] == 2048))' "$work/srv-mixed/manifest.json")

launcher() {  # URL -> seconds
  local start
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$1" "$build/src/korvex-launcher" --headless >/dev/null
  since "$start"
}
fresh() {  # URL -> seconds of a fresh install
  rm -rf "$work/data"; sync
  launcher "$1"
}
peak() {  # URL -> peak anonymous KiB of a fresh install, from a run of its own with the probe
  rm -rf "$work/data"; sync
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$1" "$build/bench/probe-launcher" --headless >/dev/null 2>"$work/probe.err"
  awk '/peak anonymous memory/ {print $4}' "$work/probe.err"
}
curl8() {  # CONFIG -> seconds
  local start
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  start=$(now)
  (cd "$work/curl" && curl -s --no-progress-meter --parallel --parallel-max 8 -K "$1" 2>/dev/null)
  since "$start"
}
last_small() {  # START -> seconds from START to the end of the last small file's request
  python3 - "$1" "$work/ngx-mixed/access.log" $small_objects <<'PY'
import sys
start, log, wanted = float(sys.argv[1]), sys.argv[2], set(sys.argv[3:])
ends = [float(l.split()[3]) for l in open(log) if l.split()[0].rsplit("/", 1)[-1] in wanted]
print(max(ends) - start if len(ends) >= len(wanted) else float("nan"))
PY
}
mixed() {  # -> seconds of a fresh install of both, and to its last small file
  local start total
  rm -rf "$work/data"; sync
  : > "$work/ngx-mixed/access.log"
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$proxied_mixed" "$build/src/korvex-launcher" --headless >/dev/null
  total=$(since "$start")
  echo "$total $(last_small "$start")"
}
mixed_curl() {  # -> seconds of curl fetching every object, and to its last small file
  local start total
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  : > "$work/ngx-mixed/access.log"
  start=$(now)
  (cd "$work/curl" && curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/mixed.cfg" 2>/dev/null)
  total=$(since "$start")
  echo "$total $(last_small "$start")"
}
update() {  # URL -> seconds of the update from the old reference build to the new one
  # The old build is always installed over loopback: only the update is timed.
  rm -rf "$work/data"
  cp "$work/ref-old.json" "$work/srv-ref/manifest.json"
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$direct_ref" "$build/src/korvex-launcher" --headless >/dev/null
  cp "$work/ref-new.json" "$work/srv-ref/manifest.json"
  sync
  launcher "$1"
}

curl_as() {  # CONFIG SYNC CURL_OPTIONS... -> seconds
  local config=$1 flush=$2 start
  shift 2
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  sync
  start=$(now)
  (cd "$work/curl" && curl -s --no-progress-meter --cacert "$pki/ca.pem" --parallel "$@" -K "$config" 2>/dev/null)
  [ "$flush" = 1 ] && sync
  since "$start"
}

if [ "$https" = 1 ]; then
  results="$work/results.txt"
  : > "$results"
  for round in $(seq 1 "$rounds"); do
    echo "round $round of $rounds…" >&2
    small=$(fresh "$proxied_small")
    small_h2=$(curl_as "$work/small.cfg" 0 --http2 --parallel-max 64)
    small_h1=$(curl_as "$work/small.cfg" 0 --http1.1 --parallel-max 8)
    pakt="$(fresh "$proxied_pak") $(peak "$proxied_pak")"
    pak_h2=$(curl_as "$work/pak.cfg" 1 --http2 --parallel-max 64)
    pak_h1=$(curl_as "$work/pak.cfg" 1 --http1.1 --parallel-max 8)
    echo "$small $small_h2 $small_h1 $pakt $pak_h2 $pak_h1" >> "$results"
  done
  python3 - "$results" "$delay" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
def show(name, values, unit=""):
    print(f"  {name:<48} median {statistics.median(values):7.2f}{unit}   spread {min(values):.2f}-{max(values):.2f}{unit}")
print(f"{len(rows)} rounds, HTTPS, {sys.argv[2]} ms each way")
show("400 small files / curl --http2 -P64", [r[0] / r[1] for r in rows], "x")
show("400 small files / curl --http1.1 -P8", [r[0] / r[2] for r in rows], "x")
show("256 MiB pak / curl --http2 -P64 + sync", [r[3] / r[5] for r in rows], "x")
show("256 MiB pak / curl --http1.1 -P8 + sync", [r[3] / r[6] for r in rows], "x")
show("peak anonymous memory, 256 MiB pak", [r[4] / 1024 for r in rows], " MiB")
print("  seconds:")
for name, i in [("400 small files", 0), ("  curl --http2 -P64", 1), ("  curl --http1.1 -P8", 2),
                ("256 MiB pak", 3), ("  curl --http2 -P64 + sync", 5), ("  curl --http1.1 -P8 + sync", 6)]:
    show(name, [r[i] for r in rows], " s")
PY
  exit 0
fi

results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds…" >&2
  small=$(fresh "$proxied_small")
  small_curl=$(curl8 "$work/small.cfg")
  pakt="$(fresh "$proxied_pak") $(peak "$proxied_pak")"
  pak_curl=$(curl8 "$work/pak.cfg")
  pak4t="$(fresh "$proxied_pak4") $(peak "$proxied_pak4")"
  pak4_curl=$(curl8 "$work/pak4.cfg")
  # Which update goes first alternates, so that neither is always the one
  # that follows the other on the disk.
  if [ $((round % 2)) = 1 ]; then
    update_far=$(update "$proxied_ref")
    update_near=$(update "$direct_ref")
  else
    update_near=$(update "$direct_ref")
    update_far=$(update "$proxied_ref")
  fi
  mixedt=$(mixed)
  mixedt_curl=$(mixed_curl)
  echo "$small $small_curl $pakt $pak_curl $update_far $update_near $pak4t $pak4_curl $mixedt $mixedt_curl" >> "$results"
done

python3 - "$results" "$delay" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
def show(name, values, unit=""):
    print(f"  {name:<44} median {statistics.median(values):7.2f}{unit}   spread {min(values):.2f}-{max(values):.2f}{unit}")
print(f"{len(rows)} rounds, {sys.argv[2]} ms each way")
show("400 small files / curl --parallel-max 8", [r[0] / r[1] for r in rows], "x")
show("256 MiB chunked pak / curl --parallel-max 8", [r[2] / r[4] for r in rows], "x")
show("256 MiB pak of 4 MiB chunks / curl", [r[7] / r[9] for r in rows], "x")
show("delta update through the proxy / on loopback", [r[5] / r[6] for r in rows], "x")
show("pak + 400 small files / curl --parallel-max 8", [r[10] / r[12] for r in rows], "x")
show("peak anonymous memory, 256 MiB pak", [r[3] / 1024 for r in rows], " MiB")
show("peak anonymous memory, pak of 4 MiB chunks", [r[8] / 1024 for r in rows], " MiB")
print("  seconds:")
for name, i in [("400 small files", 0), ("  curl", 1), ("256 MiB pak", 2), ("  curl", 4),
                ("pak of 4 MiB chunks", 7), ("  curl", 9),
                ("delta update, proxy", 5), ("delta update, loopback", 6),
                ("pak + 400 small files", 10), ("  to the last small file", 11),
                ("  curl", 12), ("  curl, to the last small file", 13)]:
    show(name, [r[i] for r in rows], " s")
PY
