#!/usr/bin/env bash
# Builds the Debian package quillon_<version>_amd64.deb with dpkg-deb, <version> from the VERSION
# file (which packaging/changelog's first entry must match):
#   /usr/bin/quillon                     the server (built in Release with Debian's hardening, stripped)
#   /etc/quillon/config.yml              sample config (conffile; secrets come from the environment)
#   /etc/logrotate.d/quillon             log rotation (conffile; SIGHUP reopens the log)
#   /lib/systemd/system/quillon.service  the hardened unit (state in /var/lib, logs in /var/log)
#   /usr/share/quillon/{schema,seed}.sql the console database's schema and initial data
#   /usr/share/quillon/migrations/       db/migrations: an older console database brought up to schema.sql
#   /usr/share/quillon/console/          the built browser console (web/dist)
#   /usr/share/quillon/machine/shell/    the status scripts the server reads from its directory
#   /usr/share/man/man8/quillon.8.gz     the manual page; changelog, README.Debian, copyright in /usr/share/doc
# postinst adds the `quillon` system user, makes /var/lib/quillon and /var/log/quillon and writes
# /etc/quillon/secrets.env with fresh keys.
#
#   scripts/package.sh            builds into build-package/ and writes the .deb to dist/
# QUILLON_PACKAGE_BINARY=path     package that binary instead of building one
# QUILLON_PACKAGE_OUT=dir         where the .deb goes (default dist/)
# QUILLON_PACKAGE_VERSION=x.y.z   tests only: label the package with another version (upgrade tests)
# Prints the path of the package.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${QUILLON_PACKAGE_OUT:-$ROOT/dist}"
PKG="$ROOT/packaging"

die() {
  echo "package: $*" >&2
  exit 1
}

VERSION="$(head -n 1 "$ROOT/VERSION" 2>/dev/null | tr -d '[:space:]')"
[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "VERSION must hold one version x.y.z, it holds '$VERSION'"
changelog_version="$(dpkg-parsechangelog -l "$PKG/changelog" -S Version)"
[[ "$changelog_version" == "$VERSION" ]] ||
  die "packaging/changelog's first entry is $changelog_version but VERSION says $VERSION: add an entry"
MAINTAINER="$(dpkg-parsechangelog -l "$PKG/changelog" -S Maintainer)"
PKG_VERSION="${QUILLON_PACKAGE_VERSION:-$VERSION}"
[[ "$PKG_VERSION" =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || die "not a package version: $PKG_VERSION"

BIN="${QUILLON_PACKAGE_BINARY:-}"
if [[ -z "$BIN" ]]; then
  # Debian's hardening flags (dpkg-buildflags with hardening=+all, less its -g -O2).
  QUILLON_BUILD_DIR="$ROOT/build-package" QUILLON_BUILD_TYPE=Release QUILLON_BUILD_TARGET=quillon \
    bash "$ROOT/scripts/build.sh" -DQUILLON_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat" \
    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" >&2
  BIN="$ROOT/build-package/quillon"
fi
[[ -x "$BIN" ]] || die "no server binary at $BIN"
bin_version="$("$BIN" --version)"
[[ "$bin_version" == "quillon $VERSION" ]] || die "$BIN says '$bin_version' but VERSION says $VERSION: rebuild it"

# The console's pages: built when missing (scripts/build.sh builds them after the server).
if [[ ! -f "$ROOT/web/dist/index.html" ]]; then
  [[ -d "$ROOT/web/node_modules/esbuild" ]] || die "web/dist is missing and web/node_modules too; run scripts/install-deps.sh"
  (cd "$ROOT/web" && npm run --silent build) >&2
fi

STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT
R="$STAGE/root"

install -d "$R/DEBIAN" "$R/usr/bin" "$R/etc/quillon" "$R/etc/logrotate.d" "$R/lib/systemd/system" \
  "$R/usr/share/quillon/console" "$R/usr/share/quillon/machine/shell" "$R/usr/share/quillon/migrations" \
  "$R/usr/share/doc/quillon" "$R/usr/share/man/man8"
# As dh_strip does: symbols and debug info out (about 8 MB to 6 MB).
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$R/usr/bin/quillon" "$BIN"
chmod 0755 "$R/usr/bin/quillon"
# The sample config is the server's own (--print-config) with the package's settings.
{
  cat "$PKG/config-header.yml"
  "$BIN" --print-config --settings "$PKG/config.settings"
} >"$STAGE/config.yml" || die "$BIN --print-config failed"
install -m 0644 "$STAGE/config.yml" "$R/etc/quillon/config.yml"
install -m 0644 "$PKG/logrotate" "$R/etc/logrotate.d/quillon"
install -m 0644 "$PKG/quillon.service" "$R/lib/systemd/system/quillon.service"
install -m 0644 "$ROOT/db/schema.sql" "$ROOT/db/seed.sql" "$R/usr/share/quillon/"
install -m 0644 "$ROOT"/db/migrations/[0-9][0-9][0-9][0-9]_*.sql "$R/usr/share/quillon/migrations/"
# Timestamps kept: the server sends X.gz for X only when it is not older than X.
cp -r --preserve=timestamps "$ROOT/web/dist/." "$R/usr/share/quillon/console/"
find "$R/usr/share/quillon/console" -name '*.map' -delete
# Not run here: the server reads them and sends their text to the machine's shell.
install -m 0644 "$ROOT"/machine/shell/*.sh "$R/usr/share/quillon/machine/shell/"
install -m 0644 "$PKG/README.Debian" "$R/usr/share/doc/quillon/README.Debian"
install -m 0644 "$PKG/copyright" "$R/usr/share/doc/quillon/copyright"
gzip -9n <"$PKG/changelog" >"$R/usr/share/doc/quillon/changelog.gz"
gzip -9n <"$PKG/quillon.8" >"$R/usr/share/man/man8/quillon.8.gz"
chmod 0644 "$R/usr/share/doc/quillon/changelog.gz" "$R/usr/share/man/man8/quillon.8.gz"
find "$R/usr/share" "$R/etc" -type d -exec chmod 0755 {} +
find "$R/usr/share/quillon/console" -type f -exec chmod 0644 {} +

# Library dependencies as dpkg-shlibdeps finds them (it wants a debian/control beside it).
mkdir -p "$STAGE/src/debian"
printf 'Source: quillon\n\nPackage: quillon\nArchitecture: amd64\n' >"$STAGE/src/debian/control"
DEPENDS="$(cd "$STAGE/src" && dpkg-shlibdeps -O -e "$R/usr/bin/quillon" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[[ -n "$DEPENDS" ]] || die "dpkg-shlibdeps found no dependencies of the binary"

SIZE="$(du -sk --exclude=DEBIAN "$R" | awk '{print $1}')"
sed -e "s|@VERSION@|$PKG_VERSION|" -e "s|@MAINTAINER@|$MAINTAINER|" -e "s|@DEPENDS@|$DEPENDS|" -e "s|@SIZE@|$SIZE|" \
  "$PKG/debian/control.in" >"$R/DEBIAN/control"
printf '/etc/quillon/config.yml\n/etc/logrotate.d/quillon\n' >"$R/DEBIAN/conffiles"
install -m 0755 "$PKG/debian/postinst" "$PKG/debian/prerm" "$PKG/debian/postrm" "$R/DEBIAN/"
(cd "$R" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)

mkdir -p "$OUT"
DEB="$OUT/quillon_${PKG_VERSION}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$R" "$DEB" >/dev/null
echo "$DEB"
