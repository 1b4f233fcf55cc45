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
# A private authority and a certificate for "localhost" in folder $1, for
# nginx's HTTPS; trusted through SSL_CERT_FILE, as the launcher reads it.
# Sets pki (the folder) and tls (certificate and key, for serve-folder.sh).
make_authority() {
  pki=$1
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" \
    -days 2 -subj "/CN=Korvex Bench CA" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/server.key" \
    -out "$pki/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' > "$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -out "$pki/server.pem" -days 2 -extfile "$pki/server.ext" 2>/dev/null
  tls=("$pki/server.pem" "$pki/server.key")
  export SSL_CERT_FILE="$pki/ca.pem"
}
