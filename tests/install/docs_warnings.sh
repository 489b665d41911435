#!/bin/bash
# The HTML reference builds without a single Doxygen warning (every type,
# field, macro and function of the public headers carries its comment), and
# the field comments reach the pages.
#   docs_warnings.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "docs_warnings: $*" >&2; exit 1; }
command -v doxygen >/dev/null || fail "doxygen is not installed (.ci/run-deps installs it)"
cmake --build "$build" --target docs >/dev/null || fail "the docs target failed"
log=$build/docs/warnings.log
[[ -f "$log" ]] || fail "no $log"
[[ ! -s "$log" ]] || { cat "$log" >&2; fail "$(wc -l <"$log") Doxygen warnings"; }
html=$build/docs/html
grep -rqF 'IP segment lines loaded' "$html" || fail "field comments are not in the pages"
grep -qF 'Order of initialisation' "$html/index.html" || fail "the main page is not the overview"
echo "reference ok: $html"
