#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's private prefix.
# Used by ctest (CMAKE_CROSSCOMPILING_EMULATOR), the demo and the developers.
# The prefix lives in $BR_BUILD_DIR (default: the current directory's build tree);
# ~/.wine is never touched.
set -u
build_dir="${BR_BUILD_DIR:-}"
if [ -z "$build_dir" ]; then
    d="$PWD"
    while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d="$(dirname "$d")"; done
    if [ -f "$d/CMakeCache.txt" ]; then build_dir="$d"; else build_dir="$PWD"; fi
fi
export WINEPREFIX="${WINEPREFIX_OVERRIDE:-$build_dir/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win32
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Only one process may create the prefix; the others wait for it.
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wineboot -i >/dev/null 2>&1
            wineserver -w
        fi
    ) 9>"$WINEPREFIX.lock"
fi
# One wineserver for the whole run, kept alive a while between programs. Wine's own
# background processes (services, explorer) live as long as the server; they are
# started here with their output detached, or ctest would wait on them for the pipe.
wineserver -p120 </dev/null >/dev/null 2>&1 || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
# The desktop's explorer.exe starts on first use; start it here the same way.
if [ -n "${DISPLAY:-}" ] && [ -f "$build_dir/bin/wine_warmup.exe" ]; then
    wine "$build_dir/bin/wine_warmup.exe" </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@"
