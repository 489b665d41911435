#!/bin/bash
# The include check between layers fails the build for an include that points
# up or sideways, into another layer's own header, or for a header of
# lib/internal that only one layer uses; it passes includes that point down.
# Usage: layer_check.sh <source dir>
set -u
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/internal" "$t/util" "$t/common" "$t/prog_a" "$t/prog_b"
echo '#pragma once' > "$t/internal/vk_mech.hpp"
echo '#pragma once' > "$t/internal/vk_lonely.hpp"
echo '#pragma once' > "$t/util/table.h"
echo '#pragma once' > "$t/util/table_impl.hpp"
echo '#pragma once' > "$t/common/loader.h"
# A shared mechanism: used by two layers in every case.
printf '#include "vk_mech.hpp"\n#include "vk_lonely.hpp"\n' > "$t/common/base.cpp"
printf '#include "vk_mech.hpp"\n#include "vk_lonely.hpp"\n' > "$t/prog_b/b.cpp"
fails=0

# check <pass|fail> <text the refusal must hold> <file> <include line> [drop the
# second user of vk_lonely.hpp]
check() {
    local expect=$1 want=$2 file=$3 inc=$4 lonely=${5:-}
    printf '%s\nint x;\n' "$inc" > "$file"
    if [[ -n $lonely ]]; then
        printf '#include "vk_mech.hpp"\n' > "$t/prog_b/b.cpp"
    else
        printf '#include "vk_mech.hpp"\n#include "vk_lonely.hpp"\n' > "$t/prog_b/b.cpp"
    fi
    local layer
    case $file in
    "$t/util/"*) layer="2 vk_util" ;;
    "$t/common/"*) layer="5 vk_common" ;;
    "$t/prog_a/"*) layer="6 prog_a" ;;
    esac
    cat > "$t/manifest.txt" <<EOM
0 vk_mechanisms $t/internal/vk_mech.hpp
0 vk_mechanisms $t/internal/vk_lonely.hpp
2 vk_util $t/util/table.h
2 vk_util $t/util/table_impl.hpp
5 vk_common $t/common/loader.h
5 vk_common $t/common/base.cpp
6 prog_b $t/prog_b/b.cpp
$layer $file
EOM
    local out rc
    out=$(cmake -DMANIFEST="$t/manifest.txt" -DINTERNAL_DIR="$t/internal" \
        -P "$src/cmake/check_layers.cmake" 2>&1)
    rc=$?
    out=$(tr -s ' \n' '  ' <<<"$out")
    if [[ $expect == pass && $rc -ne 0 ]] || [[ $expect == fail && $rc -eq 0 ]] ||
        [[ $expect == fail && $out != *"$want"* ]]; then
        echo "FAIL: $file with '$inc': expected $expect ($want), rc=$rc: $out"
        fails=$((fails + 1))
    fi
    rm -f "$file"
}
check pass "" "$t/util/u.cpp" '#include "vk_mech.hpp"'
check pass "" "$t/common/c.cpp" '#include "table.h"'
check pass "" "$t/util/u.cpp" '#include "table_impl.hpp"'
check pass "" "$t/prog_a/a.cpp" '#include "loader.h"'
check fail "includes loader.h of vk_common, which is not below vk_util" "$t/util/u.cpp" '#include "loader.h"'
check fail "includes loader.h of vk_common, which is not below vk_util" "$t/util/u.cpp" '  #  include "sub/loader.h" // spaced'
check fail "includes b.cpp of prog_b, which is not below prog_a" "$t/prog_a/a.cpp" '#include "b.cpp"'
check fail "includes table_impl.hpp, which vk_util keeps to itself" "$t/common/c.cpp" '#include "table_impl.hpp"'
check fail "vk_lonely.hpp: used by 1 layer(s) only (vk_common)" "$t/util/u.cpp" '#include "vk_mech.hpp"' lonely
exit $((fails > 0))
