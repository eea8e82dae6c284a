#!/usr/bin/env bash
# Token and JSON costs beside their references, measured in one run:
#   token check      vs one bare HMAC-SHA256 of the same input
#   10-row page JSON vs the same envelope built and serialised with Boost.JSON by hand
# QUILLON_BENCH_BUILD_DIR (build-release/) is configured with -DQUILLON_BENCH=ON;
# QUILLON_BENCH_SKIP_BUILD=1 uses it as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

bench_workdir quillon-bench-ctx
bench_build bench_ctx

"$(bench_bin bench_ctx)" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$WORK/ctx.json"

python3 - "$WORK/ctx.json" <<'PY'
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
