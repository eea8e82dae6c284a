#!/usr/bin/env bash
# Token and JSON costs beside their references, measured in one run:
#   token check      vs one bare HMAC-SHA256 of the same input
#   10-row page JSON vs the same envelope built and serialised with Boost.JSON by hand
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target bench_ctx >/dev/null

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$BUILD/bench/bench_ctx" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$out"

python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def show(name, ref):
    t, r = rows[name], rows[ref]
    print(f"{name:28s} {t:10.0f} ns   {ref:30s} {r:10.0f} ns   ratio {t / r:5.2f}")
for n in sorted(rows):
    print(f"{n:28s} {rows[n]:10.0f} ns (median of 5)")
print()
show("BM_CreateToken", "BM_Reference_HmacSha256")
show("BM_ParseToken", "BM_Reference_HmacSha256")
show("BM_PageResultJson", "BM_Reference_BoostJsonPage")
PY
