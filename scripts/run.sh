#!/usr/bin/env bash
set -euo pipefail
echo "Quellkey has no program to start yet: only the keyboard lock engine and its tests are built."
echo "Run 'make test' to check them."
