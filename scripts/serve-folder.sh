#!/usr/bin/env bash
# Serves a folder with nginx on a free port of 127.0.0.1, in the background.
#   scripts/serve-folder.sh FOLDER STATE_DIR [CERTIFICATE KEY]
# With a certificate (made out to "localhost") it speaks HTTPS with HTTP/2.
# Prints the server's address. STATE_DIR gets nginx.conf, nginx.pid and
# access.log (one line per request: path, status, body bytes sent, the time
# it ended in seconds since the epoch).
# Stop it with: kill "$(cat STATE_DIR/nginx.pid)"
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 4 ] || { echo "usage: $0 FOLDER STATE_DIR [CERTIFICATE KEY]" >&2; exit 64; }
tls=""
scheme=http
host=127.0.0.1
if [ $# -eq 4 ]; then
  tls=" ssl http2; ssl_certificate $(readlink -f "$3"); ssl_certificate_key $(readlink -f "$4")"
  scheme=https
  host=localhost
fi
folder=$(cd "$1" && pwd)
mkdir -p "$2"
state=$(cd "$2" && pwd)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$state/nginx.conf" <<CONF
daemon on;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 64; }
http {
  log_format objects '\$uri \$status \$body_bytes_sent \$msec';
  access_log $state/access.log objects;
  client_body_temp_path $state;
  server { listen 127.0.0.1:$port$tls; root $folder; sendfile on; }
}
CONF
/usr/sbin/nginx -c "$state/nginx.conf" -p "$state"
echo "$scheme://$host:$port/"
