#!/usr/bin/env bash
# The service entry that `install` writes, read back from the registry of Wine's SCM: the
# quoted command line, type, start, error control, account, names; then install over an
# existing name, commands on a missing name, and remove.
# shellcheck disable=SC1003  # Windows paths in single quotes: a backslash before the closing quote is meant
# shellcheck source=tests/e2e/lib.bash
source "$(dirname "$0")/lib.bash"
e2e_setup entry "$@"

# Splits a command line by the Windows rules (backslashes count only before a double quote;
# "" inside quotes is a literal quote) into the array `split`.
split_cmdline() {
    local s=$1 n=${#1} i=0 c arg inq bs k
    split=()
    while ((i < n)); do
        while ((i < n)) && [[ ${s:i:1} == [$' \t'] ]]; do ((++i)); done
        ((i < n)) || break
        arg='' inq=0 bs=0
        while ((i < n)); do
            c=${s:i:1}
            if [[ $c == '\' ]]; then
                ((++bs, ++i))
                continue
            fi
            if [[ $c == '"' ]]; then
                for ((k = 0; k < bs / 2; ++k)); do arg+='\'; done
                if ((bs % 2)); then
                    arg+='"'
                elif ((inq)) && [[ ${s:i+1:1} == '"' ]]; then
                    arg+='"'
                    ((++i))
                    inq=0
                else
                    inq=$((!inq))
                fi
                bs=0
                ((++i))
                continue
            fi
            ((inq)) || [[ $c != [$' \t'] ]] || break
            for ((k = 0; k < bs; ++k)); do arg+='\'; done
            arg+=$c
            bs=0
            ((++i))
        done
        for ((k = 0; k < bs; ++k)); do arg+='\'; done
        split+=("$arg")
    done
}

# The values of a service's registry key as "Name<TAB>TYPE<TAB>data" lines; fails when the key
# cannot be read.
reg_entry() {
    local out line
    out=$(winrun reg query "HKLM\\System\\CurrentControlSet\\Services\\$1" </dev/null 2>/dev/null | tr -d '\r') ||
        return 1
    while IFS= read -r line; do
        [[ $line =~ ^\ {4}([^ ]+)\ {4}(REG_[A-Z_]+)\ {4}(.*)$ ]] &&
            printf '%s\t%s\t%s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
    done <<<"$out"
    return 0
}

# reg_data ENTRY NAME: the data of one value, "<absent>" when the value is missing. The entry
# goes to grep as a here-string, not through a pipe: grep -m1 ends at its first match, and under
# pipefail a writer still writing then dies of SIGPIPE, which would read as "absent".
reg_data() {
    local line
    line=$(grep -m1 "^$2"$'\t' <<<"$1") || { echo "<absent>"; return 0; }
    printf '%s' "${line#*$'\t'*$'\t'}"
}

# check_entry NAME PROGRAM EXE LOGDIR IMAGEPATH DISPLAY DESC: the entry as install must write it.
check_entry() {
    local name=$1 prog=$2 exe=$3 logdir=$4 image=$5 display=$6 desc=$7 entry
    say "reading back the entry of $name"
    entry=$(reg_entry "$name") || fail "no registry entry for $name"
    printf '%s\n' "$entry" | sed 's/^/    /' >&2

    expect_same "ImagePath of $name" "$image" "$(reg_data "$entry" ImagePath)"
    split_cmdline "$(reg_data "$entry" ImagePath)"
    expect_same "ImagePath of $name split back" \
        "$(printf '[%s]\n' "$prog" --exe "$exe" --log-dir "$logdir")" \
        "$(printf '[%s]\n' "${split[@]}")"
    [[ $(grep -F -m1 $'ImagePath\t' <<<"$entry") == *$'\tREG_SZ\t'* ||
        $(grep -F -m1 $'ImagePath\t' <<<"$entry") == *$'\tREG_EXPAND_SZ\t'* ]] ||
        fail "ImagePath of $name is not a string"
    expect_same "service type of $name (own process)" 0x10 "$(reg_data "$entry" Type)"
    expect_same "start type of $name (automatic)" 0x2 "$(reg_data "$entry" Start)"
    expect_same "error control of $name (ignore)" 0x0 "$(reg_data "$entry" ErrorControl)"
    expect_same "account of $name" LocalSystem "$(reg_data "$entry" ObjectName)"
    expect_same "display name of $name" "$display" "$(reg_data "$entry" DisplayName)"
    expect_same "description of $name" "$desc" "$(reg_data "$entry" Description)"
    expect_same "dependencies of $name" "<absent>" "$(reg_data "$entry" DependOnService)"
    expect_same "load order group of $name" "<absent>" "$(reg_data "$entry" Group)"
}

entry_gone() { ! reg_entry "$1" >/dev/null && service_gone "$1"; }

# install records the path of the file that runs it: run a copy from a folder with a space.
bin="$TMP/bin dir"
mkdir -p "$bin"
cp "$SVC" "$bin/velmora-svc.exe"
SVC=$bin/velmora-svc.exe
prog=$(winpath "$SVC")
[[ $prog == *' '* && $prog != *'"'* && $prog != *'\' ]] || fail "unexpected program path $prog"

# Texts with spaces, a double quote after a backslash, and a trailing backslash. Neither path
# has to exist: install writes them unchanged.
exe_a='C:\Program Files\Velmora\"beta"\velmora.exe'
log_a='D:\velmora logs\say "hi"\'
image_a="\"$prog\""' --exe "C:\Program Files\Velmora\\\"beta\"\velmora.exe" --log-dir "D:\velmora logs\say \"hi\"\\"'
display_a="Velmora E2E entry $$"
desc_a="Velmora under test; end-to-end entry $$"

# Without a space nothing is enclosed: only the double quote and the backslashes before it are
# escaped, and the trailing backslash stays single.
name_b=$NAME-b
exe_b='C:\velmora\a\"b.exe'
log_b='C:\logs\'
image_b="\"$prog\""' --exe C:\velmora\a\\\"b.exe --log-dir C:\logs\'
display_b="Velmora E2E entry B $$"

say "install with quoted texts"
install_service "$NAME" "$exe_a" "$log_a" --display "$display_a" --desc "$desc_a"
check_entry "$NAME" "$prog" "$exe_a" "$log_a" "$image_a" "$display_a" "$desc_a"

say "install without spaces and without a description"
install_service "$name_b" "$exe_b" "$log_b" --display "$display_b"
check_entry "$name_b" "$prog" "$exe_b" "$log_b" "$image_b" "$display_b" "<absent>"
expect_never_started "$name_b" "a new entry"

# ---- The reasons as an administrator reads them: the system's own message in this host's
# wording, and on a console of its own.
# expect_reason LINE ARGS...: status 1 and exactly LINE on standard error.
expect_reason() {
    local line=$1
    shift
    expect_fail "velmora-svc: " "$@"
    expect_same "reason of velmora-svc $*" "$line" "$(cat "$TMP/err")"
}

say "install over an existing name fails with the system's reason and leaves the entry"
expect_reason "velmora-svc: create service \"$NAME\": $(system_text 1073)" \
    install --name "$NAME" --exe 'C:\other\velmora.exe' --log-dir 'C:\other' --display "Velmora E2E other $$" --desc other
check_entry "$NAME" "$prog" "$exe_a" "$log_a" "$image_a" "$display_a" "$desc_a"

say "commands on a missing name fail with the system's reason"
expect_reason "velmora-svc: open service \"$NAME-missing\": $(system_text 1060)" remove --name "$NAME-missing"
expect_reason "velmora-svc: open service \"$NAME-missing\": $(system_text 1060)" start --name "$NAME-missing"
expect_reason "velmora-svc: open service \"$NAME-missing\": $(system_text 1060)" stop --name "$NAME-missing"

say "an error on a console shows as one line of text"
if console_available; then
    status=0
    console_run "$TMP/console" 'Ünknown' || status=$?
    expect_same "status of an unknown command on a console" 1 "$status"
    # What the terminal shows, less what is the terminal's own: escape sequences (Wine hides
    # and shows the cursor around the output) and the carriage returns before a line feed.
    shown=$(LC_ALL=C sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\r*$//' "$TMP/console"; printf x)
    expect_same "the console's line" \
        'velmora-svc: unknown command "Ünknown"; expected install|remove|start|stop'$'\n'x "$shown"
else
    say "  not shown here: no console can be given to a program on this host"
fi
# ----

say "install run from a folder whose path is longer than MAX_PATH records the whole path"
deep=$TMP
for part in 1 2 3 4 5; do deep+=/$(printf 'deep%d-%050d' "$part" 0); done
mkdir -p "$deep"
cp "$SVC" "$deep/velmora-svc.exe"
# winepath cuts what it prints at MAX_PATH: the Windows form is built from the folder's own.
rel=${deep#"$TMP"/}
folder_deep="$TMP_W\\${rel//\//\\}"
((${#folder_deep} >= 260)) || fail "the deep folder is only ${#folder_deep} characters long"
prog_deep="$folder_deep\\velmora-svc.exe"
quote=
[[ $prog_deep != *' '* ]] || quote='"'
name_c=$NAME-c
exe_c='C:\velmora\velmora.exe'
log_c='C:\logs'
display_c="Velmora E2E entry C $$"
short_svc=$SVC
SVC=$deep/velmora-svc.exe
install_service "$name_c" "$exe_c" "$log_c" --display "$display_c"
check_entry "$name_c" "$prog_deep" "$exe_c" "$log_c" "$quote$prog_deep$quote --exe $exe_c --log-dir $log_c" \
    "$display_c" "<absent>"
expect_ok remove --name "$name_c"
wait_for "the entry of $name_c to go" 10 entry_gone "$name_c"
SVC=$short_svc

say "a word left after the options is refused, and the default service stays as it was"
default_name=com.quorvane.velmora
e2e_services+=("$default_name")
expect_ok install --exe "$exe_b" --log-dir "$log_b"
image_default="\"$prog\""' --exe C:\velmora\a\\\"b.exe --log-dir C:\logs\'
check_entry "$default_name" "$prog" "$exe_b" "$log_b" "$image_default" Velmora "<absent>"
before=$(reg_entry "$default_name")
run_svc remove "$default_name.blue"
expect_same "status of remove with a name typed without --name" 2 "$RC"
expect_same "standard error of remove with a name typed without --name" \
    "$(printf '%s\n' 'unexpected argument: "com.quorvane.velmora.blue"' 'Usage of remove:' '  -name string' \
        $'    \tservice name (default "com.quorvane.velmora")')" "$(cat "$TMP/err")"
expect_same "the default entry after the refused remove" "$before" "$(reg_entry "$default_name")"
expect_never_started "$default_name" "the default entry after the refused remove"
expect_ok remove
wait_for "the entry of $default_name to go" 10 entry_gone "$default_name"

say "remove deletes the entries"
expect_ok remove --name "$NAME"
wait_for "the entry of $NAME to go" 10 entry_gone "$NAME"
check_entry "$name_b" "$prog" "$exe_b" "$log_b" "$image_b" "$display_b" "<absent>"
expect_ok remove --name "$name_b"
wait_for "the entry of $name_b to go" 10 entry_gone "$name_b"
expect_fail "velmora-svc: open service \"$NAME\": " remove --name "$NAME"

# ---- A service entry with --exe but no --log-dir: started by the service manager, the program
# ends at once with status 1, its fatal line going to a standard error that a service does not
# have. The start fails, nothing crashes, nothing is written, and the service ends stopped.
say "a service entry with --exe but without --log-dir"
name_d=$NAME-d
image_d="\"$prog\" --exe C:\\velmora\\velmora.exe"
e2e_services+=("$name_d")
winrun sc create "$name_d" binPath= "$image_d" DisplayName= "Velmora E2E entry D $$" </dev/null >/dev/null ||
    fail "sc create $name_d failed"
expect_same "ImagePath of $name_d" "$image_d" "$(reg_data "$(reg_entry "$name_d")" ImagePath)"
crashes=$TMP/crashes.txt
crash_watch_start "$crashes"
touch "$TMP/before-start"
expect_fail "velmora-svc: start service: " start --name "$name_d"
wait_state "$name_d" 1 30
wait_procs_gone "$prog" 10 "the service process of $name_d"
crash_watch_stop
[ ! -s "$crashes" ] || fail "a process crashed: $(cat "$crashes")"
say "  no process crashed"
written=$(find "$TMP" -type f -newer "$TMP/before-start" ! -name err ! -name out ! -name crashes.txt)
expect_same "files written since the start" "" "$written"
expect_ok remove --name "$name_d"
wait_for "the entry of $name_d to go" 10 entry_gone "$name_d"
