#!/usr/bin/env bash
# Installs the Debian packages that building and testing Corvale need (skips what is there;
# dpkg-dev, file and systemd are for the package tests: dpkg-shlibdeps, systemd-analyze);
# with "fuzz", also clang and its libFuzzer and sanitizer runtimes for the fuzz preset.
#   scripts/deps.sh [fuzz]
set -euo pipefail
packages=(cmake ninja-build g++ clang pkg-config libicu-dev libgtest-dev libgmock-dev
          libbenchmark-dev libpugixml-dev nlohmann-json3-dev libquickfix-dev
          librabbitmq-dev rabbitmq-server amqp-tools dpkg-dev file systemd jq)
if [ "${1:-}" = fuzz ]; then
  packages+=(libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
