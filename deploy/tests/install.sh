#!/usr/bin/env bash
# Installs the build twice, into a staging root (DESTDIR) and with --prefix
# into a directory of its own, and checks what the service units rely on:
# both programs where the units' ExecStart names them (the prefix's bin/,
# whichever prefix the install was given), the five page files under the
# prefix's share/titlevote/pages, which the installed ballotbox serves when
# its working directory has no htm/ of its own (and its own htm/ when it has
# one), nothing installed into the data directory (systemd-tmpfiles makes it,
# and an operator's copy of the pages there is never overwritten), and units
# that systemd-analyze verify accepts without a word (it only warns about
# unknown or malformed settings, so any output fails the check). The nginx
# example must pass nginx -t with a throw-away certificate.
# Exits 77 (skipped) only when systemd-analyze is missing or cannot run here.
# Usage: install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log"
data_dir=$(sed -n 's/^TITLEVOTE_DATA_DIR:PATH=//p' "$build/CMakeCache.txt")
[ ! -e "$root$data_dir" ] || fail "the install writes into the data directory $data_dir"

# The value of KEY= in a unit file (the last one wins, as in systemd).
setting() { sed -n "s/^$2=//p" "$1" | tail -n1; }

units=()
for name in roomfeed ballotbox; do
  unit=$(find "$root" -name "$name.service" -path '*/systemd/system/*' | head -n1)
  if [ -z "$unit" ]; then
    fail "$name.service is not installed"
    continue
  fi
  units+=("$unit")
  exec_start=$(setting "$unit" ExecStart)
  workdir=$(setting "$unit" WorkingDirectory)
  [ -x "$root$exec_start" ] || fail "$name.service runs $exec_start, which is not installed"
  [ "$("$root$exec_start" --version)" = "$name $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
    fail "the installed $name does not give its version"
  tmpfiles=$(find "$root" -path '*/tmpfiles.d/titlevote.conf' | head -n1)
  grep -q "^d $workdir " "$tmpfiles" ||
    fail "$name.service works in $workdir, which the tmpfiles entry does not make"
  [ "$(dirname "$workdir")" = "$(setting "$unit" ReadWritePaths)" ] ||
    fail "$name.service: the data directory above $workdir is not the writable path"
  for key in User ProtectSystem NoNewPrivileges PrivateTmp ProtectHome RestrictAddressFamilies \
             MemoryDenyWriteExecute Restart; do
    [ -n "$(setting "$unit" "$key")" ] || fail "$name.service sets no $key"
  done
  [ "$(setting "$unit" ProtectSystem)" = strict ] || fail "$name.service: ProtectSystem is not strict"
  [ "$(setting "$unit" Restart)" = on-failure ] || fail "$name.service: Restart is not on-failure"
  # The program says when it listens and feeds the watchdog (common/service_notify.h).
  [ "$(setting "$unit" Type)" = notify ] || fail "$name.service: Type is not notify"
  [ -n "$(setting "$unit" WatchdogSec)" ] || fail "$name.service sets no WatchdogSec"
  # A graceful stop takes at most 10 s (ops/shell.h): systemd must not end it sooner.
  stop_sec=$(setting "$unit" TimeoutStopSec)
  [ "${stop_sec%s}" -gt 10 ] 2>/dev/null || fail "$name.service: TimeoutStopSec=$stop_sec is not above 10 s"
  # The public port and the operator's, each in a socket unit of its own and
  # named as the program looks for them.
  [ "$(setting "$unit" Sockets)" = "$name.socket $name-operator.socket" ] ||
    fail "$name.service does not take $name.socket and $name-operator.socket"
  for socket in "$name.socket:public" "$name-operator.socket:operator"; do
    file=$(dirname "$unit")/${socket%%:*}
    if [ ! -f "$file" ]; then
      fail "${socket%%:*} is not installed beside $name.service"
      continue
    fi
    units+=("$file")
    [ "$(setting "$file" FileDescriptorName)" = "${socket#*:}" ] ||
      fail "${socket%%:*}: FileDescriptorName is not ${socket#*:}"
    [ "$(setting "$file" Service)" = "$name.service" ] || fail "${socket%%:*} does not start $name.service"
  done
  if [ "$name" = ballotbox ]; then
    for page in ndx.html css.css js.js link.html matrix-login.html; do
      [ -f "$root$(dirname "$exec_start")/../share/titlevote/pages/$page" ] ||
        fail "the page file $page is not in share/titlevote/pages"
    done
  fi
done

# With --prefix: the units name the binaries below that prefix, and every
# path they start exists there without DESTDIR.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/prefix.log"
for name in roomfeed ballotbox; do
  unit=$prefix/lib/systemd/system/$name.service
  if [ ! -f "$unit" ]; then
    fail "--prefix: $name.service is not in $prefix/lib/systemd/system"
    continue
  fi
  exec_start=$(setting "$unit" ExecStart)
  [ "$exec_start" = "$prefix/bin/$name" ] ||
    fail "--prefix: $name.service runs $exec_start, not $prefix/bin/$name"
  [ -x "$exec_start" ] || fail "--prefix: $name.service runs $exec_start, which is not installed"
done
for file in lib/sysusers.d/titlevote.conf lib/tmpfiles.d/titlevote.conf \
  share/titlevote/pages/ndx.html share/doc/titlevote/nginx-titlevote.conf; do
  [ -f "$prefix/$file" ] || fail "--prefix: $file is not installed"
done
[ -z "$(find "$prefix" -path '*/srv/*' | head -n1)" ] || fail "--prefix: something went below srv/"
# The installed ballotbox serves the installed pages, or its working
# directory's own htm/ when there is one; in a network namespace of its own,
# as it listens on the fixed port 9081.
if ! out=$(sh "$src/tests/browser/own_network.sh" bash "$src/deploy/tests/installed_pages.sh" \
  "$prefix/bin/ballotbox" "$src" 2>&1); then
  fail "the installed ballotbox's pages: $out"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed, so the units were not verified" >&2
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
# systemd-analyze verify needs the programs at the paths the units name: check
# copies whose absolute paths point into the staging root, side by side, so
# that each service finds its socket units and each socket its service.
for unit in "${units[@]}"; do
  sed -E "s#^(ExecStart|WorkingDirectory|ReadWritePaths)=/#\\1=$root/#" "$unit" >"$work/$(basename "$unit")"
done
for unit in "${units[@]}"; do
  copy=$work/$(basename "$unit")
  if ! out=$(timeout 60 systemd-analyze verify "$copy" 2>&1); then
    if grep -qiE 'bus|connect|not been booted|Operation not permitted' <<<"$out"; then
      echo "SKIP: systemd-analyze cannot run here: $out" >&2
      exit 77
    fi
    fail "systemd-analyze verify $(basename "$unit"): $out"
  elif [ -n "$out" ]; then
    fail "systemd-analyze verify $(basename "$unit") warns: $out"
  fi
done

# nginx -t on the example with a certificate made here and its paths in $work.
if command -v nginx >/dev/null && command -v openssl >/dev/null; then
  example=$(find "$root" -name nginx-titlevote.conf | head -n1)
  [ -n "$example" ] || fail "the nginx example is not installed"
  if [ -n "$example" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=vote.example.org -days 1 \
      -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
    # Both servers of the example, the subdomain's and the sub-path's.
    sed -e "s#/etc/letsencrypt/live/[^/]*/fullchain.pem#$work/cert.pem#" \
        -e "s#/etc/letsencrypt/live/[^/]*/privkey.pem#$work/key.pem#" "$example" >"$work/site.conf"
    [ "$(grep -c 'server_name' "$work/site.conf")" -ge 3 ] ||
      fail "the nginx example no longer has a server for a subdomain and one for a sub-path"
    cat >"$work/nginx.conf" <<NGINX
pid $work/nginx.pid;
error_log stderr;
events {}
http { access_log off; include $work/site.conf; }
NGINX
    if ! out=$(nginx -t -q -p "$work" -c "$work/nginx.conf" 2>&1); then
      fail "nginx -t on the example: $out"
    fi
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
