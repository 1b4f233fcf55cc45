#!/usr/bin/env bash
# The whole-update benchmark: a synthetic 1 GiB build updated to a second one,
# both served by nginx on loopback, next to rsync, a read-and-digest floor, and
# curl plus sha256sum for a fresh install. Prints ratios.
#   bench/update_bench.sh [BUILD_DIR] [PAK_BYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
pak=${2:-1073741824}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-bench.XXXXXX")
trap 'kill $(cat "$work/nginx/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

now() { date +%s.%N; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "making builds ($pak-byte pak)…"
python3 "$here/bench/make_builds.py" "$work/builds" "$pak"
"$build/src/korvex-publish" "$work/builds/old/Game.app" "$work/srv-old" --version 1.0 --build 1 >/dev/null
cp -a "$work/srv-old" "$work/srv"
"$build/src/korvex-publish" "$work/builds/new/Game.app" "$work/srv-new" --version 1.1 --build 2 >/dev/null
"$build/src/korvex-publish" "$work/builds/new/Game.app" "$work/srv" --version 1.1 --build 2 >/dev/null
cp "$work/srv-old/manifest.json" "$work/old.json"
cp "$work/srv-new/manifest.json" "$work/new.json"

base=$("$here/scripts/serve-folder.sh" "$work/srv" "$work/nginx")
cp "$work/old.json" "$work/srv/manifest.json"

# Runs the launcher while sampling its anonymous memory; prints seconds and peak KiB.
run_launcher() {
  local start end peak=0 pid
  start=$(now)
  XDG_DATA_HOME="$work/data" KORVEX_UPDATE_URL="$base" "$build/src/korvex-launcher" --headless >/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local a
    a=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$a" ] && [ "$a" -gt "$peak" ] && peak=$a
    sleep 0.02
  done
  wait "$pid"
  end=$(now)
  echo "$(python3 -c "print($end - $start)") $peak"
}

echo "fresh install…"
sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
read -r install_s install_peak < <(run_launcher)
# curl fetching the same objects, then sha256sum-class verification.
python3 - "$work/old.json" > "$work/objects.txt" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for f in m["files"]:
    for c in (f.get("c") or [f]):
        print(c["h"])
PY
mkdir -p "$work/curl"
sync
start=$(now)
sed "s|^|url = ${base}files/|" "$work/objects.txt" > "$work/curl.cfg"
(cd "$work/curl" && curl -s --remote-name-all -K "$work/curl.cfg")
(cd "$work/curl" && sha256sum -- * >/dev/null)
curl_s=$(python3 -c "print($(now) - $start)")

echo "update…"
cp "$work/new.json" "$work/srv/manifest.json"
: > "$work/nginx/access.log"
sync  # nothing of the set-up left for the launcher's flush to write
read -r update_s update_peak < <(run_launcher)
fetched=$(awk '$1 ~ /^\/files\// {s += $3} END {print s+0}' "$work/nginx/access.log")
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
diff -r "$work/builds/new/Game.app" "$work/data/Tessaravell/game/Game.app" >/dev/null && same=yes || same=NO

cp -a "$work/builds/old/Game.app" "$work/rsync-target"
sync
start=$(now)
rsync -a --no-whole-file --delete "$work/builds/new/Game.app/" "$work/rsync-target/"
rsync_s=$(python3 -c "print($(now) - $start)")
sync
rsync_sync_s=$(python3 -c "print($(now) - $start)")

start=$(now)
sha256sum "$work/builds/old/Game.app/data/game.pak" "$work/builds/new/Game.app/data/game.pak" >/dev/null
floor_s=$(python3 -c "print($(now) - $start)")

cat <<REPORT
update:          ${update_s}s  = $(ratio "$update_s" "$rsync_s") x rsync (${rsync_s}s), $(ratio "$update_s" "$rsync_sync_s") x rsync+sync (${rsync_sync_s}s),
                 $(ratio "$update_s" "$floor_s") x read+digest floor (${floor_s}s); game folder equals new build: $same
bytes fetched:   $fetched = $(ratio "$fetched" "$lacking") x lacking chunks and files ($lacking)
fresh install:   ${install_s}s  = $(ratio "$install_s" "$curl_s") x curl + sha256sum (${curl_s}s)
peak anon mem:   update $((update_peak / 1024)) MiB, install $((install_peak / 1024)) MiB
REPORT
