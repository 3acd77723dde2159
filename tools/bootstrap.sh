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

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_src=0
ls "$tinyxml_dir"/tinyxml-*/tinyxml.h >/dev/null 2>&1 || need_src=1

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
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
    "${sudo_cmd[@]}" apt-get update -q -o Acquire::Retries=3
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "bootstrap: installing ${missing[*]}"
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends "${missing[@]}"
fi

if [ $need_src -eq 1 ]; then
    mkdir -p "$tinyxml_dir"
    (cd "$tinyxml_dir" && apt-get source -q tinyxml)
fi
