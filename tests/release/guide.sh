#!/usr/bin/env bash
# The administrator's guide in the release archive: the archive holds velmora-svc.exe, the
# guide (docs/ADMIN-GUIDE.md) as README.md and CHANGES, nothing else; and every velmora-svc
# command in the guide's code blocks names a command of the program and only options that
# command has, as the program itself lists them (`velmora-svc <command> -h`), with nothing
# after its options (the program would refuse it).
# Usage: bash tests/release/guide.sh ARCHIVE.zip VELMORA-SVC.EXE   (the exe runs under Wine:
# WINEPREFIX set and a wineserver running, see scripts/wine-env; tests/release/signing.sh
# calls it so)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
guide=$root/docs/ADMIN-GUIDE.md

say() { printf '%s\n' "--- guide: $*" >&2; }
fail() {
    printf '%s\n' "FAIL: guide: $*" >&2
    exit 1
}

(($# == 2)) || fail "usage: bash tests/release/guide.sh ARCHIVE.zip VELMORA-SVC.EXE"
zip=$1 exe=$2
[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"

# ---- the archive's entries
name=$(basename "$zip" .zip)
entries=$(unzip -Z1 "$zip")
want_entries="$name/velmora-svc.exe
$name/README.md
$name/CHANGES"
[ "$entries" = "$want_entries" ] || fail "the archive holds:
$entries
want:
$want_entries"
unzip -p "$zip" "$name/README.md" | cmp -s - "$guide" || fail "the archive's README.md is not docs/ADMIN-GUIDE.md"
say "the archive holds the administrator's guide as README.md"

# ---- what the program offers
program_stderr() { wine "$exe" "$@" </dev/null 2>&1 >/dev/null | tr -d '\r'; }
usage=$(program_stderr || true)
[[ $usage =~ \<([a-z|]+)\> ]] || fail "no command list in the program's usage: $usage"
IFS='|' read -r -a commands <<<"${BASH_REMATCH[1]}"
declare -A options used
for command in "${commands[@]}"; do
    help=$(program_stderr "$command" -h) || fail "velmora-svc $command -h failed"
    options[$command]=" $(sed -n 's/^  -\([a-z-]*\) string$/\1/p' <<<"$help" | tr '\n' ' ')"
    [ "${options[$command]}" != " " ] || fail "velmora-svc $command -h lists no options"
    used[$command]=0
    say "velmora-svc $command:${options[$command]}"
done

# ---- the guide's commands
# A velmora-svc command is a code line whose first word (after PowerShell's `&`) is the program:
# velmora-svc, velmora-svc.exe or a path ending in it, quoted or not. Quoted values count as one
# word; a `;`, `|`, `#` or `}` ends the command.
checked=0 in_code=0 line_no=0
while IFS= read -r line; do
    line_no=$((line_no + 1))
    if [[ $line =~ ^[[:space:]]*\`\`\` ]]; then
        in_code=$((!in_code))
        continue
    fi
    ((in_code)) || continue
    text=${line%%[;|#\}]*}
    text=$(sed -E "s/'[^']*velmora-svc(\\.exe)?'/velmora-svc/g; s/\"[^\"]*velmora-svc(\\.exe)?\"/velmora-svc/g; s/'[^']*'/VALUE/g; s/\"[^\"]*\"/VALUE/g" <<<"$text")
    read -r -a words <<<"$text"
    ((${#words[@]})) || continue
    [ "${words[0]}" != "&" ] || words=("${words[@]:1}")
    [[ ${#words[@]} -gt 0 && ${words[0]} =~ (^|[\\/])velmora-svc(\.exe)?$ ]] || continue
    where="guide line $line_no: ${line#"${line%%[![:space:]]*}"}"
    ((${#words[@]} >= 2)) || fail "$where: no command"
    command=${words[1]}
    [ -n "${options[$command]+set}" ] || fail "$where: '$command' is not a command of velmora-svc"
    used[$command]=$((used[$command] + 1))
    i=2
    while ((i < ${#words[@]})); do
        word=${words[i]}
        [[ $word == -* ]] || fail "$where: '$word' after the options (the program refuses it)"
        option=${word#-}
        option=${option#-}
        if [[ $option == h || $option == help ]]; then
            i=$((i + 1))
            continue
        fi
        value_inline=0
        if [[ $option == *=* ]]; then
            option=${option%%=*}
            value_inline=1
        fi
        [[ ${options[$command]} == *" $option "* ]] || fail "$where: velmora-svc $command has no option --$option"
        if ((value_inline)); then
            i=$((i + 1))
        else
            ((i + 1 < ${#words[@]})) || fail "$where: --$option has no value"
            i=$((i + 2))
        fi
    done
    checked=$((checked + 1))
done <"$guide"
((in_code == 0)) || fail "a code block of the guide is not closed"
for command in "${commands[@]}"; do
    ((used[$command] > 0)) || fail "the guide shows no velmora-svc $command command"
done
say "$checked velmora-svc commands of the guide name only commands and options the program has"
