#!/usr/bin/env bash
# scripts/debian_download.sh fetches from the archive of the machine's own
# Debian entry and checks it with that entry's key: here a local archive (a
# file: address) signed with a key made for the test, named by apt sources
# made up for the test (through APT_CONFIG, which apt-config and apt-get
# read). Nothing is fetched from the network.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in gpg apt-get apt-config dpkg-deb; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "skipped: /etc/os-release names no release"; exit 77; }
work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
cleanup() {
  gpgconf --kill gpg-agent 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset KR_DEBIAN_MIRROR KR_DEBIAN_SECURITY_MIRROR
failed=0
mkdir -m 700 "$GNUPGHOME"

# Two keys: the archive's and another.
for name in archive other; do
  gpg --batch --quiet --passphrase '' --quick-gen-key "kr_orrin $name <$name@kr-orrin.test>" ed25519 sign never
  gpg --batch --quiet --export "$name@kr-orrin.test" > "$work/$name.gpg"
done

# The archive: one package in the suite "unstable", signed with the archive's key.
package=kr-orrin-test-package
archive=$work/archive
mkdir -p "$work/package/DEBIAN" "$archive/pool" "$archive/dists/unstable/main/binary-amd64"
printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: kr_orrin <test@kr-orrin.test>\nDescription: test\n' \
  "$package" > "$work/package/DEBIAN/control"
dpkg-deb --build "$work/package" "$archive/pool/${package}_1.0_all.deb" > /dev/null
deb=$archive/pool/${package}_1.0_all.deb
{
  cat "$work/package/DEBIAN/control"
  echo "Filename: pool/${package}_1.0_all.deb"
  echo "Size: $(stat -c %s "$deb")"
  echo "SHA256: $(sha256sum "$deb" | cut -d' ' -f1)"
} > "$archive/dists/unstable/main/binary-amd64/Packages"
index=$archive/dists/unstable/main/binary-amd64/Packages
{
  printf 'Origin: kr_orrin test\nSuite: unstable\nCodename: unstable\nArchitectures: amd64\nComponents: main\n'
  echo "Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')"
  echo "SHA256:"
  echo " $(sha256sum "$index" | cut -d' ' -f1) $(stat -c %s "$index") main/binary-amd64/Packages"
} > "$archive/dists/unstable/Release"
gpg --batch --quiet --yes --pinentry-mode loopback --passphrase '' --local-user "archive@kr-orrin.test" \
  --clearsign -o "$archive/dists/unstable/InRelease" "$archive/dists/unstable/Release"

# The machine's apt sources, as each case has them.
mkdir -p "$work/etc/sources.list.d"
: > "$work/etc/sources.list"
printf 'Dir::Etc::SourceList "%s";\nDir::Etc::SourceParts "%s";\n' "$work/etc/sources.list" \
  "$work/etc/sources.list.d" > "$work/apt.conf"
fetch() {  # the release's entry (one-line); prints "fetched" or the failure
  echo "$1" > "$work/etc/sources.list.d/debian.list"
  rm -rf "$work/download"
  if APT_CONFIG=$work/apt.conf "$root/scripts/debian_download.sh" unstable "$work/download" "$package" \
       > "$work/download.log" 2>&1 && cmp -s "$deb" "$work/download/debs/${package}_1.0_all.deb"; then
    echo fetched
  else
    echo "failed: $(tr '\n' ' ' < "$work/download.log")"
  fi
}
expect() {  # what, pattern of the result, result
  # shellcheck disable=SC2053
  if [[ $3 == $2 ]]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  expected %s\n  actual   %s\n' "$1" "$2" "$3"
    failed=1
  fi
}

expect "the entry's archive, checked with the entry's key" fetched \
  "$(fetch "deb [signed-by=$work/archive.gpg] file:$archive $codename main")"
expect "the entry's key is the one checked: another key refuses the archive" "failed: *NO_PUBKEY*" \
  "$(fetch "deb [signed-by=$work/other.gpg] file:$archive $codename main")"
expect "KR_DEBIAN_MIRROR replaces the entry's address, not its key" fetched \
  "$(KR_DEBIAN_MIRROR=file:$archive fetch "deb [signed-by=$work/archive.gpg] file:$work/nowhere $codename main")"
expect "no Debian entry: the failure says so" "failed: no Debian entry in apt's sources*" \
  "$(fetch "deb [signed-by=$work/archive.gpg] file:$archive $codename-backports main")"
exit $failed
