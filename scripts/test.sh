#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UBSan, starts a private MariaDB
# server and runs every test. Usage: scripts/test.sh [preset] (default: asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${1:-asan}

bash scripts/install-deps.sh --if-missing

if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # One sanitized tree's objects, compressed, fit in well under this; the
  # bound keeps a machine that runs the tests often from filling its disk.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}
fi
jobs=${TOLM_JOBS:-$(nproc)}

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

dbdir="$root/build/$preset/mariadb"
stop_db() { bash scripts/mariadb.sh stop "$dbdir" || true; }
trap stop_db EXIT
bash scripts/mariadb.sh start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/env"
# A database test that finds no server fails instead of skipping.
export TOLM_REQUIRE_DB=1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most test cases spend their time waiting on loopback sockets, timers and
# the database rather than computing: two at a time per core keep the cores
# busy (on two cores 162 s for the suite instead of 311 s).
ctest --preset "$preset" -j "$((jobs * 2))" --timeout 600
