#!/usr/bin/env bash
# Verified downloads against demo-server, side by side with curl: the time to fetch COUNT
# instances of SIZE bytes with four concurrent `download` calls against `curl --parallel
# --parallel-max 4` plus `md5sum -c`, and the peak memory of one 200 MiB download.
# COUNT (2000), SIZE (524288) and BIG (209715200) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${COUNT:-2000}
size=${SIZE:-524288}
big=${BIG:-209715200}

scripts/bootstrap
cmake --preset plain >/dev/null
cmake --build --preset plain >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/pralo-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== writing $count instances of $size bytes and one of $big bytes"
build/bin/make-exam --out "$work/many" --series 2 --instances $((count / 2)) --size "$size" --seed 7 >/dev/null
build/bin/make-exam --out "$work/one" --series 1 --instances 1 --size "$big" --seed 8 >/dev/null
mkdir "$work/root"
mv "$work/many"/* "$work/one"/* "$work/root/"
many= one=
for exam in "$work/root"/*; do
  if [[ $(ls "$exam/files" | wc -l) -gt 1 ]]; then many=$exam; else one=$exam; fi
done

build/bin/demo-server --root "$work/root" --port 0 >"$work/server.out" &
server=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")

build/bench/transport-driver curl-config "$many" "$port" "$work/curl" >"$work/curl.cfg"
# One pass first, so both runs find the server's digests computed and the files in the page cache.
curl --parallel --parallel-max 4 --fail --no-progress-meter -K "$work/curl.cfg"
rm -rf "$work/curl"/*.part

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

echo "== transport: $count downloads, 4 concurrent calls, each verified"
t0=$(now)
build/bench/transport-driver fetch "$many" "$port" "$work/fetched" 4
transport=$(since "$t0")
rm -rf "$work/fetched"

echo "== curl --parallel --parallel-max 4, then md5sum -c"
t0=$(now)
curl --parallel --parallel-max 4 --fail --no-progress-meter -K "$work/curl.cfg"
(cd "$work/curl" && md5sum -c --quiet md5sums)
reference=$(since "$t0")

echo "transport seconds:     $transport"
echo "curl+md5sum seconds:   $reference"
awk -v a="$transport" -v b="$reference" 'BEGIN { printf "ratio transport/curl: %.2f\n", a / b }'

echo "== one instance of $big bytes"
build/bench/transport-driver fetch "$one" "$port" "$work/big" 1
