#!/usr/bin/env bash
# Builds the Windows Installer package of velmora-svc from velmora-svc.wxs with wixl (msitools).
#
# Usage: bash installer/msi/build.sh EXE ACTIONS VERSION EPOCH OUT.msi
#   EXE      the velmora-svc.exe to install (the signed one, for a signed release)
#   ACTIONS  velmora-svc-actions.dll, the package's custom actions (built with the exe)
#   VERSION  the product version, major.minor.patch (scripts/release takes CMake's)
#   EPOCH    the time of the package (seconds since 1970): its summary's creation and saved
#            times, and the time of the file in its cabinet
#
# Same inputs, same bytes. Every code comes from the inputs, none from the clock or chance:
#   ProductCode  from the version alone: a rebuild of one version is the same product, and every
#                new version is a new product that replaces the old one (a major upgrade);
#   PackageCode  from the version, the time and the bytes of the exe and the actions: packages
#                that differ in anything (a signed and an unsigned exe, say) have different codes.
# The UpgradeCode in velmora-svc.wxs never changes.
set -euo pipefail
(($# == 5)) || {
    echo "usage: bash installer/msi/build.sh EXE ACTIONS VERSION EPOCH OUT.msi" >&2
    exit 2
}
exe=$1 actions=$2 version=$3 epoch=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)

die() {
    echo "build.sh: $*" >&2
    exit 1
}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version $version: want major.minor.patch"
[[ $epoch =~ ^[0-9]+$ ]] || die "time $epoch: want seconds since 1970"
[ -f "$exe" ] || die "no file $exe"
[ -f "$actions" ] || die "no file $actions"

# guid TEXT: a name-based GUID (the layout of an RFC 4122 version 5 one) from SHA-256 of TEXT.
guid() {
    local h
    h=$(printf '%s' "$1" | sha256sum)
    h=${h:0:32}
    printf '%s-%s-5%s-%x%s-%s' "${h:0:8}" "${h:8:4}" "${h:13:3}" $((0x${h:16:1} & 3 | 8)) "${h:17:3}" "${h:20:12}" |
        tr '[:lower:]' '[:upper:]'
}
product_code=$(guid "velmora-svc product code $version")
exe_sum=$(sha256sum <"$exe")
actions_sum=$(sha256sum <"$actions")
package_code=$(guid "velmora-svc package code $version $epoch ${exe_sum%% *} ${actions_sum%% *}")

# wixl finds the sources relative to the folder it runs in; the cabinet keeps the file's
# time, so the staged copy gets the package's.
stage=$(mktemp -d "${TMPDIR:-/tmp}/velmora-msi.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/velmora-svc.exe"
cp "$actions" "$stage/velmora-svc-actions.dll"
TZ=UTC touch -d "@$epoch" "$stage/velmora-svc.exe"
rm -f "$out"
if ! (cd "$stage" && wixl -a x64 -D "Version=$version" -D "ProductCode=$product_code" \
    -o "$stage/package.msi" "$here/velmora-svc.wxs") >"$stage/wixl.log" 2>&1; then
    cat "$stage/wixl.log" >&2
    die "wixl failed"
fi
# What wixl 0.101 cannot say in WiX. The custom actions' types are 1 (a function of a DLL in the
# Binary table) + 0x400 (in the script) + 0x800 (as LocalSystem), and 0x100 for a rollback
# action (run only when the install rolls back after it) or 0x200 for a commit action (run once
# it can no longer roll back). Each rollback twin comes right before the step it undoes, and
# runs when CheckInstall gave it data.
add_row() { msibuild "$stage/package.msi" -q "$1" || die "msibuild could not run: $1"; }
step() { # NAME TYPE SEQUENCE
    add_row "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', $2, 'Actions', '$1')"
    add_row "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$1', $3)"
}
step UndoStop 3329 1910
step RestoreProgram 3329 3410
step DropKept 3585 3430
step UndoLock 3329 5805
step UndoEntry 3329 5815
# The older version's removal inside this install's transaction, after InstallExecute has run the
# script so far (the new program installed, started and found up): when that removal, or anything
# before it, fails, the installer rolls both back. wixl schedules it right after InstallValidate,
# outside the transaction, where a failed upgrade leaves neither version installed.
add_row "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('InstallExecute', '', 6590)"
add_row "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 6595 WHERE \`Action\` = 'RemoveExistingProducts'"
# Debian's own Python, which has python3-olefile (scripts/setup installs it).
/usr/bin/python3 "$here/stamp-summary.py" "$stage/package.msi" "{$package_code}" "$epoch" || die "cannot stamp the summary"
mv "$stage/package.msi" "$out"
