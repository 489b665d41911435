#!/bin/bash
# Every C and C++ source of the tree is in the tree's one style (.clang-format).
# Skipped (77) where clang-format is not installed.
#   code_format.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
command -v clang-format >/dev/null || { echo "clang-format not installed: skipped"; exit 77; }
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>/dev/null)
if ((${#files[@]} == 0)); then
    # Not a git checkout (e.g. an exported tree): every source below the top.
    mapfile -t files < <(find lib system platform tests bench fuzz -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \))
fi
((${#files[@]} > 0)) || { echo "code_format: no sources found" >&2; exit 1; }
clang-format --dry-run --Werror "${files[@]}" || {
    echo "code_format: run clang-format -i on the files named above" >&2
    exit 1
}
