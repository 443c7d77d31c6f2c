#!/usr/bin/env bash
# The project's own scripts against fake machines: what scripts/deps.sh installs, and how,
# with fakes of apt, sudo and Node.js (nothing is installed); and which benchmark programs
# scripts/bench.sh runs and what it says of their budgets, with fake build folders.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
status=0
bash scripts/tests/deps-test.sh || status=1
bash scripts/tests/bench-test.sh || status=1
exit $status
