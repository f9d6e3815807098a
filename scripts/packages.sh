# Debian 12 packages, sourced by the other scripts.
# shellcheck shell=bash

# What building and running downweb needs.
run_packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins
  libcurl4-openssl-dev libidn2-dev ca-certificates
  zlib1g-dev libzstd-dev libbrotli-dev  # content codings are taken off by the fetch
  libssl-dev  # the fetch watches how libcurl's TLS connections end
  libseccomp-dev  # the capture process's system call filter
  fonts-wqy-microhei  # renders the window's Chinese texts
)

# What the tests need besides.
test_packages=(
  libgtest-dev openssl
  qt6-base-private-dev  # the window tests send input through Qt's window-system interface
  python3 git  # scripts/test lists the threads tests; scripts/lint --changed
  nginx  # the end-to-end tests serve their fixture site with it
  desktop-file-utils appstream dpkg-dev lintian  # the desktop entry, metainfo and .deb
  xdg-user-dirs  # the menu launcher asks it for the download folder
  clang clang-tidy clang-format libclang-rt-14-dev  # fuzzing (libFuzzer) and the lint step
  ccache  # the builds of ./scripts/test share what they compile alike
  xvfb libxcb1-dev libxcb-xtest0-dev  # window tests on an X server: closes as a window manager sends them, XTEST keys
  libglib2.0-dev  # a close test forces a race in GLib's event loop
  dbus-x11  # dbus-launch: the session bus Qt's accessibility bridge starts on the window tests' X server
)

# What the benchmarks in bench/ need besides (bench/README.md).
bench_packages=(
  libbenchmark-dev nginx wget curl openssl time python3 python3-requests
  xvfb dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-xlib  # window_closes.py
  linux-perf strace  # profiling a press by hand (bench/README.md)
)

# What scripts/screenshots needs besides the run packages.
screenshot_packages=(
  xvfb openbox      # an X server and a window manager, so the title bar shows
  xdotool x11-utils # typing and clicking; window geometry
  imagemagick python3
  qt6-gtk-platformtheme # a dark desktop theme for the last picture
)

# Installs whatever of the named packages is missing. As root it uses
# apt-get (refreshing stale package lists first); otherwise it prints the
# command to run and fails.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "downweb: missing Debian packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  # Lists older than a day, or none at all, would install stale or nothing.
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mtime -1 -print -quit 2>/dev/null)" ]; then
    apt-get update
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}
