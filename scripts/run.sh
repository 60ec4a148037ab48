#!/usr/bin/env bash
# Installs everything and runs the daemon's main job. Until the daemon's entry
# exists this installs and builds the release tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
daemon="$root/build/release/src/local-zel-revev/zel-revev"
if [ -x "$daemon" ]; then
  exec "$daemon" "$@"
fi
echo "built; the daemon's entry (zel-revev) is not part of this tree yet"
