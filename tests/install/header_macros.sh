#!/bin/sh
# Every public header compiles, as C11 and as C++, in a program built with
# macros that ordinary programs define (DEBUG, ERROR=1 and the other severity
# words), and leaves those macros as the program defined them.
#   header_macros.sh CC CXX INCLUDE_DIR...
set -eu
cc=$1
cxx=$2
shift 2
work=$(mktemp -d /tmp/vk-hdrmacro.XXXXXX)
incs=
for d in "$@"; do incs="$incs -I$d"; done
pq=$(pkg-config --cflags libpq 2>/dev/null || echo -I/usr/include/postgresql)
macros="-DDEBUG -DERROR=1 -DWARNING=2 -DNOTICE=3 -DALERT=4 -DCRITICAL=5 -DEMERGENCY=6 -DINFORMATIONAL=7 -DMAJOR=8 -DTRUE=1 -DFALSE=0"
status=0
for dir in "$@"; do
    for h in "$dir"/*.h; do
        [ -f "$h" ] || continue
        name=$(basename "$h")
        cat >"$work/t.c" <<C
#include "$name"
#include "$name"
#if !defined(DEBUG) || ERROR != 1 || WARNING != 2 || NOTICE != 3 || ALERT != 4 || CRITICAL != 5 || \
    EMERGENCY != 6 || INFORMATIONAL != 7 || MAJOR != 8
#error "the program's macros were changed by $name"
#endif
int vk_macro_check;
C
        cp "$work/t.c" "$work/t.cpp"
        # shellcheck disable=SC2086
        if ! $cc -std=c11 -pedantic-errors -Wall -Wextra -Werror -Wno-overlength-strings $macros $incs $pq \
            -c "$work/t.c" -o "$work/t.o"; then
            echo "header_macros: $name fails as C11" >&2
            status=1
        fi
        # shellcheck disable=SC2086
        if ! $cxx -std=c++20 -Wall -Wextra -Werror $macros $incs $pq -c "$work/t.cpp" -o "$work/t.o"; then
            echo "header_macros: $name fails as C++" >&2
            status=1
        fi
    done
done
# The prefixed severity names stand for the same values, usable while the
# plain ones are hidden by macros.
cat >"$work/sev.c" <<'C'
#include "system_log.h"
int vk_sev(void);
int vk_sev(void)
{
    EVENT_SEVERITY_T s = EVENT_SEVERITY_DEBUG;
    return s == 7 && EVENT_SEVERITY_ERROR == 3 && EVENT_SEVERITY_MAJOR == 3 && EVENT_SEVERITY_EMERGENCY == 0 &&
           EVENT_SEVERITY_ALERT == 1 && EVENT_SEVERITY_CRITICAL == 2 && EVENT_SEVERITY_WARNING == 4 &&
           EVENT_SEVERITY_NOTICE == 5 && EVENT_SEVERITY_INFORMATIONAL == 6;
}
C
cp "$work/sev.c" "$work/sev.cpp"
# shellcheck disable=SC2086
$cc -std=c11 -pedantic-errors -Wall -Wextra -Werror $macros $incs $pq -c "$work/sev.c" -o "$work/sev.o" || status=1
# shellcheck disable=SC2086
$cxx -std=c++20 -Wall -Wextra -Werror $macros $incs $pq -c "$work/sev.cpp" -o "$work/sev.o" || status=1
# Without the macros the plain names still carry their values.
cat >"$work/plain.c" <<'C'
#include "system_log.h"
_Static_assert(DEBUG == EVENT_SEVERITY_DEBUG && ERROR == 3 && EMERGENCY == 0, "plain severity names");
int vk_plain;
C
# shellcheck disable=SC2086
$cc -std=c11 -pedantic-errors -Wall -Wextra -Werror $incs $pq -c "$work/plain.c" -o "$work/plain.o" || status=1
rm -rf "$work"
[ $status -eq 0 ] && echo "headers survive program macros"
exit $status
