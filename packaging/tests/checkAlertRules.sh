#!/usr/bin/env bash
# The shipped alert rules load in Prometheus (promtool check rules) and fire
# when they should and not before (promtool test rules, tests/rulesTest.yml).
# Usage: checkAlertRules.sh MONITORING_DIR
set -euo pipefail
monitoring="$1"
command -v promtool >/dev/null || { echo "skipped: promtool is missing (Debian package prometheus)"; exit 77; }
promtool check rules "$monitoring/quon-relay.rules.yml"
cd "$monitoring/tests"
promtool test rules rulesTest.yml
