#!/usr/bin/env bash
# A throw-away MariaDB server for the tests: loopback only, a free port, its
# data inside the build tree, stopped by its own pid.
#   mariadb.sh start DIR [PORT]  -> prints the env lines TOLM_TEST_DB_*
#   mariadb.sh stop DIR
# A restart on the same DIR and PORT (a test that stops the server under an
# open pool) keeps the user's password, so the pool can log in again.
set -euo pipefail
usage() { echo "usage: mariadb.sh start DIR [PORT] | mariadb.sh stop DIR" >&2; exit 2; }
cmd=${1:-}
case "$cmd" in start | stop) ;; *) usage ;; esac
[ -n "${2:-}" ] || usage
dir=$(mkdir -p "$2" && cd "$2" && pwd)
sock="$dir/mysqld.sock"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case "$cmd" in
start)
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  fi
  # Ports below the kernel's ephemeral range (32768 and up), which it never
  # hands to an outgoing connection between our check and the server's bind;
  # another server taking the port in that gap costs one more try.
  fixed_port=${3:-}
  started=""
  for _ in 1 2 3; do
    port=$fixed_port
    [ -n "$port" ] || for _ in $(seq 50); do
      p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 12000 ))
      if ! port_in_use "$p"; then port=$p; break; fi
    done
    [ -n "$port" ] || { echo "no free port found" >&2; exit 1; }
    log_size=$(stat -c %s "$dir/error.log" 2>/dev/null || echo 0)
    # Internal temporary tables live beside the data, not in the shared /tmp,
    # where another program's clean-up once took one from under a query.
    mkdir -p "$dir/tmp"
    # Transactions queued on the same rows (a test runs two dozen of them at
    # once) wait for each other longer than the default 50 s on a loaded
    # machine; nothing here relies on that limit.
    setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" \
      --tmpdir="$dir/tmp" \
      --pid-file="$dir/mysqld.pid" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --log-error="$dir/error.log" --innodb-buffer-pool-size=64M --max-connections=500 \
      --innodb-lock-wait-timeout=300 \
      </dev/null >"$dir/stdout.log" 2>&1 &
    bind_failed=""
    for _ in $(seq 300); do
      mariadb-admin --no-defaults --socket="$sock" -uroot --silent ping >/dev/null 2>&1 && { started=1; break; }
      if tail -c +"$((log_size + 1))" "$dir/error.log" 2>/dev/null | grep -q "Address already in use"; then
        bind_failed=1; break
      fi
      sleep 0.1
    done
    [ -n "$started" ] && break
    [ -z "$fixed_port" ] && [ -n "$bind_failed" ] || break
    sleep 0.5  # the refused server is on its way out
  done
  [ -n "$started" ] || {
    echo "mariadb did not start; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }
  if [ -s "$dir/password" ]; then pw=$(cat "$dir/password"); else
    pw=$(openssl rand -hex 16); (umask 077; echo "$pw" >"$dir/password"); fi
  mariadb --no-defaults --socket="$sock" -uroot -e "
    CREATE USER IF NOT EXISTS 'tolm_test'@'127.0.0.1' IDENTIFIED BY '$pw';
    ALTER USER 'tolm_test'@'127.0.0.1' IDENTIFIED BY '$pw';
    GRANT ALL PRIVILEGES ON *.* TO 'tolm_test'@'127.0.0.1';"
  umask 077
  cat >"$dir/env" <<EOT
export TOLM_TEST_DB_HOST=127.0.0.1
export TOLM_TEST_DB_PORT=$port
export TOLM_TEST_DB_USER=tolm_test
export TOLM_TEST_DB_PASSWORD=$pw
EOT
  cat "$dir/env"
  ;;
stop)
  if [ -f "$dir/mysqld.pid" ]; then
    pid=$(cat "$dir/mysqld.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$dir/mysqld.pid" "$dir/env"
  fi
  ;;
esac
