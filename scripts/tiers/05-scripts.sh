#!/usr/bin/env bash
# The project's own scripts against fake machines: what scripts/deps.sh installs, and how,
# with fakes of apt, sudo and Node.js; nothing is installed.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
exec bash scripts/tests/deps-test.sh
