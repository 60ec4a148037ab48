#!/usr/bin/env bash
# Installs everything, builds the release tree and runs the daemon's main job
# on this machine, with one storage contract travelling its whole road:
#   - a private MariaDB on loopback;
#   - the data owner's side (zel-rivo-owner): an owner folder whose data files
#     become a contract, its state and a challenge, with the merkle root the
#     owner commits;
#   - the storage chain and tracker stand-in on loopback (zel-mock-chain) with
#     the order, the owner's address and the committed root;
#   - the daemon in the foreground with its log on the console, its local
#     object stack serving the owner folder;
#   - the challenge posted to the daemon, which syncs and indexes the data,
#     pushes addmerkle, posts its proof and answers the chain's challenges:
#     the stand-in, given the owner's whole contract tree, opens them at
#     seeded leaves (meta and chunk leaves, two of them left open for an
#     arbitration), checks every answer and closes a challenge only on a
#     right one;
# then prints the curl line that reads a slice of the stored contract.
# Ctrl-C stops the daemon and everything this script started.
#
# The daemon's files live under its root, /tolm (conf.toml in
# /tolm/data/app/zel-revev). A conf.toml this script did not write is left
# alone and the script stops. Put files of your own in
# build/<preset>/run/owner/data (build/release/run/owner/data) before the first run to store them instead of
# the generated sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --if-missing
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
# TOLM_RUN_PRESET=gcc-asan runs the same road on a sanitizer build.
preset=${TOLM_RUN_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target zel-revev-daemon zel-mock-chain zel-rivo-owner
bin="$root/build/$preset/src"
daemon="$bin/local-zel-revev/zel-revev"
owner_tool="$bin/local-zel-revev/zel-rivo-owner"
mock_chain="$bin/zel-rivo-testing/zel-mock-chain"

http_port=32855
front_port=32856
miner=minerlocal1
order=1
# The storage-guarantee service's owner: any object id serves a local run.
service_owner=${RIVO_SERVICE_OWNER:-4Ss5JMkXAD9Z7cktFEdrqeMuT6jGMF1pVozTyPHZ6zT4}
chunk_size=1048576

run="$root/build/$preset/run"
owner_dir="$run/owner"
mkdir -p "$run/chunks" "$owner_dir/data"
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

# The owner's data: a sample of three files (2.5 MiB) unless there is some.
if [ -z "$(find "$owner_dir/data" -type f -print -quit)" ]; then
  head -c 1048576 /dev/urandom >"$owner_dir/data/a.bin"
  head -c 1310720 /dev/urandom >"$owner_dir/data/b.bin"
  printf 'stored by zel-revev\n' >"$owner_dir/data/c.txt"
fi
# Objects of an earlier run describe other data; the owner's device stays.
rm -rf "$owner_dir/objects" "$owner_dir/posted"
"$owner_tool" build "$owner_dir" --order "$order" --miner "$miner" --chunk-size "$chunk_size" >/dev/null
value() { sed -n "s/^$1=//p" "$owner_dir/contract.txt"; }
owner_device=$(value device)
state_id=$(value state)
chunks=$(value chunks)
echo "run.sh: owner folder $owner_dir: contract $(value contract), $chunks chunks of $(value data_size) bytes," \
  "merkle root $(value merkle_root)"

bash scripts/mariadb.sh start "$db_dir" >/dev/null
# shellcheck disable=SC1091
source "$db_dir/env"
db() {
  mariadb --no-defaults -h "$TOLM_TEST_DB_HOST" -P "$TOLM_TEST_DB_PORT" -u "$TOLM_TEST_DB_USER" \
    -p"$TOLM_TEST_DB_PASSWORD" "$@"
}
# Each run starts from an empty miner database (the chain stand-in starts
# afresh too).
db -e "drop database if exists zel_revev"

# The storage chain and tracker on loopback: the order for the miner, the
# owner's address and the root the owner committed.
rm -f "$run/chain.url" "$run/chain.log"
"$mock_chain" "$run/chain.url" "$order" --revev "$miner" --user-address "$owner_device" \
  --commit "$(value merkle_root)" "$(value data_block_count)" \
  --data "$owner_dir/contract.tree" "$chunk_size" "$(value meta_pieces)" --seed "${RUN_SEED:-1}" \
  > >(tee "$run/chain.log") 2>&1 &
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
umask 077
cat >"$conf" <<CONF
$marker
chunk_path_list = [["$run/chunks", 1]]

[zel]
zel_account = "$miner"
zel_key = "5KM7PFTEX4wsahdrvssXjmn9twGvW3M1pXUNHRaDTh1q5KRZaNu"
zel_server = "$chain_url"
zel_tracker_server = "$chain_url"
http_domain = ""
challenge_check_interval = 5
rivo_service_owner = "$service_owner"

[db]
host = "$TOLM_TEST_DB_HOST:$TOLM_TEST_DB_PORT"
username = "$TOLM_TEST_DB_USER"
password = "$TOLM_TEST_DB_PASSWORD"
db_name = "zel_revev"

[local_stack]
port = $front_port
owner_folder = "$owner_dir"
CONF
umask 022

echo "run.sh: starting the daemon (Ctrl-C stops everything)"
"$daemon" &
daemon_pid=$!
up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 300); do
  up "$http_port" && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "run.sh: the daemon stopped during its start-up" >&2; exit 1; }
  sleep 0.1
done
up "$http_port" || { echo "run.sh: the daemon does not listen on $http_port" >&2; exit 1; }

# The owner posts the challenge that brings the contract to the miner.
"$owner_tool" post "$owner_dir" --front "http://127.0.0.1:$front_port" --service-owner "$service_owner"

# The road: data synced and addmerkle pushed, proof posted, every chain
# challenge answered and accepted.
road_done=""
for _ in $(seq 240); do
  if grep -q "zel-mock-chain: refused" "$run/chain.log"; then
    echo "run.sh: the chain refused an answer of the miner (see the log above)" >&2
    break
  fi
  if grep -q "challenges on order $order answered and accepted" "$run/chain.log" &&
    [ -n "$(ls -A "$owner_dir/posted" 2>/dev/null)" ]; then
    road_done=1
    break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.5
done
if [ -z "$road_done" ]; then
  echo "run.sh: the contract did not finish its road within 2 minutes; the log above says where it stopped" >&2
else
  # Plain HTTP clients name a stored file by a path that the operator maps
  # to the contract's state.
  db zel_revev -e "replace into path_ref (path, state_id) values ('/contract.bin', '$state_id')"
  echo "run.sh: the contract is stored, its merkle root on the chain, its proof posted and the chain's challenges"
  echo "run.sh: on meta and chunk leaves answered and accepted. Chunks 0 and 1 of it (of $chunks) read with:"
  echo "  curl -s -o slice.bin http://127.0.0.1:$http_port/slice/0/2/contract.bin"
  echo "run.sh: the whole of it: curl -s -o whole.bin http://127.0.0.1:$http_port/contract.bin"
  echo "run.sh: the same bytes: cat $owner_dir/data/* | cmp - whole.bin"
fi
wait "$daemon_pid" || true
