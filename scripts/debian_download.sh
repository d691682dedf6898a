#!/usr/bin/env bash
# Downloads binary packages of one Debian suite without installing them and
# without touching the system's apt configuration: apt-get download through
# a package list, state and cache folders of its own inside FOLDER.
#   scripts/debian_download.sh SUITE FOLDER PACKAGE...
# leaves the packages' .deb files in FOLDER/debs (and nothing else there).
# The suite comes from the archive of this machine's own Debian entry in
# apt's sources, checked with that entry's key (scripts/debian_archive.sh;
# KR_DEBIAN_MIRROR names another archive).
set -euo pipefail
suite=$1
dir=$2
shift 2
source "$(dirname "$0")/debian_archive.sh"
debian_archive
mkdir -p "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/state/lists/partial" \
         "$dir/cache/archives/partial" "$dir/debs"
rm -f "$dir/etc/sources.list.d"/*
debian_source_entry deb "$debian_uri" "$debian_signed_by" "$suite" > "$dir/etc/sources.list.d/$suite.sources"
: > "$dir/state/status"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d"
          -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
          -o "Dir::State=$dir/state" -o "Dir::State::status=$dir/state/status"
          -o "Dir::Cache=$dir/cache" -o APT::Architectures=amd64 -o APT::Sandbox::User=root)
echo "Fetching the package list of Debian's $suite suite from $debian_uri" >&2
apt-get "${apt_opts[@]}" -qq update
rm -f "$dir/debs"/*.deb
for package in "$@"; do
  (cd "$dir/debs" && apt-get "${apt_opts[@]}" -qq download "$package") ||
    { echo "could not fetch the package $package of Debian's $suite suite" >&2; exit 1; }
done
