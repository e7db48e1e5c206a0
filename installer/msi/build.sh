#!/usr/bin/env bash
# Builds the Windows Installer package of velmora-svc from velmora-svc.wxs with wixl (msitools).
#
# Usage: bash installer/msi/build.sh EXE VERSION EPOCH OUT.msi
#   EXE      the velmora-svc.exe to install (the signed one, for a signed release)
#   VERSION  the product version, major.minor.patch (scripts/release takes CMake's)
#   EPOCH    the time of the package (seconds since 1970): its summary's creation and saved
#            times, and the time of the file in its cabinet
#
# Same inputs, same bytes. Every code comes from the inputs, none from the clock or chance:
#   ProductCode  from the version alone: a rebuild of one version is the same product, and every
#                new version is a new product that replaces the old one (a major upgrade);
#   PackageCode  from the version, the time and the exe's bytes: packages that differ in
#                anything (a signed and an unsigned exe, say) have different codes.
# The UpgradeCode in velmora-svc.wxs never changes.
set -euo pipefail
(($# == 4)) || {
    echo "usage: bash installer/msi/build.sh EXE VERSION EPOCH OUT.msi" >&2
    exit 2
}
exe=$1 version=$2 epoch=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)

die() {
    echo "build.sh: $*" >&2
    exit 1
}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version $version: want major.minor.patch"
[[ $epoch =~ ^[0-9]+$ ]] || die "time $epoch: want seconds since 1970"
[ -f "$exe" ] || die "no file $exe"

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
package_code=$(guid "velmora-svc package code $version $epoch ${exe_sum%% *}")

# wixl finds the File's source relative to the folder it runs in; the cabinet keeps the file's
# time, so the staged copy gets the package's.
stage=$(mktemp -d "${TMPDIR:-/tmp}/velmora-msi.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/velmora-svc.exe"
TZ=UTC touch -d "@$epoch" "$stage/velmora-svc.exe"
rm -f "$out"
if ! (cd "$stage" && wixl -a x64 -D "Version=$version" -D "ProductCode=$product_code" \
    -o "$stage/package.msi" "$here/velmora-svc.wxs") >"$stage/wixl.log" 2>&1; then
    cat "$stage/wixl.log" >&2
    die "wixl failed"
fi
# What wixl 0.101 cannot say in WiX: the rollback action (velmora-svc.wxs says why it is
# there). wixl leaves out a CustomAction that runs a program in a Directory, so its row is added
# here. Its type is 34 (a program named by its path, run in a folder) + 0x40 (its status is
# ignored) + 0x400 (in the script) + 0x100 (on rollback only) + 0x800 (as LocalSystem).
msibuild "$stage/package.msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('UndoServiceEntry', 3426, 'System64Folder', '\"[System64Folder]sc.exe\" delete \"[NAMEARG]\"')" ||
    die "msibuild could not add the rollback action"
python3 "$here/stamp-summary.py" "$stage/package.msi" "{$package_code}" "$epoch" || die "cannot stamp the summary"
mv "$stage/package.msi" "$out"
