#!/usr/bin/env bash
# An object store behind a CDN on loopback, for tests and the demo: OpenStack
# Swift (one node, one replica, tempauth, the s3api middleware) and, in front
# of it, nginx with proxy_cache standing in for the CDN.
#
#   scripts/swift-stack.sh start STATE_DIR [CONTAINER]   (default container: game)
#   scripts/swift-stack.sh stop STATE_DIR
#
# start prints, and writes to STATE_DIR/env, shell assignments:
#   SWIFT_URL      the public container through Swift itself
#   CDN_URL        the same container through the caching nginx
#   RCLONE_CONFIG  an rclone configuration with two remotes for the account:
#                  "swift" (rclone's swift backend) and "s3" (its s3 backend),
#                  so that swift:CONTAINER and s3:CONTAINER both name it
#   CONTAINER      the container's name
# The container is readable by anyone (X-Container-Read: .r:*,.rlistings),
# so a launcher installs from either address without credentials.
# Swift reads /etc/swift/swift.conf from that fixed path; the Debian package
# installs one, and this script writes a minimal one (as root) if it is gone.
# Servers run in the foreground with -v, their logs in STATE_DIR/*.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # Swift's own interpreter, whatever python3 is on PATH
usage() { echo "usage: $0 start|stop STATE_DIR [CONTAINER]" >&2; exit 64; }
[ $# -ge 2 ] || usage
command=$1
mkdir -p "$2"
state=$(cd "$2" && pwd)
container=${3:-game}

stop() {
  for pidfile in "$state"/*.pid; do
    [ -e "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

if [ "$command" = stop ]; then stop; exit 0; fi
[ "$command" = start ] || usage

missing=()
for tool in /usr/bin/swift-proxy-server /usr/bin/swift-object-server /usr/bin/swift-container-server \
            /usr/bin/swift-account-server /usr/bin/memcached /usr/bin/rclone /usr/sbin/nginx; do
  [ -x "$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "swift-stack: missing ${missing[*]} (scripts/install-deps.sh installs them)" >&2
  exit 69
fi
if [ ! -e /etc/swift/swift.conf ]; then
  mkdir -p /etc/swift 2>/dev/null && printf '[swift-hash]\nswift_hash_path_suffix = korvex\nswift_hash_path_prefix = korvex\n[storage-policy:0]\nname = Policy-0\ndefault = yes\n' \
    > /etc/swift/swift.conf 2>/dev/null || { echo "swift-stack: /etc/swift/swift.conf is missing and cannot be written" >&2; exit 69; }
fi

stop
rm -rf "$state/etc" "$state/srv"
mkdir -p "$state/etc" "$state/srv/d1" "$state/cache"
read -r mport aport cport oport pport nport < <("$python" - <<'PY'
import socket
socks = []
for _ in range(6):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])
PY
)

# The three rings in one interpreter: one device, one replica, 2^6 partitions.
"$python" - "$state/etc" "$aport" "$cport" "$oport" <<'PY'
import sys
from swift.common.ring import RingBuilder
folder, ports = sys.argv[1], dict(zip(("account", "container", "object"), map(int, sys.argv[2:5])))
for name, port in ports.items():
    b = RingBuilder(6, 1, 1)
    b.add_dev({"id": 0, "region": 1, "zone": 1, "ip": "127.0.0.1", "port": port, "device": "d1", "weight": 1})
    b.rebalance()
    b.get_ring().save(f"{folder}/{name}.ring.gz")
PY

common="devices = $state/srv
mount_check = false
disable_fallocate = true
swift_dir = $state/etc
bind_ip = 127.0.0.1
workers = 0
log_level = WARNING"
for server in account container object; do
  port_var=${server:0:1}port
  cat > "$state/etc/$server-server.conf" <<CONF
[DEFAULT]
bind_port = ${!port_var}
$common
[pipeline:main]
pipeline = $server-server
[app:$server-server]
use = egg:swift#$server
CONF
done
cat > "$state/etc/proxy-server.conf" <<CONF
[DEFAULT]
bind_port = $pport
$common
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin
[filter:s3api]
use = egg:swift#s3api
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$mport
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
CONF

/usr/bin/memcached -l 127.0.0.1 -p "$mport" -U 0 -m 64 -u "$(id -un)" > "$state/memcached.log" 2>&1 &
echo $! > "$state/memcached.pid"
for server in account container object proxy; do
  "$python" "/usr/bin/swift-$server-server" "$state/etc/$server-server.conf" -v > "$state/$server.log" 2>&1 &
  echo $! > "$state/$server.pid"
done

# The CDN: nginx caching what Swift serves, as an edge would.
cat > "$state/nginx.conf" <<CONF
daemon on;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 1;
pid $state/nginx.pid;
error_log $state/nginx-error.log;
events { worker_connections 256; }
http {
  log_format cdn '\$uri \$status \$body_bytes_sent \$upstream_cache_status';
  access_log $state/cdn.log cdn;
  client_body_temp_path $state/cache;
  proxy_temp_path $state/cache/tmp;
  proxy_cache_path $state/cache/edge levels=1:2 keys_zone=edge:16m max_size=4g inactive=1d use_temp_path=off;
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://127.0.0.1:$pport;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache edge;
      proxy_cache_revalidate on;
      proxy_cache_lock on;
      proxy_cache_valid 200 206 10m;
      proxy_cache_valid 404 10s;
      proxy_cache_use_stale error timeout updating;
    }
  }
}
CONF
/usr/sbin/nginx -c "$state/nginx.conf" -p "$state"

# Ready once every server listens (each takes a few seconds to start);
# then the account's token and the container.
for port in "$mport" "$aport" "$cport" "$oport" "$pport"; do
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
done
auth=$(curl -sf -D - -o /dev/null -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" "http://127.0.0.1:$pport/auth/v1.0") \
  || { echo "swift-stack: the proxy did not start; see $state/proxy.log" >&2; stop; exit 1; }
token=$(printf '%s\n' "$auth" | tr -d '\r' | sed -n 's/^X-Auth-Token: //Ip')
storage=$(printf '%s\n' "$auth" | tr -d '\r' | sed -n 's/^X-Storage-Url: //Ip')
curl -sf -X PUT -H "X-Auth-Token: $token" -H "X-Container-Read: .r:*,.rlistings" "$storage/$container" >/dev/null \
  || { echo "swift-stack: cannot make the container; see $state/proxy.log" >&2; stop; exit 1; }
account_path=${storage#http://127.0.0.1:$pport}

cat > "$state/rclone.conf" <<CONF
[swift]
type = swift
user = test:tester
key = testing
auth = http://127.0.0.1:$pport/auth/v1.0

[s3]
type = s3
provider = Other
access_key_id = test:tester
secret_access_key = testing
endpoint = http://127.0.0.1:$pport
region = us-east-1
force_path_style = true
# The container exists, public: asking for it to be made would reset its ACL.
no_check_bucket = true
CONF

cat > "$state/env" <<ENV
SWIFT_URL=http://127.0.0.1:$pport$account_path/$container/
CDN_URL=http://127.0.0.1:$nport$account_path/$container/
RCLONE_CONFIG=$state/rclone.conf
CONTAINER=$container
ENV
cat "$state/env"
