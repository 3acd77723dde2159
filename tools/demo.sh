#!/usr/bin/env bash
# The demo: the reference report server starts on the build's report port;
# testhost.exe crashes for real under Wine in silent mode and starts BugReport.exe
# beside it, which reports the crash to the server and starts the host again (as
# "testhost.exe restarted", which says so and ends); then the reporter's (and the
# host's) log is printed through zlgview.exe, and what the server stored.
# Run by `make demo` with BR_BUILD_DIR set.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="${BR_BUILD_DIR:?BR_BUILD_DIR must name the build folder}"
bin="$build/bin"
# Our own reporter only (other builds on the machine may run theirs): Wine shows the
# program by its Windows path, Z: plus the Unix path with backslashes.
reporter_pattern="Z:$(printf '%s' "$bin" | sed 's#/#\\\\#g')\\\\BugReport\\.exe"
run() { timeout 300 "$here/wine-run.sh" "$@"; }

for exe in testhost.exe BugReport.exe; do
    [ -f "$bin/$exe" ] || { echo "demo: $bin/$exe is missing; build first" >&2; exit 1; }
done

# The server asks for the details and for the host's own log records.
server_dir="$build/demo_server"
rm -rf "$server_dir"
mkdir -p "$server_dir"
cat >"$server_dir/rules.json" <<'RULES'
{"default": {"nRet": 0, "config": "<?xml version=\"1.0\" encoding=\"utf-8\"?><Config><LC><Filter><FN>crashhost</FN><CT>50</CT></Filter></LC></Config>"}}
RULES
/usr/bin/python3 "$here/../server/report_server.py" --config "$build/generated/report_server.json" \
    --data "$server_dir" --rules "$server_dir/rules.json" --ready-file "$server_dir/ready.json" \
    2>"$server_dir/server.log" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT
for _ in $(seq 1 100); do
    [ -f "$server_dir/ready.json" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -f "$server_dir/ready.json" ]; then
    echo "demo: the report server did not start:" >&2
    cat "$server_dir/server.log" >&2
    exit 1
fi
echo "== report server listening: $(cat "$server_dir/ready.json")"

logs_root="$build/wineprefix/drive_c/users"
# Start from empty logs and report files so that only this crash shows.
find "$logs_root" -path '*Velmora/Logs/*' \( -name 'BugReport*.zlg' -o -name 'testhost*.zlg' \) \
    -delete 2>/dev/null
find "$logs_root" -path '*/Temp/Velmora/testhost*' -type f -delete 2>/dev/null

echo "== testhost.exe read-av --flags 2 (silent): crashes and starts BugReport.exe"
start=$(date +%s%N)
run "$bin/testhost.exe" read-av --flags 2 --uin 10007 --ext 7:8:"demo ext three" \
    --extended "demo extended info" --app-name DemoHost --call-name "Demo Host"
rc=$?
echo "== testhost.exe ended with code $rc after $(( ($(date +%s%N) - start) / 1000000 )) ms" \
     "(16 released by the reporter, 17 the reporter ended first)"
# The host is released before the reporter is done; its log is written when it exits.
for _ in $(seq 1 300); do
    pgrep -f "$reporter_pattern" >/dev/null || break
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
        echo
    fi
else
    echo "(no report folder)"
fi
echo "== what the report server stored (data in $server_dir)"
/usr/bin/python3 "$here/../server/show_reports.py" "$server_dir" ||
    echo "(a reporter built without its server conversation sends nothing)"
echo "== report server log"
cat "$server_dir/server.log"
# ---- The report dialog (tools/demo_dialog.sh): a crash with the dialog on the same
# server, photographed into the build folder and confirmed by the script itself. ----
dialog_ok=0
bash "$here/demo_dialog.sh" --server-dir "$server_dir" --shot "$build/report_dialog.png" || dialog_ok=1
# ---- end of the report dialog block ----
[ "$dialog_ok" = 0 ] && { [ "$rc" = 16 ] || [ "$rc" = 17 ]; }
