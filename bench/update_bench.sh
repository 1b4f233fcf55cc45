#!/usr/bin/env bash
# The whole-update benchmark. A synthetic build (a large pak and a few hundred
# small files) and its next build are served by nginx on loopback; each
# measurement is taken in the same round as its baseline:
#   delta update   vs rsync -a --no-whole-file --delete of the same trees,
#                  and vs rsync followed by sync
#   fresh install  vs curl fetching the same objects + openssl dgst -sha256,
#                  and vs that followed by sync (the install ends on disk)
#   korvex-publish vs cp -a of the build + openssl dgst -sha256 of it
# plus the bytes fetched against the chunk rule's minimum, the peak anonymous
# memory and the longest main-thread stall (bench/probe_launcher.cpp).
# Two floors are measured in the same round, to show what bounds the time:
#   update  vs the larger of: the installed pak replaced by the new one on
#           disk (written, renamed over the old one, synced) and one
#           openssl dgst -sha256 of the new pak (the whole-file check is one
#           stream)
#   publish vs writing what it stores (the build, and its chunked files once
#           more as chunks) and syncing
# Rounds are interleaved; the report gives medians and spreads.
#
#   bench/update_bench.sh [--rounds N] [--pak BYTES] [--delay MS] [--in-place] [--busy]
#                         [--work DIR | --fs ext4|xfs|xfs-noreflink|btrfs] [BUILD_DIR]
#
# --delay MS also runs the update and the install through a loopback proxy
# that holds every piece of data MS milliseconds each way
# (tests/support/latency_proxy.cpp). --work DIR works (builds, server,
# installs, the peers' copies) in DIR, for instance on another file system;
# --fs, as root, makes one in a loop file of ten times the pak (XFS with
# reflink, or without it to see what sharing extents gains, btrfs or ext4),
# mounts it for the run and removes it after. The
# report names the file system and the CPU's SHA-256 speed (one core,
# openssl), which bounds the update's one digest pass over the new pak.
# --in-place edits the pak without the insertion, so every unchanged byte
# keeps its offset (what a file system sharing extents can share all of).
# The floors write their bytes (cp --reflink=never): on XFS and btrfs a
# plain cp would share them instead. --busy keeps every core busy with a
# program at niceness 5 through all the rounds (another program's work on
# the player's machine); KORVEX_PROBE_NICENESS=N in the environment gives the
# launcher's background threads niceness N instead of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
pak=1073741824
delay=0
help_lines=2,39
where=""
fs=""
edit=""
busy=0
notes=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) where=$2; shift 2 ;;
    --fs) fs=$2; shift 2 ;;
    --in-place) edit=in-place; shift ;;
    --busy) busy=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"
mounted=""
if [ -n "$fs" ]; then
  [ "$(id -u)" = 0 ] || { echo "$0: --fs needs root (a loop device and a mount)" >&2; exit 1; }
  image=$(mktemp "${TMPDIR:-/tmp}/korvex-fs.XXXXXX")
  truncate -s $((pak * 10 + (1 << 30))) "$image"
  case "$fs" in
    xfs) mkfs.xfs -q -f -m reflink=1 "$image" ;;
    xfs-noreflink) mkfs.xfs -q -f -m reflink=0 "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    ext4) mkfs.ext4 -q -F "$image" ;;
    *) echo "$0: --fs takes ext4, xfs, xfs-noreflink or btrfs" >&2; exit 64 ;;
  esac
  mounted=$(mktemp -d "${TMPDIR:-/tmp}/korvex-mnt.XXXXXX")
  mount -o loop "$image" "$mounted"
  where=$mounted
fi
work=$(mktemp -d "${where:-${TMPDIR:-/tmp}}/korvex-bench.XXXXXX")
burners=()
cleanup() {
  [ ${#burners[@]} -gt 0 ] && kill "${burners[@]}" 2>/dev/null || true
  kill "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$mounted" ]; then
    umount "$mounted" && rmdir "$mounted"
    rm -f "$image"
  fi
}
trap cleanup EXIT
# What the work sits on, and how fast this CPU digests (one core).
fs_name=$(stat -f -c %T "$work")
[ "$fs" = xfs-noreflink ] && fs_name="xfs without reflink"
head -c $((256 << 20)) /dev/urandom > "$work/digest-probe"
digest_start=$(now)
openssl dgst -sha256 "$work/digest-probe" >/dev/null
digest_speed=$(python3 -c "print(round(256 / ($(now) - $digest_start)))")
rm -f "$work/digest-probe"
sha_ni=$(grep -qw sha_ni /proc/cpuinfo && echo "SHA-NI" || echo "no SHA-NI")
# OPENSSL_ia32cap=":~0x20000000" hides SHA-NI from OpenSSL, and so from the launcher.
[ -n "${OPENSSL_ia32cap:-}" ] && sha_ni="$sha_ni, OPENSSL_ia32cap=$OPENSSL_ia32cap"

echo "making builds ($pak-byte pak)…" >&2
python3 "$here/bench/make_builds.py" "$work/builds" "$pak" $edit
old_tree="$work/builds/old/Game.app"
new_tree="$work/builds/new/Game.app"
old_pak="$old_tree/data/game.pak"
new_pak="$new_tree/data/game.pak"
"$build/src/korvex-publish" "$old_tree" "$work/srv" --version 1.0 --build 1 >/dev/null
cp "$work/srv/manifest.json" "$work/old.json"
"$build/src/korvex-publish" "$new_tree" "$work/srv" --version 1.1 --build 2 >/dev/null
cp "$work/srv/manifest.json" "$work/new.json"
base=$("$here/scripts/serve-folder.sh" "$work/srv" "$work/nginx")
served=$base
if [ "$delay" != 0 ]; then
  port=${base##*:}
  port=${port%/}
  "$build/tests/latency-proxy" "$port" "$delay" > "$work/proxy.port" &
  proxy_pid=$!
  for _ in $(seq 50); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
  served="http://127.0.0.1:$(head -1 "$work/proxy.port")/"
fi

# Every object a fresh install of the new build fetches, and the bytes an
# update from the old build must fetch at least.
python3 - "$work/new.json" > "$work/objects.txt" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
seen = set()
for f in m["files"]:
    for c in (f.get("c") or [f]):
        if c["h"] not in seen:
            seen.add(c["h"])
            print(c["h"])
PY
sed "s|^|url = ${served}files/|" "$work/objects.txt" > "$work/curl.cfg"
lacking=$(python3 - "$work/old.json" "$work/new.json" <<'PY'
import json, sys
old, new = (json.load(open(p)) for p in sys.argv[1:3])
by_path = {f["p"]: f for f in old["files"]}
digests = {f["h"] for f in old["files"]}
total = 0
for f in new["files"]:
    was = by_path.get(f["p"])
    if was and was["h"] == f["h"]:
        continue
    if f.get("c"):
        local = {c["h"] for c in (was or {}).get("c") or []}
        total += sum(c["s"] for c in f["c"] if c["h"] not in local)
    elif f["h"] not in digests:
        total += f["s"]
print(total)
PY
)

# Runs the probed launcher on the data folder; prints seconds, peak anonymous
# KiB, stall ms and the KiB it sent toward the disk (0 from a probe that does
# not say).
run_launcher() {
  local start
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$served" "$build/bench/probe-launcher" --headless \
    >/dev/null 2>"$work/probe.err" || { echo "launcher failed: $(cat "$work/probe.err")" >&2; exit 1; }
  echo "$(since "$start") $(awk '/peak anonymous memory/ {print $4}' "$work/probe.err") $(awk '/main-thread stall/ {print $3}' "$work/probe.err")" \
       "$(awk '/disk writes/ {w = $3} END {print w + 0}' "$work/probe.err")"
}

# Before each timed step: nothing of the set-up left to write back.
settle() { sync; sleep 1; }

if [ "$busy" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    nice -n 5 bash -c 'while :; do :; done' &
    burners+=($!)
  done
  notes="every core kept busy by a program at niceness 5"
fi
if [ -n "${KORVEX_PROBE_NICENESS:-}" ]; then
  notes="${notes:+$notes; }the launcher's background threads at niceness $KORVEX_PROBE_NICENESS"
fi

results="$work/results.txt"
: > "$results"
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds…" >&2
  # The old build installed, then updated to the new one.
  rm -rf "$work/data"
  cp "$work/old.json" "$work/srv/manifest.json"
  run_launcher >/dev/null
  cp "$work/new.json" "$work/srv/manifest.json"
  : > "$work/nginx/access.log"
  settle
  read -r update_s update_kib update_stall update_written < <(run_launcher)
  fetched=$(awk '$1 ~ /^\/files\// {s += $3} END {print s+0}' "$work/nginx/access.log")
  diff -r "$new_tree" "$work/data/Tessaravell/game/Game.app" >/dev/null || { echo "update left another tree" >&2; exit 1; }

  # rsync of the same trees.
  rm -rf "$work/rsync"
  cp -a "$old_tree" "$work/rsync"
  settle
  start=$(now)
  rsync -a --no-whole-file --delete "$new_tree/" "$work/rsync/"
  rsync_s=$(since "$start")
  sync
  rsync_sync_s=$(since "$start")

  # The update's floor: the pak replaced on disk, and its one digest stream.
  rm -rf "$work/floor"
  mkdir -p "$work/floor"
  cp --reflink=never "$old_pak" "$work/floor/game.pak"
  settle
  start=$(now)
  cp --reflink=never "$new_pak" "$work/floor/game.pak.new"
  mv -f "$work/floor/game.pak.new" "$work/floor/game.pak"
  sync
  replace_s=$(since "$start")
  start=$(now)
  openssl dgst -sha256 "$new_pak" >/dev/null
  digest_s=$(since "$start")
  rm -rf "$work/floor"

  # A fresh install of the new build, and curl + openssl over the same objects.
  rm -rf "$work/data"
  settle
  read -r install_s install_kib install_stall _ < <(run_launcher)
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  settle
  start=$(now)
  (cd "$work/curl" && curl -s --remote-name-all -K "$work/curl.cfg")
  (cd "$work/curl" && ls | xargs openssl dgst -sha256 >/dev/null)
  curl_s=$(since "$start")
  sync  # the launcher's install ends on disk; this is the same floor with that step
  curl_sync_s=$(since "$start")

  # Publishing the new build, and cp -a + openssl over the same tree.
  rm -rf "$work/pub" "$work/cp"
  settle
  start=$(now)
  "$build/src/korvex-publish" "$new_tree" "$work/pub" --version 1.1 --build 2 >/dev/null
  publish_s=$(since "$start")
  rm -rf "$work/pub"
  settle
  start=$(now)
  cp -a "$new_tree" "$work/cp"
  find "$new_tree" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
  cp_s=$(since "$start")
  rm -rf "$work/cp"
  # The publisher's floor: the same bytes written and synced.
  settle
  start=$(now)
  cp -a --reflink=never "$new_tree" "$work/cp"
  cp --reflink=never "$new_pak" "$work/cp/chunks"
  sync
  store_s=$(since "$start")
  rm -rf "$work/cp"

  echo "$update_s $rsync_s $rsync_sync_s $install_s $curl_s $publish_s $cp_s $fetched $lacking" \
       "$update_kib $install_kib $update_stall $install_stall $curl_sync_s $replace_s $digest_s $store_s $update_written" >> "$results"
done

python3 - "$results" "$delay" "$fs_name" "$digest_speed" "$sha_ni" "${edit:-with an insertion}" "$notes" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
delay = sys.argv[2]
print(f"on {sys.argv[3]}; SHA-256 at {sys.argv[4]} MiB/s on one core ({sys.argv[5]}); pak edited {sys.argv[6]}")
if sys.argv[7]:
    print(sys.argv[7])
col = lambda i: [r[i] for r in rows]
def show(name, values, unit=""):
    med = statistics.median(values)
    print(f"  {name:<34} median {med:8.2f}{unit}   spread {min(values):.2f}-{max(values):.2f}{unit}")
print(f"{len(rows)} rounds" + (f", through a proxy adding {delay} ms each way" if delay != "0" else ", nginx on loopback"))
show("update / rsync", [r[0] / r[1] for r in rows], "x")
show("update / (rsync + sync)", [r[0] / r[2] for r in rows], "x")
show("fresh install / (curl + openssl)", [r[3] / r[4] for r in rows], "x")
show("install / (curl + openssl + sync)", [r[3] / r[13] for r in rows], "x")
show("publish / (cp -a + openssl)", [r[5] / r[6] for r in rows], "x")
show("update / floor (replace on disk | digest)", [r[0] / max(r[14], r[15]) for r in rows], "x")
show("publish / floor (its bytes written, synced)", [r[5] / r[16] for r in rows], "x")
show("bytes fetched / chunk-rule minimum", [r[7] / r[8] if r[8] else 1 for r in rows], "x")
print("  seconds:")
for name, i in [("update", 0), ("rsync", 1), ("rsync + sync", 2), ("fresh install", 3), ("curl + openssl", 4), ("curl + openssl + sync", 13),
                ("publish", 5), ("cp -a + openssl", 6),
                ("floor: pak replaced on disk", 14), ("floor: digest of the pak", 15), ("floor: publisher's bytes synced", 16)]:
    show(name, col(i), " s")
show("bytes the update wrote to disk", [v / 1024 for v in col(17)], " MiB")
show("peak anonymous memory, update", [v / 1024 for v in col(9)], " MiB")
show("peak anonymous memory, install", [v / 1024 for v in col(10)], " MiB")
show("longest main-thread stall, update", col(11), " ms")
show("longest main-thread stall, install", col(12), " ms")
PY
