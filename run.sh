#!/usr/bin/env bash
# Installs what is missing, builds the panel and starts it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh run
cmake --preset release >/dev/null
cmake --build --preset release --target pelgrid-lumistat
exec build/release/src/lumistat/pelgrid-lumistat "$@"
