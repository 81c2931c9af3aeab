#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(g++ binutils cmake ninja-build pkg-config libssl-dev openssl libgtest-dev libcurl4-openssl-dev util-linux openvpn iproute2 iputils-ping procps python3 wireguard-tools wireguard-go nftables libbenchmark-dev nlohmann-json3-dev rapidjson-dev)
# clang, its sanitizer and libFuzzer runtimes and the symbolizer that gives
# their reports files and lines: the address-sanitizer build and its fuzz
# targets (scripts/build.sh --sanitize, scripts/fuzz.sh)
packages+=(clang libclang-rt-14-dev llvm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
