#!/bin/sh
# Feeds qx-filters requests and compares every answer line with the one
# expected; then checks its log lines and, where Go is at hand, its tag keys
# against Go's own CRC-64 table.
set -eu
bin=$1
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/in"
: >"$tmp/want"
# t REQUEST ANSWER
t() {
  printf '%s\n' "$1" >>"$tmp/in"
  printf '%s\n' "$2" >>"$tmp/want"
}
# q T ID [MORE-KEYS]: an event of a 10 ms query unless MORE-KEYS say otherwise
q() {
  printf '{"op":"event","t":%s,"query_id":%s,"duration_ns":10000000%s}' "$1" "$2" "${3:-}"
}

t '{"op":"event","t":1}' 'error: no chain yet'
t 'not json' 'error: not a JSON object'
t '[1,2]' 'error: not a JSON object'
t '{"op":"nope"}' 'error: unknown op "nope"'
t '{"op":"result","bits":256}' 'error: "bits" must be an integer from 0 to 255'
t '{"op":"result","bits":"1"}' 'error: "bits" must be an integer from 0 to 255'

t '{"op":"result","bits":0}' '[PASSTHROUGH]'
t '{"op":"result","bits":8}' '[]'
t '{"op":"result","bits":36}' '[IMPORTANT]'
t '{"op":"result","bits":44}' '[IMPORTANT|AUDIT]'
t '{"op":"result","bits":18}' '[SAMPLE|RATELIMITED]'
t '{"op":"result","bits":63}' '[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]'

t '{"op":"primes","start":0,"count":3}' '2 3 5'
t '{"op":"primes","start":14,"count":2}' '17 19'
t '{"op":"primes","start":1498100,"count":1}' ''
t '{"op":"primes","start":-1,"count":1}' 'error: "start" must be an integer from 0 to 4294967295'

t '{"op":"levels","kind":"lastseen32","capacity":7500}' '10723 10729 10733 10739 10753 10771 10781'
t '{"op":"levels","kind":"lastseen32p","capacity":120}' '173 179 181 191 193 197 199'
t '{"op":"levels","kind":"set","capacity":0}' '2 3 5 7 11 13 17'
t '{"op":"levels","kind":"set","capacity":-9}' '2 3 5 7 11 13 17'
for kind in lastseen32 lastseen32p set; do
  t "{\"op\":\"levels\",\"kind\":\"$kind\",\"capacity\":1048588}" \
    '1497983 1497997 1498001 1498009 1498027 1498073 1498097'
  t "{\"op\":\"levels\",\"kind\":\"$kind\",\"capacity\":1048589}" 'error: NewSketch unsupported size'
done
t '{"op":"levels","kind":"bloom","capacity":1}' 'error: unknown kind "bloom"'
# Independent primes from coreutils' factor for a few capacities.
for c in 1 7 64 999 4321 65536 300001 777777 1000000; do
  start=$(( (10 * c + 6) / 7 ))
  want=$(seq "$start" $((start + 400)) | factor | awk 'NF == 2 { printf "%s%s", sep, $2; sep = " "; if (++n == 7) exit }')
  t "{\"op\":\"levels\",\"kind\":\"lastseen32\",\"capacity\":$c}" "$want"
done

t '{"op":"crc64","text":"123456789"}' '995dc9bbdf1939fa'
t '{"op":"crc64","text":""}' '0000000000000000'

# The default chain, every draw 0.
t '{"op":"chain","uniform":0}' 'ok'
for id in 1 2 3 4 5; do t "$(q 1000 $id)" '[SAMPLE]'; done
t "$(q 1000 6)" '[DROP]'
t "$(q 1001 6)" '[DROP]'
t "$(q 1005 1)" '[DROP]'
t "$(q 1366 1)" '[SAMPLE]'
t "$(q 2000 10 ',"duration_ns":0')" '[SAMPLE|UNIMPORTANT]'
t "$(q 2010 10 ',"duration_ns":0')" '[DROP|UNIMPORTANT]'
t "$(q 3000 20 ',"duration_ns":2000000000')" '[SAMPLE|IMPORTANT]'
t "$(q 3005 20 ',"duration_ns":2000000000')" '[DROP|IMPORTANT|RATELIMITED]'
t "$(q 3100 21 ',"duration_ns":1000000000')" '[SAMPLE]'
t "$(q 3101 22 ',"duration_ns":1000')" '[SAMPLE|UNIMPORTANT]'
t "$(q 3102 23 ',"duration_ns":2000')" '[SAMPLE]'
t "$(q 3103 24 ',"error":"relation does not exist"')" '[SAMPLE|IMPORTANT]'
t "$(q 3104 25 ',"warnings":2')" '[SAMPLE|IMPORTANT]'
t "$(q 3105 26 ',"action":"Query"')" '[DROP]'
t "$(q 3105 27 ',"action":"prepare"')" '[DROP]'
t "$(q 3105 28 ',"cursor":true')" '[DROP]'
t "$(q 3105 29 ',"tags":[["qxopts","sampleexplain"]]')" '[DROP]'
t "$(q 3106 30 ',"tags":[["qxopts","sampleexplain"]],"text_empty":true')" '[SAMPLE|UNIMPORTANT]'
t "$(q 3106 31 ',"tags":[["qxopts"]]')" 'error: "tags" must be a list of [NAME, VALUE]'
t "$(q 3106 32 ',"warnings":-1')" 'error: "warnings" must be an integer from 0 to 4294967295'
t '{"op":"event","t":"soon"}' 'error: "t" must be a number'

t '{"op":"chain","uniform":0.99}' 'ok'
t "$(q 3000 1)" '[SAMPLE]'
t "$(q 3001 1)" '[DROP]'
t "$(q 3004 1)" '[DROP]'
t "$(q 3008 1)" '[SAMPLE]'

# Important samples limited to two a minute, once a minute per query.
t '{"op":"chain","uniform":0,"sample_rate_limit":2}' 'ok'
slow=',"duration_ns":2000000000'
t "$(q 2000 80 "$slow")" '[SAMPLE|IMPORTANT]'
t "$(q 2001 80 "$slow")" '[DROP|IMPORTANT|RATELIMITED]'
t "$(q 2001 81 "$slow")" '[SAMPLE|IMPORTANT]'
t "$(q 2002 82 "$slow")" '[DROP|IMPORTANT|RATELIMITED]'
t "$(q 2040 82 "$slow")" '[SAMPLE|IMPORTANT]'

# Patterns, and the options that take a filter out.
t '{"op":"chain","uniform":0,"whitelist":"select","blacklist":"secret"}' 'ok'
t "$(q 1000 1 ',"text":"select secret"')" '[DROP|SAMPLE]'
t "$(q 1000 2 ',"text":"select 1"')" '[SAMPLE]'
t '{"op":"chain","uniform":0,"whitelist":"^update"}' 'ok'
t "$(q 1000 1 ',"text":"select 1"')" '[DROP|SAMPLE]'
t '{"op":"chain","whitelist":"("}' 'error: Invalid whitelist pattern: missing ): ('
t '{"op":"chain","blacklist":"[a"}' 'error: Invalid blacklist pattern: missing ]: [a'
t '{"op":"chain","uniform":0,"sample_min_family_time":0}' 'ok'
t "$(q 1000 1 "$slow")" '[SAMPLE]'
t '{"op":"chain","uniform":0,"sample_interval":0.5}' 'ok'
t "$(q 1000 1)" '[DROP]'
t '{"op":"chain","uniform":0,"max_sample_slots":0}' 'ok'
t "$(q 1000 1)" '[DROP]'
t '{"op":"chain","uniform":0,"sample_rate_limit":0}' 'ok'
t "$(q 1000 1 "$slow")" '[SAMPLE|IMPORTANT]'
t "$(q 1001 1 "$slow")" '[SAMPLE|IMPORTANT]'
t '{"op":"chain","max_sample_slots":1048589}' 'error: NewSketch unsupported size'
t '{"op":"chain","sample_rate_limit":1048589}' 'error: NewSketch unsupported size'
t '{"op":"chain","max_sample_slots":1.5}' 'error: "max_sample_slots" must be an integer from -9223372036854775808 to 9223372036854775807'

# Tag rate: a pair is new unless seen within the time threshold.
tagrate='{"op":"tagrate","slots":7500,"threshold":60,"rate":10,"now":990}'
tag() { printf '{"op":"tag","t":%s,"name":"%s","value":"%s"}' "$1" "$2" "$3"; }
t "$tagrate" 'ok'
t "$(tag 990 env a)" 'rate=0 high=false primed=false'
t "$(tag 1020 env a)" 'rate=0 high=false primed=false'
t "$(tag 1020 env b)" 'rate=0 high=false primed=false'
t "$(tag 1080 env c)" 'rate=1 high=false primed=false'
t "$tagrate" 'ok'
t "$(tag 990 env a)" 'rate=0 high=false primed=false'
t "$(tag 1051 env a)" 'rate=0 high=false primed=false'
t "$(tag 1051 env b)" 'rate=0 high=false primed=false'
t "$(tag 1080 env c)" 'rate=1.5 high=false primed=false'
t '{"op":"tag","t":-1,"name":"a","value":"b"}' 'error: "t" must be an integer from 0 to 4294967295'
t '{"op":"tagrate","slots":1048589}' 'error: NewSketch unsupported size'

# Four buckets of 20 new pairs a second; the change that closes the fourth
# makes the rate high. Primed by age and the count of high buckets.
t '{"op":"tagrate","slots":7500,"threshold":60,"rate":10,"now":9000}' 'ok'
for sec in 9000 9090 9180 9270; do
  rate=20
  [ "$sec" = 9000 ] && rate=0
  k=0
  while [ $k -lt 20 ]; do
    t "$(tag $sec req "$sec-$k")" "rate=$rate high=false primed=false"
    k=$((k + 1))
  done
done
t "$(tag 9360 req first)" 'rate=20 high=true primed=true'
t '{"op":"tagrate","now":9000}' 'ok'
t "$(tag 9100 env a)" 'rate=0 high=false primed=false'
t "$(tag 9200 env b)" 'rate=1 high=false primed=true'
t '{"op":"tagrate","now":9000}' 'ok'
k=0
while [ $k -lt 20 ]; do t "$(tag 9000 req "a$k")" 'rate=0 high=false primed=false'; k=$((k + 1)); done
k=0
while [ $k -lt 20 ]; do t "$(tag 9090 req "b$k")" 'rate=20 high=false primed=false'; k=$((k + 1)); done
t "$(tag 9200 env a)" 'rate=20 high=false primed=false'
t "$(tag 9361 env b)" 'rate=1 high=false primed=true'

status=0
"$bin" <"$tmp/in" >"$tmp/got" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$tmp/err"; exit 1; }
if ! diff "$tmp/want" "$tmp/got" >"$tmp/diff"; then
  echo "answers differ (< want, > got):"
  cat "$tmp/diff"
  exit 1
fi

# The limit filter logs once, for query 82 only.
n=$(grep -c 'rate limiting sample for' "$tmp/err" || true)
[ "$n" -eq 1 ] || { echo "want one rate-limiting line, got $n:"; cat "$tmp/err"; exit 1; }
grep -q '\[DEBUG\] .*rate limiting sample for 0000000000000052/query$' "$tmp/err" ||
  { echo "rate-limiting line:"; cat "$tmp/err"; exit 1; }

# Tag keys agree with Go's hash/crc64 ECMA table.
if command -v go >/dev/null 2>&1; then
  printf '%s\n' 'env=prod' 'a' '' 'request_id=8f14e45fceea167a5a36dedd4bea2543' \
    'x=é€😀' "$(printf 'tab\there')" >"$tmp/texts"
  while IFS= read -r text; do
    printf '{"op":"crc64","text":"%s"}\n' "$(printf '%s' "$text" | sed 's/\t/\\t/g')"
  done <"$tmp/texts" | "$bin" >"$tmp/ours" 2>/dev/null
  if go run "$here/crc64_peer.go" <"$tmp/texts" >"$tmp/theirs" 2>"$tmp/go.err"; then
    diff "$tmp/theirs" "$tmp/ours" || { echo "tag keys differ from Go's"; exit 1; }
  else
    echo "go run failed; tag keys not compared with Go:"
    cat "$tmp/go.err"
  fi
fi
echo "qx-filters: answers, log lines and tag keys as expected"
