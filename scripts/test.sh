#!/usr/bin/env bash
# Builds and runs the tests against a private MariaDB server that it starts
# and stops. Usage: scripts/test.sh [test preset]
#   no preset: what CI runs: the whole suite under AddressSanitizer and UBSan
#              (asan), then the shipped tree's road, start-up and restart
#              tests (release-road: the release build, as scripts/run.sh
#              builds it)
#   a preset:  that test preset alone (ctest --list-presets lists them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --test --if-missing

# The configure preset a test preset runs on, empty when there is no such
# test preset.
configure_of() {
  cmake -DTEST_PRESET="$1" -P scripts/preset_of.cmake 2>&1
}

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan release-road)
# Refused before anything is built: a configure preset without a test preset
# would build the whole tree and only then find nothing to run.
for preset in "${presets[@]}"; do
  if [ -z "$(configure_of "$preset")" ]; then
    echo "scripts/test.sh: \"$preset\" has no test preset; the test presets are:" >&2
    ctest --list-presets 2>/dev/null | sed -n 's/^  "\(.*\)"$/  \1/p' >&2
    exit 2
  fi
done

# Coroutine shapes the one compiler miscompiles, or that outlive what they
# use, refused in product code before anything is built.
bash scripts/check_coroutine_shapes.sh || {
  echo "scripts/test.sh: the shapes above are refused (src/tolm-yro/include/tolm_yro/stack/COROUTINES.md)" >&2
  exit 1
}

if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  # One sanitized and one release tree's objects, compressed, fit in well
  # under this; the bound keeps a machine that runs the tests often from
  # filling its disk.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
fi
jobs=${TOLM_JOBS:-$(nproc)}

dbdir="$root/build/test-mariadb"
stop_db() { bash scripts/mariadb.sh stop "$dbdir" || true; }
trap stop_db EXIT
db_started=""

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for preset in "${presets[@]}"; do
  configure=$(configure_of "$preset")
  # A build preset of the test preset's name builds only what its tests need.
  build=$configure
  if cmake --list-presets=build 2>/dev/null | grep -q "^  \"$preset\"\( \|$\)"; then build=$preset; fi
  echo "== $preset: configure $configure, build $build"
  cmake --preset "$configure" >/dev/null
  cmake --build --preset "$build" -j "$jobs"

  if [ -z "$db_started" ]; then
    # Each run starts on an empty server, as CI's fresh clone does: the data
    # earlier runs left made the concurrent chunk-reference test run ten
    # times and more as long, into its waits' limits.
    bash scripts/mariadb.sh stop "$dbdir" >/dev/null 2>&1 || true
    rm -rf "$dbdir"
    bash scripts/mariadb.sh start "$dbdir" >/dev/null
    # shellcheck disable=SC1091
    source "$dbdir/env"
    # A database test that finds no server fails instead of skipping.
    export TOLM_REQUIRE_DB=1
    db_started=1
  fi
  # Most test cases spend their time waiting on loopback sockets, timers and
  # the database rather than computing: two at a time per core keep the cores
  # busy (on two cores 162 s for the suite instead of 311 s).
  ctest --preset "$preset" -j "$((jobs * 2))" --timeout 600
done
