#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# This is the one list of dependencies; nothing else installs anything.
#   --if-missing   only run apt-get when a package is not installed yet
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  clang-14 libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libsecp256k1-dev zlib1g-dev libipsec-mb-dev
  libprotobuf-dev protobuf-compiler
  libmariadb-dev mariadb-server mariadb-client
  libspdlog-dev libfmt-dev libtomlplusplus-dev libcli11-dev
  nginx-light curl
)
if [ "${1:-}" = "--if-missing" ]; then
  if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -qv 'install ok installed' ||
     [ "$(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | wc -l)" -ne "${#packages[@]}" ]; then
    :
  else
    exit 0
  fi
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
