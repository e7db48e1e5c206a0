#!/usr/bin/env bash
# scripts/setup and the packages it installs:
#   - every program the scripts, tests and builds run comes from a package in its list, or from
#     one that such a package depends on, so that a fresh machine has it too. A package dropped
#     from the list shows here, on a machine that still has it;
#   - which packages it counts as missing, by the status dpkg gives each (a dpkg-query of our
#     own on PATH gives them; apt is never run): one that dpkg has installed is there (held or
#     selected for removal too), one removed with its configuration kept, unpacked, half
#     installed or half configured, or unknown to dpkg is missing.
# Usage: bash tests/release/packages.sh   (on Debian, like scripts/test; run by signing.sh)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

say() { printf '%s\n' "--- packages: $*" >&2; }
fail() {
    printf '%s\n' "FAIL: packages: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

bash scripts/setup --packages >"$work/packages"
[ -s "$work/packages" ] || fail "scripts/setup --packages printed nothing"

# ---- every program run here comes with the list. The programs, by who runs them (Debian's
# base system, which every machine has, and git, which brings the sources, are left out):
programs=(
    cmake ctest ninja                                   # every build (Ninja: the presets' generator)
    ccache                                              # scripts/test: windows and the release share a build
    g++ gcc gcov                                        # native presets; scripts/coverage
    clang clang++ ld.lld llvm-windres-14                # clang presets; cmake/clang-mingw-w64.cmake
    clang-format clang-tidy clang-apply-replacements    # scripts/style (the last with --fix)
    x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcov-posix
    x86_64-w64-mingw32-windres x86_64-w64-mingw32-strip # cmake/mingw-w64.cmake, signing.sh, bench, coverage
    wine wineserver winepath msiexec                    # scripts/wine-env, tests/e2e, tests/release/msi.sh
    python3 pgrep gcovr hyperfine                       # scripts/style and installer/msi; bench; coverage
    zip unzip zipinfo openssl osslsigncode              # scripts/release, tests/release
    wixl msibuild msiinfo msiextract msidump            # installer/msi/build.sh, tests/release
    shellcheck                                          # scripts/style
)

# The packages a fresh machine gets from the list: those named and those they depend on
# (alternatives and all; versions and architectures left out).
mapfile -t listed <"$work/packages"
dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "${listed[@]}" >"$work/depends" 2>/dev/null ||
    fail "dpkg-query cannot read the dependencies of the packages of scripts/setup (is each one installed?)"
{
    printf '%s\n' "${listed[@]}"
    tr ',|' '\n' <"$work/depends" | sed 's/([^)]*)//; s/:[a-z0-9]*//; s/ //g'
} | grep . | sort -u >"$work/brought"

# Their files, each also under /usr (a package may know a file of /usr/bin as /bin's).
mapfile -t brought <"$work/brought"
dpkg-query -L "${brought[@]}" 2>/dev/null | grep '^/' | sed 'p; s|^/|/usr/|' | sort -u >"$work/files" || true

# from_list PATH: whether PATH is a file of those packages, or a symbolic link no package
# installed (as the alternatives system makes) that leads to one.
from_list() {
    local path=$1
    for _ in 1 2 3 4 5 6 7 8; do
        if grep -q -x -F -e "$path" "$work/files"; then return 0; fi
        [ -L "$path" ] || return 1
        path=$(cd "$(dirname "$path")" && realpath -s "$(readlink "$path")")
    done
    return 1
}

for program in "${programs[@]}"; do
    path=
    for dir in /usr/bin /bin /usr/sbin /sbin; do
        if [ -e "$dir/$program" ]; then
            path=$dir/$program
            break
        fi
    done
    [ -n "$path" ] || fail "$program: not installed (bash scripts/setup installs it)"
    from_list "$path" ||
        fail "$program: $path is from $(dpkg-query -S "$path" 2>/dev/null | sed 's/: .*//' | paste -s -d ' '), which is not in scripts/setup's list nor a dependency of a package there"
done
say "the ${#programs[@]} programs run here come from packages that scripts/setup installs"

# ---- the status of each package, from a dpkg-query that reads $work/status ("NAME STATUS" a
# line; a name not there is installed, "unknown" is a package dpkg has never heard of). apt-get
# only records that it ran.
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
for p; do :; done
printf '%s\n' "\$p" >>"$work/asked"
status=\$(sed -n "s/^\$p //p" "$work/status")
case "\$status" in
    '') printf '%s' 'install ok installed' ;;
    unknown) echo "dpkg-query: no packages found matching \$p" >&2; exit 1 ;;
    *) printf '%s' "\$status" ;;
esac
EOF
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\nexit 1\n' "$work/apt.log" >"$work/bin/apt-get"
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

# missing STATUS-LINES...: the packages scripts/setup --missing names, sorted, one a line.
missing() {
    printf '%s\n' "$@" >"$work/status"
    : >"$work/asked"
    PATH="$work/bin:$PATH" bash scripts/setup --missing >"$work/missing" || fail "scripts/setup --missing: status $?"
    [ ! -e "$work/apt.log" ] || fail "scripts/setup --missing ran apt: $(cat "$work/apt.log")"
    cmp -s "$work/asked" "$work/packages" || fail "scripts/setup --missing did not ask dpkg about each package once"
    sort "$work/missing"
}
got=$(missing)
[ -z "$got" ] || fail "with everything installed, scripts/setup counts missing: $got"
got=$(missing 'wixl deinstall ok config-files' 'msitools install ok half-installed' 'zip install ok unpacked' \
    'unzip install reinstreq half-installed' 'hyperfine unknown' 'osslsigncode install ok half-configured' \
    'openssl deinstall ok installed' 'shellcheck hold ok installed')
want='hyperfine
msitools
osslsigncode
unzip
wixl
zip'
[ "$got" = "$want" ] || fail "scripts/setup counts missing: $(echo "$got" | paste -s -d ' ') (want: $(echo "$want" | paste -s -d ' '))"
say "missing: removed (config-files), unpacked, half installed or configured, unknown; there: installed, even held or to be removed"
