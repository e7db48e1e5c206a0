#!/usr/bin/env bash
# scripts/setup and the packages it installs:
#   - every program, Python module, library and file the scripts, tests and builds use comes
#     from a package in its list, or from one that such a package depends on, so that a fresh
#     machine has it too. What they use is read from the files themselves, as far as that can
#     be done; the rest is named here with its user. A package dropped from the list shows here,
#     on a machine that still has it;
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

# The packages a fresh machine gets from the list: those named and all they depend on, at any
# depth (alternatives and all; versions and architectures left out).
mapfile -t listed <"$work/packages"
dpkg-query -W "${listed[@]}" >/dev/null 2>&1 ||
    fail "dpkg-query cannot read the packages of scripts/setup (is each one installed?)"
printf '%s\n' "${listed[@]}" | sort -u >"$work/brought"
cp "$work/brought" "$work/new"
while [ -s "$work/new" ]; do
    mapfile -t new <"$work/new"
    dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "${new[@]}" 2>/dev/null |
        tr ',|' '\n' | sed 's/([^)]*)//; s/:[a-z0-9]*//; s/ //g' | grep . | sort -u |
        comm -23 - "$work/brought" >"$work/new" || true
    sort -u "$work/brought" "$work/new" -o "$work/brought"
done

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

# ---- every program, Python module and library that the scripts and builds use comes with the
# list, or with Debian's base system (its essential and required packages, which every machine
# has), or is git (which brings the sources). What they use is read from the repository's own
# files by the program below: the words run as commands in its shell scripts (command
# substitutions, `sh -c` scripts and precommands such as xargs and nice included), the absolute
# paths under /usr they name, the modules their Python imports (its files, and the code that
# the shell scripts hand to python3) as Debian's /usr/bin/python3 finds them, and of CMake the
# compilers, emulators, launchers and programs it is told to use, the packages it finds and the
# libraries it links by name, and the presets' generator and compilers.
/usr/bin/python3 -I - "$root" >"$work/uses" <<'PY' || fail "cannot read what the scripts use"
# What the repository's scripts and builds use, read from their files: one line per use,
# "KIND NAME [FOUND] USER", KIND one of program (a word run as a command, or a compiler,
# emulator, launcher or generator that CMake is told to run; NAME may list alternatives as
# a|b), path (an absolute path under /usr that a script or CMake file names), module (a Python
# module imported by code that Debian's /usr/bin/python3 runs; FOUND is where it resolves,
# "built-in" or "frozen" for those built into python3, "-" for none), cmake-package (a
# find_package; FOUND is the file that answers it) and library (a system library linked by
# name; FOUND is its file). USER is the file that uses it.
# Run by /usr/bin/python3 -I, so that modules resolve as they do for the scripts.
import ast
import importlib.util
import json
import os
import re
import subprocess
import sys

root = sys.argv[1]
files = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout.split("\n")
files = [f for f in files if f and os.path.isfile(os.path.join(root, f))]
uses = set()


def use(kind, name, where):
    uses.add((kind, name, where))


def first_line(path):
    try:
        with open(os.path.join(root, path), "rb") as f:
            return f.readline().decode("utf-8", "replace")
    except OSError:
        return ""


# ---- shell: the words at command position, heredocs fed to python3, python3 -c code
# The options of the precommands that take the next word as their argument.
OPTION_ARGUMENTS = {
    "nice": ("-n",),
    "timeout": ("-s", "-k"),
    "env": ("-u", "-C", "-S"),
    "xargs": ("-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s"),
}
PRECOMMANDS = {"exec", "command", "nice", "env", "xargs", "timeout", "setarch", "sudo", "time"}
RESERVED = {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "esac", "in"}
ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")
OPERATOR_CHARS = set(" \t\n;&|()<>")


class Shell:
    def __init__(self, text, where):
        self.s = text
        self.i = 0
        self.where = where
        self.heredocs = []  # (delimiter, strip tabs, words of the command that reads it)
        self.functions = set()
        self.python = []  # Python code run by python3 (heredoc bodies, -c arguments)

    def peek(self, n=0):
        j = self.i + n
        return self.s[j] if j < len(self.s) else ""

    def skip_balanced(self, open_, close):
        # From just after an opening `open_`, to just after its matching `close`, quotes respected.
        depth = 1
        while self.i < len(self.s) and depth:
            c = self.s[self.i]
            if c == "\\":
                self.i += 2
                continue
            if c in "'\"":
                self.i += 1
                self.quoted(c, record=False)
                continue
            if c == open_:
                depth += 1
            elif c == close:
                depth -= 1
            self.i += 1

    def quoted(self, q, record=True):
        # From just after an opening quote to just after its close; gives the literal text.
        out = []
        while self.i < len(self.s):
            c = self.s[self.i]
            if c == q:
                self.i += 1
                return "".join(out), False
            if q == '"' and c == "\\":
                out.append(self.peek(1))
                self.i += 2
                continue
            if q == '"' and c in "$`":
                self.expansion(record)
                out.append("$")
                continue
            out.append(c)
            self.i += 1
        return "".join(out), False

    def expansion(self, record=True):
        # At a $ or a backtick: command substitutions are scanned as commands, the rest skipped.
        c = self.s[self.i]
        if c == "`":
            self.i += 1
            end = self.s.find("`", self.i)
            end = len(self.s) if end < 0 else end
            if record:
                Shell(self.s[self.i : end], self.where).scan_into(self)
            self.i = end + 1
            return
        nxt = self.peek(1)
        if nxt == "(" and self.peek(2) == "(":
            self.i += 3
            self.skip_balanced("(", ")")
            self.i += 1
        elif nxt == "(":
            self.i += 2
            self.commands(stop=")", record=record)
            self.i += 1
        elif nxt == "{":
            self.i += 2
            self.skip_balanced("{", "}")
        elif nxt == "'":
            self.i += 2
            while self.i < len(self.s) and self.s[self.i] != "'":
                self.i += 2 if self.s[self.i] == "\\" else 1
            self.i += 1
        else:
            self.i += 2 if nxt and nxt in "?#@*$!-0123456789" else 1
            while self.i < len(self.s) and (self.s[self.i].isalnum() or self.s[self.i] == "_"):
                self.i += 1

    def word(self, record=True):
        # One word: its literal text, and whether any part of it is expanded.
        out, expanded = [], False
        while self.i < len(self.s):
            c = self.s[self.i]
            if c == "(" and ASSIGNMENT.fullmatch("".join(out)):
                # An array's elements: words, not commands (their substitutions aside).
                self.i += 1
                start = len(out)
                while self.i < len(self.s) and self.s[self.i] != ")":
                    if self.s[self.i] in " \t\n":
                        self.i += 1
                    elif self.s[self.i] == "#":
                        end = self.s.find("\n", self.i)
                        self.i = len(self.s) if end < 0 else end
                    else:
                        self.word(record)
                self.i += 1
                out.append("()")
                continue
            if c in OPERATOR_CHARS:
                break
            if c == "\\":
                if self.peek(1) == "\n":
                    self.i += 2
                    break
                out.append(self.peek(1))
                self.i += 2
            elif c in "'\"":
                self.i += 1
                text, _ = self.quoted(c, record)
                out.append(text)
                if c == '"' and "$" in text:
                    expanded = True
            elif c in "$`":
                self.expansion(record)
                expanded = True
            else:
                out.append(c)
                self.i += 1
        return "".join(out), expanded

    def heredoc_bodies(self):
        for delimiter, strip, words in self.heredocs:
            lines = []
            while self.i < len(self.s):
                end = self.s.find("\n", self.i)
                end = len(self.s) if end < 0 else end
                line = self.s[self.i : end]
                self.i = end + 1
                if (line.lstrip("\t") if strip else line) == delimiter:
                    break
                lines.append(line)
            if words and os.path.basename(words[0]) == "python3" and "-" in words[1:]:
                self.python.append("\n".join(lines))
        self.heredocs = []

    def scan_into(self, outer):
        self.commands(stop="")
        outer.functions |= self.functions
        outer.python += self.python

    def commands(self, stop, record=True):
        words = []  # the literal words of the current simple command
        expect = True  # the next word is a command's name
        pending = None  # after a precommand: its name, while its options and operands are read
        case_patterns = []  # a stack: True while the words are a case's patterns
        skip_to = None  # words to pass over until this one (for/select lists, [[ ]])
        while self.i < len(self.s):
            c = self.s[self.i]
            if c in " \t":
                self.i += 1
                continue
            if c == "\\" and self.peek(1) == "\n":
                self.i += 2
                continue
            if stop and c == stop:
                return
            if c == "#":
                end = self.s.find("\n", self.i)
                self.i = len(self.s) if end < 0 else end
                continue
            if c == "\n":
                self.i += 1
                self.heredoc_bodies()
                if skip_to in (";", "do"):
                    skip_to = None
                words, expect, pending = [], True, None
                continue
            if c in ";&|":
                op = c
                self.i += 1
                while self.peek() in ";&|" and len(op) < 3:
                    op += self.peek()
                    self.i += 1
                if case_patterns and case_patterns[-1] is False and op.startswith(";;"):
                    case_patterns[-1] = True
                elif case_patterns and case_patterns[-1] is True and op == "|":
                    continue
                if skip_to == ";":
                    skip_to = None
                words, expect, pending = [], True, None
                continue
            if c == "(":
                if self.peek(1) == "(" and expect:
                    self.i += 2
                    self.skip_balanced("(", ")")
                    self.i += 1
                    continue
                self.i += 1
                if case_patterns and case_patterns[-1] is True:
                    continue
                words, expect = [], True
                continue
            if c == ")":
                self.i += 1
                if case_patterns and case_patterns[-1] is True:
                    case_patterns[-1] = False
                words, expect, pending = [], True, None
                continue
            if c in "<>" or (c.isdigit() and re.match(r"\d+[<>]", self.s[self.i :])) or re.match(r"\{\w+\}[<>]", self.s[self.i :]):
                m = re.match(r"(\{\w+\}|\d+)?(<<<|<<-|<<|<&|>&|>>|<>|>\||<|>)", self.s[self.i :])
                if self.s[self.i :].startswith(("<(", ">(")):
                    self.i += 2
                    self.commands(stop=")", record=record)
                    self.i += 1
                    continue
                self.i += m.end()
                while self.peek() in " \t":
                    self.i += 1
                target, _ = self.word(record)
                if m.group(2) in ("<<", "<<-"):
                    self.heredocs.append((target, m.group(2) == "<<-", list(words)))
                continue
            if c == "&" and self.peek(1) == ">":
                self.i += 2
                continue
            text, expanded = self.word(record)
            if not text and not expanded:
                self.i += 1
                continue
            if skip_to:
                if text == skip_to or (skip_to == ";" and text == "do"):
                    skip_to = None
                    expect = True
                continue
            if case_patterns and case_patterns[-1] is True:
                if text == "esac":
                    case_patterns.pop()
                continue
            words.append(text)
            if expect and pending is not None and (text.startswith("-") or ASSIGNMENT.match(text)):
                # A precommand's option (perhaps expanded: -P"$jobs"), or its argument.
                if text in OPTION_ARGUMENTS.get(pending, ()):
                    self.skip_spaces()
                    self.word(record)
                continue
            if record:
                # A program that CMake is told to run (-DCMAKE_CXX_COMPILER_LAUNCHER=ccache), and
                # an absolute path under /usr that the script names.
                for name in re.findall(r"^(?:-D)?CMAKE_\w*(?:COMPILER|LAUNCHER|EMULATOR)(?::\w+)?=([A-Za-z][\w.+-]*)$", text):
                    use("program", name, self.where)
                if re.fullmatch(r"/usr/[\w./+-]+", text):
                    use("path", text, self.where)
            if expect and not expanded:
                if ASSIGNMENT.match(text) and pending is None:
                    continue
                if text == "case":
                    expect = False
                    case_patterns.append(None)
                    continue
                if text in ("for", "select"):
                    skip_to = ";"
                    continue
                if text == "[[":
                    skip_to = "]]"
                    continue
                if text == "esac" and case_patterns:
                    case_patterns.pop()
                    continue
                if text in RESERVED:
                    continue
                if text == "function":
                    name, _ = (self.skip_spaces(), self.word(False))[1]
                    self.functions.add(name)
                    expect = False
                    continue
                if self.s[self.i :].lstrip(" \t").startswith("()"):
                    self.functions.add(text)
                    expect = False
                    continue
                if pending is not None:
                    if text.startswith("-") or ASSIGNMENT.match(text):
                        if text in OPTION_ARGUMENTS.get(pending, ()):
                            self.skip_spaces()
                            self.word(record)
                        continue
                    if pending in ("timeout", "setarch") and not pending.endswith("*"):
                        pending += "*"  # its first operand (the duration, the architecture) is read
                        continue
                if record:
                    use("program", text, self.where)
                if text in PRECOMMANDS:
                    pending = text
                    continue
                if os.path.basename(text) in ("python3", "sh", "bash") and self.s[self.i :].lstrip(" \t").startswith("-c "):
                    self.skip_spaces()
                    self.word(False)
                    self.skip_spaces()
                    code, _ = self.word(False)
                    if text.endswith("python3"):
                        self.python.append(code)
                    else:
                        Shell(code, self.where).scan_into(self)
                pending = None
                expect = False
            elif expect:
                pending = None
                expect = False
            if case_patterns and case_patterns[-1] is None and text == "in":
                case_patterns[-1] = True

    def skip_spaces(self):
        while self.peek() in (" ", "\t"):
            self.i += 1


def shell_file(path):
    text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
    sh = Shell(text, path)
    sh.commands(stop="")
    return sh


def python_code(code, where):
    for node in ast.walk(ast.parse(code, where)):
        if isinstance(node, ast.Import):
            names = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names = [node.module]
        else:
            continue
        for name in names:
            top = name.split(".")[0]
            spec = importlib.util.find_spec(top)
            if spec is None:
                use("module", top + " -", where)
            elif spec.origin in (None, "built-in", "frozen"):
                use("module", top + " " + str(spec.origin), where)
            elif not os.path.realpath(spec.origin).startswith(os.path.realpath(root) + os.sep):
                use("module", top + " " + spec.origin, where)


functions = set()
for path in files:
    shebang = first_line(path)
    if path.endswith((".sh", ".bash")) or re.match(r"#!.*\b(ba)?sh\b", shebang):
        sh = shell_file(path)
        functions |= sh.functions
        for code in sh.python:
            python_code(code, path)
    elif path.endswith(".py") or re.match(r"#!.*\bpython3?\b", shebang):
        python_code(open(os.path.join(root, path), encoding="utf-8").read(), path)

# ---- CMake: what it is told to run, the packages it finds, the libraries it links by name
cmake_files = [f for f in files if f.endswith(".cmake") or os.path.basename(f) == "CMakeLists.txt"]
targets = set()
texts = {}
for path in cmake_files:
    text = open(os.path.join(root, path), encoding="utf-8").read()
    texts[path] = re.sub(r"#[^\n]*", "", text)
    for name in re.findall(r"\badd_(?:library|executable)\(\s*([\w.+${}-]+)", texts[path]):
        pattern = re.sub(r"\\\$\\\{\w+\\\}", ".*", re.escape(name))
        if pattern != ".*":  # a name that is a variable alone names no target here
            targets.add(pattern)
lib_dirs = ["/usr/x86_64-w64-mingw32/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib"]
package_dirs = ["/usr/lib/x86_64-linux-gnu/cmake", "/usr/lib/cmake", "/usr/share"]
for path, text in texts.items():
    for var, name in re.findall(r"\bset\(\s*CMAKE_(\w*(?:COMPILER|EMULATOR|LAUNCHER))\s+([A-Za-z][\w.+-]*)\s*\)", text):
        use("program", name, path)
    for args in re.findall(r"\bfind_program\(\s*\S+\s+([^)]*)\)", text):
        names = []
        for a in args.split():
            if a == "NAMES":
                continue
            if a.isupper():
                break
            names.append(a)
        use("program", "|".join(names), path)
    for p in re.findall(r"(?<![\w$}/])(/usr/[\w./+-]+)", text):
        use("path", p, path)
    for args in re.findall(r"\bfind_package\(\s*([^)]*)\)", text):
        name = args.split()[0]
        found = "-"
        for base in package_dirs:
            for dirpath, _, names_ in os.walk(base):
                for f in names_:
                    if f in (name + "Config.cmake", name.lower() + "-config.cmake", "Find" + name + ".cmake"):
                        found = os.path.join(dirpath, f)
                        break
                if found != "-":
                    break
            if found != "-":
                break
        use("cmake-package", name + " " + found, path)
    for args in re.findall(r"\btarget_link_libraries\(\s*([^)]*)\)", text):
        for a in args.split()[1:]:
            if a in ("PRIVATE", "PUBLIC", "INTERFACE") or "::" in a or "$" in a or a.startswith("-"):
                continue
            if any(re.fullmatch(t, a) for t in targets):
                continue
            found = "-"
            for d in lib_dirs:
                for f in ("lib" + a + ".a", "lib" + a + ".so", "lib" + a + ".dll.a"):
                    if os.path.exists(os.path.join(d, f)):
                        found = os.path.join(d, f)
                        break
                if found != "-":
                    break
            use("library", a + " " + found, path)

# ---- the presets: the generator and the compilers they name (those of presets for Windows hosts left out)
presets = json.load(open(os.path.join(root, "CMakePresets.json"), encoding="utf-8"))
generators = {"Ninja": "ninja", "Unix Makefiles": "make"}
for preset in presets.get("configurePresets", []):
    if "Windows" in json.dumps(preset.get("condition", {})):
        continue
    if preset.get("generator") in generators:
        use("program", generators[preset["generator"]], "CMakePresets.json")
    for var, value in preset.get("cacheVariables", {}).items():
        if var.endswith("_COMPILER") and isinstance(value, str):
            use("program", value, "CMakePresets.json")

for kind, name, where in sorted(uses):
    if kind == "program" and name in functions:
        continue
    print(kind, name, where)
PY
# What cannot be read from the files, each with its user: programs that other programs run,
# and files that flags or data name.
needed=(
    "gcov scripts/coverage (gcovr's --gcov-executable, native)"
    "x86_64-w64-mingw32-gcov-posix scripts/coverage (gcovr's --gcov-executable, Windows)"
    "ld.lld cmake/clang-mingw-w64.cmake (clang's -fuse-ld=lld)"
    "$(clang -print-runtime-dir)/libclang_rt.asan-x86_64.a CMakePresets.json (asan and fuzz: -fsanitize=address)"
    "$(clang -print-runtime-dir)/libclang_rt.tsan-x86_64.a CMakePresets.json (tsan: -fsanitize=thread)"
    "$(clang -print-runtime-dir)/libclang_rt.fuzzer-x86_64.a tests/fuzz/CMakeLists.txt (-fsanitize=fuzzer)"
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/msiexec.exe tests/release/msi.sh (msiexec in the prefix)"
    "/usr/share/zoneinfo/America/St_Johns cmake/tests.cmake (the zone runs: Wine reads the zone of TZ)"
)
# Run only under Git Bash on Windows, so never here.
windows_only=(cygpath) # tests/e2e/host.bash

# Debian's base system: the files of its essential and required packages, each also under /usr.
dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }' >"$work/base"
mapfile -t base <"$work/base"
dpkg-query -L "${base[@]}" 2>/dev/null | grep '^/' | sed 'p; s|^/|/usr/|' | sort -u >"$work/base-files" || true
# from_base PATH: whether PATH, or the file its links lead to, is one of those.
from_base() { grep -q -x -F -e "$1" -e "$(realpath "$1")" "$work/base-files"; }
owner() { dpkg-query -S "$1" 2>/dev/null | sed 's/: .*//' | paste -s -d ' '; }

# expect_file PATH WHAT USER: PATH, which USER uses as WHAT, exists and comes with the list or
# with the base system.
expect_file() {
    [ -e "$1" ] || fail "$2 ($3): $1 is not installed (bash scripts/setup installs it)"
    from_list "$1" || from_base "$1" ||
        fail "$2 ($3): $1 is from ${4:-$(owner "$1")}, which is not in scripts/setup's list nor a dependency of a package there"
}
builtins=" $(compgen -b -k | paste -s -d ' ') "
counts=()
declare -A seen
for kind in program path module cmake-package library; do
    while read -r _ name found user; do
        case $kind in
            program)
                user=$found
                [[ $builtins != *" $name "* ]] || continue
                [[ " ${windows_only[*]} " != *" $name "* ]] || continue
                [ "$name" != git ] || continue
                path=
                for alternative in ${name//|/ }; do
                    for dir in /usr/bin /bin /usr/sbin /sbin; do
                        [[ $alternative != /* ]] || dir=
                        if [ -e "$dir${dir:+/}$alternative" ]; then
                            path=$dir${dir:+/}$alternative
                            break 2
                        fi
                    done
                done
                [ -n "$path" ] || fail "the program $name ($user): not installed (bash scripts/setup installs it)"
                expect_file "$path" "the program $name" "$user"
                ;;
            path)
                user=$found
                expect_file "$name" "the path" "$user"
                ;;
            module)
                [ "$found" != - ] || fail "the Python module $name ($user): /usr/bin/python3 does not find it"
                [[ $found == /* ]] || continue # built into python3
                expect_file "$found" "the Python module $name" "$user"
                ;;
            cmake-package)
                [ "$found" != - ] || fail "the CMake package $name ($user): not found"
                expect_file "$found" "the CMake package $name" "$user"
                ;;
            library)
                [ "$found" != - ] || fail "the library $name ($user): not found"
                expect_file "$found" "the library $name" "$user"
                ;;
        esac
        seen[$kind $name]=1
    done < <(grep "^$kind " "$work/uses")
    n=0
    for key in "${!seen[@]}"; do [[ $key != "$kind "* ]] || n=$((n + 1)); done
    counts+=("$n ${kind/%y/ie}s")
done
for entry in "${needed[@]}"; do
    read -r name user <<<"$entry"
    if [[ $name == /* ]]; then
        expect_file "$name" "the file" "$user"
    else
        expect_file "$(command -v "$name" || echo "/usr/bin/$name")" "the program $name" "$user"
    fi
done
say "what the scripts use comes from packages that scripts/setup installs: ${counts[*]} read from the files, ${#needed[@]} named here"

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
