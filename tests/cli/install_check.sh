#!/usr/bin/env bash
# cmake --install puts mrpatch, its manual page, its bash completion and the JSON schema of
# its --json documents in place; the
# manual page passes the lint; the manual page, docs/mrpatch.md and the completion know
# every option the tool's own help lists.
#   install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
tool=$prefix/bin/mrpatch
man=$prefix/share/man/man1/mrpatch.1
completion=$prefix/share/bash-completion/completions/mrpatch
schema=$prefix/share/mrpatch/mrpatch.schema.json
[[ -x $tool ]] || fail "bin/mrpatch is not installed"
[[ -f $man ]] || fail "share/man/man1/mrpatch.1 is not installed"
[[ -f $completion ]] || fail "the bash completion is not installed"
[[ -f $schema ]] || fail "share/mrpatch/mrpatch.schema.json is not installed"
cmp -s "$schema" "$source/docs/mrpatch.schema.json" || fail "the installed schema differs from docs/"
"$tool" --version | grep -q '^mrpatch ' || fail "the installed mrpatch does not run"

# The manual page is clean.
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$man" || fail "mandoc -T lint finds faults in the manual page"
else
  warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null) || true
  [[ -z $warnings ]] || fail "man --warnings: $warnings"
fi

# Every option of every command is in the manual page, the guide and the completion.
docs=$source/docs/mrpatch.md
for command in apply inspect verify digest build embed; do
  for option in $("$tool" help "$command" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "Fl -${option#--}\\b" "$man" || fail "$command $option is not in the manual page"
    grep -q -- "$option\\b" "$docs" || fail "$command $option is not in docs/mrpatch.md"
    grep -q -- "$option\\b" "$completion" || fail "$command $option is not in the completion"
  done
done
for code in 0 1 2 3; do
  grep -q "^\\.It $code\$" "$man" || fail "exit code $code is not in the manual page"
done

# The completion loads and completes.
bash -n "$completion" || fail "the completion does not parse"
result=$(bash -c 'source "$1"; COMP_WORDS=(mrpatch ins); COMP_CWORD=1; _mrpatch; echo "${COMPREPLY[*]}"' _ "$completion")
[[ $result == inspect ]] || fail "completing 'mrpatch ins' gives '$result'"
result=$(bash -c 'source "$1"; COMP_WORDS=(mrpatch build --bl); COMP_CWORD=2; _mrpatch; echo "${COMPREPLY[*]}"' _ "$completion")
[[ $result == --block-size ]] || fail "completing 'mrpatch build --bl' gives '$result'"

# A command name is a word, not a file name, even beside a folder of that name: no slash
# is added to it. Only file and folder words are completed as file names.
spec=$(bash -c 'source "$1"; complete -p mrpatch' _ "$completion")
[[ $spec != *filenames* ]] || fail "every word is completed as a file name: $spec"
mkdir -p "$prefix/here/inspect" "$prefix/here/install"
complete_in_here() {
  (cd "$prefix/here" && bash -c 'source "$1"; shift; compopt() { echo -n "[compopt $*] "; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _mrpatch; echo "${COMPREPLY[*]}"' _ "$completion" "$@")
}
result=$(complete_in_here mrpatch ins)
[[ $result == inspect ]] || fail "completing 'mrpatch ins' beside a folder inspect gives '$result'"
result=$(complete_in_here mrpatch inspect ins)
[[ $result == "[compopt -o filenames] "*inspect* && $result == *install* ]] ||
  fail "completing 'mrpatch inspect ins' gives '$result'"
result=$(complete_in_here mrpatch apply -)
[[ " $result " == *" -n "* && " $result " == *" --dry-run "* ]] ||
  fail "completing 'mrpatch apply -' gives '$result'"
echo "install_check: ok"
