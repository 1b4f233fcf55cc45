#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs one of them.
#   scripts/fuzz.sh TARGET SECONDS [RUNS]
# TARGET: manifest, chunk_list, unzip, head_rules, proxy, listing, piece_log, forms or trust. Stops after SECONDS or RUNS
# executions, whichever comes first. The seeds in fuzz/corpus/TARGET are read,
# never written: new inputs go to build-fuzz/corpus/TARGET, crashes to
# build-fuzz/crashes/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  manifest|chunk_list|unzip|head_rules|proxy|listing|piece_log|forms|trust) target=$1 ;;
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 manifest|chunk_list|unzip|head_rules|proxy|listing|piece_log|forms|trust SECONDS [RUNS]" >&2; exit 64 ;;
esac
seconds=${2:?give SECONDS}
runs=${3:--1}
scripts/install-deps.sh
build=${KORVEX_FUZZ_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKORVEX_FUZZ=ON >/dev/null
cmake --build "$build" --target "fuzz_$target"
mkdir -p "$build/corpus/$target" "$build/crashes/$target"
# The unpacker writes a folder per input: on a memory file system it runs twice as fast.
[ -w /dev/shm ] && export TMPDIR=/dev/shm
exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 \
  -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "fuzz/corpus/$target"
