# The one place of the end-to-end scenarios that knows the host (sourced by lib.bash): Linux,
# where Windows programs run under Wine, or Windows itself, under Git Bash. The scenarios and
# lib.bash reach Windows only through these functions:
#   host_start DIR, host_stop     a machine of the script's own (tests/release/msi.sh): under
#                                 Wine a fresh prefix in DIR with a server of its own; on Windows
#                                 this machine, and DIR is not used
#   winrun PROGRAM ARGS...        runs a Windows program: sc, net, reg, cmd, tasklist or an .exe
#   winpath PATH                  the Windows form of a path of this shell
#   unixpath PATH                 the form in this shell of a Windows path
#   open_folder_command DIR       a Windows command line that makes the folder DIR (this shell's
#                                 form) with full control for Everyone
#   host_scratch                  a folder (this shell's form) only administrators may change, as
#                                 every folder above it, wherever the checkout lies (under /tmp too)
#   host_check                    fails the scenario when the host is not set up
#   keeper_start, keeper_stop     keep the service manager serving for the scenario's length
#   procs_holding TEXT [PROGRAM]  ids of the Windows processes whose command line holds TEXT
#                                 (and whose program is PROGRAM); proc_line ID; kill_procs ID...
#   proc_table                    every Windows process as a line "ID PARENT-ID IMAGE-NAME"
#   expect_service_session0 NAME [PID...]  the service process (and PIDs) run in the session of
#                                 services.exe: session 0 on Windows; under Wine, where every
#                                 process runs in one session, that one
#   cpu_ms ID                     the CPU time (user and kernel) that process ID has used, in ms
#   switches ID                   how many times the threads of process ID have been switched
#                                 out so far (a thread that waits without a timeout adds none)
#   crash_watch_start FILE, crash_watch_stop  until stopped (keeper_stop stops it too), a Windows
#                                 process that dies of an unhandled exception adds a line to FILE
#   system_text CODE              the system's message for the Win32 error CODE, in this host's
#                                 wording (tests/common/system_text.inc)
#   console_available             whether console_run can give velmora-svc.exe a console here
#   console_run FILE ARGS...      runs velmora-svc.exe ($SVC) with a console of its own; what the
#                                 console shows, byte for byte, in FILE
#   drop_host_entry_values        a filter of a service entry's "Name=data" lines: it drops the
#                                 values the host's service manager adds by itself
#   repair_args PACKAGE           msiexec's arguments that repair the installed product of the
#                                 package PACKAGE (a Windows path), quietly
#   end_installer                 ends every process of the installer (msiexec, and the servers
#                                 that run its custom actions), when one is stuck
# They use say, fail, wait_for and expect_same of lib.bash, and its variables TMP and SVC.

case "$(uname -s)" in
    MINGW* | MSYS* | CYGWIN*) e2e_host=windows ;;
    *) e2e_host=wine ;;
esac

# The texts written out once for the Win32 tests and these scripts: a row is
# VELMORA_SYSTEM_TEXT(code, "Wine's wording", "Windows' wording").
e2e_system_texts=$(dirname "${BASH_SOURCE[0]}")/../common/system_text.inc
system_text() {
    local column=1 text
    [ "$e2e_host" = windows ] && column=2
    text=$(sed -n "s/^VELMORA_SYSTEM_TEXT($1, \"\(.*\)\", \"\(.*\)\")\$/\\$column/p" "$e2e_system_texts")
    [ -n "$text" ] || fail "no text for code $1 in $e2e_system_texts"
    printf '%s' "$text"
}

if [ "$e2e_host" = windows ]; then
    winrun() {
        # Git Bash turns arguments that look like Unix paths ("/c", "/FI") into Windows paths;
        # these are Windows programs' own arguments, passed as written.
        MSYS_NO_PATHCONV=1 MSYS2_ARG_CONV_EXCL='*' "$@"
    }

    winpath() {
        local w
        w=$(cygpath -w "$1") || fail "cygpath -w $1 failed"
        [ -n "$w" ] || fail "cygpath -w $1 gave nothing"
        printf '%s' "$w"
    }

    unixpath() {
        local u
        u=$(cygpath -u "$1") || fail "cygpath -u $1 failed"
        [ -n "$u" ] || fail "cygpath -u $1 gave nothing"
        printf '%s' "$u"
    }

    host_check() { :; }

    host_start() { :; }
    host_stop() { :; }
    open_folder_command() {
        local dir_w
        dir_w=$(winpath "$1")
        printf 'cmd.exe /c mkdir "%s" && icacls "%s" /grant *S-1-1-0:(OI)(CI)F' "$dir_w" "$dir_w"
    }
    # Program Files and what an administrator makes in it: administrators only.
    host_scratch() { printf '%s' "$(cygpath -u "$PROGRAMFILES")/Velmora Test Scratch"; }

    drop_host_entry_values() { cat; }

    repair_args() { printf '/fa "%s" /qn' "$1"; }

    # The installer's service runs as msiexec.exe too; it starts again when next asked for.
    end_installer() { winrun taskkill /F /T /IM msiexec.exe </dev/null >/dev/null 2>&1 || true; }

    # Git Bash runs programs with pipes for their standard handles, never with a console.
    console_available() { return 1; }
    console_run() { fail "console_run: no console under Git Bash"; }

    # The real service manager serves without help.
    keeper_start() { :; }
    keeper_stop() { :; }

    # run_powershell SCRIPT: runs a PowerShell script handed over encoded (UTF-16LE, base64), so that
    # no quoting of the command line can change it; its values come through the environment.
    run_powershell() {
        winrun powershell.exe -NoProfile -NonInteractive -EncodedCommand \
            "$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | base64 -w0)" </dev/null | tr -d '\r'
    }

    # shellcheck disable=SC2016  # PowerShell scripts: PowerShell expands their variables
    procs_holding() {
        E2E_TEXT=$1 E2E_PROGRAM=${2:-} run_powershell '
            Get-CimInstance Win32_Process | Where-Object { $_.CommandLine -and $_.CommandLine.Contains($env:E2E_TEXT) } |
            ForEach-Object {
                $line = $_.CommandLine.TrimStart()
                if ($line.StartsWith([char]34)) { $first = $line.Substring(1, $line.IndexOf([char]34, 1) - 1) }
                else { $first = ($line -split "\s+")[0] }
                if ($first.EndsWith(".exe", "OrdinalIgnoreCase") -and (-not $env:E2E_PROGRAM -or $first -eq $env:E2E_PROGRAM)) { $_.ProcessId }
            }' | tr '\n' ' '
        return 0
    }

    # shellcheck disable=SC2016  # a PowerShell script: PowerShell expands its variables
    proc_line() {
        E2E_ID=$1 run_powershell '(Get-CimInstance Win32_Process -Filter ("ProcessId=" + [int]$env:E2E_ID)).CommandLine'
    }

    kill_procs() {
        local id
        for id in "$@"; do winrun taskkill /F /T /PID "$id" </dev/null >/dev/null 2>&1; done
        return 0
    }

    # shellcheck disable=SC2016  # a PowerShell script: PowerShell expands its variables
    cpu_ms() {
        E2E_ID=$1 run_powershell '[long](Get-Process -Id ([int]$env:E2E_ID)).TotalProcessorTime.TotalMilliseconds'
    }

    # The raw value of the thread counter "Context Switches/sec" is the count since the thread
    # began.
    # shellcheck disable=SC2016  # a PowerShell script: PowerShell expands its variables
    switches() {
        E2E_ID=$1 run_powershell '[long](Get-CimInstance Win32_PerfRawData_PerfProc_Thread -Filter ("IDProcess=" + [int]$env:E2E_ID) |
            Measure-Object -Property ContextSwitchesPersec -Sum).Sum'
    }

    # shellcheck disable=SC2016  # a PowerShell script: PowerShell expands its variables
    proc_table() {
        run_powershell 'Get-CimInstance Win32_Process | ForEach-Object { "{0} {1} {2}" -f $_.ProcessId, $_.ParentProcessId, $_.Name }'
    }

    # Windows keeps its just-in-time debugger setting machine-wide: a scenario leaves it alone,
    # and a crash shows in the Application log instead.
    crash_watch_start() { say "  crashes are watched only under Wine; on Windows see the Application log"; }
    crash_watch_stop() { :; }

    # Windows puts every service in session 0, away from the users' desktops; the service-start
    # test relies on it.
    expect_service_session0() {
        local name=$1 pid
        shift
        pid=$(winrun sc queryex "$name" </dev/null | tr -d '\r' | sed -n 's/^ *PID *: *\([0-9]*\).*/\1/p')
        [[ -n $pid && $pid != 0 ]] || fail "no process id for the service $name in sc queryex"
        for pid in "$pid" "$@"; do
            expect_same "session of process $pid" 0 \
                "$(winrun tasklist /FI "PID eq $pid" /FO CSV /NH </dev/null | tr -d '\r' | cut -d'"' -f8)"
        done
    }
else
    export WINEDEBUG=${WINEDEBUG:--all}

    winrun() { wine "$@"; }

    winpath() {
        local w
        w=$(winepath -w "$1" 2>/dev/null) || fail "winepath -w $1 failed"
        [ -n "$w" ] || fail "winepath -w $1 gave nothing"
        printf '%s' "$w"
    }

    unixpath() {
        local u
        u=$(winepath -u "$1" 2>/dev/null) || fail "winepath -u $1 failed"
        [ -n "$u" ] || fail "winepath -u $1 gave nothing"
        printf '%s' "$u"
    }

    host_check() {
        [ -n "${WINEPREFIX:-}" ] ||
            fail "WINEPREFIX is not set (run through scripts/test, or source scripts/wine-env and call wine_env_start first)"
    }

    # A prefix made afresh, so that nothing an earlier run installed is found there.
    host_start() {
        rm -rf "$1"
        # shellcheck source=scripts/wine-env
        source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env"
        wine_env_start "$1"
    }
    host_stop() { wine_env_stop; }
    # Wine shows a folder's Unix mode as its access list: mode 777 is Everyone's full control.
    open_folder_command() { printf 'cmd.exe /c start /wait /unix /bin/mkdir -m 777 "%s"' "$1"; }
    # In the prefix's own C: drive, whose folders Wine shows as the prefix's modes (755), whatever
    # the folders above the checkout are: under Wine a Unix path outside it keeps the modes of
    # every folder above it, and /tmp's is 1777.
    host_scratch() { printf '%s' "$WINEPREFIX/drive_c/velmora-test-scratch"; }

    # Wine adds PreshutdownTimeout to every service entry.
    drop_host_entry_values() { grep -v '^PreshutdownTimeout=' || true; }

    # Wine's msiexec does not implement /fa with a product code ("Product code treatment not
    # implemented yet") and refuses it with the package's path (1605): the repair is asked for by
    # the properties that /fa sets on Windows.
    repair_args() { printf '/i "%s" /qn REINSTALL=ALL REINSTALLMODE=amus' "$1"; }

    # The installer's client (its command line begins "msiexec", as cmd started it) and the
    # servers of its custom actions ("C:\windows\system32\msiexec.exe -Embedding N").
    end_installer() {
        local f first pid
        local pids=()
        for f in /proc/[0-9]*/cmdline; do
            first=
            IFS= read -r -d '' first 2>/dev/null <"$f" || continue
            first=${first,,}
            [[ ${first##*\\} == msiexec || ${first##*\\} == msiexec.exe ]] || continue
            pid=${f#/proc/}
            pid=${pid%/cmdline}
            if e2e_ours "$pid"; then pids+=("$pid"); fi
        done
        ((${#pids[@]} == 0)) || kill_procs "${pids[@]}"
    }

    # Wine gives a program started under a terminal a console of its own that shows on that
    # terminal: `script` makes one (a pseudo-terminal) and records what it shows. The arguments
    # and the terminal are UTF-8. The status is velmora-svc's.
    console_available() { command -v script >/dev/null; }
    console_run() {
        local file=$1
        shift
        SHELL=$BASH LC_ALL=C.UTF-8 script -qec "$(printf '%q ' wine "$SVC" "$@")" /dev/null </dev/null >"$file"
    }

    e2e_keeper_pid=
    e2e_holder_pid=

    # Services under Wine live only while a non-system Wine process runs: this cmd blocks in
    # `pause` on a fifo whose only writer is a sleep, so it costs no CPU and ends when the sleep
    # is killed. It first drops a file, which tells us it has started.
    keeper_start() {
        local fifo=$TMP/keeper.fifo
        mkfifo "$fifo"
        # The first Wine command of a session starts Wine's system processes, which inherit its
        # standard handles: they must not get a pipe of ours.
        wine cmd /c exit </dev/null >/dev/null 2>&1 || true
        (cd "$TMP" && exec wine cmd /c 'echo.>keeper.ready&pause') <"$fifo" >/dev/null 2>&1 &
        e2e_keeper_pid=$!
        sleep infinity >"$fifo" &
        e2e_holder_pid=$!
        wait_for "the keeper process to start" 30 test -e "$TMP/keeper.ready"
    }

    keeper_stop() {
        crash_watch_stop
        if [ -n "$e2e_holder_pid" ]; then
            kill "$e2e_holder_pid" 2>/dev/null || true
            wait "$e2e_holder_pid" 2>/dev/null || true
            e2e_holder_pid=
        fi
        if [ -n "$e2e_keeper_pid" ]; then
            local deadline=$((SECONDS + 10))
            while kill -0 "$e2e_keeper_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
            kill -9 "$e2e_keeper_pid" 2>/dev/null || true
            wait "$e2e_keeper_pid" 2>/dev/null || true
            e2e_keeper_pid=
        fi
    }

    # e2e_ours PID: whether the process PID belongs to this prefix. Every prefix's processes
    # are in /proc: ours have our WINEPREFIX in their environment.
    e2e_ours() {
        local variable
        local environment=()
        mapfile -d '' -t environment 2>/dev/null <"/proc/$1/environ" || return 1
        for variable in "${environment[@]}"; do
            [ "$variable" != "WINEPREFIX=$WINEPREFIX" ] || return 0
        done
        return 1
    }

    # Wine shows a Windows process's command line, split into arguments, as its Unix one: the
    # ids are Unix pids.
    procs_holding() {
        local f first pid
        while IFS= read -r f; do
            first=
            IFS= read -r -d '' first 2>/dev/null <"$f" || true
            # Only Windows programs count: grep's own command line holds the text too.
            [[ ${first,,} == *.exe ]] || continue
            [ $# -lt 2 ] || [ "$first" = "$2" ] || continue
            pid=${f#/proc/}
            pid=${pid%/cmdline}
            e2e_ours "$pid" || continue
            printf '%s ' "$pid"
        done < <(grep -l -s -a -F -e "$1" /proc/[0-9]*/cmdline)
        return 0
    }

    proc_line() { tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline"; }

    # utime and stime, fields 14 and 15 of /proc/ID/stat (after the parenthesised name), in
    # clock ticks.
    cpu_ms() {
        local stat fields
        stat=$(cat "/proc/$1/stat" 2>/dev/null) || fail "no process $1"
        read -r -a fields <<<"${stat##*) }"
        echo $(((fields[11] + fields[12]) * 1000 / $(getconf CLK_TCK)))
    }

    # Voluntary and forced context switches of every thread (its Unix task) of the process.
    switches() {
        [ -d "/proc/$1/task" ] || fail "no process $1"
        cat "/proc/$1"/task/*/status 2>/dev/null |
            awk '/^(nonvoluntary|voluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
    }

    # Wine's wmic knows no `where` and no session: the whole table, in UTF-16 with a byte-order
    # mark, under the header "Name ParentProcessID ProcessID"; an image name may hold spaces.
    proc_table() {
        local out header
        out=$(winrun wmic process get Name,ParentProcessId,ProcessId </dev/null 2>/dev/null |
            iconv -f UTF-16LE -t UTF-8 | tr -d '\r') || fail "wmic process get failed"
        out=${out#$'\xef\xbb\xbf'}
        header=${out%%$'\n'*}
        [[ $header =~ ^Name\ +ParentProcessID\ +ProcessID\ *$ ]] || fail "wmic process get: unexpected header '$header'"
        sed 1d <<<"$out" | awk 'NF >= 3 {
            name = $0
            sub(/[ \t]+[0-9]+[ \t]+[0-9]+[ \t]*$/, "", name)
            print $NF, $(NF - 1), name
        }'
    }

    kill_procs() { kill -9 "$@" 2>/dev/null || true; }

    # A process that dies of an unhandled exception starts the just-in-time debugger of the
    # AeDebug key, which the test prefix leaves empty: while watched, it is a cmd that adds the
    # process id to FILE (and the crashed process waits for it).
    e2e_aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    e2e_crash_watch=
    crash_watch_start() {
        local file_w
        file_w=$(winpath "$1")
        e2e_crash_watch=$1
        winrun reg add "$e2e_aedebug" /v Debugger /d "cmd /c echo crashed: process %ld >>\"$file_w\"" /f \
            </dev/null >/dev/null 2>&1 || fail "cannot set the crash debugger"
    }
    crash_watch_stop() {
        [ -n "$e2e_crash_watch" ] || return 0
        e2e_crash_watch=
        winrun reg add "$e2e_aedebug" /v Debugger /d '' /f </dev/null >/dev/null 2>&1 || true
    }

    # Wine runs every process in one session, services too: what it shows is that the service
    # process and velmora run in the session of services.exe, as on Windows, where that is 0.
    expect_service_session0() {
        local name=$1 table manager want pid svc
        shift
        table=$(proc_table)
        manager=$(awk 'tolower($3) == "services.exe" { print $1; exit }' <<<"$table")
        [ -n "$manager" ] || fail "no services.exe in the process table"
        want=$(session_of "$manager")
        for pid in "$@"; do
            svc=$(awk -v id="$pid" '$1 == id { print $2; exit }' <<<"$table")
            [ -n "$svc" ] || fail "process $pid is not in the process table"
            expect_same "session of velmora (process $pid), as services.exe's" "$want" "$(session_of "$pid")"
            expect_same "session of the service $name (process $svc), as services.exe's" "$want" "$(session_of "$svc")"
        done
    }
fi
