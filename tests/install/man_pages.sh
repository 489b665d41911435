#!/bin/bash
# The manual pages render without warnings, and say what the programs do:
# every option of each program's usage text, every exit status, and every
# file and setting of the README's settings table.
#   man_pages.sh SOURCE_DIR BUILD_DIR      (inside the sandbox: runs the programs)
set -euo pipefail
src=$1
build=$2
fail=0
problem() { echo "man_pages: $*" >&2; fail=1; }
pages=("$src/man/stepgate.8" "$src/man/sealkit.8")

render() { MANWIDTH=${2:-80} man -E ascii -l "$1"; }
# The text of one section of a rendered page (heading excluded).
section() { awk -v s="$2" '/^[A-Z]/ { on = ($0 == s); next } on' <<<"$1"; }

all_text=
for page in "${pages[@]}"; do
    name=$(basename "$page")
    for width in 80 60; do
        if ! err=$(MANWIDTH=$width man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null); then
            problem "$name at width $width: man failed: $err"
        elif [[ -n "$err" ]]; then
            problem "$name at width $width: $err"
        fi
    done
    lexgrog "$page" >/dev/null || problem "$name: no NAME line that whatis can read"
    text=$(render "$page" 1000)
    all_text+=$text$'\n'
    for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT SAFETY EXAMPLES "SEE ALSO"; do
        grep -qx "$s" <<<"$text" || problem "$name: no section $s"
    done
done

# The pages of the files and tables a library user provides: they render
# cleanly, whatis reads them, and they name every file and table they cover.
for page in "$src/man/velkor-files.5" "$src/man/velkor-schema.7"; do
    name=$(basename "$page")
    for width in 80 60; do
        err=$(MANWIDTH=$width man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || problem "$name: man failed: $err"
        [[ -z "$err" ]] || problem "$name at width $width: $err"
    done
    lexgrog "$page" >/dev/null || problem "$name: no NAME line that whatis can read"
done
files_text=$(render "$src/man/velkor-files.5" 1000)
# a subsection heading is indented by three blanks
headings=$(section "$files_text" DESCRIPTION | grep '^   [^ ]' | tr ', ' '\n\n')
for f in ip_seg.cfg port_seg.cfg ip_blacklist.cfg reputation_IP.cfg reputation_FQDN.cfg group_receiver.cfg; do
    grep -qxF "$f" <<<"$headings" || problem "velkor-files.5: no subsection for $f"
done
schema_text=$(render "$src/man/velkor-schema.7" 1000)
for t in $(sed -n 's/^CREATE \(TABLE\|SEQUENCE\) IF NOT EXISTS \([a-z_0-9]*\).*/\2/p' "$src/share/schema.sql"); do
    grep -qw -- "$t" <<<"$schema_text" || problem "velkor-schema.7: $t of share/schema.sql is not described"
done

# Options: the letters the programs' own usage texts list.
check_options() {
    local page=$1 usage=$2 text opts o
    text=$(section "$(render "$page" 1000)" OPTIONS)
    opts=$(sed -n 's/^ *-\([a-zA-Z]\) .*/\1/p' <<<"$usage")
    [[ -n "$opts" ]] || problem "$(basename "$page"): no options read from the usage text"
    for o in $opts; do
        grep -Eq "^ +-$o( |$)" <<<"$text" || problem "$(basename "$page"): option -$o not described"
    done
}
cd /tmp
check_options "$src/man/stepgate.8" "$("$build/stepgate" -h 2>&1 >/dev/null || true)"
check_options "$src/man/sealkit.8" "$("$build/sealkit" -h 2>&1 || true)"
# sealkit lists no -h line in its usage text, but has one.
grep -Eq '^ +-h( |$)' <<<"$(section "$(render "$src/man/sealkit.8" 1000)" OPTIONS)" || problem "sealkit.8: -h not described"

check_codes() {
    local page=$1 text c
    shift
    text=$(section "$(render "$page" 1000)" "EXIT STATUS")
    for c in "$@"; do
        grep -Eq "^ +$c( |$)" <<<"$text" || problem "$(basename "$page"): exit status $c not described"
    done
}
check_codes "$src/man/stepgate.8" 0 1 2 3 4 5 6
check_codes "$src/man/sealkit.8" 0 1 255

# Files and settings: every backticked item of the README's table.
items=$(awk '/^## Settings and files/ { on = 1; next } /^## / { on = 0 } on' "$src/README.md" |
        grep -o '`[^`]*`' | tr -d '`' | sed 's/\*.*//')
[[ -n "$items" ]] || problem "no settings read from README.md"
for i in $items; do
    grep -qF -- "$i" <<<"$all_text" || problem "setting or file $i is in no manual page"
done
[[ $fail -eq 0 ]] && echo "manual pages ok"
exit $fail
