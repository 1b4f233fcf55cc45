# Shared by the benchmark scripts, sourced after they set their defaults
# (rounds, pak, delay) and help_lines, the range of their header to print for
# --help: reads the options and the build folder, and defines the clock.
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --pak) pak=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    -h|--help) sed -n "${help_lines}p" "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-$here/build}" && pwd)
now() { date +%s.%N; }
since() { python3 -c "print($(now) - $1)"; }
