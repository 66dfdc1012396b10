#!/usr/bin/env bash
# Installs what is missing, builds, installs the agent into build/demo, starts
# the local inventory service on the agent's default port and uploads a
# sample inventory through it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh > /dev/null

demo=build/demo
rm -rf "$demo"
cmake --install build --prefix "$demo/agent" > /dev/null
mkdir -p "$demo/data" "$demo/received"
cp examples/collect-data.xml "$demo/data/collect-data.xml"

build/local-service/local-service --port 8888 --save-dir "$demo/received" > "$demo/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q Listening "$demo/service.log" && break
  kill -0 $service 2>/dev/null || { cat "$demo/service.log"; exit 1; }
  sleep 0.1
done
url=http://127.0.0.1:8888/axis/Plovik
echo "Local service: $url"

echo "\$ $demo/agent/bin/client -i -l $url"
status=0
"$demo/agent/bin/client" -i -l "$url" || status=$?
echo "exit status: $status"
sleep 0.2
echo "The service saved: $(ls "$demo/received")"
exit $status
