#!/bin/bash
# Every function declared in an installed header carries a reference comment
# that documents the function, each of its parameters and its result, as
# Doxygen reads them (the same comments the docs target turns into HTML).
#   header_docs.sh HEADER...
set -euo pipefail
command -v doxygen >/dev/null || { echo "header_docs: doxygen is not installed" >&2; exit 1; }
work=$(mktemp -d /tmp/vk-docs.XXXXXX)
# Doxygen reports on the members of documented files only: each header says what it is.
missing=0
for h in "$@"; do
    grep -q "@file $(basename "$h")\b" "$h" || { echo "header_docs: $(basename "$h") has no @file comment" >&2; missing=1; }
done
cat >"$work/Doxyfile" <<CFG
INPUT = $*
OUTPUT_DIRECTORY = $work/out
GENERATE_HTML = YES
HAVE_DOT = NO
GENERATE_LATEX = NO
GENERATE_XML = NO
OPTIMIZE_OUTPUT_FOR_C = YES
EXTRACT_ALL = NO
EXTRACT_STATIC = YES
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
PREDEFINED = "VK_STATIC_ASSERT(cond,msg)=" "__attribute__(x)="
WARN_IF_UNDOCUMENTED = YES
WARN_IF_DOC_ERROR = YES
WARN_NO_PARAMDOC = YES
QUIET = YES
WARN_LOGFILE = $work/warnings.log
CFG
doxygen "$work/Doxyfile" >/dev/null 2>&1 || { cat "$work/warnings.log" >&2; echo "header_docs: doxygen failed" >&2; exit 1; }
# Functions only: undocumented types, fields and constants are not counted here.
bad=$(grep -E '\(function\)|parameters of member|return type of member|of command @param is not found|is not documented\.$' \
      "$work/warnings.log" | grep -Ev '\((variable|typedef|macro definition|enumeration|enumvalue|struct|union|define)\)|(Compound|Member) [A-Za-z_0-9]+ (\(|is not)|^.*: warning: Member [A-Za-z_0-9]+ \((variable|typedef)' || true)
rm -rf "$work"
if [[ -n "$bad" || $missing -ne 0 ]]; then
    echo "$bad" >&2
    [[ -z "$bad" ]] || echo "header_docs: $(wc -l <<<"$bad") function comments missing or incomplete" >&2
    exit 1
fi
echo "every public function documented"
