#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec and service manager, with the test server
# as velmora, in a Wine prefix of its own made afresh:
#   - a first install without EXE is refused before anything changes (no entry, no file, no
#     product registered);
#   - a package one version lower (one patch lower; built here from the same sources, holding the unsigned
#     exe) installs silently with INSTALLDIR, EXE and LOGDIR holding spaces and non-ASCII
#     letters (LOGDIR ending in a backslash): the entry read back field by field, its ImagePath
#     quoted exactly as `install` quotes it, the service running the server, the values
#     remembered;
#   - a service of that name that exists already is not taken over; an install whose `install`
#     fails (a display name taken), and one that fails after the entry is written (a copy of the
#     package with a failing action planted after the write), roll back to no entry, no file
#     and no product;
#   - the package under test upgrades it with no properties given: the entry and the values are
#     kept, the new exe is installed and runs, one product is registered;
#   - the lower version is then refused; a repair keeps the entry and starts the service again;
#   - uninstall leaves no entry, no program files, no process and no product, and keeps the logs.
# msiexec runs from a batch file whose command line comes from the environment: so the values
# reach msiexec exactly as an administrator would type them (the Unix `wine` launcher would
# quote each argument by the rules of the C runtime, which msiexec does not follow).
#
# Usage: bash tests/release/msi.sh <velmora-svc-<version>-x64.msi> <velmora-svc.exe> <velmora-test-server.exe> <prefix-dir>
#   the exe is put into the lower version's package; the prefix folder is emptied first.
# shellcheck disable=SC1003  # Windows paths in single quotes: a backslash before the closing quote is meant
set -euo pipefail
export LC_ALL=C.UTF-8
(($# == 4)) || {
    echo "usage: bash tests/release/msi.sh <package.msi> <velmora-svc.exe> <velmora-test-server.exe> <prefix-dir>" >&2
    exit 2
}
for f in "$1" "$2" "$3"; do
    [ -f "$f" ] || {
        echo "FAIL: msi: no file $f" >&2
        exit 1
    }
done
pkg=$(realpath "$1") old_exe=$(realpath "$2") server=$(realpath "$3") prefix=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
started=$SECONDS

# A prefix of its own, so that nothing installed by an earlier run is found.
rm -rf "$prefix"
# shellcheck source=scripts/wine-env
source "$root/scripts/wine-env"
wine_env_start "$prefix"
# shellcheck source=tests/e2e/lib.bash
source "$root/tests/e2e/lib.bash"
# lib.bash sets the C locale; Wine converts paths, arguments and the environment between Unix
# and Windows by the locale's character set, so the non-ASCII letters need UTF-8.
export LC_ALL=C.UTF-8
e2e_setup msi "$old_exe" "$server"
trap 'msi_cleanup $?' EXIT

# What the clean-up must undo when a step fails: the product, then the prefix's wineserver.
installed_pkg=
msi_cleanup() {
    local status=$1
    if [ -n "$installed_pkg" ]; then
        VELMORA_MSIEXEC="/x \"$(winpath "$installed_pkg")\" /qn" winrun cmd /c "$TMP_W\\msiexec.bat" \
            </dev/null >/dev/null 2>&1 || true
    fi
    e2e_services+=(com.quorvane.velmora)
    (e2e_cleanup "$status") || status=$?
    wine_env_stop
    exit "$status"
}

printf '%s\r\n' '@msiexec %VELMORA_MSIEXEC%' '@exit /b %ERRORLEVEL%' >"$TMP/msiexec.bat"

# msiexec ARGS: runs msiexec with the command line ARGS (its own syntax, PROPERTY="value"),
# with a verbose log; sets RC.
log_n=0
msiexec() {
    log_n=$((log_n + 1))
    MSILOG=$TMP/msiexec-$log_n.log
    say "msiexec $*"
    set +e
    VELMORA_MSIEXEC="$* /l*v \"$TMP_W\\msiexec-$log_n.log\"" winrun cmd /c "$TMP_W\\msiexec.bat" </dev/null >/dev/null 2>&1
    RC=$?
    set -e
}

# Under Wine the status of a Windows program reaches the shell as a Unix exit status, its low
# eight bits: 1603 (ERROR_INSTALL_FAILURE) arrives as 67. On Windows it arrives whole.
expect_rc() { # WANT WHAT
    if ((RC != $1 && RC != ($1 & 255))); then
        grep -a -E 'Return value 3|error|Error' "$MSILOG" | head -20 >&2 || true
        fail "$2: msiexec status $RC, want $1"
    fi
    say "  status $RC"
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

# expect_condition CONDITION MESSAGE: the package refuses an install that fails CONDITION with
# MESSAGE. Wine's msiexec writes no launch condition's message to its log under /qn (Windows
# Installer logs it, and shows it in a dialog without /qn), so the message is read from the
# package's LaunchCondition table, beside the refusal seen at run time.
expect_condition() {
    msiinfo export "$pkg" LaunchCondition | tr -d '\r' | grep -q -x -F -e "$1"$'\t'"$2" ||
        fail "no launch condition '$1' with the message '$2'"
    say "  refused by: $2"
}

entry() { reg_values "$service_key\\com.quorvane.velmora" | grep -v '^PreshutdownTimeout=' || true; }
service_key='HKLM\System\CurrentControlSet\Services'
remembered_key='HKLM\Software\Quorvane\velmora-svc'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The products registered under our name, one ProductCode a line.
products() {
    winrun reg query "$uninstall_key" /s </dev/null 2>/dev/null | tr -d '\r' | awk '
        /^HKEY_/ { key = $0; sub(/.*\\/, "", key) }
        /^ +DisplayName +REG_SZ +velmora-svc$/ { print key }'
}

# expect_rolled_back WHAT: the last msiexec failed, and left no entry, no file and no product.
# Windows Installer ends a failed installation with 1603; Wine's msiexec gives the failed
# action's 1627 (ERROR_FUNCTION_FAILED) instead.
expect_rolled_back() {
    ((RC == 1603 || RC == 67 || RC == 1627 || RC == 91)) || fail "$1: msiexec status $RC, want 1603 (or Wine's 1627)"
    say "  status $RC"
    ! reg_values "$service_key\\com.quorvane.velmora" >/dev/null || fail "$1: the rollback left the service entry: $(entry)"
    [ -z "$(svc_state com.quorvane.velmora)" ] || fail "$1: the rollback left the service"
    if [ -e "$(winepath -u 'C:\Program Files\Velmora' 2>/dev/null)" ] || [ -n "$(products)" ]; then
        fail "$1: the rollback left files or a product"
    fi
    say "  rolled back: no entry, no file, no product"
}

product_code_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }
version_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p'; }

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
bash "$root/installer/msi/build.sh" "$old_exe" "$old_version" 1700000000 "$old_pkg"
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

# ---- the values: spaces and non-ASCII letters, a log directory that ends in a backslash
server_dir="$TMP/server ü dir"
log_dir="$TMP/logs Ä dir"
make_server "$server_dir" hang=1
mkdir -p "$log_dir"
exe_w=$(winpath "$server_dir/velmora.exe")
log_w="$(winpath "$log_dir")\\"
install_w='C:\Program Files\Velmora Ä ü'
install_unix=$(winepath -u "$install_w" 2>/dev/null)
display='Velmora MSI ü'
desc='Runs velmora; installed by msiexec'
old_pkg_w=$(winpath "$old_pkg")
pkg_w=$(winpath "$pkg")

# ---- refused before anything changes
msiexec "/i \"$old_pkg_w\" /qn LOGDIR=\"$log_w\""
expect_rc 1603 "a first install without EXE"
expect_condition "Installed OR EXE" 'Set EXE to the path of the velmora executable, for example: msiexec /i velmora-svc.msi EXE=C:\velmora\velmora.exe LOGDIR=C:\ProgramData\Velmora\logs'
! reg_values "$service_key\\com.quorvane.velmora" >/dev/null || fail "a refused install left a service entry"
if [ -e "$install_unix" ] || [ -e "$(winepath -u 'C:\Program Files\Velmora' 2>/dev/null)" ]; then
    fail "a refused install left program files"
fi
[ -z "$(products)" ] || fail "a refused install left a product registered: $(products)"
! reg_values "$remembered_key" >/dev/null || fail "a refused install left remembered values"
say "  without EXE: refused, nothing left"

# A double quote in a value would end its argument of `install` early. Wine's msiexec cannot
# be given one: it drops every double quote of the command line (EXE="a""b" reaches the
# package as ab; Windows Installer makes a"b of it), so only the package's condition is shown.
expect_condition "Installed OR NOT (EXE >< DOUBLEQUOTE OR LOGDIR >< DOUBLEQUOTE OR SERVICENAME >< DOUBLEQUOTE OR DISPLAYNAME >< DOUBLEQUOTE OR DESCRIPTION >< DOUBLEQUOTE)" \
    'EXE, LOGDIR, SERVICENAME, DISPLAYNAME and DESCRIPTION must not contain a double quote.'

# A service of that name exists already: refused, since undoing a failed install (and the
# uninstall) would remove somebody else's service.
foreign='velmora foreign'
install_service "$foreign" 'C:\other\velmora.exe' 'C:\other\logs' --display 'Velmora foreign'
foreign_before=$(reg_values "$service_key\\$foreign") || fail "no entry for $foreign"
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" LOGDIR=\"$log_w\" SERVICENAME=\"$foreign\""
expect_rc 1603 "a first install over an existing service"
# The same command line with the product's own name installs below: the name made the difference.
expect_condition "Installed OR WIX_UPGRADE_DETECTED OR NOT SERVICE_EXISTS" \
    'A service named [SERVICENAME] exists already: remove it first, or choose another SERVICENAME.'
expect_same "the existing service's entry" "$foreign_before" "$(reg_values "$service_key\\$foreign")"
[ -z "$(products)" ] || fail "a refused install left a product registered"

say "  an existing service: refused, its entry unchanged"

# A failure in the deferred part: `install` itself fails (the display name is that service's),
# and the installation rolls back to nothing. (The service's start cannot be made to fail
# here: Wine's StartServiceW succeeds even for a service that stops at once; the failure after
# the entry is written is planted below.)
msiexec "/i \"$old_pkg_w\" /qn EXE=\"$exe_w\" LOGDIR=\"$log_w\" DISPLAYNAME=\"Velmora foreign\""
expect_rolled_back "an install whose entry cannot be written"

# A failure after the entry is written: a copy of the package with one more deferred action
# right after the one that writes the entry, the installed exe's `install` once more for the
# same name. It fails only because the entry is there by then (so the entry was written), and
# the installation rolls back through the undo that stands before the write: no entry, no
# file, no product.
failing_pkg=$TMP/failing.msi
cp "$old_pkg" "$failing_pkg"
# Type 3090: an exe from the File table (18), run from the script (1024), not impersonated (2048).
msibuild "$failing_pkg" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('WriteServiceEntryAgain', 3090, 'VelmoraSvcExe', 'install --name \"[NAMEARG]\" --exe again.exe --log-dir again')" ||
    fail "msibuild cannot add the failing action"
msibuild "$failing_pkg" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('WriteServiceEntryAgain', 'NOT Installed', 5825)" ||
    fail "msibuild cannot schedule the failing action"
msiexec "/i \"$(winpath "$failing_pkg")\" /qn EXE=\"$exe_w\" LOGDIR=\"$log_w\""
expect_rolled_back "an install that fails after writing the entry"

# ---- first install of the lower version
msiexec "/i \"$old_pkg_w\" /qn INSTALLDIR=\"$install_w\" EXE=\"$exe_w\" LOGDIR=\"$log_w\" DISPLAYNAME=\"$display\" DESCRIPTION=\"$desc\""
expect_rc 0 "the first install"
installed_pkg=$old_pkg
prog_w="$install_w\\velmora-svc.exe"
# The entry `velmora-svc install` writes for these values: each text holds a space, so each is
# enclosed; the log directory's final backslash is written twice before the closing quote.
want_entry="Description=$desc
DisplayName=$display
ErrorControl=0x0
ImagePath=\"$prog_w\" --exe \"$exe_w\" --log-dir \"${log_w}\\\"
ObjectName=LocalSystem
Start=0x2
Type=0x10"
expect_same "the service entry" "$want_entry" "$(entry)"
cmp -s "$install_unix/velmora-svc.exe" "$old_exe" || fail "the installed exe is not the lower version's"
want_remembered="Description=$desc
DisplayName=$display
Exe=$exe_w
InstallDir=$install_w\\
LogDir=$log_w
ServiceName=com.quorvane.velmora"
expect_same "the remembered values" "$want_remembered" "$(reg_values "$remembered_key")"
expect_same "the products registered" "$old_code" "$(products)"
wait_state com.quorvane.velmora 4 30
wait_for "the server's first run" 30 test -s "$server_dir/runs.txt"
wait_for "the start in velmora-svc.log" 30 grep -q 'velmora-svc: started velmora' "$log_dir/velmora-svc.log"
say "  running: $(head -n1 "$server_dir/runs.txt")"

# ---- upgrade to the package under test, no properties given
first_pid=$(run_field "$server_dir/runs.txt" 1 2)
msiexec "/i \"$pkg_w\" /qn"
expect_rc 0 "the upgrade"
installed_pkg=$pkg
expect_same "the service entry after the upgrade" "$want_entry" "$(entry)"
expect_same "the remembered values after the upgrade" "$want_remembered" "$(reg_values "$remembered_key")"
expect_same "the products registered after the upgrade" "$new_code" "$(products)"
cmp -s "$install_unix/velmora-svc.exe" "$new_exe" || fail "the installed exe is not the new version's"
wait_state com.quorvane.velmora 4 30
wait_for "the server's second run" 30 test "$(line_count "$server_dir/runs.txt")" -ge 2
[ "$(run_field "$server_dir/runs.txt" 2 2)" != "$first_pid" ] || fail "the server was not started again"
say "  the service runs again (the new exe), the server's run $(sed -n 2p "$server_dir/runs.txt")"

# ---- the lower version over the higher one: refused, nothing changed
msiexec "/i \"$old_pkg_w\" /qn"
expect_rc 1603 "a downgrade"
expect_condition "Installed OR NOT WIX_DOWNGRADE_DETECTED" 'A newer version of velmora-svc is already installed.'
expect_same "the products registered after a refused downgrade" "$new_code" "$(products)"
expect_same "the service entry after a refused downgrade" "$want_entry" "$(entry)"

# ---- repair: the entry kept, the service started again. Wine's msiexec does not implement
# /fa with a product code ("Product code treatment not implemented yet") and refuses it with the
# package's path (1605), so the repair is asked for by its properties, as /fa does on Windows.
msiexec "/i \"$pkg_w\" /qn REINSTALL=ALL REINSTALLMODE=amus"
expect_rc 0 "a repair"
expect_same "the service entry after a repair" "$want_entry" "$(entry)"
wait_state com.quorvane.velmora 4 30

# ---- uninstall: nothing of the product left, the logs kept
msiexec "/x \"$pkg_w\" /qn"
expect_rc 0 "the uninstall"
installed_pkg=
! reg_values "$service_key\\com.quorvane.velmora" >/dev/null || fail "the uninstall left the service entry"
[ -z "$(svc_state com.quorvane.velmora)" ] || fail "the service manager still knows com.quorvane.velmora"
[ ! -e "$install_unix" ] || fail "the uninstall left $install_unix: $(ls -A "$install_unix")"
[ -z "$(products)" ] || fail "the uninstall left a product registered: $(products)"
! reg_values "$remembered_key" >/dev/null || fail "the uninstall left the remembered values"
wait_procs_gone "$exe_w" 10 "the server"
wait_procs_gone "$install_w" 10 "the service process"
[ -s "$log_dir/velmora-svc.log" ] || fail "the uninstall removed the log"
grep -q 'velmora-svc: started velmora' "$log_dir/velmora-svc.log" || fail "the log lost its lines"
say "  gone: entry, program files, processes, product; kept: $(cd "$log_dir" && echo *)"
say "msiexec scenarios took $((SECONDS - started))s"
