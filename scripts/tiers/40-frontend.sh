#!/usr/bin/env bash
# Front-end tier: the pages' modules under Vitest, then the pages themselves in Debian's Chromium
# (the built pages under the program's security policy, the simulated lock across pages, the
# design-system sheet photographed in both themes, the panel against a fake native runtime and
# the simulation, photographed in both themes and shells, and the sounds on an offline audio context).
set -uo pipefail
cd "$(dirname "$0")/../../frontend"

if [[ ! -d node_modules ]]; then
  echo "frontend: node_modules is missing; run scripts/deps.sh (npm ci) first" >&2
  exit 1
fi
if [[ ! -x "${QK_CHROMIUM:-/usr/bin/chromium}" ]]; then
  echo "frontend: Chromium is missing at ${QK_CHROMIUM:-/usr/bin/chromium}; run scripts/deps.sh first" >&2
  exit 1
fi
if [[ ! -f dist/index.html ]]; then
  echo "frontend: no build yet, building the pages"
  npm run --silent build || exit 1
fi

report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT

# Runs one Vitest project and closes with its own "N passed, N failed" line. Vitest exits 0 for a
# project whose tests were all skipped, so a project in which no test passed fails here.
run() {
  local project=$1
  npx vitest run --project "$project" --reporter=default --reporter=json --outputFile.json="$report/$project.json"
  local rc=$?
  if [[ -f "$report/$project.json" ]]; then
    node -e '
      const r = require(process.argv[1]);
      const skipped = r.numPendingTests + r.numTodoTests;
      console.log(`frontend ${process.argv[2]}: ${r.numPassedTests} passed, ${r.numFailedTests} failed` +
        (skipped > 0 ? `, ${skipped} skipped` : ""));
      if (r.numPassedTests === 0) {
        console.error(`frontend ${process.argv[2]}: no test passed`);
        process.exit(1);
      }
    ' "$report/$project.json" "$project" || rc=1
  else
    echo "frontend $project: did not run (exit $rc)"
  fi
  return $rc
}

status=0
run unit || status=1
run chromium || status=1
if ((status == 0)); then
  echo "frontend: screenshots of the design-system sheet and the panel in $(pwd)/test-results/"
fi
exit $status
