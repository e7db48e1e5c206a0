#!/usr/bin/env bash
# The release archive and package, unsigned and signed with a throwaway key: a test CA and a
# code-signing certificate made here with openssl (nothing secret is kept), then
#   - scripts/release without a key says that the exe and the package are unsigned, and
#     neither has a signature; the archive's entries are -rw-r--r--, signed or not;
#   - scripts/release --sign --check signs both, and a second build from nothing gives the same
#     archive and the same package; the package holds the signed exe;
#   - osslsigncode verify accepts the exe and the package against the test CA, with SHA-256 and
#     the archive's time as signing time, refuses them against another CA and after one byte is
#     changed (in the headers, in the middle, in the signature);
#   - the signed exe runs under Wine and its resources (version, manifest) are those of the
#     unsigned one;
#   - the archive's package has its product code published beside it (braces, upper case, a
#     CRLF), the one its Property table holds, the same signed or not and in a --check rebuild;
#   - the password is never on a command line, in the output or in the environment of a program
#     (git, openssl, osslsigncode, cmake and so the build); the tools read it from the
#     file given or from a private copy (mode 0600, in a 0700 folder) in the run's TMPDIR,
#     where the signing log is too, and that folder is gone after every run (each run has an
#     empty TMPDIR of its own, which must stay empty); a key with the legacy ciphers, under a
#     password that reads like an option of echo (-n), signs as well;
#   - a wrong or missing password or key fails with one line and leaves no archive, and so
#     does an unreachable timestamp server (after the build); --password-file and --timestamp
#     without --sign are refused;
#   - a release that fails after its archive is written (the package cannot be signed; --check
#     finds two packages that differ) leaves no archive either.
# It also runs tests/release/packages.sh (scripts/setup's packages) and tests/release/guide.sh on
# the archive, and leaves in build/wine-release/msi-input what tests/release/msi.sh takes to test
# the package (scripts/test runs it next, beside the following build).
# Compiles the exe twice at most: the unsigned build is reused by the signed one, and only
# --check builds from nothing (the --check whose packages differ copies the first build's exe).
# Usage: bash tests/release/signing.sh   (as root on Debian, like scripts/test)
set -euo pipefail
export LC_ALL=C
unset VELMORA_SIGN_PASSWORD  # each run below sets it or goes without
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

say() { printf '%s\n' "--- signing: $*" >&2; }
fail() {
    printf '%s\n' "FAIL: signing: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-signing.XXXXXX")
wine_started=
cleanup() {
    [ -z "$wine_started" ] || wine_env_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bash tests/release/packages.sh

# ---- the throwaway key: a CA, a code-signing certificate it issued, both in a PKCS#12 file
# whose password is random and lives only in files of this run.
make_ca() { # NAME: NAME.key, NAME.pem
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 3650 \
        -subj "/CN=Velmora test CA $1" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 || fail "openssl: cannot make the CA $1"
}
(umask 077 && mkdir -p "$work/keys")
make_ca ca
make_ca other-ca
openssl req -newkey rsa:2048 -nodes -keyout "$work/keys/signer.key" -out "$work/signer.csr" \
    -subj "/CN=Velmora test signer" >/dev/null 2>&1 || fail "openssl: cannot make the signer's request"
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning \
    >"$work/signer.ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 -days 3650 \
    -extfile "$work/signer.ext" -out "$work/signer.pem" >/dev/null 2>&1 || fail "openssl: cannot issue the certificate"
password=$(openssl rand -hex 16)
(umask 077 && printf '%s' "$password" >"$work/keys/password" && printf '%s' "not-$password" >"$work/keys/wrong")
key=$work/keys/signer.p12
openssl pkcs12 -export -inkey "$work/keys/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
    -passout "file:$work/keys/password" -out "$key" >/dev/null 2>&1 || fail "openssl: cannot export the key"
# The same key as older tools export it, with the legacy ciphers (RC2 and 3DES, a SHA-1 MAC)
# that OpenSSL 3 reads only when asked to, under a password that echo would take for its
# option: written with echo, the private copy would be empty (or end in a line feed) and the key
# would not open.
dash_password=-n
(umask 077 && printf '%s' "$dash_password" >"$work/keys/dash-password")
dash_key=$work/keys/dash-legacy.p12
openssl pkcs12 -export -legacy -inkey "$work/keys/signer.key" -in "$work/signer.pem" -certfile "$work/ca.pem" \
    -passout "file:$work/keys/dash-password" -out "$dash_key" >/dev/null 2>&1 || fail "openssl: cannot export the legacy key under -n"
if openssl pkcs12 -in "$dash_key" -passin "file:$work/keys/dash-password" -noout >/dev/null 2>&1; then
    fail "openssl reads the legacy key without -legacy: it does not try the release's retry"
fi
openssl pkcs12 -legacy -in "$dash_key" -passin "file:$work/keys/dash-password" -noout >/dev/null 2>&1 ||
    fail "openssl cannot read the legacy key with -legacy"

# ---- the programs that see the key run through a shim that records their command lines (in
# argv.log) and, while they run, where the password file and the signing log are: the file's
# mode, its folder's, the SHA-256 of its bytes and its path (in where.log). cmake (and so the
# build) and git run through it too. Each records its environment (in env.log, after a line
# "== TOOL"). The shim plays the fault named in $work/fault:
#   no-package-signing  osslsigncode refuses to sign a package, after the archive is written
#                       (what the package's folder holds then goes to $work/dist-at-fault);
#   packages-differ     the second build of --check copies the first's exe and custom actions
#                       instead of compiling them again, and its signed package gets one byte more.
mkdir -p "$work/shim"
{
    printf '#!/bin/sh\nwork=%q\nroot=%q\n' "$work" "$root"
    cat <<'SHIM'
tool=$(basename "$0")
real=$(cat "$work/shim/$tool.real")
{ echo "== $tool"; env; } >>"$work/env.log"
fault=$(cat "$work/fault" 2>/dev/null || true)
where() { printf '%s %s %s %s\n' "$(stat -c %a "$1")" "$(stat -c %a "$(dirname "$1")")" "$(sha256sum <"$1" | cut -d' ' -f1)" "$1"; }
case $tool in
    cmake)
        if [ "$fault" = packages-differ ] && [ "$1" = --build ] && [ "$2" = "$root/build/release-check" ]; then
            cp "$root/build/release/velmora-svc.exe" "$2/velmora-svc.exe" || exit
            exec cp "$root/build/release/velmora-svc-actions.dll" "$2/velmora-svc-actions.dll"
        fi
        exec "$real" "$@"
        ;;
    git) exec "$real" "$@" ;;
    openssl)
        printf '%s\n' "openssl $*" >>"$work/argv.log"
        prev=
        for arg; do
            case $prev:$arg in -passin:file:*) printf 'password %s\n' "$(where "${arg#file:}")" >>"$work/where.log" ;; esac
            prev=$arg
        done
        exec "$real" "$@"
        ;;
esac
printf '%s\n' "osslsigncode $*" >>"$work/argv.log"
out='' prev=''
for arg; do
    case $prev in
        -readpass) printf 'password %s\n' "$(where "$arg")" >>"$work/where.log" ;;
        -out) out=$arg ;;
    esac
    prev=$arg
done
[ "$1" != sign ] || printf 'log %s\n' "$(readlink "/proc/$$/fd/1")" >>"$work/where.log"
case $fault:$out in
    no-package-signing:*.msi)
        ls "$(dirname "$out")" >"$work/dist-at-fault"
        echo "refused by the test's osslsigncode"
        exit 1
        ;;
esac
"$real" "$@" || exit
case $fault:$out in
    packages-differ:"$root"/build/release-check/dist/*.msi) printf x >>"$out" ;;
esac
SHIM
} >"$work/shim/osslsigncode"
chmod +x "$work/shim/osslsigncode"
for tool in osslsigncode openssl cmake git; do
    command -v "$tool" >"$work/shim/$tool.real" || fail "$tool is not installed (scripts/setup installs it)"
    [ "$tool" = osslsigncode ] || ln -s osslsigncode "$work/shim/$tool"
done
: >"$work/argv.log"

# release ARGS...: scripts/release through the shims, with a TMPDIR of its own that must be
# empty afterwards (the private copy of the password and the signing log live there while it
# runs), and the fault named in $fault if set; RC, and the output in $work/out, $work/err.
# Wherever the tools found the password and the signing log, it was a private folder of that
# TMPDIR (or the password file given), and it is gone; the private copies of the password are
# counted in COPIES. No shimmed program had VELMORA_SIGN_PASSWORD or the password in its
# environment.
release() {
    say "scripts/release $*${fault:+ (fault: $fault)}"
    rm -rf "$work/tmp"
    (umask 077 && mkdir "$work/tmp")
    : >"$work/where.log"
    : >"$work/env.log"
    printf '%s' "${fault-}" >"$work/fault"
    set +e
    PATH="$work/shim:$PATH" TMPDIR="$work/tmp" bash scripts/release "$@" >"$work/out" 2>"$work/err"
    RC=$?
    set -e
    if grep -q -F -e "$password" "$work/out" "$work/err"; then fail "the password appears in the output of scripts/release $*"; fi
    local leak
    leak=$(awk -v password="$password" '/^== / { tool = $2 } index($0, password) || /^VELMORA_SIGN_PASSWORD=/ { print tool; exit }' "$work/env.log")
    [ -z "$leak" ] || fail "scripts/release $*: $leak had the password in its environment"
    local left
    left=$(find "$work/tmp" -mindepth 1)
    [ -z "$left" ] || fail "scripts/release $* left files in its TMPDIR: $left"
    local what mode folder_mode path
    COPIES=0
    while read -r what mode folder_mode _ path; do
        if [ "$what" = log ]; then
            path=$mode
            [[ $path == "$work"/tmp/velmora-release.*/sign.log ]] ||
                fail "scripts/release $*: the signing log was at $path, not in a private folder of its TMPDIR"
        elif [[ $path == "$work"/keys/* ]]; then
            continue # the password file given
        else
            [[ $path == "$work"/tmp/velmora-release.*/password ]] ||
                fail "scripts/release $*: the private copy of the password was at $path, not in a private folder of its TMPDIR"
            [ "$mode $folder_mode" = "600 700" ] ||
                fail "scripts/release $*: the private copy of the password had mode $mode in a folder of mode $folder_mode"
            COPIES=$((COPIES + 1))
        fi
        [ ! -e "$(dirname "$path")" ] || fail "scripts/release $* left $(dirname "$path") behind"
    done <"$work/where.log"
}

# expect_copy PASSWORD: the last release made a private copy of PASSWORD, and the tools read
# the password from it (and only from it).
expect_copy() {
    ((COPIES > 0)) || fail "no tool read the password from a private copy in TMPDIR"
    local want
    want=$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)
    if grep '^password ' "$work/where.log" | grep -q -v -F " $want "; then fail "a private copy of the password did not hold it"; fi
    say "  the tools read the password from a private copy in TMPDIR, mode 0600 in a 0700 folder ($COPIES reads), gone afterwards"
}

archives() { find build/release/dist build/release-check/dist \( -name '*.zip' -o -name '*.msi' -o -name '*-product-code.txt' \) 2>/dev/null; }

# The one package of build/release; prints its path.
package() {
    local msis
    msis=$(find build/release/dist -name '*.msi')
    [ "$(printf '%s\n' "$msis" | grep -c .)" = 1 ] || fail "want one package in build/release/dist, got: $msis"
    printf '%s' "$msis"
}

# The exe inside a package, extracted into DIR; prints its path.
exe_in_package() {
    rm -rf "$2"
    mkdir -p "$2"
    local msi
    msi=$(realpath "$1")
    (cd "$2" && msiextract "$msi" >/dev/null) || fail "msiextract cannot read $1"
    exe_of "$2"
}

# The custom actions inside a package (its Binary table's stream), dumped into DIR; prints their path.
actions_in_package() {
    rm -rf "$2"
    mkdir -p "$2"
    msidump -s -d "$2" "$1" >/dev/null 2>&1 || fail "msidump cannot read $1"
    [ -f "$2/_Streams/Binary.Actions" ] || fail "no custom actions in $1"
    printf '%s' "$2/_Streams/Binary.Actions"
}

# The one archive of build/release, unpacked into DIR; prints the archive's path.
unpack() {
    local zips
    zips=$(find build/release/dist -name '*.zip')
    [ "$(printf '%s\n' "$zips" | grep -c .)" = 1 ] || fail "want one archive in build/release/dist, got: $zips"
    rm -rf "$1"
    mkdir -p "$1"
    unzip -q "$zips" -d "$1"
    printf '%s' "$zips"
}

exe_of() { find "$1" -name velmora-svc.exe; }

# expect_modes ZIP: each of the archive's three entries is a plain file readable by all and
# writable by its owner, whatever the modes of the files it was made from.
expect_modes() {
    zipinfo "$1" >"$work/zipinfo" || fail "zipinfo cannot read $1"
    [ "$(grep -o '^[-dl][-rwxsStT]\{9\} ' "$work/zipinfo")" = $'-rw-r--r-- \n-rw-r--r-- \n-rw-r--r-- ' ] ||
        { cat "$work/zipinfo" >&2; fail "want 3 entries, each -rw-r--r--, in $1"; }
}

verify() { # EXE CAFILE: osslsigncode verify; its output in $work/verify
    osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify" 2>&1
}

# released DIR STATE: what the last release wrote, its archive unpacked into DIR: ZIP, the
# archive (its entries -rw-r--r--), EXE, its exe, MSI, the package, which the output says is
# STATE, and CODE, the product code published beside the package: the ProductCode that the
# package's Property table holds, in braces and upper case, and a CRLF.
released() {
    ZIP=$(unpack "$1")
    expect_modes "$ZIP"
    EXE=$(exe_of "$1")
    MSI=$(package)
    grep -q -x "release: $(basename "$MSI") is $2" "$work/err" ||
        fail "the release does not say that its package is $2"
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
    CODE=build/release/dist/velmora-svc-$version-x64-product-code.txt
    [ -f "$CODE" ] || fail "no $(basename "$CODE") beside the package: $(ls build/release/dist)"
    local code
    code=$(msiinfo export "$MSI" Property | tr -d '\r' | awk -F '\t' '$1 == "ProductCode" { print $2 }')
    [[ $code =~ ^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$ ]] ||
        fail "the package's Property table holds no ProductCode in braces and upper case: '$code'"
    printf '%s\r\n' "$code" >"$work/want-code"
    cmp -s "$CODE" "$work/want-code" ||
        fail "$(basename "$CODE") holds '$(od -An -c "$CODE" | tr -s ' \n' ' ')', not the package's ProductCode $code and a CRLF"
}

# ---- unsigned
release
((RC == 0)) || { cat "$work/err" >&2; fail "unsigned release: status $RC"; }
grep -q -x 'release: velmora-svc.exe is UNSIGNED (no --sign key given)' "$work/err" ||
    fail "an unsigned release does not say so"
released "$work/unsigned" "UNSIGNED (no --sign key given)"
unsigned_zip=$ZIP unsigned=$EXE unsigned_msi=$MSI
cp "$unsigned_msi" "$work/unsigned.msi"
cp "$CODE" "$work/unsigned-product-code.txt"
cp build/release/velmora-svc.exe "$work/built.exe"
if verify "$unsigned" "$work/ca.pem"; then fail "the unsigned exe verifies"; fi
grep -q 'No signature found' "$work/verify" || { cat "$work/verify" >&2; fail "verify of the unsigned exe"; }
cmp -s "$unsigned" "$work/built.exe" || fail "the unsigned archive's exe is not the built one"
if verify "$work/unsigned.msi" "$work/ca.pem"; then fail "the unsigned package verifies"; fi
grep -q 'MSI file has no signature' "$work/verify" || { cat "$work/verify" >&2; fail "verify of the unsigned package"; }
cmp -s "$(exe_in_package "$work/unsigned.msi" "$work/unsigned-msi")" "$work/built.exe" ||
    fail "the unsigned package's exe is not the built one"
unsigned_actions=$(actions_in_package "$work/unsigned.msi" "$work/unsigned-streams")
cmp -s "$unsigned_actions" build/release/velmora-svc-actions.dll || fail "the unsigned package's custom actions are not the built ones"
if verify "$unsigned_actions" "$work/ca.pem"; then fail "the unsigned package's custom actions verify"; fi
say "  unsigned: says so, and neither its exe nor its package has a signature; its entries are -rw-r--r--; the product code $(tr -d '\r\n' <"$CODE") beside the package"

# ---- signed twice, the second time from nothing, with the password from the environment
VELMORA_SIGN_PASSWORD=$password release --sign "$key" --check
((RC == 0)) || { cat "$work/err" >&2; fail "signed release: status $RC"; }
grep -q -x 'release: a second build from nothing gave the same bytes' "$work/err" ||
    fail "the signed --check did not compare two builds"
expect_copy "$password"
grep -q -x "release: velmora-svc.exe is signed with $key" "$work/err" || fail "a signed release does not say so"
grep -q '^== osslsigncode$' "$work/env.log" || fail "the shims recorded no environment of osslsigncode"
released "$work/signed" "signed with $key"
signed_zip=$ZIP signed=$EXE signed_msi=$MSI
cmp -s "$CODE" "$work/unsigned-product-code.txt" || fail "the product code changed with signing"
[ "$(basename "$signed_msi")" = "$(basename "$unsigned_msi")" ] || fail "the package's name changed with signing"
cmp -s "$(exe_in_package "$signed_msi" "$work/signed-msi")" "$signed" || fail "the signed package does not hold the signed exe"
verify "$(actions_in_package "$signed_msi" "$work/signed-streams")" "$work/ca.pem" ||
    { cat "$work/verify" >&2; fail "the signed package's custom actions do not verify against the test CA"; }
[ "$(basename "$signed_zip")" = "$(basename "$unsigned_zip")" ] || fail "the archive's name changed with signing"
for built in "$signed_zip" "$signed_msi" "$CODE"; do
    again=build/release-check/dist/$(basename "$built")
    cmp "$built" "$again" >&2 || fail "the second build's $(basename "$built") differs from the first's"
done
say "  the second build from nothing gave the same archive, the same package and the same product code"
cmp -s "$work/built.exe" build/release/velmora-svc.exe || fail "the signed release did not reuse the built exe"
[ "$(find build/release/dist -name '*.sha256' | grep -c .)" = 3 ] || fail "want a .sha256 for the archive, the package and the product code"
for built in "$signed_zip" "$signed_msi" "$CODE"; do
    [ "$(cat "$built.sha256" 2>/dev/null)" = "$(cd build/release/dist && sha256sum "$(basename "$built")")" ] ||
        fail "$(basename "$built").sha256 does not hold the SHA-256 of $(basename "$built") alone"
done
(cd build/release/dist && sha256sum -c --quiet ./*.sha256) || fail "a .sha256 does not match the signed archive, package or product code"
expect_same_entries() {
    local f
    for f in README.md CHANGES; do
        cmp -s "$(find "$work/unsigned" -name "$f")" "$(find "$work/signed" -name "$f")" || fail "$f differs after signing"
    done
}
expect_same_entries

# ---- the signatures
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
want_time=$(TZ=UTC date -d "@$epoch" '+%b %e %H:%M:%S %Y GMT')
# check_signature FILE WHAT OFFSETS...: verified against the test CA, refused against another
# and with one byte changed at each offset.
check_signature() {
    local file=$1 what=$2 offset byte
    shift 2
    verify "$file" "$work/ca.pem" || { cat "$work/verify" >&2; fail "the signed $what does not verify against its CA"; }
    grep -q 'Signature verification: ok' "$work/verify" || fail "verify did not check the signature of the $what"
    grep -q '^Message digest algorithm *: SHA256' "$work/verify" || fail "the $what's digest is not SHA-256"
    grep -q -F "Signing time: $want_time" "$work/verify" ||
        { grep 'Signing time' "$work/verify" >&2; fail "the $what's signing time is not the archive's time ($want_time)"; }
    say "  $what verified against the test CA: SHA-256, signed at $want_time"
    if verify "$file" "$work/other-ca.pem"; then fail "the signed $what verifies against a CA that did not issue its key"; fi
    say "  $what refused against another CA"
    for offset in "$@"; do
        cp "$file" "$work/tampered"
        byte=$(od -An -tu1 -j "$offset" -N1 "$file" | tr -d ' ')
        printf '%b' "\\0$(printf '%03o' $(((byte ^ 0x20) & 0xff)))" |
            dd of="$work/tampered" bs=1 seek="$offset" conv=notrunc status=none
        [ "$(cmp -l "$file" "$work/tampered" | grep -c .)" = 1 ] || fail "tampering did not change the byte at $offset"
        if verify "$work/tampered" "$work/ca.pem"; then
            cat "$work/verify" >&2
            fail "verify accepts the $what with the byte at $offset changed"
        fi
        say "  $what refused with the byte at offset $offset of $(stat -c %s "$file") changed"
    done
}
size=$(stat -c %s "$signed")
# One byte each: the DOS header's stub, the code and data in the middle, a byte of the
# signature's own certificate table near its end.
check_signature "$signed" exe 64 $((size / 2)) $((size - 64))
# The package: a byte of the cabinet that holds the exe (its last quarter), and one of the
# summary information stream (the package code).
msi_size=$(stat -c %s "$signed_msi")
summary_at=$(grep -a -b -o -F "$(msiinfo suminfo "$signed_msi" | sed -n 's/^Revision number (UUID): //p')" "$signed_msi" | head -n1 | cut -d: -f1)
[ -n "$summary_at" ] || fail "the package code is not found in the package's bytes"
check_signature "$signed_msi" package $((msi_size * 3 / 4)) $((summary_at + 5))

# ---- the password stayed off every command line
grep -q '^osslsigncode sign ' "$work/argv.log" || fail "osslsigncode did not run through the shim"
if grep -q -F -e "$password" "$work/argv.log"; then fail "the password was on a command line"; fi
grep -q -- ' -readpass ' "$work/argv.log" || fail "osslsigncode did not read the password from a file"
say "  the password was on no command line ($(grep -c . "$work/argv.log") recorded)"

# ---- the signed exe under Wine, and its resources
# shellcheck source=scripts/wine-env
source scripts/wine-env
wine_env_start "$root/build/wine-release/wineprefix"
wine_started=1
for exe in "$unsigned" "$signed"; do
    set +e
    wine "$exe" install -h </dev/null >"$work/run.out" 2>"$work/run.err"
    rc=$?
    set -e
    ((rc == 0)) || { cat "$work/run.err" >&2; fail "$exe install -h under Wine: status $rc"; }
    [ ! -s "$work/run.out" ] || fail "$exe install -h wrote to standard output"
    grep -q -x '  -exe string' "$work/run.err" || { cat "$work/run.err" >&2; fail "$exe install -h listed no -exe"; }
    cp "$work/run.err" "$work/run.err.$(basename "$(dirname "$(dirname "$exe")")")"
done
cmp -s "$work/run.err.unsigned" "$work/run.err.signed" || fail "the signed exe prints other usage than the unsigned"
say "  the signed exe runs under Wine (install -h, status 0, the same options)"

resources() { x86_64-w64-mingw32-windres -i "$1" -O rc 2>&1; }
resources "$unsigned" >"$work/unsigned.rc" || fail "windres cannot read the unsigned exe's resources"
resources "$signed" >"$work/signed.rc" || fail "windres cannot read the signed exe's resources"
diff "$work/unsigned.rc" "$work/signed.rc" >&2 || fail "the resources changed with signing"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
IFS=. read -r v1 v2 v3 v4 <<<"$version"
four="${v1:-0}, ${v2:-0}, ${v3:-0}, ${v4:-0}"
grep -q -x -F " FILEVERSION $four" "$work/signed.rc" || fail "the signed exe's version resource does not say $version"
grep -q -F "version=\"\"${four//, /.}\"\"" "$work/signed.rc" || fail "the signed exe's manifest does not say $version"
say "  the signed exe's version resource ($version) and manifest are those of the unsigned one"
bash tests/release/guide.sh "$signed_zip" "$signed"
wine_env_stop
wine_started=

# ---- what tests/release/msi.sh takes to run the signed package under Wine's msiexec (it
# upgrades one it builds from the unsigned exe; the test server plays velmora): scripts/test runs
# it beside the next build, since it mostly waits on Wine.
msi_input=$root/build/wine-release/msi-input
rm -rf "$msi_input"
mkdir -p "$msi_input"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -static-libgcc -static-libstdc++ -DUNICODE -D_UNICODE \
    -D_WIN32_WINNT=0x0A00 -o "$msi_input/velmora-test-server.exe" tests/server/velmora_test_server.cpp ||
    fail "cannot build the test server"
cp "$signed_msi" "$msi_input/velmora-svc.msi"
cp "$unsigned" "$msi_input/velmora-svc.exe"
cp build/release/velmora-svc-actions.dll "$msi_input/velmora-svc-actions.dll"
say "  the package's test takes its files from ${msi_input#"$root"/}: bash tests/release/msi.sh ${msi_input#"$root"/} build/wine-release/msi-prefix"

# ---- a key with the legacy ciphers, and a password that echo would read as an option, sign
# like any other
VELMORA_SIGN_PASSWORD=$dash_password release --sign "$dash_key"
((RC == 0)) || { cat "$work/err" >&2; fail "signing with the legacy key under the password $dash_password: status $RC"; }
expect_copy "$dash_password"
unpack "$work/dash" >/dev/null
verify "$(exe_of "$work/dash")" "$work/ca.pem" || fail "the exe signed with the legacy key under $dash_password does not verify"
verify "$(package)" "$work/ca.pem" || fail "the package signed with the legacy key under $dash_password does not verify"
say "  the legacy key under the password $dash_password signs"

# ---- refusals: one line, status 1 (2 for options used wrongly: a password on the command line,
# --password-file or --timestamp without --sign), no archive left
expect_refusal() { # WANT-STATUS WANT-LINE
    ((RC == $1)) || { cat "$work/err" >&2; fail "want status $1, got $RC"; }
    [ "$(grep -c . "$work/err")" = 1 ] || { cat "$work/err" >&2; fail "want exactly one line on standard error"; }
    grep -q -x -F -e "$2" "$work/err" || fail "want '$2', got '$(cat "$work/err")'"
    [ -z "$(archives)" ] || fail "an archive was left behind: $(archives)"
    say "  status $RC: $(cat "$work/err")"
}
release --sign "$key" --password-file "$work/keys/wrong"
expect_refusal 1 "release: signing key $key: wrong password, or not a PKCS#12 file"
VELMORA_SIGN_PASSWORD=wrong release --sign "$key"
expect_refusal 1 "release: signing key $key: wrong password, or not a PKCS#12 file"
expect_copy wrong
release --sign "$work/keys/missing.p12" --password-file "$work/keys/password"
expect_refusal 1 "release: signing key $work/keys/missing.p12: no such readable file"
release --sign "$key" --password-file "$work/keys/missing"
expect_refusal 1 "release: password file $work/keys/missing: no such readable file"
release --sign "$key"
expect_refusal 1 "release: --sign needs the key's password: --password-file FILE or VELMORA_SIGN_PASSWORD"
release --sign "$work/ca.pem" --password-file "$work/keys/password"
expect_refusal 1 "release: signing key $work/ca.pem: wrong password, or not a PKCS#12 file"
usage_line="usage: scripts/release [--check] [--sign FILE.p12 [--password-file FILE] [--timestamp URL]]"
release --sign "$key" --password secret
expect_refusal 2 "$usage_line"
release --password-file "$work/keys/password"
expect_refusal 2 "$usage_line"
release --timestamp http://127.0.0.1:9/
expect_refusal 2 "$usage_line"
release --sign "$key" --check --timestamp http://127.0.0.1:9/ --password-file "$work/keys/password"
expect_refusal 1 "release: --check cannot be combined with --timestamp: a timestamp makes every signature different"
# A timestamp server that cannot be reached fails the signing after the build: the build's
# output, then one line of the reason.
release --sign "$key" --password-file "$work/keys/password" --timestamp http://127.0.0.1:9/
((RC == 1)) || { cat "$work/err" >&2; fail "an unreachable timestamp server: want status 1, got $RC"; }
last=$(tail -n1 "$work/err")
[[ $last == "release: signing velmora-svc.exe failed: "?* ]] || fail "an unreachable timestamp server: last line '$last'"
[ -z "$(archives)" ] || fail "an archive was left behind: $(archives)"
say "  status $RC: $last"

# A signing that fails after the archive is written: the package's. The archive was there
# when it failed, and is gone with everything else.
msi_name=$(basename "$signed_msi")
fault=no-package-signing release --sign "$key" --password-file "$work/keys/password"
((RC == 1)) || { cat "$work/err" >&2; fail "a package that cannot be signed: want status 1, got $RC"; }
last=$(tail -n1 "$work/err")
[ "$last" = "release: signing $msi_name failed: refused by the test's osslsigncode" ] ||
    fail "a package that cannot be signed: last line '$last'"
grep -q -x -F "$(basename "$signed_zip")" "$work/dist-at-fault" ||
    fail "the archive was not there when the package's signing failed: $(cat "$work/dist-at-fault")"
[ -z "$(archives)" ] || fail "an archive was left behind: $(archives)"
say "  status $RC: $last; the archive written before it is gone"

# Two builds whose packages differ (the second build's exe a copy of the first's, its package a
# byte longer): the same archives, then the refusal, and neither build's archive is left.
fault=packages-differ release --sign "$key" --password-file "$work/keys/password" --check
((RC == 1)) || { cat "$work/err" >&2; fail "packages that differ: want status 1, got $RC"; }
last=$(tail -n1 "$work/err")
[ "$last" = "release: two builds of the same sources gave different packages" ] ||
    { cat "$work/err" >&2; fail "packages that differ: last line '$last'"; }
[ -z "$(archives)" ] || fail "an archive was left behind: $(archives)"
say "  status $RC: $last"
say passed
