#!/usr/bin/env bash
# scripts/with-postgres: the cluster answers over TLS checked against the test CA on a private loopback
# port with a password, refuses a wrong one, hands its exit status on, and leaves nothing behind.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck disable=SC2016  # expanded by the inner shell
out=$(env -u TAVRO_TEST_PG_PORT "$root/scripts/with-postgres" bash -c '
  set -e
  conninfo="host=localhost port=$TAVRO_TEST_PG_PORT user=$TAVRO_TEST_PG_USER dbname=postgres sslmode=verify-full sslrootcert=$TAVRO_TEST_PG_CA_FILE"
  PGPASSWORD=$TAVRO_TEST_PG_PASSWORD psql "$conninfo" -Atc "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
  PGPASSWORD=wrong psql "$conninfo" -Atc "SELECT 1" 2>&1 | grep -q "password authentication failed" && echo refused
  PGPASSWORD=$TAVRO_TEST_PG_PASSWORD psql "$conninfo" -Atc "SHOW listen_addresses"
  # Nested: the same cluster.
  "'"$root"'/scripts/with-postgres" bash -c "echo nested \$TAVRO_TEST_PG_PORT"
  echo "port $TAVRO_TEST_PG_PORT"
  echo "dir $(dirname "$TAVRO_TEST_PG_CA_FILE")"
')
[[ $out == *$'t\n'* ]] || fail "no TLS: $out"
[[ $out == *refused* ]] || fail "a wrong password was not refused: $out"
[[ $out == *$'127.0.0.1\n'* ]] || fail "listens beyond loopback: $out"
port=$(sed -n 's/^port //p' <<<"$out")
[[ $out == *"nested $port"* ]] || fail "a nested call started another cluster: $out"
dir=$(sed -n 's/^dir //p' <<<"$out")
[ ! -e "$dir" ] || fail "the cluster's folder $dir was left behind"
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "the server still listens on $port"; fi

status=0
env -u TAVRO_TEST_PG_PORT "$root/scripts/with-postgres" bash -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || fail "the command's status was not handed on (got $status)"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "with-postgres: OK"
