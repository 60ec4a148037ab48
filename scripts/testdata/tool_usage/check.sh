#!/usr/bin/env bash
# What a tool of the project does when asked for help and on a usage error,
# in an empty folder of its own:
#   check.sh help  <program>          its usage on standard output, status 0,
#                                     and nothing written (no chain started,
#                                     no file made)
#   check.sh error <program> [args]   a word on standard error and status 2
set -uo pipefail
mode=$1 program=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
case "$mode" in
help)
  out=$(timeout 20 "$program" --help 2>/dev/null)
  rc=$?
  [ "$rc" -eq 0 ] || { echo "$program --help: status $rc, want 0"; exit 1; }
  grep -qi "usage" <<<"$out" || { echo "$program --help printed no usage: $out"; exit 1; }
  [ -z "$(ls -A)" ] || { echo "$program --help wrote: $(ls -A)"; exit 1; }
  ;;
error)
  err=$(timeout 20 "$program" "$@" 2>&1 >/dev/null)
  rc=$?
  [ "$rc" -eq 2 ] || { echo "$program $*: status $rc, want 2"; exit 1; }
  [ -n "$err" ] || { echo "$program $*: nothing on standard error"; exit 1; }
  ;;
*) echo "usage: check.sh help|error <program> [args]" >&2; exit 2 ;;
esac
