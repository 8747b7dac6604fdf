#!/usr/bin/env python3
"""The shipped Grafana dashboard is valid JSON that Grafana can import (panels
with ids, positions and queries), and every quon_relay_ series that it or the
alert rules name is one quon-relay-stats writes: its --prometheus output names
each family once in a TYPE line, also with no instance to read.
Usage: checkMonitoring.py QUON_RELAY_STATS DASHBOARD RULES"""
import json
import re
import subprocess
import sys
import tempfile

stats, dashboardPath, rulesPath = sys.argv[1:4]
failures = []

with tempfile.TemporaryDirectory() as empty:
    written = subprocess.run([stats, "--prometheus", "--instances-dir", empty], check=True,
                             capture_output=True, text=True).stdout
families = set(re.findall(r"^# TYPE (\S+) ", written, re.M))
if "quon_relay_sessions_live" not in families:
    sys.exit(f"quon-relay-stats wrote no family list:\n{written}")

with open(dashboardPath, encoding="utf-8") as f:
    dashboard = json.load(f)
for key in ("title", "uid", "panels", "templating"):
    if key not in dashboard:
        failures.append(f"the dashboard has no {key}")
queries = [item.get("definition", "") for item in dashboard.get("templating", {}).get("list", [])]
ids = set()
for panel in dashboard.get("panels", []):
    name = panel.get("title", "?")
    if panel.get("id") in ids:
        failures.append(f"panel {name}: id {panel.get('id')} twice")
    ids.add(panel.get("id"))
    if not {"x", "y", "w", "h"} <= set(panel.get("gridPos", {})):
        failures.append(f"panel {name}: no gridPos")
    targets = panel.get("targets", [])
    if not targets or not all(t.get("expr") for t in targets):
        failures.append(f"panel {name}: a query without expr")
    queries += [t.get("expr", "") for t in targets]

with open(rulesPath, encoding="utf-8") as f:
    rules = f.read()
named = {"dashboard": set(re.findall(r"\bquon_relay_\w+", " ".join(queries))),
         "alert rules": set(re.findall(r"\bquon_relay_\w+", rules))}
for where, names in named.items():
    if not names:
        failures.append(f"the {where} name no quon_relay_ series")
    for name in sorted(names - families):
        failures.append(f"the {where} name {name}, which quon-relay-stats does not write")

if failures:
    sys.exit("\n".join(failures))
print(f"dashboard: {len(ids)} panels; {len(named['dashboard'])} series in the dashboard and "
      f"{len(named['alert rules'])} in the rules, all written by quon-relay-stats")
