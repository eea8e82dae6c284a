#!/usr/bin/env bash
# The Debian package built from this tree: control fields, contents, conffiles, the sample
# config (no secrets, paths inside the unit's writable directories), the unit checked with
# systemd-analyze verify, the manual page against --help, the version sources agreeing, lintian
# (when installed: no error or warning), and the packaged binary running.
# With the test MariaDB (scripts/services.sh env): the 0.1.0 schema brought up to db/schema.sql
# by the migrations, each applied twice, and --check passing on the result.
# As root with QUILLON_TEST_INSTALL_PACKAGE=1 only (it installs, upgrades, removes and purges
# the package on this machine; meant for throwaway CI machines): the maintainer scripts.
#   tests/package/package_test.sh path/to/quillon
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${1:?usage: package_test.sh path/to/quillon}"
WORK="$(mktemp -d)"
failures=0
cleanups=()
cleanup() {
  local c
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
note() { echo "package_test: $*" >&2; }
expect_contains() {  # text needle what
  [[ "$1" == *"$2"* ]] || fail "$3: missing '$2'"
}

VERSION="$(head -n 1 "$ROOT/VERSION" | tr -d '[:space:]')"
DEB="$(QUILLON_PACKAGE_BINARY="$BIN" QUILLON_PACKAGE_OUT="$WORK/out" bash "$ROOT/scripts/package.sh")"
[[ "$(basename "$DEB")" == "quillon_${VERSION}_amd64.deb" ]] || fail "package file name: $DEB"

# One version everywhere: VERSION, the changelog's first entry, the binary, the control field.
[[ "$(dpkg-parsechangelog -l "$ROOT/packaging/changelog" -S Version)" == "$VERSION" ]] ||
  fail "packaging/changelog's first entry is not VERSION ($VERSION)"
[[ "$("$BIN" --version)" == "quillon $VERSION" ]] || fail "binary --version is not VERSION ($VERSION)"

# Control fields.
[[ "$(dpkg-deb --field "$DEB" Package)" == quillon ]] || fail "Package field"
[[ "$(dpkg-deb --field "$DEB" Version)" == "$VERSION" ]] || fail "Version field"
[[ "$(dpkg-deb --field "$DEB" Architecture)" == amd64 ]] || fail "Architecture field"
depends="$(dpkg-deb --field "$DEB" Depends)"
for dep in adduser libmariadb3 libssh-4 libhiredis0.14 libstdc++6; do
  expect_contains "$depends" "$dep" "Depends"
done
# The binary runs without systemd: recommended, not required (it would pull in dbus, cron, an MTA).
if grep -qE '(^|, )systemd\b' <<<"$depends"; then fail "Depends names systemd: $depends"; fi
recommends="$(dpkg-deb --field "$DEB" Recommends)"
for dep in systemd logrotate; do expect_contains "$recommends" "$dep" "Recommends"; done

# Contents: paths, owners and modes.
contents="$(dpkg-deb --contents "$DEB")"
for path in ./usr/bin/quillon ./etc/quillon/config.yml ./etc/logrotate.d/quillon \
  ./lib/systemd/system/quillon.service ./usr/share/quillon/schema.sql ./usr/share/quillon/seed.sql \
  ./usr/share/quillon/console/index.html ./usr/share/quillon/console/assets/main.js \
  ./usr/share/quillon/machine/shell/monitor.sh ./usr/share/doc/quillon/README.Debian \
  ./usr/share/doc/quillon/changelog.gz ./usr/share/doc/quillon/copyright ./usr/share/man/man8/quillon.8.gz; do
  grep -qE " $path\$" <<<"$contents" || fail "contents: no $path"
done
for f in "$ROOT"/db/migrations/*.sql; do
  grep -qE "^-rw-r--r-- root/root .* \./usr/share/quillon/migrations/$(basename "$f")\$" <<<"$contents" ||
    fail "contents: migration $(basename "$f") missing or not 0644"
done
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/quillon$' <<<"$contents" || fail "binary mode/owner"
grep -qE '^-rw-r--r-- root/root .* \./etc/quillon/config.yml$' <<<"$contents" || fail "config mode/owner"
# The status scripts are read and sent to a machine's shell, never run here.
if grep -E '\./usr/share/quillon/machine/shell/[^/]+$' <<<"$contents" | grep -vq '^-rw-r--r--'; then
  fail "a status script is not 0644"
fi
if grep -v ' root/root ' <<<"$contents" | grep -q .; then fail "a file not owned by root"; fi
if grep -qE 'secrets\.env|\.map$' <<<"$contents"; then fail "secrets file or source map shipped"; fi

mkdir -p "$WORK/ctl" "$WORK/x"
dpkg-deb --control "$DEB" "$WORK/ctl"
dpkg-deb --extract "$DEB" "$WORK/x"
[[ "$(cat "$WORK/ctl/conffiles")" == $'/etc/quillon/config.yml\n/etc/logrotate.d/quillon' ]] || fail "conffiles"
for s in postinst prerm postrm; do
  [[ -x "$WORK/ctl/$s" ]] || fail "$s not executable"
  sh -n "$WORK/ctl/$s" || fail "$s: shell syntax"
  # Starting and stopping go through deb-systemd-invoke, which honours policy-rc.d.
  if grep -vE '^\s*#' "$WORK/ctl/$s" | grep -E '(^|[;&|]\s*)\s*systemctl\b' | grep -qv daemon-reload; then
    fail "$s calls systemctl for more than daemon-reload"
  fi
done
postinst="$(cat "$WORK/ctl/postinst")"
for needle in "adduser --system" "deb-systemd-helper unmask" "deb-systemd-helper update-state" \
  "deb-systemd-invoke try-restart" "install -d -o quillon -g quillon -m 0750"; do
  expect_contains "$postinst" "$needle" "postinst"
done
(cd "$WORK/x" && md5sum --quiet -c "$WORK/ctl/md5sums") || fail "md5sums"
if readelf --section-headers "$WORK/x/usr/bin/quillon" | grep -qE '\.symtab|\.debug_'; then
  fail "the packaged binary is not stripped"
fi

# The sample config: the server's own sample with the package's settings, no secret values,
# state and logs where the unit may write.
conf="$(cat "$WORK/x/etc/quillon/config.yml")"
want="$(cat "$ROOT/packaging/config-header.yml" && "$WORK/x/usr/bin/quillon" --print-config --settings "$ROOT/packaging/config.settings")"
[[ "$conf" == "$want" ]] || fail "config.yml is not the header and the packaged binary's --print-config"
for line in $'jwt:\n  # required secret (or QUILLON_JWT_KEY), 32 bytes or more: signs sign-in tokens\n  key: ""' \
  $'crypto:\n  # secret (or QUILLON_CRYPTO_KEY): base64 of 32 bytes protecting stored credentials; empty: derived from jwt.key\n  key: ""' \
  $'  # secret (or QUILLON_MYSQL_PASSWORD): the user\'s password\n  password: ""' '    path: "/var/log/quillon"' \
  '  known-hosts: "/var/lib/quillon/known_hosts"' '    root: "/usr/share/quillon/console/assets"' \
  '    filepath: "/usr/share/quillon/console/index.html"' '  address: ""' '  metrics-token: ""'; do
  expect_contains "$conf" "$line" "config.yml"
done

# The unit: hardening and its directories.
unit="$WORK/x/lib/systemd/system/quillon.service"
for d in User=quillon NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  StateDirectory=quillon LogsDirectory=quillon EnvironmentFile=-/etc/quillon/secrets.env \
  WorkingDirectory=/usr/share/quillon 'ExecReload=/bin/kill -HUP $MAINPID'; do
  grep -qxF -- "$d" "$unit" || fail "unit: no $d"
done
if command -v systemd-analyze >/dev/null; then
  # The binary is not installed here: the unit is verified with ExecStart at the extracted one.
  mkdir -p "$WORK/unit"
  sed "s|/usr/bin/quillon|$WORK/x/usr/bin/quillon|" "$unit" >"$WORK/unit/quillon.service"
  if ! out="$(systemd-analyze verify "$WORK/unit/quillon.service" 2>&1)"; then
    fail "systemd-analyze verify: $out"
  elif [[ -n "$out" ]]; then
    fail "systemd-analyze verify warned: $out"
  fi
else
  note "systemd-analyze missing, unit not verified"
fi

# The manual page documents every flag that --help lists.
man="$(zcat "$WORK/x/usr/share/man/man8/quillon.8.gz" | sed 's/\\-/-/g')"
flags="$("$BIN" --help | grep -oE '^  (-[a-z]+, )?--?[a-z-]+' | tr ',' '\n' | tr -d ' ')"
[[ -n "$flags" ]] || fail "no flags found in --help"
for flag in $flags; do
  grep -qE -- "(^|[^a-z-])$flag([^a-z-]|\$)" <<<"$man" || fail "quillon.8 does not document $flag"
done
for path in /etc/quillon/config.yml /etc/quillon/secrets.env /usr/share/quillon/migrations/; do
  expect_contains "$man" "$path" "quillon.8"
done

if command -v lintian >/dev/null; then
  # Info and pedantic tags are shown, errors and warnings fail.
  if ! out="$(lintian --pedantic --display-info --fail-on error,warning "$DEB" 2>&1)"; then
    fail "lintian: $out"
  else
    note "lintian: no errors or warnings$(grep -qE '^[IP]: ' <<<"$out" && printf '; remaining:\n%s' "$(grep -E '^[IP]: ' <<<"$out")")"
  fi
else
  note "lintian missing, package not linted"
fi

# The packaged binary runs; with the key from the environment the sample config validates and
# the check goes on to the settings and the database (not there: exit 1).
[[ "$("$WORK/x/usr/bin/quillon" --version)" == "quillon $VERSION" ]] || fail "packaged --version"
set +e
check="$(cd "$WORK" && env -u QUILLON_MYSQL_PASSWORD QUILLON_JWT_KEY=package-test-key-0123456789abcdef-01 QUILLON_CRYPTO_KEY= \
  timeout 30 "$WORK/x/usr/bin/quillon" -e "$WORK/x/etc/quillon/config.yml" --check 2>&1)"
code=$?
set -e
[[ $code -eq 1 ]] || fail "check of the sample config: exit $code"
expect_contains "$check" "ok   配置文件 $WORK/x/etc/quillon/config.yml" "check"
expect_contains "$check" "ok   取自环境变量: QUILLON_JWT_KEY" "check"

# Migrations: named NNNN_what.sql; the 0.1.0 schema plus every migration, applied twice the way
# README.Debian says, ends up exactly as a database made from db/schema.sql.
for f in "$ROOT"/db/migrations/*; do
  case "$(basename "$f")" in
    README.md) ;;
    [0-9][0-9][0-9][0-9]_*.sql) ;;
    *) fail "db/migrations: $(basename "$f") is not NNNN_what.sql" ;;
  esac
done
if [[ -n "${QUILLON_MYSQL_PORT:-}" ]] && command -v mariadb >/dev/null; then
  cnf="$WORK/my.cnf"
  (umask 077 && printf '[client]\nhost=%s\nport=%s\nuser=%s\npassword="%s"\n' "${QUILLON_MYSQL_HOST:-127.0.0.1}" \
    "$QUILLON_MYSQL_PORT" "${QUILLON_MYSQL_USER:-quillon}" "${QUILLON_TEST_MYSQL_PASSWORD:-}" >"$cnf")
  sql() { mariadb --defaults-extra-file="$cnf" --batch --skip-column-names "$@"; }
  upgraded="quillon_pkg_up_$$"
  fresh="quillon_pkg_new_$$"
  cleanups+=("sql -e 'DROP DATABASE IF EXISTS $upgraded; DROP DATABASE IF EXISTS $fresh'")
  sql -e "DROP DATABASE IF EXISTS $upgraded; DROP DATABASE IF EXISTS $fresh;
          CREATE DATABASE $upgraded CHARACTER SET utf8mb4; CREATE DATABASE $fresh CHARACTER SET utf8mb4;"
  sql "$fresh" <"$ROOT/db/schema.sql"
  sql "$upgraded" <"$ROOT/tests/package/schema-0.1.0.sql"

  # --check on the old schema names the migration to run.
  mkdir -p "$WORK/run/log" "$WORK/run/state"
  check_config() {  # schema
    sed -e "s|^  host: \"127.0.0.1:3306\"|  host: \"${QUILLON_MYSQL_HOST:-127.0.0.1}:$QUILLON_MYSQL_PORT\"|" \
      -e "s|^  db-name: \"quillon\"|  db-name: $1|" -e "s|^  username: \"quillon\"|  username: ${QUILLON_MYSQL_USER:-quillon}|" \
      -e "s|^    path: \"/var/log/quillon\"|    path: $WORK/run/log|" \
      -e "s|^  known-hosts: .*|  known-hosts: $WORK/run/state/known_hosts|" \
      -e "s|/usr/share/quillon/console|$WORK/x/usr/share/quillon/console|" \
      "$WORK/x/etc/quillon/config.yml" >"$WORK/run/config.yml"
  }
  run_check() {
    (cd "$WORK/x/usr/share/quillon" && env QUILLON_JWT_KEY=package-test-key-0123456789abcdef-01 QUILLON_CRYPTO_KEY="$(head -c 32 /dev/urandom | base64 -w0)" \
      QUILLON_MYSQL_PASSWORD="${QUILLON_TEST_MYSQL_PASSWORD:-}" timeout 30 "$WORK/x/usr/bin/quillon" \
      -e "$WORK/run/config.yml" --check 2>&1)
  }
  check_config "$upgraded"
  set +e
  out="$(run_check)"
  code=$?
  set -e
  [[ $code -eq 1 ]] || fail "--check on the 0.1.0 schema: exit $code"
  expect_contains "$out" "请对控制台数据库运行迁移 0001_crypto_check.sql" "--check on the 0.1.0 schema"

  for round in 1 2; do
    for f in "$ROOT"/db/migrations/*.sql; do
      sql "$upgraded" <"$f" || fail "migration $(basename "$f") failed (round $round)"
    done
  done
  shape() {  # schema: its tables, columns and indexes as text
    sql -e "SELECT 'table', TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES
              WHERE TABLE_SCHEMA = '$1' ORDER BY TABLE_NAME;
            SELECT 'column', TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '(none)'),
                   EXTRA, IFNULL(COLLATION_NAME, '') FROM information_schema.COLUMNS
              WHERE TABLE_SCHEMA = '$1' ORDER BY TABLE_NAME, COLUMN_NAME;
            SELECT 'index', TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM information_schema.STATISTICS
              WHERE TABLE_SCHEMA = '$1' ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX;"
  }
  if ! d="$(diff <(shape "$upgraded") <(shape "$fresh"))"; then
    fail "the 0.1.0 schema after the migrations differs from db/schema.sql (< migrated, > schema.sql):
$d"
  fi
  [[ "$(shape "$fresh" | grep -c '^table')" -ge 15 ]] || fail "db/schema.sql made fewer tables than expected"

  set +e
  out="$(run_check)"
  code=$?
  set -e
  [[ $code -eq 0 ]] || fail "--check on the migrated schema: exit $code
$out"
  expect_contains "$out" "ok   尚无凭据密钥核对值" "--check on the migrated schema"
else
  note "QUILLON_MYSQL_PORT not set (scripts/services.sh env) or no mariadb client: migrations not tested"
fi

# Installing, upgrading, removing and purging, on this machine.
install_test() {
  local old_deb state
  old_deb="$(QUILLON_PACKAGE_BINARY="$BIN" QUILLON_PACKAGE_OUT="$WORK/old" QUILLON_PACKAGE_VERSION=0.0.1 \
    bash "$ROOT/scripts/package.sh")"
  dpkg_q() { DEBIAN_FRONTEND=noninteractive dpkg --force-confdef --force-confold "$@" >"$WORK/dpkg.log" 2>&1 ||
    { cat "$WORK/dpkg.log" >&2; return 1; }; }
  # A mask is /etc/systemd/system/quillon.service linked to /dev/null.
  masked() { [[ -L /etc/systemd/system/quillon.service && "$(readlink /etc/systemd/system/quillon.service)" == /dev/null ]]; }
  owned_dirs() {  # what
    local d
    for d in /var/lib/quillon /var/log/quillon; do
      [[ "$(stat -c '%U:%G %a' "$d" 2>/dev/null)" == "quillon:quillon 750" ]] || fail "$1: $d is not quillon:quillon 0750"
    done
  }
  cleanups+=("dpkg --purge quillon >/dev/null 2>&1")

  dpkg_q -i "$old_deb" || { fail "install of 0.0.1"; return; }
  [[ "$(stat -c '%U %a' /etc/quillon/secrets.env)" == "root 600" ]] || fail "secrets.env is not 0600 root"
  grep -qE '^QUILLON_CRYPTO_KEY=.{44}$' /etc/quillon/secrets.env || fail "secrets.env has no fresh crypto key"
  owned_dirs "first install"
  # --check as the service's user before any start: the log and known-hosts directories are there.
  set +e
  out="$(cd /usr/share/quillon && env QUILLON_JWT_KEY=package-test-key-0123456789abcdef-01 setpriv --reuid=quillon --regid=quillon --init-groups \
    timeout 30 /usr/bin/quillon -e /etc/quillon/config.yml --check 2>&1)"
  set -e
  expect_contains "$out" "ok   日志文件 /var/log/quillon/quillon.log" "--check as quillon"
  expect_contains "$out" "ok   known-hosts /var/lib/quillon/known_hosts" "--check as quillon"

  echo "# edited by package_test" >>/etc/quillon/config.yml
  state="$(sha256sum /etc/quillon/secrets.env)"
  dpkg_q -i "$DEB" || { fail "upgrade to $VERSION"; return; }
  [[ "$(dpkg-query -W -f='${Version}' quillon)" == "$VERSION" ]] || fail "upgrade: version installed"
  grep -qx "# edited by package_test" /etc/quillon/config.yml || fail "upgrade lost the conffile's edit"
  [[ "$(sha256sum /etc/quillon/secrets.env)" == "$state" ]] || fail "upgrade changed secrets.env"

  dpkg_q -r quillon || { fail "remove"; return; }
  [[ -f /etc/quillon/secrets.env && -d /var/lib/quillon ]] || fail "remove deleted secrets or state"
  masked || fail "remove did not mask the unit (deb-systemd-helper)"
  dpkg_q -i "$DEB" || { fail "install after remove"; return; }
  if masked; then fail "the unit stays masked after remove and install"; fi
  [[ "$(sha256sum /etc/quillon/secrets.env)" == "$state" ]] || fail "install after remove changed secrets.env"
  owned_dirs "install after remove"

  dpkg_q --purge quillon || { fail "purge"; return; }
  for p in /etc/quillon/secrets.env /etc/quillon /var/lib/quillon /var/log/quillon; do
    [[ ! -e "$p" ]] || fail "purge left $p"
  done
  if getent passwd quillon >/dev/null; then fail "purge left the quillon user"; fi
  if masked; then fail "purge left the unit masked"; fi
}
if [[ "${QUILLON_TEST_INSTALL_PACKAGE:-}" == 1 && $(id -u) -eq 0 ]]; then
  if [[ "$(dpkg-query -W -f='${db:Status-Status}' quillon 2>/dev/null || true)" =~ ^(installed|half-configured|unpacked)$ ]]; then
    note "quillon is installed on this machine: install test skipped (it would replace and purge it)"
  else
    exec 9>/tmp/quillon-package-install.lock
    flock 9
    install_test
    flock -u 9
  fi
else
  note "install, upgrade, remove and purge not tested (as root with QUILLON_TEST_INSTALL_PACKAGE=1 only)"
fi

if [[ $failures -gt 0 ]]; then
  echo "package_test: $failures failure(s)" >&2
  exit 1
fi
echo "package_test: $(basename "$DEB") ok"
