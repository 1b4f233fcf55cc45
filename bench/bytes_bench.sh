#!/usr/bin/env bash
# The bytes over the network of an update between two builds, and what other
# techniques send for the same pair (MB = 10^6 bytes, nginx's body bytes):
#   the launcher fetching the raw objects (published with --no-forms), and in
#   its smaller forms (compressed objects, patches against what the player
#   holds); rsync --no-whole-file and rsync with zstd -19 (through an rsync
#   daemon on loopback); the same objects each compressed with zstd -19; each
#   changed file as one zstd -19 --long=31 patch against its old self; and a
#   fresh install raw, with forms, and as every object at zstd -19.
# Symbolic links, which the publisher refuses, are dropped, with the folders
# they leave empty. With root, the update with forms and rsync -z are also
# timed over loopback limited to RATE (tc on lo; --no-rate to skip).
#
#   bench/bytes_bench.sh [--rate 100mbit] [--no-rate] [--taskset 0,1] [--cache DIR] OLD_DIR NEW_DIR [BUILD_DIR]
#   bench/bytes_bench.sh [...] --debian PKG[,PKG] OLD_VERSION NEW_VERSION [BUILD_DIR]
#
# --debian fetches the packages at both versions with apt-get download and
# unpacks them as the two builds. What it fetched, unpacked and turned into
# bundles is kept in the cache (default ~/.cache/korvex-bytes-bench) for the
# next run. --taskset runs the publisher on those cores (its cost on two).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
exec python3 "$here/bench/bytes_bench.py" "$@"
