#!/bin/bash
# CTest entry of the browser tests. Finds node and Chromium and brings in the
# node packages (npm ci) when they are missing; skips (77) only when one of
# them cannot be had here.
# Usage: run.sh BUILD_DIR SOURCE_DIR OUTPUT_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$1 source=$2 output=$3

# Chromium and npm write into the home folder and TMPDIR (a profile,
# caches, crash reports): here theirs is a folder of the build's, removed
# after the run.
scratch=$output/scratch
rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/tmp"
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home TMPDIR=$scratch/tmp npm_config_cache=$scratch/npm
export XDG_CONFIG_HOME=$scratch/home/.config XDG_CACHE_HOME=$scratch/home/.cache

command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }
chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -x "$chromium" ] || { echo "SKIP: chromium is not installed (apt-get install chromium)"; exit 77; }
if [ ! -d "$here/node_modules/playwright-core" ]; then
    command -v npm >/dev/null || { echo "SKIP: npm is not installed"; exit 77; }
    (cd "$here" && npm ci --no-audit --no-fund) || { echo "SKIP: npm ci failed"; exit 77; }
fi

cd "$here" &&
    SHUTTERD_BIN=$build/shutterd SHUTTERD_SIM_BIN=$build/shutterd-sim CLAIM_PORT=$build/tests/support/claim-port \
    WEB_PAGE=$source/web/index.html CHROMIUM=$chromium OUTPUT_DIR=$output \
    node --test --test-reporter=spec web-page.test.mjs
