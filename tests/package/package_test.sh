#!/usr/bin/env bash
# The Debian package built from this tree: control fields, contents, conffiles, the sample
# config (no secrets, paths inside the unit's writable directories), the unit checked with
# systemd-analyze verify, and the packaged binary running.
#   tests/package/package_test.sh path/to/quillon
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${1:?usage: package_test.sh path/to/quillon}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_contains() {  # text needle what
  grep -qF -- "$2" <<<"$1" || fail "$3: missing '$2'"
}

DEB="$(QUILLON_PACKAGE_BINARY="$BIN" QUILLON_PACKAGE_OUT="$WORK/out" bash "$ROOT/scripts/package.sh")"
VERSION="$("$BIN" --version | awk '{print $2}')"
[[ "$(basename "$DEB")" == "quillon_${VERSION}_amd64.deb" ]] || fail "package file name: $DEB"

# Control fields.
[[ "$(dpkg-deb --field "$DEB" Package)" == quillon ]] || fail "Package field"
[[ "$(dpkg-deb --field "$DEB" Version)" == "$VERSION" ]] || fail "Version field"
[[ "$(dpkg-deb --field "$DEB" Architecture)" == amd64 ]] || fail "Architecture field"
depends="$(dpkg-deb --field "$DEB" Depends)"
for dep in adduser systemd libmariadb3 libssh-4 libhiredis0.14 libstdc++6; do
  expect_contains "$depends" "$dep" "Depends"
done

# Contents: paths, owners and modes.
contents="$(dpkg-deb --contents "$DEB")"
for path in ./usr/bin/quillon ./etc/quillon/config.yml ./etc/logrotate.d/quillon \
  ./lib/systemd/system/quillon.service ./usr/share/quillon/schema.sql ./usr/share/quillon/seed.sql \
  ./usr/share/quillon/console/index.html ./usr/share/quillon/console/assets/main.js \
  ./usr/share/quillon/machine/shell/monitor.sh ./usr/share/doc/quillon/README.Debian; do
  grep -qE " $path\$" <<<"$contents" || fail "contents: no $path"
done
grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/quillon$' <<<"$contents" || fail "binary mode/owner"
grep -qE '^-rw-r--r-- root/root .* \./etc/quillon/config.yml$' <<<"$contents" || fail "config mode/owner"
if grep -v ' root/root ' <<<"$contents" | grep -q .; then fail "a file not owned by root"; fi
if grep -qE 'secrets\.env|\.map$' <<<"$contents"; then fail "secrets file or source map shipped"; fi

mkdir -p "$WORK/ctl" "$WORK/x"
dpkg-deb --control "$DEB" "$WORK/ctl"
dpkg-deb --extract "$DEB" "$WORK/x"
[[ "$(cat "$WORK/ctl/conffiles")" == $'/etc/quillon/config.yml\n/etc/logrotate.d/quillon' ]] || fail "conffiles"
for s in postinst prerm postrm; do
  [[ -x "$WORK/ctl/$s" ]] || fail "$s not executable"
  sh -n "$WORK/ctl/$s" || fail "$s: shell syntax"
done
expect_contains "$(cat "$WORK/ctl/postinst")" "adduser --system" "postinst"
(cd "$WORK/x" && md5sum --quiet -c "$WORK/ctl/md5sums") || fail "md5sums"

# The sample config: no secret values, state and logs where the unit may write.
conf="$(cat "$WORK/x/etc/quillon/config.yml")"
for line in '  key: ""          # from QUILLON_JWT_KEY' '  key: ""          # from QUILLON_CRYPTO_KEY' \
  '  password: ""     # from QUILLON_MYSQL_PASSWORD' '    path: /var/log/quillon' \
  '  known-hosts: /var/lib/quillon/known_hosts' '      root: /usr/share/quillon/console/assets' \
  '      filepath: /usr/share/quillon/console/index.html'; do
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
  echo "package_test: systemd-analyze missing, unit not verified" >&2
fi

# The packaged binary runs; with the key from the environment the sample config validates and
# the check goes on to the settings and the database (not there: exit 1).
[[ "$("$WORK/x/usr/bin/quillon" --version)" == "quillon $VERSION" ]] || fail "packaged --version"
set +e
check="$(cd "$WORK" && env -u QUILLON_MYSQL_PASSWORD QUILLON_JWT_KEY=k QUILLON_CRYPTO_KEY= \
  timeout 30 "$WORK/x/usr/bin/quillon" -e "$WORK/x/etc/quillon/config.yml" --check 2>&1)"
code=$?
set -e
[[ $code -eq 1 ]] || fail "check of the sample config: exit $code"
expect_contains "$check" "ok   配置文件 $WORK/x/etc/quillon/config.yml" "check"
expect_contains "$check" "ok   取自环境变量: QUILLON_JWT_KEY" "check"

if [[ $failures -gt 0 ]]; then
  echo "package_test: $failures failure(s)" >&2
  exit 1
fi
echo "package_test: $(basename "$DEB") ok"
