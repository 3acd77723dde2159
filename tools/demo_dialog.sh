#!/usr/bin/env bash
# The report dialog in the demo: testhost.exe crashes with the dialog's flags (0) on a
# Wine desktop window of its own (so the dialog has its caption), the dialog is
# photographed, then confirmed by dialog_remote.exe through its window messages with a
# description typed in; the script checks the picture, that the report server stored
# the detail upload (CMD4) and the user-action report (CMD5), and that the host was
# started again. Needs DISPLAY (make demo runs it under Xvfb) and BR_BUILD_DIR.
#
#   demo_dialog.sh [--server-dir DIR] [--lcid N] [--message] [--shot FILE]
#
# --server-dir: a report server already listening on the build's port keeps its data
#   in DIR (the demo's); without it this script starts its own.
# --lcid: language of the texts (2052 Chinese, the default; 1033 English).
# --message: the server's answer carries a repair message and check-box text.
# --shot: where the picture goes (default BUILD/report_dialog.png).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="${BR_BUILD_DIR:?BR_BUILD_DIR must name the build folder}"
bin="$build/bin"
server_dir="" lcid=2052 message=0 shot="$build/report_dialog.png"
while [ $# -gt 0 ]; do
    case "$1" in
        --server-dir) server_dir="$2"; shift 2 ;;
        --lcid) lcid="$2"; shift 2 ;;
        --message) message=1; shift ;;
        --shot) shot="$2"; shift 2 ;;
        *) echo "demo_dialog: unknown argument $1" >&2; exit 2 ;;
    esac
done
run() { timeout 300 "$here/wine-run.sh" "$@"; }
winpath() { echo "Z:${1//\//\\}"; }
for exe in testhost.exe BugReport.exe dialog_remote.exe process_control_victim.exe; do
    [ -f "$bin/$exe" ] || { echo "demo_dialog: $bin/$exe is missing; build first" >&2; exit 1; }
done
[ -n "${DISPLAY:-}" ] || { echo "demo_dialog: no DISPLAY" >&2; exit 1; }

work="$(mktemp -d "$build/demo_dialog.XXXXXX")"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$server_dir" ]; then
    server_dir="$work/server"
    mkdir -p "$server_dir"
    if [ "$message" = 1 ]; then
        if [ "$lcid" = 2052 ]; then
            msg="检测到当前问题已经在最新版Nuvo中修复，建议您升级到最新版本。"
            chk="下载安装最新版Nuvo"
        else
            msg="This problem has been fixed in the latest version of Nuvo. Please upgrade."
            chk="Download and install the latest Nuvo"
        fi
        config="<C><RE><FLAG>0</FLAG><MSG>$msg</MSG><CHKMSG>$chk</CHKMSG></RE></C>"
    else
        config="<C/>"
    fi
    python3 - "$server_dir/rules.json" "$config" <<'PY'
import json, sys
json.dump({"default": {"nRet": 0, "config": sys.argv[2]}}, open(sys.argv[1], "w"))
PY
    /usr/bin/python3 "$here/../server/report_server.py" --config "$build/generated/report_server.json" \
        --data "$server_dir" --rules "$server_dir/rules.json" --ready-file "$server_dir/ready.json" \
        2>"$server_dir/server.log" &
    server_pid=$!
    for _ in $(seq 1 100); do
        [ -f "$server_dir/ready.json" ] && break
        sleep 0.1
    done
    [ -f "$server_dir/ready.json" ] || { echo "demo_dialog: the report server did not start" >&2; exit 1; }
fi

app="DemoDialog$$"
call="Nuvo"
desk="BugReportDemo$$"
marker="$work/restarted.txt"
seen="$work/seen.txt"
go="$work/go"
echo "== testhost.exe read-av --flags 0 --lcid $lcid: the crash with the report dialog"
# One program on a Wine desktop window of its own (so the dialog has its caption):
# dialog_remote starts the host there, waits for the dialog, writes what it saw, waits
# for the picture to be taken and then confirms the dialog with a description typed in.
victim="$(winpath "$bin/process_control_victim.exe")"
host_cmd="\"$(winpath "$bin/testhost.exe")\" read-av --flags 0 --uin 10007 --lcid $lcid"
host_cmd+=" --app-name $app --call-name $call --restart-path \"$victim\""
host_cmd+=" --restart-cmdline \"\\\"$victim\\\" marker \\\"$(winpath "$marker")\\\"\""
run explorer "/desktop=$desk,640x540" "$(winpath "$bin/dialog_remote.exe")" ok \
    --call-name "$call" --start "$host_cmd" --timeout 120000 --go-file "$(winpath "$go")" \
    --description "demo: the crash came while sending a file" --out "$(winpath "$seen")" \
    >/dev/null 2>&1 &
host_pid=$!
for _ in $(seq 1 1200); do
    grep -q '^send_enabled=' "$seen" 2>/dev/null && break
    sleep 0.1
done
if ! grep -q '^found=1' "$seen" 2>/dev/null; then
    echo "demo_dialog: the report dialog did not appear" >&2
    touch "$go"
    exit 1
fi
sed 's/^/   dialog: /' "$seen"
sleep 1  # the server's answer is polled every 500 ms; let a message be painted
window="$(xwininfo -root -tree | awk -v d="\"$desk - Wine desktop\"" 'index($0, d) {print $1; exit}')"
import -window "${window:-root}" "$shot"
colours="$(convert "$shot" -format %k info: 2>/dev/null || echo 0)"
echo "== screenshot $shot ($colours colours)"
touch "$go"
for _ in $(seq 1 300); do
    grep -q '^closed=' "$seen" 2>/dev/null && break
    sleep 0.1
done
done_file="$seen"
grep -q '^closed=1' "$done_file" && echo "== dialog confirmed with OK"
wait "$host_pid" 2>/dev/null
for _ in $(seq 1 100); do [ -f "$marker" ] && break; sleep 0.1; done

python3 - "$server_dir" "$app" <<'PY'
import json, sqlite3, sys, time
db_path, app = sys.argv[1] + "/reports.db", sys.argv[2]
found = {}
for _ in range(100):
    db = sqlite3.connect(db_path, timeout=10)
    rows = db.execute("SELECT cmd, fields FROM messages").fetchall()
    db.close()
    found = {}
    for cmd, fields in rows:
        f = json.loads(fields)
        if f.get("AppName") == app or (cmd == 5 and f.get("UIN") == "10007"):
            found.setdefault(cmd, f)
    if 4 in found and 5 in found:
        break
    time.sleep(0.2)
print("== server stored: CMD3 %s, CMD4 %s, CMD5 %s" % tuple("yes" if c in found else "no" for c in (3, 4, 5)))
if 4 in found:
    print("   CMD4 UserDescription: %s" % found[4].get("UserDescription"))
if 5 in found:
    print("   CMD5 UserAction1: %s" % found[5].get("UserAction1"))
sys.exit(0 if 4 in found and 5 in found else 1)
PY
stored=$?
restarted=0
[ -f "$marker" ] && restarted=1
echo "== host started again: $([ $restarted = 1 ] && echo yes || echo no)"
[ "$colours" -gt 50 ] && grep -q '^closed=1' "$done_file" && [ $stored = 0 ] && [ $restarted = 1 ]
