#!/usr/bin/env bash
# The demo: builds the launcher, makes a small sample game, publishes it,
# serves it with nginx on 127.0.0.1 and starts the launcher window against it
# (or `--headless --play` without a display). Everything lives in demo-data/;
# the user's real data folder is never touched.
#
#   scripts/demo.sh           publish the first build (again) and launch
#   scripts/demo.sh --next    publish the next build with a few edits, so the
#                             launcher shows a chunked update, and launch
#   scripts/demo.sh --cdn     the release story on a local object store behind
#                             a cache (OpenStack Swift and nginx): publish,
#                             push, install, the next build, report, update
#   scripts/demo.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

next=0
cdn=0
case "${1:-}" in
  "") ;;
  --next) next=1 ;;
  --cdn) cdn=1 ;;
  -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 64 ;;
esac

scripts/build.sh
bin="$root/${KORVEX_BUILD_DIR:-build}/src"
demo="$root/demo-data"
game="$demo/builds/Tessaravell.app"
mkdir -p "$demo"

# The sample game: an AppDir whose AppRun says it was started, and with what,
# plus a large data file so that chunks matter.
make_first_build() {
  rm -rf "$game"
  mkdir -p "$game/data"
  cat > "$game/AppRun" <<'RUN'
#!/bin/sh
here=$(dirname "$0")
msg="Tessaravell $(cat "$here/VERSION") started with arguments: $*"
echo "$msg"
echo "$msg" >> "$here/../../../../demo-started.log" 2>/dev/null || true
if [ -n "${DISPLAY:-}" ] && command -v xmessage >/dev/null; then xmessage -center "$msg" & fi
RUN
  chmod +x "$game/AppRun"
  head -c 25165824 /dev/urandom > "$game/data/world.pak"
  echo "Tessaravell sample game" > "$game/README.txt"
  echo 1 > "$demo/build-number"
  echo "0.1" > "$game/VERSION"
}
# The next build: a few 4 KiB edits and an insertion in the large file.
make_next_build() {
  python3 - "$game/data/world.pak" <<'PY'
import os, random, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
rng = random.Random()
for _ in range(3):
    at = rng.randrange(len(data) - 4096)
    data[at:at + 4096] = os.urandom(4096)
at = rng.randrange(len(data))
data[at:at] = os.urandom(65536)
open(path, "wb").write(data)
PY
  echo $(( $(cat "$demo/build-number") + 1 )) > "$demo/build-number"
  echo "0.$(cat "$demo/build-number")" > "$game/VERSION"
}
launch() {
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$bin/korvex-launcher"
  else
    echo "No display: running the launcher headless."
    "$bin/korvex-launcher" --headless --play || true
  fi
}

if [ "$cdn" = 1 ]; then
  # The release story on an object store behind a CDN.
  stack="$demo/cdn-stack"
  out="$demo/cdn-out"
  eval "$(scripts/swift-stack.sh start "$stack")"
  export RCLONE_CONFIG
  trap 'scripts/swift-stack.sh stop "$stack"' EXIT
  rm -rf "$out" "$demo/cdn-user"
  export XDG_DATA_HOME="$demo/cdn-user" KORVEX_UPDATE_URL="$CDN_URL"
  step() { printf '\n== %s\n' "$*"; }
  make_first_build
  step "publish build 1 and push it to swift:$CONTAINER"
  "$bin/korvex-publish" "$game" "$out" --version 0.1 --build 1
  "$bin/korvex-publish" push "$out" "swift:$CONTAINER"
  step "install it through the cache at $CDN_URL"
  "$bin/korvex-launcher" --headless
  step "publish build 2 (a few edits in the large file) and push it"
  make_next_build
  "$bin/korvex-publish" "$game" "$out" --version 0.2 --build 2
  "$bin/korvex-publish" push "$out" "swift:$CONTAINER"
  step "what the update costs each player"
  "$bin/korvex-publish" report "swift:$CONTAINER"
  step "update to build 2"
  launch
  awk '$1 ~ /\/files\// {n++; s += $3} END {printf "The cache served %d objects, %d bytes, in all.\n", n, s}' "$stack/cdn.log"
  exit 0
fi

if [ ! -f "$game/data/world.pak" ] || [ "$next" = 0 ]; then
  # The first build, published afresh (build numbers only go up in a server folder).
  make_first_build
  rm -rf "$demo/server"
else
  make_next_build
fi
build=$(cat "$demo/build-number")
"$bin/korvex-publish" "$game" "$demo/server" --version "0.$build" --build "$build"

# Serve it.
base=$(scripts/serve-folder.sh "$demo/server" "$demo/nginx")
trap 'kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true' EXIT
echo "Update server: $base (serving $demo/server)"

: > "$demo/nginx/access.log"
export XDG_DATA_HOME="$demo/user-data"
export KORVEX_UPDATE_URL="$base"
launch
awk '$1 ~ /^\/files\// {n++; s += $3} END {printf "This run fetched %d objects, %d bytes, from the update server.\n", n, s}' \
  "$demo/nginx/access.log"
