# shellcheck shell=bash
# Where this machine's apt fetches Debian from, for the scripts that fetch
# Debian packages through an apt configuration of their own
# (scripts/debian_download.sh, scripts/windows_deps.sh). Sourced, not run.
#
#   debian_archive [CODENAME [SOURCES_LIST SOURCES_PARTS]]
#     reads apt's sources as apt does (the one-line SOURCES_LIST, then the
#     SOURCES_PARTS folder's *.list and *.sources files in name order; by
#     default the files that apt-config names) and sets
#       debian_codename            the release (default: /etc/os-release's)
#       debian_uri                 the address of the first entry with the
#                                  suite CODENAME and the component main
#       debian_signed_by           that entry's Signed-By, empty when it has
#                                  none (apt then uses its trusted keys)
#       debian_security_uri        the same for the entry with the suite
#       debian_security_signed_by  CODENAME-security; empty when there is none
#     KR_DEBIAN_MIRROR and KR_DEBIAN_SECURITY_MIRROR replace the addresses
#     (the keys stay the entries'). Fails, saying so, when no entry of the
#     release is found and KR_DEBIAN_MIRROR is not set.
#     Other suites of Debian (the next release, unstable) come from the same
#     address as the release itself.
#
#   debian_source_entry TYPE URI SIGNED_BY SUITE...
#     prints a deb822 stanza (a .sources file's entry) with the component
#     main, and Signed-By when SIGNED_BY is not empty.

# The entries read, one index per entry and type (deb, deb-src).
_debian_entry_uris=()
_debian_entry_suites=()
_debian_entry_components=()
_debian_entry_signed_by=()

_debian_add_entry() {  # types, uris, suites, components, signed-by, enabled
  local type_list uri_list suite_list component_list type
  read -ra type_list <<< "$1"
  read -ra uri_list <<< "$2"
  read -ra suite_list <<< "$3"
  read -ra component_list <<< "$4"
  # More than one address: apt tries them in turn; the first is used here.
  # A disc cannot serve the other suites.
  if [ "${6,,}" = no ] || [ ${#uri_list[@]} -eq 0 ] || [[ ${uri_list[0]} == cdrom:* ]]; then
    return 0
  fi
  for type in "${type_list[@]}"; do
    if [ "$type" = deb ] || [ "$type" = deb-src ]; then
      _debian_entry_uris+=("${uri_list[0]}")
      _debian_entry_suites+=(" ${suite_list[*]} ")
      _debian_entry_components+=(" ${component_list[*]} ")
      _debian_entry_signed_by+=("$5")
    fi
  done
}

# A deb822 file: stanzas of "Field: value" lines separated by blank lines;
# lines starting with '#' are comments; a line starting with a space or a tab
# continues the field before it (Signed-By may hold a whole key that way).
_debian_read_deb822() {  # file
  local line field='' value types='' uris='' suites='' components='' signed_by='' enabled=yes
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [[ $line =~ ^[[:space:]]*$ ]]; then
      _debian_add_entry "$types" "$uris" "$suites" "$components" "$signed_by" "$enabled"
      types='' uris='' suites='' components='' signed_by='' enabled=yes field=
      continue
    fi
    if [[ $line == '#'* ]]; then continue; fi
    if [[ $line == [[:space:]]* ]]; then
      case $field in
        types) types+=" $line" ;;
        uris) uris+=" $line" ;;
        suites) suites+=" $line" ;;
        components) components+=" $line" ;;
        signed-by) signed_by+=$'\n'$line ;;
      esac
      continue
    fi
    field=${line%%:*}
    field=${field,,}
    value=${line#*:}
    value=${value#"${value%%[![:space:]]*}"}
    value=${value%"${value##*[![:space:]]}"}
    case $field in
      types) types=$value ;;
      uris) uris=$value ;;
      suites) suites=$value ;;
      components) components=$value ;;
      signed-by) signed_by=$value ;;
      enabled) enabled=$value ;;
    esac
  done < "$1"
  _debian_add_entry "$types" "$uris" "$suites" "$components" "$signed_by" "$enabled"
}

# A one-line file: "TYPE [OPTION=VALUE ...] URI SUITE COMPONENT..." per line,
# '#' starting a comment.
_debian_read_one_line() {  # file
  local line type rest options option_list option uri suite components signed_by
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    read -r type rest <<< "$line" || true
    [ -n "$type" ] || continue
    options=
    if [[ $rest == '['* ]]; then
      options=${rest#[}
      options=${options%%]*}
      rest=${rest#*]}
    fi
    read -r uri suite components <<< "$rest" || true
    [ -n "$suite" ] || continue
    signed_by=
    read -ra option_list <<< "$options"
    for option in "${option_list[@]}"; do
      if [[ $option == signed-by=* ]]; then signed_by=${option#signed-by=}; fi
    done
    _debian_add_entry "$type" "$uri" "$suite" "$components" "$signed_by" yes
  done < "$1"
}

_debian_find_entry() {  # suite: prints the index of the first entry with it and main
  local i
  for i in "${!_debian_entry_uris[@]}"; do
    if [[ ${_debian_entry_suites[i]} == *" $1 "* && ${_debian_entry_components[i]} == *" main "* ]]; then
      echo "$i"
      return 0
    fi
  done
}

# shellcheck disable=SC2034  # the variables it sets are its results
debian_archive() {
  local list parts file main security
  debian_codename=${1:-}
  if [ -z "$debian_codename" ]; then
    debian_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  fi
  if [ $# -ge 3 ]; then
    list=$2
    parts=$3
  else
    eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  fi
  parts=${parts%/}
  _debian_entry_uris=() _debian_entry_suites=() _debian_entry_components=() _debian_entry_signed_by=()
  [ ! -f "$list" ] || _debian_read_one_line "$list"
  # apt reads the folder's files in name order and skips names with other
  # characters than these (backups, files renamed to disable them).
  while IFS= read -r file; do
    if [[ $file =~ ^[A-Za-z0-9_.-]+\.(list|sources)$ ]] && [ -f "$parts/$file" ]; then
      case $file in
        *.list) _debian_read_one_line "$parts/$file" ;;
        *.sources) _debian_read_deb822 "$parts/$file" ;;
      esac
    fi
  done < <(ls -A -- "$parts" 2>/dev/null | LC_ALL=C sort)

  main=$(_debian_find_entry "$debian_codename")
  security=$(_debian_find_entry "$debian_codename-security")
  debian_uri=${KR_DEBIAN_MIRROR:-}
  debian_signed_by=
  if [ -n "$main" ]; then
    debian_uri=${debian_uri:-${_debian_entry_uris[main]}}
    debian_signed_by=${_debian_entry_signed_by[main]}
  fi
  if [ -z "$debian_uri" ]; then
    echo "no Debian entry in apt's sources: none of $list, $parts/*.list and $parts/*.sources has an entry" \
         "with the suite ${debian_codename:-(no release name in /etc/os-release)} and the component main;" \
         "set KR_DEBIAN_MIRROR to the address of a Debian archive" >&2
    return 1
  fi
  debian_security_uri=${KR_DEBIAN_SECURITY_MIRROR:-}
  debian_security_signed_by=$debian_signed_by
  if [ -n "$security" ]; then
    debian_security_uri=${debian_security_uri:-${_debian_entry_uris[security]}}
    debian_security_signed_by=${_debian_entry_signed_by[security]}
  fi
  return 0
}

debian_source_entry() {  # type, uri, signed-by, suite...
  printf 'Types: %s\nURIs: %s\nSuites: %s\nComponents: main\n' "$1" "$2" "${*:4}"
  [ -z "$3" ] || printf 'Signed-By: %s\n' "$3"
  echo
}
