#!/usr/bin/env bash
# Installs everything, builds the release tree and runs the daemon's main job
# on this machine: a private MariaDB on loopback, the storage chain and
# tracker stand-in on loopback (one order for the miner), a conf.toml written
# for them, then the daemon in the foreground with its log on the console.
# Ctrl-C stops the daemon and everything this script started.
#
# The daemon's files live under its root, /tolm (conf.toml in
# /tolm/data/app/zel-revev). A conf.toml this script did not write is left
# alone and the script stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --if-missing
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zel-revev-daemon zel-mock-chain
daemon="$root/build/release/src/local-zel-revev/zel-revev"
mock_chain="$root/build/release/src/zel-rivo-testing/zel-mock-chain"

run="$root/build/release/run"
mkdir -p "$run/chunks"
db_dir="$run/mariadb"
daemon_pid=""
chain_pid=""
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  trap - INT TERM EXIT
  stop_pid "$daemon_pid"
  stop_pid "$chain_pid"
  bash scripts/mariadb.sh stop "$db_dir" >/dev/null 2>&1 || true
  echo "run.sh: stopped the daemon, the chain stand-in and MariaDB"
}
trap cleanup INT TERM EXIT

bash scripts/mariadb.sh start "$db_dir" >/dev/null
# shellcheck disable=SC1091
source "$db_dir/env"

# The storage chain and tracker on loopback, with one order for the miner.
rm -f "$run/chain.url"
"$mock_chain" "$run/chain.url" 1 &
chain_pid=$!
for _ in $(seq 100); do [ -s "$run/chain.url" ] && break; sleep 0.1; done
[ -s "$run/chain.url" ] || { echo "run.sh: the chain stand-in did not start" >&2; exit 1; }
chain_url=$(cat "$run/chain.url")

app="/tolm/data/app/zel-revev"
conf="$app/conf.toml"
mkdir -p "$app"
marker="# written by scripts/run.sh"
if [ -e "$conf" ] && ! head -1 "$conf" | grep -qF "$marker"; then
  echo "run.sh: $conf was not written by this script; leaving it alone" >&2
  exit 1
fi
# The storage-guarantee service's owner: any object id serves a local run.
owner=${RIVO_SERVICE_OWNER:-4Ss5JMkXAD9Z7cktFEdrqeMuT6jGMF1pVozTyPHZ6zT4}
umask 077
cat >"$conf" <<CONF
$marker
chunk_path_list = [["$run/chunks", 1]]

[zel]
zel_account = "minerlocal1"
zel_key = "5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu"
zel_server = "$chain_url"
zel_tracker_server = "$chain_url"
http_domain = ""
challenge_check_interval = 10
rivo_service_owner = "$owner"

[db]
host = "$TOLM_TEST_DB_HOST:$TOLM_TEST_DB_PORT"
username = "$TOLM_TEST_DB_USER"
password = "$TOLM_TEST_DB_PASSWORD"
db_name = "zel_revev"
CONF
umask 022

echo "run.sh: starting the daemon (Ctrl-C stops everything)"
"$daemon" &
daemon_pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/32855) 2>/dev/null && break
  sleep 0.1
done
echo "run.sh: a slice of a stored file reads with:"
echo "  curl -s -o slice.bin http://127.0.0.1:32855/slice/0/1/<path of the file>"
wait "$daemon_pid" || true
