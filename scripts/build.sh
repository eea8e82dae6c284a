#!/usr/bin/env bash
# Configures and builds Quillon into build/ (Release with debug info, one job per core).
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
