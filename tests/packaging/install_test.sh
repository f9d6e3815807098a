#!/usr/bin/env bash
# Builds downweb as a user or a packager first does, with CMake's default
# generator (Unix Makefiles) and without tests, installs it into a scratch
# prefix with `cmake --install --prefix`, and checks every installed file.
# Usage: install_test.sh SOURCE_DIR SCRATCH_DIR [cmake options...]
# The options are the calling build's compiler, launcher and flags: with a
# compiler cache, the objects come from that build.
set -euo pipefail
source_dir="$1" scratch="$2"
shift 2

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
build="$scratch/build" prefix="$scratch/prefix" log="$scratch/build.log"
# Whatever generator the caller's environment names, this is the default one.
if ! {
  env -u CMAKE_GENERATOR cmake -S "$source_dir" -B "$build" "$@" \
    -DDOWNWEB_BUILD_TESTS=OFF -DDOWNWEB_BUILD_BENCH=OFF -DDOWNWEB_BUILD_FUZZ=OFF &&
    cmake --build "$build" -j "$(nproc)" &&
    cmake --install "$build" --prefix "$prefix"
} >"$log" 2>&1; then
  # make -j interleaves the targets' lines: the errors first, then the end.
  grep -iE 'error|cannot|no such|nonexistent' "$log" | head -n 20 >&2 || true
  tail -n 10 "$log" >&2
  echo "FAIL: the build or install failed (log: $log)" >&2
  exit 1
fi
grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$build/CMakeCache.txt" ||
  fail "the build did not use Unix Makefiles: $(grep '^CMAKE_GENERATOR:' "$build/CMakeCache.txt")"

id="io.github.downweb.Downweb"
data="$source_dir/data"
[[ -f "$prefix/bin/downweb" && -x "$prefix/bin/downweb" ]] || fail "bin/downweb is missing"
# The capture program, where the installed downweb looks for it: the path
# compiled into the program, next to its own folder.
capture="$prefix/libexec/downweb/downweb-capture"
[[ -f "$capture" && -x "$capture" ]] || fail "libexec/downweb/downweb-capture is missing"
grep -aq '\.\./libexec/downweb/downweb-capture' "$prefix/bin/downweb" ||
  fail "bin/downweb doesn't look for its capture program in ../libexec/downweb"

# The menu entry and its launcher name the prefix installed to.
launcher="$prefix/libexec/downweb/menu-launch"
[[ -f "$launcher" && -x "$launcher" ]] || fail "libexec/downweb/menu-launch is missing"
exec_line="$(grep '^exec ' "$launcher" 2>/dev/null || true)"
[ "$exec_line" = "exec \"$prefix/bin/downweb\"" ] || fail "the launcher runs '$exec_line', not $prefix/bin/downweb"
entry="$prefix/share/applications/$id.desktop"
exec_key="$(sed -n 's/^Exec=//p' "$entry" 2>/dev/null || true)"
[ "$exec_key" = "$launcher" ] || fail "the desktop entry's Exec is '$exec_key', not $launcher"
if grep -q '@[A-Z_]*@' "$launcher" "$entry" 2>/dev/null; then
  fail "a placeholder is left in the launcher or the desktop entry"
fi

# The rest are the sources' bytes, two of them gzipped.
same() { cmp -s "$1" "$2" || fail "${2#"$prefix/"} differs from ${1#"$source_dir/"}"; }
same_gunzipped() {
  gzip -t "$2" 2>/dev/null || { fail "${2#"$prefix/"} is not gzip"; return; }
  cmp -s "$1" <(gzip -dc "$2") || fail "${2#"$prefix/"} does not unpack to ${1#"$source_dir/"}"
}
same "$data/$id.metainfo.xml" "$prefix/share/metainfo/$id.metainfo.xml"
same "$data/$id.svg" "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
same "$data/debian/copyright" "$prefix/share/doc/downweb/copyright"
same "$data/debian/lintian-overrides" "$prefix/share/lintian/overrides/downweb"
same_gunzipped "$data/downweb.1" "$prefix/share/man/man1/downweb.1.gz"
same_gunzipped "$data/debian/changelog" "$prefix/share/doc/downweb/changelog.gz"

# Nothing else: no test program or library slips in.
expected="$(printf '%s\n' bin/downweb libexec/downweb/downweb-capture libexec/downweb/menu-launch \
  "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$id.svg" share/man/man1/downweb.1.gz \
  share/doc/downweb/copyright share/doc/downweb/changelog.gz share/lintian/overrides/downweb | sort)"
actual="$(cd "$prefix" && find . -type f -o -type l | sed 's:^\./::' | sort)"
[ "$actual" = "$expected" ] || fail "the prefix holds other files than expected:
$(diff <(echo "$expected") <(echo "$actual") || true)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: built with Unix Makefiles and installed into $prefix"
