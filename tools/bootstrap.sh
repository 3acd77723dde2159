#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine.
# Quick when everything is already present; needs root only when something is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
tinyxml_dir="$here/build/third_party"

# fonts-wine carries Marlett, whose glyphs Wine draws the caption buttons with (without
# it the close box shows the letter "r").
packages=(wine wine32:i386 g++-mingw-w64-i686 libz-mingw-w64-dev googletest
          xvfb xauth cmake make dpkg-dev unzip python3 ca-certificates procps
          osslsigncode openssl python3-cryptography chromium fonts-wqy-microhei imagemagick
          xdotool x11-utils fonts-wine python3-psycopg2 postgresql binutils-mingw-w64-i686)

find_missing() {
    missing=()
    local p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
}
find_missing

need_src=0
ls "$tinyxml_dir"/tinyxml-*/tinyxml.h >/dev/null 2>&1 || need_src=1

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# apt allows one user of its package lists at a time: a second checkout's bootstrap
# (or the system's own updates) may hold them. Ours take turns through a lock of
# their own; a foreign holder is waited for a while.
[ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0
exec 9>>/tmp/bugreport-bootstrap.lock
chmod a+rw /tmp/bugreport-bootstrap.lock 2>/dev/null || true
flock -w 1200 9 || { echo "bootstrap: another bootstrap held /tmp/bugreport-bootstrap.lock for 20 min" >&2; exit 1; }
find_missing  # what the one before us installed is there now
apt_retry() {
    local try err=/tmp/bugreport-bootstrap.$$.err
    for try in $(seq 1 60); do
        "$@" 2>"$err" && { rm -f "$err"; return 0; }
        cat "$err" >&2
        grep -q "Could not get lock" "$err" || { rm -f "$err"; return 1; }
        echo "bootstrap: apt is busy; trying again in 10 s" >&2
        sleep 10
    done
    rm -f "$err"
    return 1
}
apt_get() {
    apt_retry "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=600 "$@"
}
# The source entry may be there already (an earlier checkout's bootstrap).
if [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 1 ] && apt-cache showsrc tinyxml 2>/dev/null | grep -q '^Package: tinyxml'; then
    have_src_list=1
else
    have_src_list=0
fi

if [ ${#missing[@]} -gt 0 ] || { [ $need_src -eq 1 ] && [ $have_src_list -eq 0 ]; }; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo_cmd[@]}" dpkg --add-architecture i386
    fi
    src_list=/etc/apt/sources.list.d/bugreport-deb-src.sources
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list \
       && ! grep -qs '^deb-src' /etc/apt/sources.list; then
        "${sudo_cmd[@]}" tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    fi
    apt_get update -q -o Acquire::Retries=3
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "bootstrap: installing ${missing[*]}"
    apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ $need_src -eq 1 ]; then
    mkdir -p "$tinyxml_dir"
    (cd "$tinyxml_dir" && apt_retry apt-get source -q tinyxml)
fi
