#!/usr/bin/env bash
# Installs the Debian packages the project needs. This is the one list of
# dependencies; nothing else installs anything.
#
#   install-deps.sh [--test] [--if-missing]
#
#   (no option)   what scripts/run.sh needs: the build tools and libraries,
#                 the MariaDB server programs and client (run.sh and test.sh
#                 start private servers of their own with them) and curl
#   --test        also what only scripts/test.sh needs: nginx-light, which
#                 one benchmark serves the same bytes with, and python3,
#                 which runs the include-layering check
#   --if-missing  only run apt-get when a package is not installed yet
#
# The packages' own services (a system MariaDB on port 3306, nginx on port
# 80) are none of the project's: the install starts neither, and those it
# installs it leaves disabled. For the duration of the install a
# policy-rc.d that refuses every start stands in /usr/sbin (the Debian
# mechanism that invoke-rc.d and deb-systemd-invoke ask before they start a
# service); one that was there before is put back afterwards.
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
  curl
)
test_packages=(nginx-light python3-minimal)
# The services of the packages above, by the package that enables them.
services=(mariadb-server:mariadb.service nginx-common:nginx.service)

if_missing=""
for arg in "$@"; do
  case "$arg" in
  --test) packages+=("${test_packages[@]}") ;;
  --if-missing) if_missing=1 ;;
  *) echo "usage: install-deps.sh [--test] [--if-missing]" >&2; exit 2 ;;
  esac
done

installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed' || true; }
if [ -n "$if_missing" ] && [ "$(installed "${packages[@]}")" -eq "${#packages[@]}" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The services this run may bring in: those whose package is not there yet.
new_services=()
for entry in "${services[@]}"; do
  [ "$(installed "${entry%%:*}")" -eq 1 ] || new_services+=("${entry#*:}")
done

policy=/usr/sbin/policy-rc.d
saved="$policy.install-deps-saved"
restore_policy() {
  $SUDO rm -f "$policy"
  if [ -e "$saved" ]; then $SUDO mv "$saved" "$policy"; fi
}
if [ -e "$policy" ]; then $SUDO mv "$policy" "$saved"; fi
trap restore_policy EXIT
printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts during its install.\nexit 101\n' |
  $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

# Enabled, they would start at the next boot.
for unit in "${new_services[@]}"; do
  name=${unit%.service}
  disabled=""
  if [ -e "/lib/systemd/system/$unit" ] && command -v systemctl >/dev/null; then
    $SUDO systemctl disable --quiet "$unit" && disabled=1
  fi
  if [ -e "/etc/init.d/$name" ] && command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d "$name" disable >/dev/null 2>&1 && disabled=1
  fi
  if [ -n "$disabled" ]; then
    echo "install-deps.sh: $unit installed, not started and disabled (systemctl enable --now $name starts it)"
  fi
done
