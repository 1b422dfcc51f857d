#!/usr/bin/env bash
# End-to-end digest speed: qx-digest beside libpg_query's normaliser on the
# same generated OLTP corpus, one process each reading the whole file.
#
#   bench/digest/compare.sh [QX_DIGEST] [STATEMENTS]
#
# QX_DIGEST defaults to the release build's tools/qx-digest/qx-digest and
# STATEMENTS to 200000 (about 60 MB). Prints both times and their ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
QX_DIGEST=${1:-build/release/tools/qx-digest/qx-digest}
N=${2:-200000}
[[ -x "$QX_DIGEST" ]] || { echo "compare.sh: no $QX_DIGEST; build the qx-digest target" >&2; exit 1; }
[[ -r /usr/include/pg_query.h ]] || { echo "compare.sh: libpg_query is not installed (scripts/setup)" >&2; exit 1; }
DIR=$(mktemp -d /tmp/qx-digest-compare.XXXXXX)
trap 'rm -rf "$DIR"' EXIT

# The reference: read a line, normalise it, print the result.
cat >"$DIR/ref.c" <<'C'
#include <pg_query.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  char *line = NULL;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    PgQueryNormalizeResult r = pg_query_normalize(line);
    if (r.error == NULL) puts(r.normalized_query); else puts("");
    pg_query_free_normalize_result(r);
  }
  free(line);
  return 0;
}
C
cc -O2 -o "$DIR/ref" "$DIR/ref.c" -lpg_query

# A deterministic OLTP mix: pgbench's statements, ORM look-ups with IN
# lists and tags, multi-row inserts and reporting queries.
awk -v n="$N" 'BEGIN {
  srand(42)
  for (i = 0; i < n; i++) {
    k = i % 10; a = int(rand() * 100000) + 1; b = int(rand() * 5000) - 2500
    if (k < 3) {
      printf "UPDATE pgbench_accounts SET abalance = abalance + %d WHERE aid = %d\n", b, a
    } else if (k < 5) {
      printf "SELECT abalance FROM pgbench_accounts WHERE aid = %d\n", a
    } else if (k < 6) {
      printf "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (%d, %d, %d, %d, CURRENT_TIMESTAMP)\n", a % 10, a % 1, a, b
    } else if (k < 8) {
      printf "/* controller:orders,action:show */ SELECT \"orders\".\"id\", \"orders\".\"customer_id\", \"orders\".\"total\", \"orders\".\"status\" FROM \"orders\" WHERE \"orders\".\"customer_id\" IN ("
      m = 20 + int(rand() * 40)
      for (j = 0; j < m; j++) printf "%s%d", (j ? ", " : ""), int(rand() * 1000000)
      printf ") AND \"orders\".\"status\" = '\''open'\'' ORDER BY \"orders\".\"created_at\" DESC LIMIT 50\n"
    } else if (k < 9) {
      printf "INSERT INTO events (account_id, kind, payload, created_at) VALUES "
      m = 5 + int(rand() * 10)
      for (j = 0; j < m; j++) printf "%s(%d, '\''click'\'', '\''{\"x\": %d}'\'', '\''2026-12-19 05:%02d:%02d'\'')", (j ? ", " : ""), a + j, int(rand() * 1000), j % 60, (j * 7) % 60
      printf "\n"
    } else {
      printf "SELECT date_trunc('\''hour'\'', created_at) AS h, count(*), sum(total) FROM orders WHERE created_at >= now() - interval '\''%d days'\'' AND total > %d.%02d GROUP BY 1 ORDER BY 1\n", a % 30 + 1, a % 500, a % 100
    }
  }
}' >"$DIR/corpus.sql"
printf 'corpus: %d statements, %s bytes\n' "$N" "$(wc -c <"$DIR/corpus.sql")"

# Three runs of each, taken in turn so that both meet the same load on a
# shared machine; the fastest of each counts, in wall time and in processor
# time (user + system, which the load disturbs less). The file is in the
# page cache.
TIMEFORMAT='%3U %3S'
declare -A wall cpu
run() {  # run NAME COMMAND...
  local name=$1 s w c
  shift
  s=$(date +%s%N)
  c=$({ time "$@" <"$DIR/corpus.sql" >"$DIR/out.txt" 2>"$DIR/err.txt"; } 2>&1 | awk '{printf "%d", ($1 + $2) * 1000}')
  w=$((($(date +%s%N) - s) / 1000000))
  if [[ -z ${wall[$name]:-} ]] || ((w < wall[$name])); then wall[$name]=$w; fi
  if [[ -z ${cpu[$name]:-} ]] || ((c < cpu[$name])); then cpu[$name]=$c; fi
}
cat "$DIR/corpus.sql" >"$DIR/out.txt"
for _ in 1 2 3; do
  run qx "$QX_DIGEST"
  run ref "$DIR/ref"
done
awk -v qw="${wall[qx]}" -v rw="${wall[ref]}" -v qc="${cpu[qx]}" -v rc="${cpu[ref]}" 'BEGIN {
  printf "qx-digest:   %.3f s (processor %.3f s)\n", qw / 1e3, qc / 1e3
  printf "libpg_query: %.3f s (processor %.3f s)\n", rw / 1e3, rc / 1e3
  printf "ratio:       %.1fx (processor %.1fx)\n", rw / qw, (qc > 0 ? rc / qc : 0)
}'
