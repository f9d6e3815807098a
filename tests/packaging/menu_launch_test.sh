#!/usr/bin/env bash
# Runs the menu entry's launcher, with a stub in place of downweb, under
# scratch home folders: downweb must start in "downweb" inside the user's
# download folder, made if missing, and never in the home folder.
# Usage: menu_launch_test.sh LAUNCHER_TEMPLATE SCRATCH_DIR
set -euo pipefail
template="$1" scratch="$2"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd -P)"

# The stub notes where it was started and with how many arguments.
stub="$scratch/stub downweb"
cat >"$stub" <<'STUB'
#!/bin/sh
printf '%s\n%s\n' "$(pwd -P)" "$#" >"$HOME/started-in"
STUB
chmod +x "$stub"
launcher="$scratch/menu-launch"
sed "s|@DOWNWEB_PROGRAM@|$stub|" "$template" >"$launcher"
chmod +x "$launcher"

# launch NAME USER_DIRS_LINE EXPECTED_FOLDER_UNDER_HOME
# USER_DIRS_LINE goes into ~/.config/user-dirs.dirs ("" for no such file).
launch() {
  local name="$1" user_dirs="$2" expected="$3"
  local home="$scratch/$name home"
  mkdir -p "$home"
  if [ -n "$user_dirs" ]; then
    mkdir -p "$home/.config"
    echo "$user_dirs" >"$home/.config/user-dirs.dirs"
  fi
  # A desktop session's bare environment, started from elsewhere.
  (cd / && env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$launcher") ||
    { fail "$name: the launcher failed"; return; }
  local started
  started="$(sed -n 1p "$home/started-in" 2>/dev/null)" || true
  [ "$started" = "$home/$expected" ] || fail "$name: started in '$started', not '$home/$expected'"
  [ "$(sed -n 2p "$home/started-in")" = 0 ] || fail "$name: downweb got arguments"
}

launch "no user dirs" "" "Downloads/downweb"
launch "download dir set" 'XDG_DOWNLOAD_DIR="$HOME/下载 files"' "下载 files/downweb"
launch "download dir is home" 'XDG_DOWNLOAD_DIR="$HOME/"' "Downloads/downweb"
launch "other dirs only" 'XDG_MUSIC_DIR="$HOME/Music"' "Downloads/downweb"
# An existing folder with the user's earlier captures is used as it is.
mkdir -p "$scratch/again home/Downloads/downweb/web"
touch "$scratch/again home/Downloads/downweb/web/kept"
launch "again" "" "Downloads/downweb"
[ -f "$scratch/again home/Downloads/downweb/web/kept" ] || fail "again: the launcher touched web"

# A folder that can't be made: one line on standard error, status 1, no start.
home="$scratch/blocked home"
mkdir -p "$home"
touch "$home/Downloads"
set +e
err="$(cd / && env -i HOME="$home" PATH=/usr/bin:/bin "$launcher" 2>&1 >/dev/null)"
status=$?
set -e
[ "$status" = 1 ] || fail "blocked: status $status, not 1"
[ "$(printf '%s\n' "$err" | grep -c '^downweb: ')" = 1 ] || fail "blocked: no diagnostic line: $err"
[ ! -e "$home/started-in" ] || fail "blocked: downweb was started"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: the menu launch starts downweb in ~/Downloads/downweb or the user's download folder"
