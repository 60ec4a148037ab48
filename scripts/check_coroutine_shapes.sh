#!/usr/bin/env bash
# The coroutine shapes src/tolm-yro/include/tolm_yro/stack/COROUTINES.md
# forbids, refused in product code: every source under src/ but the tests
# and the test-support components. With arguments, the given files and
# folders instead (the check's own test plants examples).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  exec perl "$root/scripts/check_coroutine_shapes.pl" "$@"
fi
cd "$root"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 2>/dev/null ||
                     find src -name '*.cpp' -o -name '*.h')
product=()
for f in "${files[@]}"; do
  case "$f" in
    *_test.cpp|*test_util.h|*_test_support.h|src/*-testing/*|src/test-support/*) ;;
    *) product+=("$f") ;;
  esac
done
perl scripts/check_coroutine_shapes.pl "${product[@]}"
