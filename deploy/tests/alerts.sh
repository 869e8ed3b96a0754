#!/usr/bin/env bash
# The alert rules of deploy/alerts.yml: promtool checks them and runs their
# tests (deploy/alerts_test.yml). Skipped (77) when promtool (Debian package
# prometheus) is not installed, except under continuous integration (CI set),
# whose machine installs it.
# Usage: alerts.sh SOURCE_DIR
set -euo pipefail
deploy=$1/deploy
if ! command -v promtool >/dev/null; then
  if [ -n "${CI:-}" ]; then
    echo "FAIL: promtool is not installed (Debian package prometheus), and CI needs it" >&2
    exit 1
  fi
  echo "promtool is not installed (Debian package prometheus): skipped"
  exit 77
fi
promtool check rules "$deploy/alerts.yml"
promtool test rules "$deploy/alerts_test.yml"
