#!/usr/bin/env bash
# Installs everything, builds the release tree and runs the daemon's main job
# on this machine, with one storage contract travelling its whole road over
# the object network, on loopback:
#   - a private MariaDB on loopback, with a database per device;
#   - two devices of the object network, each a folder of its own
#     (etc/gateway/gateway.toml, etc/desc/device.desc and .sec,
#     etc/known_peers holding the other's signed device): the miner's is the
#     daemon's root (/tolm), the data owner's is build/<preset>/run/owner;
#   - the data owner's side (zel-rivo-owner): the owner folder's data files
#     become a contract, its state and a challenge, with the merkle root the
#     owner commits;
#   - the storage chain and tracker stand-in on loopback (zel-mock-chain) with
#     the order, the owner's address and the committed root;
#   - the owner's device serving (zel-rivo-owner serve): its object stack
#     holds the contract, the state and the data as objects and chunks, and
#     as the storage-guarantee service's device it takes the miner's proof
#     (zel.rivo_service_owner is the owner's device);
#   - the daemon in the foreground with its log on the console, its object
#     stack opened from /tolm/etc/gateway/gateway.toml;
#   - the challenge posted by the owner's device to the miner's over yro; the
#     daemon fetches the contract and its state from the owner's device,
#     syncs the data by chunk transfer, indexes it, pushes addmerkle, posts
#     its proof and answers the chain's challenges: the stand-in, given the
#     owner's whole contract tree, opens them at seeded leaves (meta and chunk
#     leaves, two of them left open for an arbitration), checks every answer
#     and closes a challenge only on a right one;
# then prints the curl line that reads a slice of the stored contract.
# Ctrl-C stops the daemon and everything this script started.
#
# Everything runs on the stable channel (TOLM_CHANNEL=stable): its meta-chain
# target sends nothing, so no host outside this machine is asked; the two
# devices find each other through etc/known_peers.
#
# The daemon's files live under its root, /tolm (conf.toml in
# /tolm/data/app/zel-revev, the device in /tolm/etc). A conf.toml or an
# /tolm/etc this script did not write is left alone and the script stops.
# Put files of your own in build/<preset>/run/owner/data
# (build/release/run/owner/data) before the first run to store them instead
# of the generated sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh --if-missing
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
export TOLM_CHANNEL=stable
# TOLM_RUN_PRESET=asan runs the same road on the sanitized build.
preset=${TOLM_RUN_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${TOLM_JOBS:-$(nproc)}" \
  --target zel-revev-daemon zel-mock-chain zel-rivo-owner zel-stack-folders
bin="$root/build/$preset/src"
daemon="$bin/local-zel-revev/zel-revev"
owner_tool="$bin/local-zel-revev/zel-rivo-owner"
mock_chain="$bin/zel-rivo-testing/zel-mock-chain"
stack_folders="$bin/zel-rivo-testing/zel-stack-folders"

http_port=32855
miner=minerlocal1
order=1
chunk_size=1048576
# Every wait of the road has a bound (seconds).
road_limit=${RUN_ROAD_SECONDS:-180}

run="$root/build/$preset/run"
owner_dir="$run/owner"
miner_root=/tolm
mkdir -p "$run/chunks" "$owner_dir/data"
db_dir="$run/mariadb"
daemon_pid=""
chain_pid=""
owner_pid=""
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    # Bounded: a process that does not end in 20 s is killed.
    for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  trap - INT TERM EXIT
  stop_pid "$daemon_pid"
  stop_pid "$owner_pid"
  stop_pid "$chain_pid"
  bash scripts/mariadb.sh stop "$db_dir" >/dev/null 2>&1 || true
  echo "run.sh: stopped the daemon, the owner's device, the chain stand-in and MariaDB"
}
trap cleanup INT TERM EXIT

# The two devices. The miner's folder is the daemon's root; what this
# script wrote there carries its marker.
marker="# written by scripts/run.sh"
etc_marker="$miner_root/etc/written-by-run.sh"
if [ -e "$miner_root/etc" ] && [ ! -e "$etc_marker" ]; then
  echo "run.sh: $miner_root/etc was not written by this script; leaving it alone" >&2
  exit 1
fi
"$stack_folders" "$owner_dir" "$miner_root" >"$run/devices.txt"
echo "$marker" >"$etc_marker"
device_of() { awk -v r="$1" '$1 == r { sub("device=", "", $2); print $2 }' "$run/devices.txt"; }
owner_device=$(device_of "$owner_dir")
miner_device=$(device_of "$miner_root")
echo "run.sh: devices: the owner's $owner_device in $owner_dir, the miner's $miner_device in $miner_root"

# The owner's data: a sample of three files (2.5 MiB) unless there is some.
if [ -z "$(find "$owner_dir/data" -type f -print -quit)" ]; then
  head -c 1048576 /dev/urandom >"$owner_dir/data/a.bin"
  head -c 1310720 /dev/urandom >"$owner_dir/data/b.bin"
  printf 'stored by zel-revev\n' >"$owner_dir/data/c.txt"
fi
# Objects of an earlier run describe other data and another device.
rm -rf "$owner_dir/objects" "$owner_dir/posted"
"$owner_tool" build "$owner_dir" --order "$order" --miner "$miner" --chunk-size "$chunk_size" >/dev/null
value() { sed -n "s/^$1=//p" "$owner_dir/contract.txt"; }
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
# Each run starts from empty databases, one per device (the chain stand-in
# starts afresh too).
db -e "drop database if exists zel_revev; drop database if exists zel_owner"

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

app="$miner_root/data/app/zel-revev"
conf="$app/conf.toml"
mkdir -p "$app"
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
rivo_service_owner = "$owner_device"

[db]
host = "$TOLM_TEST_DB_HOST:$TOLM_TEST_DB_PORT"
username = "$TOLM_TEST_DB_USER"
password = "$TOLM_TEST_DB_PASSWORD"
db_name = "zel_revev"
CONF
umask 022

# The owner's device: it serves the contract and posts the challenge to the
# miner's device, trying again while the daemon is still starting (within
# two minutes). Its log goes to owner.log; its own lines also here.
rm -f "$run/owner.log"
ZEL_RIVO_OWNER_DB_PASSWORD="$TOLM_TEST_DB_PASSWORD" "$owner_tool" serve "$owner_dir" \
  --db "$TOLM_TEST_DB_HOST:$TOLM_TEST_DB_PORT" --db-user "$TOLM_TEST_DB_USER" --db-name zel_owner \
  --miner "$miner_device" \
  > >(tee "$run/owner.log" | grep --line-buffered '^zel-rivo-owner:') 2>&1 &
owner_pid=$!

echo "run.sh: starting the daemon (Ctrl-C stops everything)"
"$daemon" &
daemon_pid=$!
up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in $(seq 600); do
  up "$http_port" && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "run.sh: the daemon stopped during its start-up" >&2; exit 1; }
  sleep 0.1
done
up "$http_port" || { echo "run.sh: the daemon does not listen on $http_port" >&2; exit 1; }

# The road: the challenge taken, data synced and addmerkle pushed, proof
# posted to the owner's device, every chain challenge answered and accepted.
road_done=""
for _ in $(seq $((road_limit * 2))); do
  if grep -q "zel-mock-chain: refused" "$run/chain.log"; then
    echo "run.sh: the chain refused an answer of the miner (see the log above)" >&2
    break
  fi
  if ! kill -0 "$owner_pid" 2>/dev/null; then
    echo "run.sh: the owner's device stopped; its log: $run/owner.log" >&2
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
  echo "run.sh: the contract did not finish its road within $road_limit s; the log above says where it stopped" \
    "(the owner's device's log: $run/owner.log)" >&2
else
  # Plain HTTP clients name a stored file by a path that the operator maps
  # to the contract's state.
  db zel_revev -e "replace into path_ref (path, state_id) values ('/contract.bin', '$state_id')"
  echo "run.sh: the contract is stored, its merkle root on the chain, its proof posted to the owner's device and"
  echo "run.sh: the chain's challenges on meta and chunk leaves answered and accepted. Chunks 0 and 1 of it (of $chunks) read with:"
  echo "  curl -s -o slice.bin http://127.0.0.1:$http_port/slice/0/2/contract.bin"
  echo "run.sh: the whole of it: curl -s -o whole.bin http://127.0.0.1:$http_port/contract.bin"
  echo "run.sh: the same bytes: cat $owner_dir/data/* | cmp - whole.bin"
fi
wait "$daemon_pid" || true
