#!/usr/bin/env bash
# The demo: testhost.exe crashes for real under Wine and starts BugReport.exe beside
# it, which loads the crash record; then the reporter's (and the host's) log is printed
# through zlgview.exe. Run by `make demo` with BR_BUILD_DIR set.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="${BR_BUILD_DIR:?BR_BUILD_DIR must name the build folder}"
bin="$build/bin"
run() { timeout 300 "$here/wine-run.sh" "$@"; }

for exe in testhost.exe BugReport.exe; do
    [ -f "$bin/$exe" ] || { echo "demo: $bin/$exe is missing; build first" >&2; exit 1; }
done

logs_root="$build/wineprefix/drive_c/users"
# Start from empty logs and report files so that only this crash shows.
find "$logs_root" -path '*Velmora/Logs/*' \( -name 'BugReport*.zlg' -o -name 'testhost*.zlg' \) \
    -delete 2>/dev/null
find "$logs_root" -path '*/Temp/Velmora/testhost*' -type f -delete 2>/dev/null

echo "== testhost.exe read-av: crashes and starts BugReport.exe"
start=$(date +%s%N)
run "$bin/testhost.exe" read-av --ext 7:8:"demo ext three" --extended "demo extended info" \
    --app-name DemoHost --call-name "Demo Host"
rc=$?
echo "== testhost.exe ended with code $rc after $(( ($(date +%s%N) - start) / 1000000 )) ms" \
     "(16 released by the reporter, 17 the reporter ended first)"
# The host is released before the reporter is done; its log is written when it exits.
for _ in $(seq 1 300); do
    pgrep -f 'BugReport\.exe' >/dev/null || break
    sleep 0.1
done
echo "== BugReport.exe ended after $(( ($(date +%s%N) - start) / 1000000 )) ms"

show_log() {
    local name="$1" file
    file="$(find "$logs_root" -path '*Velmora/Logs/*' -name "$name" 2>/dev/null | head -n 1)"
    echo "== log $name"
    if [ -z "$file" ]; then
        echo "(no log file written)"
    elif [ ! -f "$bin/zlgview.exe" ]; then
        echo "(zlgview.exe not built; raw file at $file)"
    else
        run "$bin/zlgview.exe" "Z:${file//\//\\}"
    fi
}
show_log BugReport.zlg
show_log testhost.zlg

echo "== report files"
report_dir="$(find "$logs_root" -path '*/Temp/Velmora' -type d 2>/dev/null | head -n 1)"
if [ -n "$report_dir" ]; then
    ls -l "$report_dir" | grep testhost
    txt="$(ls -t "$report_dir"/testhost*.txt 2>/dev/null | head -n 1)"
    if [ -n "$txt" ]; then
        echo "== report text $(basename "$txt")"
        sed -e '1s/^\xEF\xBB\xBF//' -e 's/\r$//' "$txt"
    fi
else
    echo "(no report folder)"
fi
[ "$rc" = 16 ] || [ "$rc" = 17 ]
