#!/usr/bin/env bash
# CI: the README's test command: the tests on the virtual board (the guests are
# stages of their own), built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

make --no-print-directory test
