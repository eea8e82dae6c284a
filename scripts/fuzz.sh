#!/usr/bin/env bash
# libFuzzer targets (fuzz/*.cpp), built with clang into build-fuzz/ (ASan + UBSan + libFuzzer).
#   scripts/fuzz.sh TARGET [seconds]   fuzz one target (default 60 s), starting from its seed corpus
#   scripts/fuzz.sh --regress [TARGET...]   run every (or the named) target once over its seeds
#   scripts/fuzz.sh --list             the target names
# New inputs go to build-fuzz/work/TARGET (the seeds in fuzz/corpus/TARGET are never changed);
# a crash is written to build-fuzz/artifacts/TARGET/. Add a fixed crash input to the seeds so the
# regression run keeps it. QUILLON_FUZZ_DIR overrides the build directory, QUILLON_JOBS the jobs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLON_FUZZ_DIR:-$ROOT/build-fuzz}"
JOBS="${QUILLON_JOBS:-$(nproc)}"
CORPUS="$ROOT/fuzz/corpus"

targets() { (cd "$CORPUS" && ls -d -- */ | tr -d /); }

build() {
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
  if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
    mkdir -p "$BUILD_DIR"
    CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON \
      >"$BUILD_DIR/configure.log" 2>&1 || { cat "$BUILD_DIR/configure.log" >&2; exit 1; }
  fi
  local t=() name
  for name in "$@"; do t+=(--target "fuzz_$name"); done
  cmake --build "$BUILD_DIR" -j "$JOBS" "${t[@]}"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}"

case "${1:-}" in
  --list)
    targets
    ;;
  --regress)
    shift
    mapfile -t names < <(if [[ $# -gt 0 ]]; then printf '%s\n' "$@"; else targets; fi)
    build "${names[@]}"
    status=0
    for name in "${names[@]}"; do
      # -runs=0 over the directory: each seed once, no mutation.
      mkdir -p "$BUILD_DIR/artifacts/$name"
      if "$BUILD_DIR/fuzz/fuzz_$name" -runs=0 -artifact_prefix="$BUILD_DIR/artifacts/$name/" "$CORPUS/$name" \
        >"$BUILD_DIR/regress-$name.log" 2>&1; then
        echo "fuzz: $name: $(ls "$CORPUS/$name" | wc -l) seeds passed"
      else
        # The finding and the input that made it (the whole log stays in the build dir).
        grep -m1 -B2 -A12 -E 'ERROR|runtime error|property failed' "$BUILD_DIR/regress-$name.log" >&2 || true
        tail -n 8 "$BUILD_DIR/regress-$name.log" >&2
        echo "fuzz: $name: FAILED" >&2
        status=1
      fi
    done
    exit "$status"
    ;;
  ''|-*)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
  *)
    name="$1"
    seconds="${2:-60}"
    if [[ ! -d "$CORPUS/$name" ]]; then
      echo "fuzz: no target '$name' (have: $(targets | tr '\n' ' '))" >&2
      exit 2
    fi
    build "$name"
    work="$BUILD_DIR/work/$name"
    artifacts="$BUILD_DIR/artifacts/$name"
    mkdir -p "$work" "$artifacts"
    extra=()
    # The HTTP limits (4 KiB of header in the target's server) need inputs past them.
    [[ $name == http ]] && extra+=(-max_len=12288 -len_control=0)
    # The first directory takes new inputs; the seeds are read only.
    exec "$BUILD_DIR/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "$work" "$CORPUS/$name"
    ;;
esac
