#!/usr/bin/env bash
# Native unit tests: no display needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --test-dir build -L unit --no-tests=error --output-on-failure -j "$(nproc)"
