#!/usr/bin/env bash
# The coroutine check's own test: check_test.sh refused|allowed|tree
#   refused  the planted shapes are each found, on their lines, and the check fails
#   allowed  the safe shapes pass
#   tree     the product code passes (as scripts/test.sh requires)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../.." && pwd)
cd "$here"
case "${1:-}" in
refused)
  out=$(perl "$scripts/check_coroutine_shapes.pl" refused.cpp); rc=$?
  [ "$rc" -eq 1 ] || { echo "expected exit 1, got $rc"; exit 1; }
  diff <(printf '%s\n' "$out") refused.expected || { echo "the findings differ from refused.expected"; exit 1; }
  ;;
allowed)
  out=$(perl "$scripts/check_coroutine_shapes.pl" allowed.cpp); rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] || { echo "expected no finding, got (exit $rc):"; echo "$out"; exit 1; }
  ;;
tree)
  bash "$scripts/check_coroutine_shapes.sh"
  ;;
*) echo "usage: check_test.sh refused|allowed|tree" >&2; exit 2 ;;
esac
