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
# Caption buttons (the close box's cross) are Marlett glyphs. Wine 8 reads fonts from
# the prefix's Fonts folder only, and Debian's wineboot leaves fonts-wine's files out of
# it, so Marlett is put there once per prefix (copied under a temporary name first, as
# other programs may start at the same moment).
marlett_src=/usr/share/wine/fonts/marlett.ttf
marlett="$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf"
if [ -f "$marlett_src" ] && [ ! -f "$marlett" ] && mkdir -p "$(dirname "$marlett")"; then
    cp "$marlett_src" "$marlett.$$" && mv -f "$marlett.$$" "$marlett"
fi
# Chinese dialog texts: the dialog fonts ("MS Shell Dlg" and the faces it stands for)
# are mapped to the installed CJK font, once per prefix. Tahoma is in the list because
# Wine substitutes it for "MS Shell Dlg" and has no CJK glyphs of its own.
fonts_marker="$WINEPREFIX/.br_cjk_fonts"
if [ ! -f "$fonts_marker" ]; then
    (
        flock 9
        if [ ! -f "$fonts_marker" ]; then
            reg_file="$WINEPREFIX/br_cjk_fonts.reg"
            {
                printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
                for face in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "SimSun" "NSimSun" \
                            "Microsoft Sans Serif" "MS Sans Serif" "Microsoft YaHei"; do
                    printf '"%s"="WenQuanYi Micro Hei"\r\n' "$face"
                done
                # 宋体 (SimSun's own name), as the dialog's bold message asks for it.
                printf '"\xe5\xae\x8b\xe4\xbd\x93"="WenQuanYi Micro Hei"\r\n'
                printf '\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n'
                printf '"MS Shell Dlg"="WenQuanYi Micro Hei"\r\n"MS Shell Dlg 2"="WenQuanYi Micro Hei"\r\n'
            } | iconv -f UTF-8 -t UTF-16 > "$reg_file"  # version 5 files are UTF-16
            wine regedit /S "$reg_file" </dev/null >/dev/null 2>&1 && wineserver -w && touch "$fonts_marker"
        fi
    ) 9>"$WINEPREFIX.fonts.lock"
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
