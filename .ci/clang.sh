#!/usr/bin/env bash
# CI: clang builds all of it, tests included, warning-free (as g++ does in
# the other stages).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh clang
cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/clang -j "$(nproc)"
