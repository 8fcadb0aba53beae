#!/usr/bin/env bash
# Installs what the build needs, builds both programs and starts KVBackupRestore with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF
cmake --build build --parallel
exec build/backup/KVBackupRestore "$@"
