#!/usr/bin/env bash
# CI: the README's test command: every test, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

make --no-print-directory test
