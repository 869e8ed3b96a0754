#!/usr/bin/env bash
# Both programs take no settings on the command line: --help prints the usage
# line and --version the version, both on standard output with exit status 0
# (--check, the configuration check, has tests of its own);
# any other argument is refused with the usage line on standard error and exit
# status 2, before anything is read or listened on.
# Usage: command_line.sh ROOMFEED BALLOTBOX VERSION
set -uo pipefail
version=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A working directory whose parent holds no configuration: a program that
# started serving would log "Failed to load configs" and exit 1 instead.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"

# check PROGRAM NAME WANT_STATUS WANT_STDOUT_FIRST_LINE WANT_STDERR ARGS...
check() {
  local bin=$1 name=$2 want_status=$3 want_out=$4 want_err=$5
  shift 5
  local out err status
  out=$(cd "$work/run" && timeout 10 "$bin" "$@" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
  local what="$name $*"
  [ "$status" -eq "$want_status" ] || fail "$what: exit status $status, want $want_status"
  [ "$(printf '%s\n' "$out" | head -n1)" = "$want_out" ] ||
    fail "$what: standard output starts with '$(printf '%s\n' "$out" | head -n1)', want '$want_out'"
  [ "$err" = "$want_err" ] || fail "$what: standard error is '$err', want '$want_err'"
}

for pair in "roomfeed:$(realpath "$1")" "ballotbox:$(realpath "$2")"; do
  name=${pair%%:*}
  bin=${pair#*:}
  usage="usage: $name [--help | --version]"
  check "$bin" "$name" 0 "$usage" "" --help
  check "$bin" "$name" 0 "$name $version" "" --version
  # Anything else, the near misses included, is refused.
  for args in "-h" "-v" "--port=9000" "help" "--help=1" "--HELP" "--help --version" "--version extra" ""; do
    # shellcheck disable=SC2086 # the cases are split into arguments on purpose
    if [ -z "$args" ]; then set -- ""; else set -- $args; fi
    check "$bin" "$name" 2 "" "$usage" "$@"
  done
  # --check takes nothing more, and only its exact spelling
  # (tests/check_e2e_test.cc checks what it prints).
  for args in "--check extra" "--check=1" "--CHECK" "check" "--check --help"; do
    # shellcheck disable=SC2086 # the cases are split into arguments on purpose
    set -- $args
    check "$bin" "$name" 2 "" "$usage" "$@"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "command line: all checks passed"
