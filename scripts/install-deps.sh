#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the demo need.
# Idempotent: does nothing (and says nothing) when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qcoro-qt6-dev
  libgl-dev
  libssl-dev libarchive-dev libcurl4-openssl-dev libnghttp2-dev libsimdjson-dev libzstd-dev zstd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl zip unzip rsync xvfb xauth python3 time
  fonts-dejavu-core
  clang libfuzzer-14-dev libclang-rt-14-dev
  qt6-translations-l10n qt6-wayland patchelf desktop-file-utils
  rclone swift swift-proxy swift-account swift-container swift-object memcached
  microsocks tinyproxy xfsprogs btrfs-progs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
