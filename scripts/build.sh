#!/usr/bin/env bash
# Configures and builds Quillon into build/ (Release with debug info, one job per core), then
# the browser console into web/dist/, which the server serves (server.static / static-file).
#   scripts/build.sh [extra cmake -D options...]
# QUILLON_BUILD_DIR overrides the build directory, QUILLON_BUILD_TYPE the build type,
# QUILLON_JOBS the number of parallel jobs, QUILLON_BUILD_TARGET one target to build (default all).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLON_BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${QUILLON_BUILD_TYPE:-RelWithDebInfo}"
JOBS="${QUILLON_JOBS:-$(nproc)}"

cmake_args=(-S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE")
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

mkdir -p "$BUILD_DIR"
cmake "${cmake_args[@]}" "$@" >"$BUILD_DIR/configure.log" 2>&1 || {
  cat "$BUILD_DIR/configure.log" >&2
  echo "build: cmake configure failed" >&2
  exit 1
}
build_args=(--build "$BUILD_DIR" -j "$JOBS")
if [[ -n "${QUILLON_BUILD_TARGET:-}" ]]; then
  build_args+=(--target "$QUILLON_BUILD_TARGET")
fi
cmake "${build_args[@]}"

# The console: one esbuild run (about a second); it prints one line with the sizes.
if [[ -d "$ROOT/web/node_modules/esbuild" ]]; then
  (cd "$ROOT/web" && node build.mjs)
else
  echo "build: web/node_modules is missing, so the console's pages were not built; run scripts/install-deps.sh" >&2
fi
