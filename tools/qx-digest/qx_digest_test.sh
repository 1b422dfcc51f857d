#!/bin/sh
# Checks qx-digest's line format and escapes against ids computed with md5sum.
set -eu
bin=$1
id() { printf '%s' "$1" | md5sum | cut -c1-16; }
tab=$(printf '\t')

got=$(printf '%s\n' "SELECT\\tid FROM t WHERE x = 'a\\nb'" 'SELECT 1; SELECT 2' '' |
  "$bin" --flags=0x4014)
want="$(id 'select id from t where x=?')${tab}select${tab}false${tab}select id from t where x=?
$(id 'select ?;...')${tab}select${tab}true${tab}select ?;...
$(id '')${tab}${tab}false${tab}"
if [ "$got" != "$want" ]; then
  printf 'got:\n%s\nwant:\n%s\n' "$got" "$want"
  exit 1
fi

# Quoted identifiers keep their bytes; a tab in one is printed escaped.
got=$(printf '%s\n' 'SELECT "a\tb"' | "$bin")
want="$(id "select \"a	b\"")${tab}select${tab}false${tab}select \"a\\tb\""
if [ "$got" != "$want" ]; then
  printf 'got:\n%s\nwant:\n%s\n' "$got" "$want"
  exit 1
fi

# Bad options exit with status 2.
status=0
"$bin" --delimiters=abc </dev/null 2>/dev/null || status=$?
[ "$status" -eq 2 ] || { echo "--delimiters=abc: status $status"; exit 1; }
status=0
"$bin" --flags=zz </dev/null 2>/dev/null || status=$?
[ "$status" -eq 2 ] || { echo "--flags=zz: status $status"; exit 1; }
echo "qx-digest: output and errors as expected"
