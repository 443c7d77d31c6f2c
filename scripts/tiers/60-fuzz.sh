#!/usr/bin/env bash
# The readers of outside input under libFuzzer with ASan and UBSan, a short fixed time
# per target (make fuzz runs them longer).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/fuzz.sh "${FUZZ_SECONDS:-25}"
