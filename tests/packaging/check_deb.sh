#!/usr/bin/env bash
# Builds the .deb from an existing build tree, unpacks it into a scratch root
# and checks that the menu entry, the metainfo and the icon point at files the
# package holds, that Depends covers what a fresh Debian desktop lacks, and
# that lintian finds no error and no warning.
# Usage: check_deb.sh CPackConfig.cmake SCRATCH_DIR PROJECT_VERSION hardened|unhardened
set -euo pipefail
config="$1" scratch="$2" version="$3" build_kind="$4"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: expected one .deb: ${debs[*]}" >&2; exit 1; }
deb="${debs[0]}"
root="$scratch/root"
dpkg -x "$deb" "$root"

dpkg-deb -f "$deb" >/dev/null || { echo "FAIL: unreadable control file" >&2; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = downweb ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"

# Package names of Depends, without versions or alternatives.
mapfile -t depends < <(field Depends | tr ',|' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$')
has_dep() { printf '%s\n' "${depends[@]}" | grep -qxF "$1"; }
# Linked ones (libcurl4 is the OpenSSL build), plus what is only loaded or
# read at run time: the X11 platform plugin, the CA store, a CJK font.
for dep in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libidn2-0 \
           qt6-qpa-plugins ca-certificates fonts-wqy-microhei; do
  has_dep "$dep" || fail "Depends lacks $dep: $(field Depends)"
done
has_dep libcurl3-gnutls && fail "Depends names the GnuTLS libcurl"

# The desktop entry: one, named by the app id.
entries=("$root"/usr/share/applications/*.desktop)
[[ ${#entries[@]} -eq 1 && -f "${entries[0]}" ]] || { echo "FAIL: expected one desktop entry: ${entries[*]}" >&2; exit 1; }
entry="${entries[0]}"
id="$(basename "$entry" .desktop)"
key() { sed -n "s/^$1=//p" "$entry"; }

# Exec is the launcher, which starts the packaged program in a folder of
# its own (tests/packaging/menu_launch_test.sh runs it).
launcher="$(key Exec)"
[ "$launcher" = /usr/libexec/downweb/menu-launch ] || fail "Exec is '$launcher'"
[[ -f "$root$launcher" && -x "$root$launcher" ]] || fail "Exec program $launcher is missing"
exec_line="$(grep '^exec ' "$root$launcher" || true)"
program="downweb"
[ "$exec_line" = 'exec "/usr/bin/downweb"' ] || fail "the launcher runs '$exec_line', not /usr/bin/downweb"
[[ -f "$root/usr/bin/$program" && -x "$root/usr/bin/$program" ]] || fail "usr/bin/$program is missing"
[ "$(key Terminal)" = false ] || fail "Terminal is not false"
[ "$(key StartupWMClass)" = "$program" ] || fail "StartupWMClass is not the window class $program"
[ -z "$(key Path)" ] || fail "Path= is set; the launcher chooses the folder"
# The running window names the entry (its WM_CLASS / app id), so docks match it.
grep -qaF "$id" "$root/usr/bin/$program" || fail "usr/bin/$program doesn't carry the desktop file name $id"
[ "$(key Icon)" = "$id" ] || fail "Icon '$(key Icon)' is not the app id $id"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "icon usr/share/icons/hicolor/scalable/apps/$id.svg is missing"

metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
if [ -f "$metainfo" ]; then
  tag() { sed -n "s:.*<$1>\(.*\)</${1%% *}>.*:\1:p" "$metainfo"; }
  [ "$(tag id)" = "$id" ] || fail "metainfo id '$(tag id)' is not $id"
  [ "$(tag 'launchable type="desktop-id"')" = "$id.desktop" ] || fail "metainfo launchable is not $id.desktop"
  [ "$(tag binary)" = "$program" ] || fail "metainfo provides binary '$(tag binary)', not $program"
  newest="$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -n 1)"
  [ "$newest" = "$version" ] || fail "newest metainfo release is '$newest', not $version"
else
  fail "metainfo usr/share/metainfo/$id.metainfo.xml is missing"
fi

# The Debian changelog names this version; the copyright file is
# machine-readable (lintian checks its fields below).
doc="$root/usr/share/doc/downweb"
changelog_version="$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>/dev/null || true)"
[ "$changelog_version" = "$version" ] || fail "changelog.gz is for version '$changelog_version', not $version"
head -n 1 "$doc/copyright" 2>/dev/null | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "usr/share/doc/downweb/copyright is not in the machine-readable format"
man_page="$(gzip -dc "$root/usr/share/man/man1/downweb.1.gz" 2>/dev/null || true)"
grep -q '^\.SH "WHERE THE FOLDER WEB IS"' <<<"$man_page" || fail "the man page doesn't say where web is"

# Nothing else slips in (a test tool's install rule, say).
expected="$(printf '%s\n' "usr/bin/$program" "usr/libexec/downweb/downweb-capture" "usr/libexec/downweb/menu-launch" \
  "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
  "usr/share/icons/hicolor/scalable/apps/$id.svg" "usr/share/man/man1/downweb.1.gz" \
  "usr/share/doc/downweb/copyright" "usr/share/doc/downweb/changelog.gz" \
  "usr/share/lintian/overrides/downweb" | sort)"
actual="$(cd "$root" && find . -type f -o -type l | sed 's:^\./::' | sort)"
[ "$actual" = "$expected" ] || fail "the package holds other files than expected:
$(diff <(echo "$expected") <(echo "$actual") || true)"

# Release builds carry Debian's hardening: lintian checks fortify, relro and
# PIE; bind-now and the stack protector are checked here as well.
hardening_tags=hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-relro,hardening-no-pie
suppress=()
if [ "$build_kind" = hardened ]; then
  # Whole outputs first: grep -q would end a pipe early, which pipefail counts.
  dynamic="$(readelf -d "$root/usr/bin/$program")"
  header="$(readelf -h "$root/usr/bin/$program")"
  symbols="$(readelf --dyn-syms -W "$root/usr/bin/$program")"
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "usr/bin/$program is not bound at start-up"
  grep -q 'Type:.*DYN' <<<"$header" || fail "usr/bin/$program is not position-independent"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "usr/bin/$program has no stack protector"
  # Fortify leaves no trace where no call needed it; the compile line shows it.
  main_compile="$(grep -E '"command": .* -c [^"]*/shell/main\.cpp"' "$(dirname "$config")/compile_commands.json" || true)"
  for flag in -D_FORTIFY_SOURCE=2 '-O[1-3s]' -fstack-protector-strong -Werror=format-security; do
    grep -qE -e " $flag " <<<"$main_compile" || fail "shell/main.cpp is compiled without $flag"
  done
else
  echo "note: not a hardened build (a sanitizer or debug build): lintian's hardening tags are left out"
  suppress=(--suppress-tags "$hardening_tags")
fi
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "${suppress[@]}" "$deb" \
  >"$scratch/lintian.log" 2>&1; then
  fail "lintian:
$(cat "$scratch/lintian.log")"
fi

# Every library the packaged binary links comes from a package in Depends.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
while read -r soname; do
  owner="$(dpkg -S "*/$soname" 2>/dev/null | grep -F "/$multiarch/" | head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || { fail "no package owns $soname"; continue; }
  has_dep "$owner" || fail "$soname comes from $owner, which Depends lacks"
done < <(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }')

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $(basename "$deb")" >&2
  exit 1
fi
echo "ok: $(basename "$deb") ($(field Depends))"
