#!/usr/bin/env bash
# scripts/debian_archive.sh on made-up apt sources: which entry it takes for
# the release and for its security suite, with which key, from deb822 and
# one-line files, in apt's order; the address variables that replace them;
# the failure when no entry is found; and that apt reads the entries it
# writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/debian_archive.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset KR_DEBIAN_MIRROR KR_DEBIAN_SECURITY_MIRROR
failed=0

# A sources folder: NAME/sources.list and NAME/parts/FILE from here-documents.
sources() {  # name, file name (sources.list or a parts file); the text on standard input
  mkdir -p "$work/$1/parts"
  if [ "$2" = sources.list ]; then cat > "$work/$1/sources.list"; else cat > "$work/$1/parts/$2"; fi
}
# What debian_archive picks, as one line: uri|signed-by|security uri|security signed-by
picked() {  # name
  if debian_archive bookworm "$work/$1/sources.list" "$work/$1/parts" 2> "$work/$1.err"; then
    echo "$debian_uri|$debian_signed_by|$debian_security_uri|$debian_security_signed_by"
  else
    echo "failed: $(cat "$work/$1.err")"
  fi
}
expect() {  # what, expected, actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  expected %s\n  actual   %s\n' "$1" "$2" "$3"
    failed=1
  fi
}

# deb822: another vendor's entries first (its own suite; the release's name
# with another component), a disabled entry, comments inside a stanza, the
# release with its updates in one stanza and the security suite in another.
sources deb822 00vendor.sources <<'EOF'
Types: deb
URIs: https://vendor.test/apt
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg

Types: deb
URIs: https://other-vendor.test/linux/debian
Suites: bookworm
Components: stable
Signed-By: /usr/share/keyrings/other-vendor.gpg
EOF
sources deb822 debian.sources <<'EOF'
Types: deb deb-src
URIs: http://old-mirror.test/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
# The mirror this machine uses
URIs: http://mirror.test/debian
  http://second-mirror.test/debian
Suites: bookworm bookworm-updates
components: main contrib
Signed-By: /usr/share/keyrings/mirror.gpg

Types: deb
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/security.gpg
EOF
expect "deb822: the release's entry and the security suite's" \
  "http://mirror.test/debian|/usr/share/keyrings/mirror.gpg|http://mirror.test/debian-security|/usr/share/keyrings/security.gpg" \
  "$(picked deb822)"

# One-line files: a disc entry, options in brackets (with spaces), comments,
# a security entry without Signed-By; sources.list is read before the
# folder, the folder in name order, and files apt skips are skipped.
sources one-line sources.list <<'EOF'
# deb http://commented.test/debian bookworm main
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main
deb [ arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg ] http://mirror.test/debian bookworm main non-free-firmware # here
deb-src [arch=amd64] http://mirror.test/debian bookworm main
EOF
sources one-line security.list <<'EOF'
deb http://security-mirror.test/debian-security bookworm-security main
EOF
sources one-line 00earlier.list.disabled <<'EOF'
deb http://disabled.test/debian bookworm-security main
EOF
sources one-line 'bad name.list' <<'EOF'
deb http://bad-name.test/debian bookworm-security main
EOF
expect "one-line: the release's entry with its key, the security entry with apt's keys" \
  "http://mirror.test/debian|/etc/apt/keyrings/mirror.gpg|http://security-mirror.test/debian-security|" \
  "$(picked one-line)"

# Both kinds, no security entry: the first in apt's order wins.
sources mixed sources.list <<'EOF'
deb http://first.test/debian bookworm main
EOF
sources mixed debian.sources <<'EOF'
Types: deb
URIs: http://second.test/debian
Suites: bookworm
Components: main
EOF
expect "sources.list before the folder; no security entry" "http://first.test/debian|||" "$(picked mixed)"

# No entry of the release: a clear failure, or the address variables alone.
sources none sources.list <<'EOF'
deb http://mirror.test/debian bullseye main
deb https://vendor.test/apt bookworm stable
EOF
message=$(picked none)
expect "no entry of the release: the failure says so and names KR_DEBIAN_MIRROR" yes \
  "$([[ $message == "failed: no Debian entry in apt's sources"*"suite bookworm"*KR_DEBIAN_MIRROR* ]] && echo yes || echo "$message")"
expect "no entry of the release, KR_DEBIAN_MIRROR set" "http://set.test/debian|||" \
  "$(KR_DEBIAN_MIRROR=http://set.test/debian picked none)"
expect "the variables replace the addresses; the entries' keys stay" \
  "http://set.test/debian|/usr/share/keyrings/mirror.gpg|http://set.test/security|/usr/share/keyrings/security.gpg" \
  "$(KR_DEBIAN_MIRROR=http://set.test/debian KR_DEBIAN_SECURITY_MIRROR=http://set.test/security picked deb822)"

# A key written into the entry itself: kept line for line, and apt reads
# the entries written from it (it lists what it would fetch, fetching nothing).
sources inline debian.sources <<'EOF'
Types: deb
URIs: http://mirror.test/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZgAAABYJKwYBBAHaRw8BAQdA
 -----END PGP PUBLIC KEY BLOCK-----
EOF
picked inline > /dev/null
expect "a key inside the entry is kept line for line" \
  "$(printf '\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEZgAAABYJKwYBBAHaRw8BAQdA\n -----END PGP PUBLIC KEY BLOCK-----')" \
  "$debian_signed_by"
if command -v apt-get > /dev/null; then
  mkdir -p "$work/written/parts" "$work/written/lists/partial"
  {
    debian_source_entry deb-src "$debian_uri" "$debian_signed_by" bookworm bookworm-updates
    debian_archive bookworm "$work/one-line/sources.list" "$work/one-line/parts"
    debian_source_entry deb-src "$debian_uri" "$debian_signed_by" trixie
    debian_source_entry deb-src "$debian_security_uri" "$debian_security_signed_by" bookworm-security
  } > "$work/written/parts/written.sources"
  apt-get -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/written/parts" \
    -o "Dir::State::Lists=$work/written/lists" --print-uris update > "$work/written/uris" 2>&1 || true
  expect "apt reads the written entries, without a complaint" \
    "$(printf '%s\n' http://mirror.test/debian/dists/bookworm-updates/InRelease \
       http://mirror.test/debian/dists/bookworm/InRelease http://mirror.test/debian/dists/trixie/InRelease \
       http://security-mirror.test/debian-security/dists/bookworm-security/InRelease)" \
    "$(if grep -q '^[EW]:' "$work/written/uris"; then cat "$work/written/uris"
       else grep -o "'[^']*InRelease'" "$work/written/uris" | tr -d "'" | LC_ALL=C sort; fi)"
fi

exit $failed
