#!/usr/bin/env bash
# Installs what is missing, builds, installs the agent into build/demo, starts
# the local inventory service on the agent's default port, uploads a sample
# inventory through it and runs an update check against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DBUILD_TESTING=OFF > /dev/null

demo=build/demo
rm -rf "$demo"
cmake --install build --prefix "$demo/agent" > /dev/null
mkdir -p "$demo/data" "$demo/received"
cp examples/collect-data.xml "$demo/data/collect-data.xml"

# The service names a newer version than this build, so the update check
# finds the agent out of date and prints the link.
build/local-service/local-service --port 8888 --save-dir "$demo/received" --version 9.9.9 \
  > "$demo/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q Listening "$demo/service.log" && break
  kill -0 $service 2>/dev/null || { cat "$demo/service.log"; exit 1; }
  sleep 0.1
done
url=http://127.0.0.1:8888/axis/Plovik
echo "Local service: $url"

run() {
  echo "\$ $demo/agent/bin/client $*"
  local status=0
  "$demo/agent/bin/client" "$@" || status=$?
  echo "exit status: $status"
  return $status
}

upload=0
run -i -l "$url" || upload=$?
sleep 0.2
echo "The service saved: $(ls "$demo/received")"
echo
run -u -l "$url" || true
exit $upload
