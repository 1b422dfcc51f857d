#!/bin/sh
# Replays small series through qx-afd and compares its output.
set -u
bin="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

check() {  # name, expected file, actual file
  if ! cmp -s "$2" "$3"; then
    echo "FAIL: $1"
    diff "$2" "$3" | head -20
    fail=1
  fi
}

# Pairing and rate: the second pair's rate is (1060 - 1000) / 2.
printf '# a comment\n10 1000 5\n\n12 1060 6\n' | "$bin" >"$tmp/out"
printf 'pair 0 10 0 5 stall none\npair 1 12 30 6 stall none\npairs 2\n' >"$tmp/want"
check "pairing" "$tmp/want" "$tmp/out"

# Separate observations pair by second; one without a partner waits.
printf 'T 10 1000\nC 10 5\nT 12 1060\nC 11 9\nC 12 6\n' | "$bin" >"$tmp/out"
check "separate observations" "$tmp/want" "$tmp/out"

# Sixty seconds of 100 busy sessions open a pile-up episode.
i=0
: >"$tmp/in"
while [ $i -lt 60 ]; do
  echo "$((1000 + i)) $((i * 10)) 100" >>"$tmp/in"
  i=$((i + 1))
done
"$bin" --detectors=stall,pile-up <"$tmp/in" | tail -4 >"$tmp/out"
cat >"$tmp/want" <<'X'
pair 59 1059 10 100 pile-up fault 10 pile-up {c: 100.000000}
open 59 #1 pile-up 1059 1 10 PostgreSQL Server Stall - Duration 1.00s, Severity 10.00
pairs 60
ongoing #1 pile-up 1059 1 10
X
check "pile-up" "$tmp/want" "$tmp/out"

# A noisy busy server stalls at second 600: the severities are the same
# bits in every build.
awk 'BEGIN { c = 0; for (i = 0; i < 610; i++) {
  m = i % 4; r = (m == 0) ? 98 : (m == 2) ? 102 : 100; k = (m == 0) ? 9 : (m == 2) ? 11 : 10;
  if (i >= 600 && i < 605) { r = 0; k = 40 }
  c += r; print 1000 + i, c, k } }' >"$tmp/in"
"$bin" <"$tmp/in" | grep -v ' none$' | cut -d' ' -f1-8 >"$tmp/out"
cat >"$tmp/want" <<'X'
pair 600 1600 0 40 stall fault 53.616273621282886
open 600 #1 stall 1600 1 53.616273621282886 PostgreSQL
pair 601 1601 0 40 stall fault 9.973573152534673
pair 602 1602 0 40 stall fault 7.095786839335043
close 603 #1 stall 1600 3 53.616273621282886 PostgreSQL
count 603 1
pairs 610
X
check "stall" "$tmp/want" "$tmp/out"

# Rates as given; special values print in their shortest form.
printf '1 -0\n1e6 nan\n0.5 inf\n' | "$bin" --rates >"$tmp/out"
printf 'pair 0 0 1 -0 stall none\npair 1 1 1e+06 NaN stall none\npair 2 2 0.5 +Inf stall none\npairs 3\n' >"$tmp/want"
check "rates" "$tmp/want" "$tmp/out"

# Subtract: a counter below the concurrency counts as 0.
printf '10 5 8\n11 28 8\n' | "$bin" --subtract >"$tmp/out"
printf 'pair 0 10 0 8 stall none\npair 1 11 20 8 stall none\npairs 2\n' >"$tmp/want"
check "subtract" "$tmp/want" "$tmp/out"

# Errors: an unknown detector, a malformed line after the earlier output.
echo "1 2 3" | "$bin" --detectors=stall,bogus >"$tmp/out" 2>"$tmp/err"
[ $? -eq 2 ] || { echo "FAIL: unknown detector status"; fail=1; }
echo 'afd: unknown detector "bogus"' >"$tmp/want"
check "unknown detector" "$tmp/want" "$tmp/err"
[ -s "$tmp/out" ] && { echo "FAIL: output for an unknown detector"; fail=1; }

for bad in "10 x 5|bad counter \"x\"" "99999999999 1 2|bad second \"99999999999\"" \
           "-1 1 2|bad second \"-1\"" "T 10|expected TS COUNTER CONC, T TS VALUE or C TS VALUE" \
           "C 10 1.5.|bad value \"1.5.\"" "1 2 3 4|expected TS COUNTER CONC, T TS VALUE or C TS VALUE"; do
  line=${bad%%|*}
  reason=${bad#*|}
  printf '10 1000 5\n%s\n12 1060 6\n' "$line" | "$bin" >"$tmp/out" 2>"$tmp/err"
  [ $? -eq 1 ] || { echo "FAIL: status for '$line'"; fail=1; }
  echo "pair 0 10 0 5 stall none" >"$tmp/want"
  check "output before '$line'" "$tmp/want" "$tmp/out"
  echo "qx-afd: line 2: $reason" >"$tmp/want"
  check "error for '$line'" "$tmp/want" "$tmp/err"
done
printf '1 2 3\n' | "$bin" --rates >"$tmp/out" 2>"$tmp/err"
[ $? -eq 1 ] || { echo "FAIL: --rates with three fields"; fail=1; }

[ $fail -eq 0 ] && echo "qx-afd: all cases passed"
exit $fail
