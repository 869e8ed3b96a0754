#!/usr/bin/env bash
# The command line of both programs: --help prints the usage line and
# --version the version, both on standard output with exit status 0 (--check,
# the configuration check, has tests of its own); both take --listen ADDRESS,
# an IP address, and ballotbox --keep-backups N; any other argument, or a
# setting without a value of its form, is refused with the usage line on
# standard error and exit status 2, before anything is read or listened on.
# Usage: command_line.sh ROOMFEED BALLOTBOX VERSION
set -uo pipefail
version=$3
ballotbox_bin=$(realpath "$2")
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
  usage="usage: $name [--listen ADDRESS] [--help | --version | --check]"
  [ "$name" = ballotbox ] &&
    usage="usage: $name [--keep-backups N] [--listen ADDRESS] [--help | --version | --check]"
  check "$bin" "$name" 0 "$usage" "" --help
  # --help describes both options.
  help=$(cd "$work/run" && "$bin" --help)
  grep -q -- "^  --check " <<<"$help" || fail "$name --help does not describe --check"
  grep -q -- "^  --listen ADDRESS" <<<"$help" || fail "$name --help does not describe --listen"
  # --listen: an IPv4 or IPv6 address, before or after the word.
  check "$bin" "$name" 0 "$usage" "" --listen 127.0.0.1 --help
  check "$bin" "$name" 0 "$usage" "" --help --listen=::1
  check "$bin" "$name" 0 "$name $version" "" --listen=0.0.0.0 --version
  for args in "--listen" "--listen localhost" "--listen=" "--listen 127.0.0.1:9081" \
    "--listen [::1]" "--listen 300.1.1.1" "--listen 127.0.0.1/8" "--listen= --help"; do
    # shellcheck disable=SC2086 # the cases are split into arguments on purpose
    set -- $args
    check "$bin" "$name" 2 "" "$name: --listen takes an IP address, such as 127.0.0.1 or ::1
$usage" "$@"
  done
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

# ballotbox's setting: a number from 1 to 10000, before or after the word.
bin=$ballotbox_bin
usage="usage: ballotbox [--keep-backups N] [--listen ADDRESS] [--help | --version | --check]"
check "$bin" ballotbox 0 "$usage" "" --keep-backups 3 --help
check "$bin" ballotbox 0 "$usage" "" --help --keep-backups=10000
check "$bin" ballotbox 0 "ballotbox $version" "" --keep-backups=1 --version
for args in "--keep-backups" "--keep-backups 0" "--keep-backups=0" "--keep-backups 10001" \
  "--keep-backups -1" "--keep-backups x" "--keep-backups= --help" "--keep-backups 07x" \
  "--keep-backups 99999999999999999999"; do
  # shellcheck disable=SC2086 # the cases are split into arguments on purpose
  set -- $args
  check "$bin" ballotbox 2 "" "ballotbox: --keep-backups takes a whole number from 1 to 10000
$usage" "$@"
done
for args in "--keep-backups 3 extra" "--keep-backup 3" "--KEEP-BACKUPS 3"; do
  # shellcheck disable=SC2086 # the cases are split into arguments on purpose
  set -- $args
  check "$bin" ballotbox 2 "" "$usage" "$@"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "command line: all checks passed"
