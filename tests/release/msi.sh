#!/usr/bin/env bash
# The Windows Installer package under msiexec and the service manager, with the test server as
# velmora, on a machine of its own (here a Wine prefix made afresh; what differs between Wine and
# Windows is in tests/e2e/host.bash). Every outcome is read back from the service entry, the
# access lists, the files, the server's runs and the installer's /l*v log:
#   - the package's codes and dates: the same version built at two times, or with custom
#     actions one byte apart, is the same product in another package, the summary is dated by
#     the time given, and every code has the documented form;
#   - each refusal, on a clean host, before anything changes: status 1603, the reason in the
#     log in the product's words, no entry, no file, no product;
#   - failures after the entry is written (a display name taken, an EXE that is not a program)
#     roll back to nothing, with the reason in the log;
#   - a package one version lower (built here from the same sources, with the unsigned exe)
#     installs with EXE alone: the default log folder is made for SYSTEM and Administrators
#     only (its access list read back), the entry is the one `velmora-svc install` writes,
#     velmora runs, up for 5 s;
#   - a second SERVICENAME or INSTALLDIR is refused and the installed instance keeps running;
#     the package under test upgrades it with no properties given, a downgrade is refused, a
#     repair restarts a running service, and writes back the entry (replaced by one made by
#     hand) of a stopped one, which stays stopped; uninstall leaves the logs and nothing else;
#   - an entry made by hand with `velmora-svc install` (hostile values) is taken over: its
#     values kept, its program the package's, velmora running again; a takeover that fails
#     writes the hand-made entry back and starts the hand-made service again;
#   - a LOGDIR that does not exist is made, and velmora runs (VELMORA_MSI_LOOP=N: N times);
#   - the uninstall of a product whose entry was removed by hand succeeds and leaves nothing;
#   - an upgrade of a stopped service leaves it stopped; a failed upgrade (velmora's next start
#     exits at once) leaves the older version as it was: registered with its version, its
#     program, entry and remembered values, velmora running again (VELMORA_MSI_UPGRADE_ROUNDS
#     rounds, default 3);
#   - a first install whose velmora exits at once, or after 2 s, fails and leaves nothing
#     (VELMORA_MSI_BAD_LOOPS times each, default 10);
#   - an EXE that Everyone may change, or whose folder Everyone may change, is refused; a log
#     folder and an INSTALLDIR open to Everyone, and a log folder made open to Everyone while
#     the install runs, end with no right of others beyond read and execute, and an uninstall
#     leaves those rights. (A log file that is a link is refused too, but Wine shows no link as
#     a reparse point: that refusal is tested natively only.)
# msiexec runs from a batch file whose command line comes from the environment: so the values
# reach msiexec exactly as an administrator would type them (the Unix `wine` launcher would
# quote each argument by the rules of the C runtime, which msiexec does not follow). Each
# msiexec has a time bound.
#
# Usage: bash tests/release/msi.sh <input-dir> <prefix-dir>
#   the input folder holds velmora-svc.msi (the package under test), velmora-svc.exe and
#   velmora-svc-actions.dll (which go into the lower version's package) and
#   velmora-test-server.exe, as tests/release/signing.sh leaves them in build/wine-release/msi-input;
#   the prefix folder (the Wine prefix) is made afresh, and the scratch folder (host_scratch: on
#   the prefix's C: drive under Wine) is emptied first: no folder above it may be open to changes
#   by others.
# shellcheck disable=SC1003  # Windows paths in single quotes: a backslash before the closing quote is meant
set -euo pipefail
export LC_ALL=C.UTF-8
(($# == 2)) || {
    echo "usage: bash tests/release/msi.sh <input-dir> <prefix-dir>" >&2
    exit 2
}
for f in velmora-svc.msi velmora-svc.exe velmora-svc-actions.dll velmora-test-server.exe; do
    [ -f "$1/$f" ] || {
        echo "FAIL: msi: no file $1/$f" >&2
        exit 1
    }
done
input=$(realpath "$1")
pkg=$input/velmora-svc.msi old_exe=$input/velmora-svc.exe actions=$input/velmora-svc-actions.dll
server=$input/velmora-test-server.exe prefix=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
started=$SECONDS

# shellcheck source=tests/e2e/lib.bash
source "$root/tests/e2e/lib.bash"
# lib.bash sets the C locale; Wine converts paths, arguments and the environment between Unix
# and Windows by the locale's character set, so the non-ASCII letters need UTF-8.
export LC_ALL=C.UTF-8
host_start "$prefix"
trap host_stop EXIT
# The scratch folder (the test server's copies, the log folders, the packages built here) lies
# where no one else may change it: the package will refuse a velmora that others may change,
# judged from the folders above it too, and a folder open to all (/tmp, a folder of mode 777
# under Wine) is one. e2e_setup makes the scenario's folder in it. (Not through TMPDIR: Wine
# finds its server's socket under TMPDIR, so the programs started after a change of it would
# not reach the prefix's server.)
scratch=$(host_scratch)
rm -rf "$scratch"
mkdir -m 700 "$scratch"
e2e_parent=$scratch
e2e_setup msi "$old_exe" "$server"
trap 'msi_cleanup $?' EXIT

# What the clean-up must undo when a step fails: the product installed (set by msi_install and
# msi_uninstall alone), then the host.
installed_pkg=
installed_pkg_w=
msi_cleanup() {
    local status=$1
    if [ -n "$installed_pkg" ]; then
        run_msiexec "/x \"$installed_pkg_w\" /qn" ||
            printf '%s\n' "--- msi: the clean-up's uninstall of $installed_pkg failed" >&2
    fi
    e2e_services+=(com.quorvane.velmora)
    (e2e_cleanup "$status") || status=$?
    host_stop
    exit "$status"
}

# The batch file leaves msiexec's status, whole, in a file: a Windows program's exit status
# may reach this shell as its low eight bits alone (1603 as 67, as under Wine).
printf '%s\r\n' '@msiexec %VELMORA_MSIEXEC%' '@>"%VELMORA_MSIEXEC_STATUS%" echo %ERRORLEVEL%' \
    '@exit /b %ERRORLEVEL%' >"$TMP/msiexec.bat"

# How long one msiexec may take: more than the package's own waits together (30 s each for the
# service to stop, for its program to end and for velmora to start) and the installer's work.
msiexec_limit=120

# run_msiexec ARGS: msiexec with the command line ARGS; sets RC to its status. The status is 1
# when it has not ended within msiexec_limit seconds (its processes are ended then), 2 when the
# batch file left no status.
run_msiexec() {
    local status_file=$TMP/msiexec.status run timer ended=
    rm -f "$status_file"
    VELMORA_MSIEXEC=$1 VELMORA_MSIEXEC_STATUS="$TMP_W\\msiexec.status" \
        winrun cmd /c "$TMP_W\\msiexec.bat" </dev/null >/dev/null 2>&1 &
    run=$!
    sleep "$msiexec_limit" &
    timer=$!
    wait -n -p ended "$run" "$timer" || true
    if [ "$ended" != "$run" ]; then
        end_installer
        kill "$run" 2>/dev/null || true
        wait "$run" 2>/dev/null || true
        return 1
    fi
    kill "$timer" 2>/dev/null || true
    wait "$timer" 2>/dev/null || true
    RC=$(tr -d '\r\n ' <"$status_file" 2>/dev/null) || RC=
    [[ $RC =~ ^[0-9]+$ ]] || return 2
}

# msiexec ARGS: runs msiexec with the command line ARGS (its own syntax, PROPERTY="value"),
# with a verbose log in MSILOG; sets RC and TOOK.
log_n=0
msiexec() {
    log_n=$((log_n + 1))
    MSILOG=$TMP/msiexec-$log_n.log
    say "msiexec $*"
    local from=$SECONDS status=0
    run_msiexec "$* /l*v \"$TMP_W\\msiexec-$log_n.log\"" || status=$?
    case $status in
        1) fail "msiexec $*: timed out after ${msiexec_limit}s waiting for it to end (its processes are ended)" ;;
        2) fail "msiexec $*: the batch file that ran it left no status" ;;
    esac
    TOOK=$((SECONDS - from))
}

expect_rc() { # WANT WHAT
    if ((RC != $1)); then
        grep -a -E 'velmora-svc: |Return value 3' "$MSILOG" | head -20 >&2 || true
        fail "$2: msiexec status $RC, want $1"
    fi
    say "  status $RC (${TOOK}s)"
}

# The package's lines in the last log, without the installer's line ends. The installer writes
# its log in the system's ANSI code page, Windows-1252 for US English.
package_lines() { iconv -f WINDOWS-1252 -t UTF-8 "$MSILOG" | tr -d '\r' | grep -a '^velmora-svc: ' || true; }

# expect_logged WHAT LINE: the last log holds the package's LINE ("velmora-svc: " and LINE), whole.
expect_logged() {
    if ! package_lines | grep -q -x -F -e "velmora-svc: $2"; then
        printf '%s\n' "want the line:" "    velmora-svc: $2" "the package's lines:" >&2
        package_lines | sed 's/^/    /' >&2
        fail "$1: the reason is not in the installer's log"
    fi
    say "  logged: $2"
}

# reg_values KEY: the values of a registry key as "Name=data" lines (strings unescaped, DWORDs
# as 0x...), read from `reg export` (UTF-16, so non-ASCII letters come back exactly); status 1
# when the key does not exist.
reg_values() {
    rm -f "$TMP/export.reg"
    winrun reg export "$1" "$TMP_W\\export.reg" /y </dev/null >/dev/null 2>&1 || return 1
    python3 - "$TMP/export.reg" <<'EOF'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
for line in text.splitlines()[2:]:
    m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not m:
        continue
    name, data = m.group(1), m.group(2)
    if data.startswith('"'):
        data = re.sub(r'\\(.)', r'\1', data[1:-1])
    elif data.startswith("dword:"):
        data = "0x%x" % int(data[6:], 16)
    print("%s=%s" % (name, data))
EOF
}

service_key='HKLM\System\CurrentControlSet\Services'
remembered_key='HKLM\Software\Quorvane\velmora-svc'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The entry of the service com.quorvane.velmora, without the values the host adds by itself.
entry() { reg_values "$service_key\\com.quorvane.velmora" | drop_host_entry_values || true; }
program_dir=$(unixpath 'C:\Program Files\Velmora')

# The products registered under our name, one ProductCode a line, or "none". The key is there
# on every machine: a query that fails fails the scenario.
products() {
    local listing
    listing=$(winrun reg query "$uninstall_key" /s </dev/null 2>&1 | tr -d '\r') ||
        fail "reg query $uninstall_key failed: $listing"
    awk '
        /^HKEY_/ { key = $0; sub(/.*\\/, "", key) }
        /^ +DisplayName +REG_SZ +velmora-svc$/ { print key; n++ }
        END { if (!n) print "none" }' <<<"$listing"
}

# expect_nothing WHAT: no entry, no program files, no product and no remembered values.
expect_nothing() {
    ! reg_values "$service_key\\com.quorvane.velmora" >/dev/null || fail "$1: a service entry is left: $(entry)"
    [ "$(svc_state com.quorvane.velmora)" = absent ] || fail "$1: the service manager still knows the service"
    [ ! -e "$program_dir" ] || fail "$1: program files are left: $(ls -A "$program_dir")"
    local registered
    registered=$(products)
    [ "$registered" = none ] || fail "$1: a product is left registered: $registered"
    ! reg_values "$remembered_key" >/dev/null || fail "$1: remembered values are left"
}

# expect_refused WHAT LINE: the last msiexec refused with LINE in its log and changed nothing.
expect_refused() {
    expect_rc 1603 "$1"
    expect_logged "$1" "$2"
    expect_nothing "$1"
}

# expect_rolled_back WHAT: the last msiexec failed after changing things, and undid them all.
expect_rolled_back() {
    expect_rc 1603 "$1"
    expect_nothing "$1"
    say "  rolled back: no entry, no file, no product"
}

# msi_install WANT WHAT PACKAGE [PROPERTIES]: msiexec /i of PACKAGE (a path of this shell) with
# PROPERTIES, quietly; its status must be WANT. Once an install succeeds, PACKAGE is the one the
# clean-up uninstalls.
msi_install() {
    local want=$1 what=$2 package=$3 package_w
    package_w=$(winpath "$package")
    msiexec "/i \"$package_w\" /qn${4:+ $4}"
    expect_rc "$want" "$what"
    if ((want == 0)); then
        installed_pkg=$package
        installed_pkg_w=$package_w
    fi
}

# msi_uninstall WHAT LOGS [LINE]: msiexec /x of the installed package succeeds with LINE in its
# log (by default, that it removed the entry) and leaves nothing of the product: no entry, no
# program files, no product, no remembered values, none of its processes (the service's, the
# server's); the log folder LOGS (a path of this shell) keeps its velmora-svc.log.
msi_uninstall() {
    local what=$1 logs=$2 line=${3:-'removed the service "com.quorvane.velmora"'} dir_w
    dir_w=$(reg_values "$remembered_key" | sed -n 's/^InstallDir=//p')
    [ -n "$dir_w" ] || fail "$what: no program folder remembered"
    msiexec "/x \"$installed_pkg_w\" /qn"
    expect_rc 0 "$what"
    installed_pkg=
    installed_pkg_w=
    expect_logged "$what" "$line"
    expect_nothing "$what"
    local dir
    dir=$(unixpath "$dir_w")
    [ ! -e "$dir" ] || fail "$what left $dir: $(ls -A "$dir")"
    wait_procs_gone "$exe_w" 10 "the server"
    wait_procs_gone "$dir_w" 10 "the service process"
    grep -q 'velmora-svc: started velmora' "$logs/velmora-svc.log" || fail "$what removed the log in $logs"
}

product_code_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
upgrade_code_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p'; }
version_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p'; }
package_code_of() { msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p'; }
# "Created" and "Last saved" of the summary, in UTC.
dates_of() { TZ=UTC msiinfo suminfo "$1" | sed -n 's/^\(Created\|Last saved\): //p'; }
# The form Windows Installer documents for its codes: a GUID in braces, upper-case hex.
guid_form='^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$'

# ---- access lists, read back as SDDL (sddl_of): who besides SYSTEM, Administrators and the
# owner may do what
# rights_of TEXT: an access entry's rights as a number, generic rights as the file rights they
# stand for (FILE_GENERIC_READ and so on).
rights_of() {
    local text=$1 mask=0 code
    if [[ $text =~ ^0[xX][0-9a-fA-F]+$ ]]; then
        printf '%d' "$text"
        return
    fi
    while [ -n "$text" ]; do
        code=${text:0:2} text=${text:2}
        case $code in
            FA | GA) mask=$((mask | 0x1f01ff)) ;;
            FR | GR) mask=$((mask | 0x120089)) ;;
            FW | GW) mask=$((mask | 0x120116)) ;;
            FX | GX) mask=$((mask | 0x1200a0)) ;;
            CC) mask=$((mask | 0x1)) ;;
            DC) mask=$((mask | 0x2)) ;;
            LC) mask=$((mask | 0x4)) ;;
            SW) mask=$((mask | 0x8)) ;;
            RP) mask=$((mask | 0x10)) ;;
            WP) mask=$((mask | 0x20)) ;;
            DT) mask=$((mask | 0x40)) ;;
            LO) mask=$((mask | 0x80)) ;;
            CR) mask=$((mask | 0x100)) ;;
            SD) mask=$((mask | 0x10000)) ;;
            RC) mask=$((mask | 0x20000)) ;;
            WD) mask=$((mask | 0x40000)) ;;
            WO) mask=$((mask | 0x80000)) ;;
            *) fail "unknown right $code in $1" ;;
        esac
    done
    printf '%d' "$mask"
}

# granted SDDL FORBIDDEN [own]: the accounts besides SYSTEM, Administrators and the owner that
# the access list SDDL grants a right of the mask FORBIDDEN, as " ACCOUNT:RIGHTS" (hex); with
# "own", from the entries for the object itself only, not those that only what it holds inherits.
# No access list at all lets everyone (WD) do anything.
granted() {
    local sddl=$1 forbidden=$2 own=${3:-} owner dacl ace type flags rights account mask
    owner=${sddl#O:}
    owner=${owner%%D:*}
    dacl=${sddl#*D:}
    if [[ $dacl == NO_ACCESS_CONTROL* ]]; then
        ((0x1f01ff & forbidden)) && printf ' WD:0x1f01ff'
        return 0
    fi
    while [[ $dacl =~ \(([^\)]*)\) ]]; do
        ace=${BASH_REMATCH[1]}
        dacl=${dacl#*"($ace)"}
        IFS=';' read -r type flags rights _ _ account <<<"$ace"
        [ "$type" = A ] || continue
        [[ -z $own || $flags != *IO* ]] || continue
        case $account in SY | BA | "$owner") continue ;; esac
        mask=$(rights_of "$rights")
        ((mask & forbidden)) && printf ' %s:0x%x' "$account" "$mask"
    done
    return 0
}
# Beyond read and execute (0x1200a9): what no one else may have on the log folder.
beyond_read=$((0xffffffff & ~0x1200a9))
# What lets others change a folder: add a file to it (0x2), delete what it holds (0x40), delete
# it, change its access list or its owner.
changes=$((0x2 | 0x40 | 0x10000 | 0x40000 | 0x80000))

# The rule on descriptors written out by hand: NAME | SDDL | FORBIDDEN | OWN | the accounts named.
wine_user=S-1-5-21-0-0-0-1000
while IFS='|' read -r name sddl forbidden own want; do
    expect_same "the rights granted: $name" "$want" "$(granted "$sddl" "$forbidden" "$own")"
done <<EOF
Users have full control|O:${wine_user}D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)|$beyond_read|| BU:0x1f01ff
Everyone may modify (mode 777 under Wine)|O:${wine_user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;$wine_user)(A;OICI;0x1301ff;;;WD)|$beyond_read|| WD:0x1301ff
Everyone may read and execute (mode 755 under Wine)|O:${wine_user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;$wine_user)(A;OICI;0x1200a9;;;WD)|$beyond_read||
no access list|O:BAD:NO_ACCESS_CONTROL|$beyond_read|| WD:0x1f01ff
Users may write what it will hold|O:BAD:P(A;;FA;;;SY)(A;OICIIO;GW;;;BU)|$beyond_read|| BU:0x120116
a drive's root: Authenticated Users make folders and modify what they hold|O:SYD:(A;OICI;FA;;;BA)(A;;LC;;;AU)(A;OICIIO;SDGXGWGR;;;AU)|$changes|own|
Everyone may modify the folder|O:${wine_user}D:(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)|$changes|own| WD:0x1301ff
EOF

# No folder from the scratch folder up to its drive's root lets others change it.
folder_w=${TMP_W%\\}
while :; do
    [[ $folder_w == *\\* ]] && path_w=$folder_w || path_w=$folder_w\\
    sddl=$(sddl_of "$path_w")
    others=$(granted "$sddl" "$changes" own)
    [ -z "$others" ] || fail "the scratch folder $TMP_W lies in $path_w, which others may change:$others ($sddl)"
    [[ $folder_w == *\\* ]] || break
    folder_w=${folder_w%\\*}
done
say "  no folder from $TMP_W up lets others change it"

# ---- the lower version: the same sources, the version just below (one patch version lower;
# below X.Y.0 the highest build of X.Y-1, as Windows Installer counts: major 255, minor 255,
# build 65535), with the unsigned exe
version=$(version_of "$pkg")
IFS=. read -r major minor patch <<<"$version"
if ((patch > 0)); then
    old_version=$major.$minor.$((patch - 1))
elif ((minor > 0)); then
    old_version=$major.$((minor - 1)).65535
elif ((major > 0)); then
    old_version=$((major - 1)).255.65535
else
    fail "version $version has no lower version to upgrade from"
fi
old_pkg=$TMP/velmora-svc-$old_version-x64.msi
bash "$root/installer/msi/build.sh" "$old_exe" "$actions" "$old_version" 1700000000 "$old_pkg"
new_code=$(product_code_of "$pkg")
old_code=$(product_code_of "$old_pkg")
[ "$new_code" != "$old_code" ] || fail "versions $version and $old_version have the same ProductCode $new_code"
new_exe=$TMP/new.exe
msiextract_dir=$TMP/extract
mkdir -p "$msiextract_dir"
(cd "$msiextract_dir" && msiextract "$pkg" >/dev/null) || fail "msiextract cannot read $pkg"
find "$msiextract_dir" -name velmora-svc.exe -exec cp {} "$new_exe" \;
[ -f "$new_exe" ] || fail "no velmora-svc.exe in $pkg"
! cmp -s "$new_exe" "$old_exe" || fail "the two packages hold the same exe: the upgrade could not be told apart"
say "packages: $version ($new_code) and $old_version ($old_code)"

# ---- codes and dates: the same version built an hour later, or with other custom actions, is
# the same product in another package; the summary carries the time it was given; every code
# has the documented form
later_pkg=$TMP/later.msi
bash "$root/installer/msi/build.sh" "$old_exe" "$actions" "$old_version" 1700003600 "$later_pkg"
expect_same "the ProductCode of a build an hour later" "$old_code" "$(product_code_of "$later_pkg")"
[ "$(package_code_of "$later_pkg")" != "$(package_code_of "$old_pkg")" ] ||
    fail "two builds at different times have the same PackageCode"
# The same version, time and exe, and custom actions one byte longer.
other_actions=$TMP/other-actions.dll other_actions_pkg=$TMP/other-actions.msi
{ cat "$actions" && printf '\0'; } >"$other_actions"
bash "$root/installer/msi/build.sh" "$old_exe" "$other_actions" "$old_version" 1700000000 "$other_actions_pkg"
expect_same "the ProductCode of a build with other custom actions" "$old_code" "$(product_code_of "$other_actions_pkg")"
[ "$(package_code_of "$other_actions_pkg")" != "$(package_code_of "$old_pkg")" ] ||
    fail "two builds whose custom actions differ have the same PackageCode $(package_code_of "$old_pkg")"
expect_same "the summary's dates (1700000000)" "Tue Nov 14 22:13:20 2023
Tue Nov 14 22:13:20 2023" "$(dates_of "$old_pkg")"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
commit_date=$(TZ=UTC date -d "@$epoch" '+%a %b %e %H:%M:%S %Y')
expect_same "the package's dates (the commit's time)" "$commit_date
$commit_date" "$(dates_of "$pkg")"
for code in "$new_code" "$old_code" "$(upgrade_code_of "$pkg")" "$(package_code_of "$pkg")" "$(package_code_of "$old_pkg")"; do
    [[ $code =~ $guid_form ]] || fail "code $code: want {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper-case hex"
done
say "  codes: the documented form"

# ---- the values: spaces and non-ASCII letters
server_dir="$TMP/server ü dir"
log_dir="$TMP/logs Ä dir"
make_server "$server_dir" hang=1
mkdir -p "$log_dir"
exe_w=$(winpath "$server_dir/velmora.exe")
log_w="$(winpath "$log_dir")\\"
install_w='C:\Program Files\Velmora Ä ü'
install_unix=$(unixpath "$install_w")
old_pkg_w=$(winpath "$old_pkg")
pkg_w=$(winpath "$pkg")
default_log_w='C:\ProgramData\Velmora\logs'
default_log=$(unixpath "$default_log_w")

# ---- refused before anything changes, each with its reason in the log
msiexec "/i \"$old_pkg_w\" /qn"
expect_refused "a first install without EXE" \
    'Set EXE to the path of the velmora executable, for example: msiexec /i velmora-svc.msi EXE="C:\Program Files\Velmora Server\velmora.exe"'
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$(winpath "$server_dir")\\nothing.exe\""
expect_refused "an EXE that does not exist" "EXE=\"$(winpath "$server_dir")\\nothing.exe\": no such file."
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$(winpath "$server_dir")\""
expect_refused "an EXE that is a folder" "EXE=\"$(winpath "$server_dir")\" is a folder, not the velmora executable."
msiexec "/i \"$old_pkg_w\" /qn EXE=velmora.exe"
expect_refused "an EXE that is not a full path" 'EXE="velmora.exe" is not a full path to a file, such as C:\Program Files\Velmora Server\velmora.exe.'
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" LOGDIR=\"$exe_w\""
expect_refused "a LOGDIR that is a file" "LOGDIR=\"$exe_w\" is a file, not a folder."
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" LOGDIR=\"C:\\logs\\a*b\""
expect_refused "a LOGDIR no folder can have" \
    'LOGDIR="C:\logs\a*b" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.'
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" SERVICENAME=velmora/blue"
expect_refused "a SERVICENAME no service can have" \
    'SERVICENAME="velmora/blue" cannot name a service: a service name holds 1 to 256 characters and no / or \.'
long=$(printf 'D%.0s' {1..257})
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" DISPLAYNAME=$long"
expect_refused "a DISPLAYNAME of 257 characters" \
    'DISPLAYNAME holds more than 256 characters, more than a service'"'"'s display name can.'

# A service of that name that runs another program: refused, and left exactly as it was.
foreign='velmora foreign'
e2e_services+=("$foreign")
winrun sc create "$foreign" binPath= 'C:\other\velmora.exe --port 1' DisplayName= 'Velmora foreign' </dev/null >/dev/null ||
    fail "sc create $foreign failed"
foreign_before=$(reg_values "$service_key\\$foreign") || fail "no entry for $foreign"
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" SERVICENAME=\"$foreign\""
expect_rc 1603 "a first install over another program's service"
expect_logged "another program's service" \
    "A service named \"$foreign\" exists already and runs \"C:\\other\\velmora.exe\", not velmora-svc.exe: it is left as it is and nothing was changed. Remove it first, or choose another SERVICENAME."
expect_same "the other service's entry" "$foreign_before" "$(reg_values "$service_key\\$foreign")"
expect_same "the products registered after a refused install" none "$(products)"
[ ! -e "$program_dir" ] || fail "a refused install left program files"

# ---- failures after the entry is written roll back, with their reasons in the log
# The display name is that service's: velmora-svc's own install fails in CreateServiceW.
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" LOGDIR=\"$log_w\" DISPLAYNAME=\"Velmora foreign\""
expect_logged "a display name taken" "create service \"com.quorvane.velmora\": $(system_text 1078)"
expect_rolled_back "an install whose entry cannot be written"
# An EXE that is not a program: the entry is written and the service starts, but cannot start
# velmora and stops. The install waits for velmora, not for the service's report, so it fails
# every time, and the reason that velmora-svc.log gives is copied into the installer's log.
printf 'not a program\n' >"$server_dir/text.exe"
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$(winpath "$server_dir")\\text.exe\" LOGDIR=\"$log_w\""
expect_logged "an EXE that is not a program" 'the service "com.quorvane.velmora" stopped (exit code 1): velmora does not run'
package_lines | grep -q -F "velmora-svc.log: " || fail "an EXE that is not a program: velmora-svc.log's lines are not in the installer's log"
package_lines | grep -F "velmora-svc.log: " | grep -q -F 'ERROR: failed to start velmora' ||
    fail "an EXE that is not a program: the service's reason is not in the installer's log"
expect_rolled_back "an install whose service stops at once"
[ "$(line_count "$server_dir/runs.txt")" = 0 ] || fail "velmora ran before the install was complete"

# ---- first install of the lower version: EXE alone (with INSTALLDIR)
msi_install 0 "the first install" "$old_pkg" "INSTALLDIR=\"$install_w\" EXE=\"$exe_w\""
prog_w="$install_w\\velmora-svc.exe"
# The entry `velmora-svc install` writes for these values: texts with a space are enclosed.
want_entry="DisplayName=Velmora
ErrorControl=0x0
ImagePath=\"$prog_w\" --exe \"$exe_w\" --log-dir C:\\ProgramData\\Velmora\\logs
ObjectName=LocalSystem
Start=0x2
Type=0x10"
expect_same "the service entry" "$want_entry" "$(entry)"
cmp -s "$install_unix/velmora-svc.exe" "$old_exe" || fail "the installed exe is not the lower version's"
want_remembered="Description=
DisplayName=Velmora
Exe=$exe_w
InstallDir=$install_w\\
LogDir=$default_log_w
ServiceName=com.quorvane.velmora
Version=$old_version"
expect_same "the remembered values" "$want_remembered" "$(reg_values "$remembered_key")"
expect_same "the products registered" "$old_code" "$(products)"
# When the install returns, velmora runs: no wait.
[ "$(line_count "$server_dir/runs.txt")" = 1 ] || fail "velmora has not run once when the install returned"
expect_same "the server's processes after the install" 1 "$(count_procs "$exe_w" "$exe_w")"
first_pid=$(run_field "$server_dir/runs.txt" 1 2)
package_lines | grep -q -F -e "velmora-svc: velmora runs: pid $first_pid, up for 5 s, started from \"$exe_w\" by the service \"com.quorvane.velmora\" (pid " ||
    fail "the first install: the log does not say that velmora runs (pid $first_pid)"
[ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "the service does not report running after the install"
grep -q "velmora-svc: started velmora (pid $first_pid)" "$default_log/velmora-svc.log" ||
    fail "the default log folder has no start line"
# The folders the package made (the log folder and its parent) are for SYSTEM and Administrators
# alone: no one else may do more than read and execute. Beside them, a folder made without an
# access list (by cmd's mkdir) shows what the host gives by default, which must differ. (Wine
# keeps no access list on its files, but maps the one given at creation onto the Unix mode, and
# shows the Wine user as every file's owner.)
control_w='C:\ProgramData\control'
winrun cmd /c mkdir "$control_w" </dev/null >/dev/null 2>&1 || fail "cmd /c mkdir $control_w failed"
control_sddl=$(sddl_of "$control_w")
winrun cmd /c rmdir "$control_w" </dev/null >/dev/null 2>&1 || fail "cmd /c rmdir $control_w failed"
say "  a folder made without an access list: $control_sddl"
for folder_w in "$default_log_w" "${default_log_w%\\*}"; do
    sddl=$(sddl_of "$folder_w")
    say "  $folder_w, made by the package: $sddl"
    [ "$sddl" != "$control_sddl" ] || fail "$folder_w has the access list of a folder made without one"
    others=$(granted "$sddl" "$beyond_read")
    [ -z "$others" ] || fail "$folder_w grants more than read and execute (0x1200a9) to others:$others"
done
say "  running: $(head -n1 "$server_dir/runs.txt"); the log folder made for SYSTEM and Administrators"

# ---- one instance per package: another SERVICENAME or INSTALLDIR is refused, the installed
# instance keeps running untouched
for value in 'SERVICENAME="com.quorvane.velmora.blue"' 'INSTALLDIR="C:\Program Files\Velmora blue"'; do
    msi_install 1603 "a second instance ($value)" "$pkg" "EXE=\"$exe_w\" $value"
    property=${value%%=*} given=${value#*=}
    case "$property" in
        SERVICENAME) installed_value='"com.quorvane.velmora"' ;;
        INSTALLDIR) installed_value="\"$install_w\\\"" ;;
    esac
    expect_logged "a second instance" "velmora-svc is installed on this computer with $property=$installed_value; this package keeps one instance, and an upgrade or repair keeps its values, so $property=$given is refused and nothing was changed. For a second service, use velmora-svc.exe install by hand (see the guide)."
    expect_same "the products registered after a second instance" "$old_code" "$(products)"
    expect_same "the service entry after a second instance" "$want_entry" "$(entry)"
    [ "$(svc_state com.quorvane.velmora.blue)" = absent ] || fail "a second instance was installed"
    [ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "the installed instance stopped"
    [ "$(line_count "$server_dir/runs.txt")" = 1 ] || fail "the installed instance was restarted"
done

# ---- upgrade to the package under test, no properties given
msi_install 0 "the upgrade" "$pkg"
expect_same "the service entry after the upgrade" "$want_entry" "$(entry)"
want_remembered=${want_remembered/%Version=$old_version/Version=$version}
expect_same "the remembered values after the upgrade" "$want_remembered" "$(reg_values "$remembered_key")"
expect_same "the products registered after the upgrade" "$new_code" "$(products)"
cmp -s "$install_unix/velmora-svc.exe" "$new_exe" || fail "the installed exe is not the new version's"
[ "$(line_count "$server_dir/runs.txt")" = 2 ] || fail "velmora was not started again by the upgrade"
say "  the service runs the new exe, the server's run $(sed -n 2p "$server_dir/runs.txt")"

# ---- the lower version over the higher one: refused, nothing changed
msi_install 1603 "a downgrade" "$old_pkg"
expect_logged "a downgrade" 'A newer version of velmora-svc is installed: nothing was changed.'
expect_same "the products registered after a refused downgrade" "$new_code" "$(products)"
expect_same "the service entry after a refused downgrade" "$want_entry" "$(entry)"
[ "$(line_count "$server_dir/runs.txt")" = 2 ] || fail "a refused downgrade restarted velmora"

# ---- repair of a running service: the entry kept, velmora stopped and started again, up
msiexec "$(repair_args "$pkg_w")"
expect_rc 0 "a repair of a running service"
expect_same "the service entry after a repair" "$want_entry" "$(entry)"
[ "$(line_count "$server_dir/runs.txt")" = 3 ] || fail "the repair did not start velmora again"
[ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "the service does not run after the repair"
expect_logged "a repair of a running service" \
    'the service "com.quorvane.velmora" runs: it is stopped for the change, then started again'

# ---- repair of a stopped service, whose entry one made by hand replaced (another program, server
# and log folder): only a repair that writes the entry gives the package's back, and it leaves the
# service stopped: velmora is not started
hand_dir="$TMP/hand ü dir"
mkdir -p "$hand_dir"
cp "$old_exe" "$hand_dir/velmora-svc.exe"
hand_svc_w=$(winpath "$hand_dir/velmora-svc.exe")
winrun "$prog_w" stop </dev/null || fail "velmora-svc stop before the repair failed"
wait_procs_gone "$install_w" 10 "the service process before the repair"
winrun "$prog_w" remove </dev/null || fail "velmora-svc remove before the repair failed"
winrun "$hand_svc_w" install --exe "$(winpath "$hand_dir")\\velmora.exe" --log-dir "$log_w" </dev/null ||
    fail "velmora-svc install by hand before the repair failed"
expect_same "the entry made by hand before the repair" "DisplayName=Velmora
ErrorControl=0x0
ImagePath=\"$hand_svc_w\" --exe \"$(winpath "$hand_dir")\\velmora.exe\" --log-dir \"$log_w\\\"
ObjectName=LocalSystem
Start=0x2
Type=0x10" "$(entry)"
msiexec "$(repair_args "$pkg_w")"
expect_rc 0 "a repair of a stopped service"
expect_same "the service entry after a repair" "$want_entry" "$(entry)"
expect_logged "a repair of a stopped service" \
    'the service "com.quorvane.velmora" was not running: it is left stopped, and velmora is not started'
[ "$(line_count "$server_dir/runs.txt")" = 3 ] || fail "the repair of a stopped service started velmora"
[ "$(svc_state com.quorvane.velmora)" = 1 ] || fail "the repair of a stopped service did not leave it stopped"

# ---- uninstall: nothing of the product left, the logs kept
msi_uninstall "the uninstall" "$default_log"
say "  gone: entry, program files, processes, product; kept: $(cd "$default_log" && echo *)"

# ---- a hand-made install taken over: the values kept, the program the package's
runs_before=$(line_count "$server_dir/runs.txt")
winrun "$hand_svc_w" install --exe "$exe_w" --log-dir "$log_w" \
    --display 'Velmora by hand ü' --desc 'made by hand; kept' </dev/null || fail "velmora-svc install by hand failed"
winrun "$hand_svc_w" start </dev/null || fail "velmora-svc start by hand failed"
runs_above() { (($(line_count "$server_dir/runs.txt") > $1)); }
wait_for "the hand-made service's velmora" 30 runs_above "$runs_before"
hand_entry=$(entry)
runs_before=$(line_count "$server_dir/runs.txt")
# A takeover that fails once the entry runs the package's program (an EXE that is not a
# program) writes the hand-made command line back: the entry is as it was, and nothing of the
# package is left.
msi_install 1603 "a takeover whose service stops at once" "$pkg" "EXE=\"$(winpath "$server_dir")\\text.exe\""
expect_logged "a takeover whose service stops at once" \
    'the service "com.quorvane.velmora" stopped (exit code 1): velmora does not run'
expect_logged "a takeover whose service stops at once" \
    "undid the service \"com.quorvane.velmora\": it runs $(sed -n 's/^ImagePath=//p' <<<"$hand_entry") again"
expect_logged "a takeover whose service stops at once" 'started the service "com.quorvane.velmora" again'
expect_same "the hand-made entry after a failed takeover" "$hand_entry" "$(entry)"
expect_same "the products registered after a failed takeover" none "$(products)"
[ ! -e "$program_dir" ] || fail "a failed takeover left program files: $(ls -A "$program_dir")"
! reg_values "$remembered_key" >/dev/null || fail "a failed takeover left remembered values"
say "  rolled back: the hand-made entry as it was, nothing of the package"
# The rollback started the hand-made service again, since it ran before: its velmora runs again.
[ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "the hand-made service does not run after the failed takeover"
wait_for "the hand-made service's velmora" 30 runs_above "$runs_before"
takeover_started=$SECONDS
msi_install 0 "the takeover" "$pkg"
takeover_took=$((SECONDS - takeover_started))
# Every value as `velmora-svc install` wrote it, but for the program: the log directory's final
# backslash is still written twice before the closing quote.
expect_same "the entry taken over, but for its command line" "$(printf '%s\n' "$hand_entry" | grep -v '^ImagePath=')" \
    "$(entry | grep -v '^ImagePath=')"
expect_same "the entry taken over, written out" "Description=made by hand; kept
DisplayName=Velmora by hand ü
ErrorControl=0x0
ImagePath=\"C:\\Program Files\\Velmora\\velmora-svc.exe\" --exe \"$exe_w\" --log-dir \"$log_w\\\"
ObjectName=LocalSystem
Start=0x2
Type=0x10" "$(entry)"
expect_same "the remembered values after the takeover" "Description=made by hand; kept
DisplayName=Velmora by hand ü
Exe=$exe_w
InstallDir=C:\\Program Files\\Velmora\\
LogDir=$log_w
ServiceName=com.quorvane.velmora
Version=$version" "$(reg_values "$remembered_key")"
[ "$(line_count "$server_dir/runs.txt")" = $((runs_before + 2)) ] || fail "velmora was not started again by the takeover"
pid=$(run_field "$server_dir/runs.txt" "$((runs_before + 2))" 2)
grep -q "velmora-svc: started velmora (pid $pid)" "$log_dir/velmora-svc.log" || fail "the takeover's run is not in the entry's log folder"
stopped_at=$(grep -a 'velmora-svc: stopping velmora' "$log_dir/velmora-svc.log" | tail -n1 | cut -c1-19)
started_at=$(grep -a "velmora-svc: started velmora (pid $pid)" "$log_dir/velmora-svc.log" | cut -c1-19)
say "  taken over: velmora stopped at $stopped_at and ran again at $started_at; msiexec took ${takeover_took}s"
msi_uninstall "the uninstall after a takeover" "$log_dir"

# ---- a LOGDIR that does not exist yet, two levels deep: made, and velmora runs; as many times
# as VELMORA_MSI_LOOP says (default once): every time status 0 and velmora running
loops=${VELMORA_MSI_LOOP:-1}
for ((i = 1; i <= loops; i++)); do
    new_logs="$TMP/new logs ü $i/deeper"
    msi_install 0 "an install with a LOGDIR to make ($i of $loops)" "$pkg" \
        "EXE=\"$exe_w\" LOGDIR=\"$(winpath "$TMP")\\new logs ü $i\\deeper\""
    [ -d "$new_logs" ] || fail "LOGDIR was not made"
    grep -q 'velmora-svc: started velmora' "$new_logs/velmora-svc.log" || fail "velmora did not start with the new LOGDIR"
    [ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "the service does not run"
    msi_uninstall "the uninstall ($i of $loops)" "$new_logs"
done
((loops == 1)) || say "  $loops installs with a LOGDIR to make: status 0 and velmora running every time"

# ---- an entry removed by hand (velmora-svc remove) before the uninstall: the uninstall still
# succeeds, says so, and leaves nothing
msi_install 0 "an install to remove by hand" "$pkg" "EXE=\"$exe_w\""
winrun 'C:\Program Files\Velmora\velmora-svc.exe' stop </dev/null || fail "velmora-svc stop failed"
winrun 'C:\Program Files\Velmora\velmora-svc.exe' remove </dev/null || fail "velmora-svc remove failed"
msi_uninstall "the uninstall of a product whose entry is gone" "$default_log" 'the service "com.quorvane.velmora" is gone already'
# ---- the server of the upgrades below, and of the installs whose velmora does not stay up
fleet_dir="$TMP/fleet server"
make_server "$fleet_dir" hang=1
fleet_w=$(winpath "$fleet_dir/velmora.exe")
svc_w='C:\Program Files\Velmora\velmora-svc.exe'
registered_version() { winrun reg query "$uninstall_key\\$1" /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'; }

# ---- an upgrade keeps the service's state: a stopped service stays stopped, velmora not started
msi_install 0 "the older version, for an upgrade of a stopped service" "$old_pkg" "EXE=\"$fleet_w\""
winrun "$svc_w" stop </dev/null || fail "velmora-svc stop before the upgrade failed"
runs=$(line_count "$fleet_dir/runs.txt")
msi_install 0 "an upgrade of a stopped service" "$pkg"
expect_logged "an upgrade of a stopped service" \
    'the service "com.quorvane.velmora" was not running: it is left stopped, and velmora is not started'
expect_same "the products registered after an upgrade of a stopped service" "$new_code" "$(products)"
cmp -s "$program_dir/velmora-svc.exe" "$new_exe" || fail "an upgrade of a stopped service: the program is not the new one"
[ "$(svc_state com.quorvane.velmora)" = 1 ] || fail "an upgrade of a stopped service started it"
[ "$(line_count "$fleet_dir/runs.txt")" = "$runs" ] || fail "an upgrade of a stopped service started velmora"
msi_uninstall "the uninstall after an upgrade of a stopped service" "$default_log"

# ---- a failed upgrade leaves the older version as it was: registered with its version, its program
# file, entry and remembered values, and the service running again with velmora. The running
# velmora stays up, its next start (the upgrade's) exits at once, and the one after runs: so many
# rounds in a row as VELMORA_MSI_UPGRADE_ROUNDS says (default 3)
msi_install 0 "the older version, for the failed upgrades" "$old_pkg" "EXE=\"$fleet_w\""
older_entry=$(entry)
older_values=$(reg_values "$remembered_key") || fail "no remembered values after the older version's install"
rounds=${VELMORA_MSI_UPGRADE_ROUNDS:-3}
for ((i = 1; i <= rounds; i++)); do
    what="a failed upgrade ($i of $rounds)"
    runs=$(line_count "$fleet_dir/runs.txt")
    { for ((r = 1; r <= runs; r++)); do echo hang=1; done; echo exit=1; echo hang=1; } >"$fleet_dir/plan.txt"
    msi_install 1603 "$what" "$pkg"
    expect_logged "$what" 'put "C:\Program Files\Velmora\velmora-svc.exe" back'
    expect_logged "$what" 'wrote the remembered values back under "SOFTWARE\Quorvane\velmora-svc"'
    expect_logged "$what" "undid the service \"com.quorvane.velmora\": it runs $(sed -n 's/^ImagePath=//p' <<<"$older_entry") again"
    expect_logged "$what" 'started the service "com.quorvane.velmora" again'
    expect_same "the products registered after $what" "$old_code" "$(products)"
    expect_same "the version registered after $what" "$old_version" "$(registered_version "$old_code")"
    cmp -s "$program_dir/velmora-svc.exe" "$old_exe" || fail "$what: the program file is not the older version's"
    [ ! -e "$program_dir/velmora-svc.exe.kept" ] || fail "$what: the kept copy of the program is left"
    expect_same "the entry after $what" "$older_entry" "$(entry)"
    expect_same "the remembered values after $what" "$older_values" "$(reg_values "$remembered_key")"
    [ "$(svc_state com.quorvane.velmora)" = 4 ] || fail "$what: the service does not run again"
    last=$(line_count "$fleet_dir/runs.txt")
    ((last >= runs + 2)) || fail "$what: velmora was not started again after the rollback (runs: $runs, then $last)"
    pid=$(run_field "$fleet_dir/runs.txt" "$last" 2)
    grep -a -q "velmora-svc: started velmora (pid $pid)" "$default_log/velmora-svc.log" ||
        fail "$what: the last run of velmora (pid $pid) is not the service's"
done
say "  $rounds failed upgrades in a row: the older version as it was each time, velmora running again"
# (Under Wine a rolled-back upgrade takes the older product's upgrade code with it, so that a later
# upgrade would install beside it: the older version is removed here by its own package.)
installed_pkg=$old_pkg installed_pkg_w=$(winpath "$old_pkg")
msi_uninstall "the uninstall of the older version after the failed upgrades" "$default_log"

# ---- exit 0 means velmora stayed up: a velmora that exits at once, or after 2 seconds, fails a first
# install every time, and nothing is left (VELMORA_MSI_BAD_LOOPS times each, default 10)
bad_loops=${VELMORA_MSI_BAD_LOOPS:-10}
for plan in exit=1 'sleep_ms=2000 exit=1'; do
    printf '%s\n' "$plan" >"$fleet_dir/plan.txt"
    for ((i = 1; i <= bad_loops; i++)); do
        what="a velmora that runs '$plan' ($i of $bad_loops)"
        msi_install 1603 "$what" "$pkg" "EXE=\"$fleet_w\""
        # (The service's handler reports stopped with code 0 a moment before its host reports the
        # give-up's code 1: the install may see either.)
        package_lines | grep -q -E '^velmora-svc: (velmora \(pid [0-9]+\).* must stay up for 5 s|the service "com.quorvane.velmora" stopped \(exit code [01]\): velmora does not run)$' ||
            fail "$what: the installer's log does not say that velmora did not stay up"
        expect_logged "$what" 'undid the service "com.quorvane.velmora": its entry is removed'
        expect_nothing "$what"
    done
done
say "  a velmora that exits at once, and one that exits after 2 s: 1603 and nothing left, $bad_loops of $bad_loops each"

# ---- what runs as LocalSystem, only administrators may change: an EXE whose folder, or whose file,
# Everyone may change (mode 777 under Wine) is refused before any change
open_dir="$TMP/open server"
make_server "$open_dir" hang=1
chmod 777 "$open_dir"
open_w=$(winpath "$open_dir")
msi_install 1603 "an EXE in a folder open to Everyone" "$pkg" "EXE=\"$open_w\\velmora.exe\""
expect_refused "an EXE in a folder open to Everyone" "EXE=\"$open_w\\velmora.exe\" would run as LocalSystem, but others than SYSTEM and Administrators may change it: \"$open_w\": Everyone may add files in it, may add folders in it, may delete or rename what is in it, may delete or rename it, may change files that will be created in it, may change folders that will be created in it. Nothing was changed. Move velmora into a folder that only administrators may change, under C:\\Program Files, or take those rights away: icacls \"$open_w\" /inheritance:d /remove:g *S-1-1-0"
chmod 755 "$open_dir"
chmod 777 "$open_dir/velmora.exe"
msi_install 1603 "an EXE open to Everyone" "$pkg" "EXE=\"$open_w\\velmora.exe\""
expect_refused "an EXE open to Everyone" "EXE=\"$open_w\\velmora.exe\" would run as LocalSystem, but others than SYSTEM and Administrators may change it: \"$open_w\\velmora.exe\": Everyone may write or replace the file, may delete or rename it. Nothing was changed. Move velmora into a folder that only administrators may change, under C:\\Program Files, or take those rights away: icacls \"$open_w\\velmora.exe\" /inheritance:d /remove:g *S-1-1-0"

# ---- the folders the package uses end locked: an existing log folder and an existing INSTALLDIR
# open to Everyone, and a log folder that someone makes open to Everyone while the install runs
# (after its check), lose every right of others beyond read and execute; the log says so
open_logs="$TMP/open logs"
mkdir -m 777 "$open_logs"
open_logs_w=$(winpath "$open_logs")
open_install_w='C:\Program Files\Velmora open'
open_install=$(unixpath "$open_install_w")
mkdir -m 777 "$open_install"
msi_install 0 "an install into folders open to Everyone" "$pkg" \
    "EXE=\"$exe_w\" LOGDIR=\"$open_logs_w\" INSTALLDIR=\"$open_install_w\""
for dir_w in "$open_logs_w" "$open_install_w"; do
    others=$(granted "$(sddl_of "$dir_w")" "$beyond_read")
    [ -z "$others" ] || fail "$dir_w grants others more than read and execute after the install:$others"
done
expect_logged "an install into folders open to Everyone" \
    "the log folder \"$open_logs_w\": Everyone: (A;OICI;0x1301ff;;;WD) reduced to its read and execute rights: (A;OICI;0x1200a9;;;WD)"
package_lines | grep -q -x -F "velmora-svc: the program folder \"$open_install_w\\\": Everyone: (A;OICI;0x1301ff;;;WD) reduced to its read and execute rights: (A;OICI;0x1200a9;;;WD)" ||
    fail "an install into folders open to Everyone: the program folder's lock is not in the log"
locked_logs=$(sddl_of "$open_logs_w")
msi_uninstall "the uninstall from folders that were open" "$open_logs"
expect_same "the log folder's access list after the uninstall" "$locked_logs" "$(sddl_of "$open_logs_w")"
# The race: the log folder is made, open to all, after the install's check and before its lock.
# A copy of the package under test does it in a step of its own between the two (a command of
# the host's that makes a folder Everyone may change), so that the race is the same every run.
race_logs="$TMP/race logs"
race_logs_w=$(winpath "$race_logs")
race_pkg="$TMP/racing.msi"
cp "$pkg" "$race_pkg"
msibuild "$race_pkg" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('MakeTheLogFolderOpen', 3106, 'TARGETDIR', '$(open_folder_command "$race_logs")')" ||
    fail "msibuild cannot add the racing step"
msibuild "$race_pkg" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MakeTheLogFolderOpen', '', 5802)" ||
    fail "msibuild cannot schedule the racing step"
msi_install 0 "an install whose log folder is made open while it runs" "$race_pkg" "EXE=\"$exe_w\" LOGDIR=\"$race_logs_w\""
package_lines | grep -q -F "velmora-svc: the service \"com.quorvane.velmora\" writes a new entry: program \"C:\\Program Files\\Velmora\\velmora-svc.exe\", EXE \"$exe_w\", LOGDIR \"$race_logs_w\" (made by this installation)" ||
    fail "the log folder was there when the install's check ran: no race"
expect_logged "an install whose log folder is made open while it runs" \
    "the log folder \"$race_logs_w\": Everyone: (A;OICI;0x1301ff;;;WD) reduced to its read and execute rights: (A;OICI;0x1200a9;;;WD)"
others=$(granted "$(sddl_of "$race_logs_w")" "$beyond_read")
[ -z "$others" ] || fail "the log folder made during the install grants others more than read and execute:$others"
msi_uninstall "the uninstall after the race" "$race_logs"
say "  locked: existing folders open to Everyone and one made open during the install"

say "msiexec scenarios took $((SECONDS - started))s"
