#!/bin/bash
# The build's include check (cmake/check_layers.cmake) itself, on a small tree
# of its own: it refuses includes that point up or sideways, into another
# layer's internal/ folder or into another program, and a .h that is not a
# public C header; it passes includes that point down.
# Usage: layer_check.sh <source dir>
set -u
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/internal" "$t/util/internal" "$t/common" "$t/tools" "$t/prog_a" "$t/prog_b"
c_header() { printf '#pragma once\n#ifdef __cplusplus\nextern "C" {\n#endif\nint %s(void);\n#ifdef __cplusplus\n}\n#endif\n' "$2" >"$1"; }
echo '#pragma once' >"$t/internal/vk_mech.hpp"
c_header "$t/util/table.h" table_get
echo '#pragma once' >"$t/util/internal/table_impl.hpp"
c_header "$t/common/loader.h" loader_get
echo '#pragma once' >"$t/tools/vk_tool.hpp"
echo '#pragma once' >"$t/prog_a/a_low.hpp"
echo '#pragma once' >"$t/prog_b/b.hpp"
fails=0

# check <pass|fail> <text the refusal must hold> <file> <its manifest fields> <lines of the file>
check() {
    local expect=$1 want=$2 file=$3 fields=$4 body=$5
    printf '%s\n' "$body" >"$file"
    cat >"$t/manifest.txt" <<EOM
0 lib vk_internal public $t/internal/vk_mech.hpp
1 lib vk_util public $t/util/table.h
1 lib vk_util own $t/util/internal/table_impl.hpp
2 lib vk_common public $t/common/loader.h
3 lib vk_tools tools $t/tools/vk_tool.hpp
4 prog_a prog_a/a_low tools $t/prog_a/a_low.hpp
4 prog_b prog_b tools $t/prog_b/b.hpp
$fields $file
EOM
    local out rc
    out=$(cmake -DMANIFEST="$t/manifest.txt" -P "$src/cmake/check_layers.cmake" 2>&1)
    rc=$?
    out=$(tr -s ' \n' '  ' <<<"$out")
    if [[ $expect == pass && $rc -ne 0 ]] || [[ $expect == fail && $rc -eq 0 ]] ||
        [[ $expect == fail && $out != *"$want"* ]]; then
        echo "FAIL: $file ($fields) with '$body': expected $expect ($want), rc=$rc: $out"
        fails=$((fails + 1))
    fi
    rm -f "$file"
}
U="1 lib vk_util public"
C="2 lib vk_common public"
A="5 prog_a prog_a tools"
check pass "" "$t/util/u.cpp" "$U" '#include "vk_mech.hpp"'
check pass "" "$t/common/c.cpp" "$C" '#include "table.h"'
check pass "" "$t/util/u.cpp" "$U" '#include "table_impl.hpp"'
check pass "" "$t/prog_a/a.cpp" "$A" $'#include "loader.h"\n#include "vk_tool.hpp"\n#include "a_low.hpp"'
check fail "includes loader.h of vk_common, which is not below vk_util" "$t/util/u.cpp" "$U" '#include "loader.h"'
check fail "includes loader.h of vk_common, which is not below vk_util" "$t/util/u.cpp" "$U" '  #  include "sub/loader.h" // spaced'
check fail "includes table.h of vk_util, which is not below vk_other" "$t/util/o.cpp" "1 lib vk_other public" '#include "table.h"'
check fail "includes table_impl.hpp, which vk_util keeps to itself (internal/)" "$t/common/c.cpp" "$C" '#include "table_impl.hpp"'
check fail "includes b.hpp of prog_b, another program" "$t/prog_a/a.cpp" "$A" '#include "b.hpp"'
check fail "includes vk_tool.hpp of vk_tools, which is not below vk_common" "$t/common/c.cpp" "$C" '#include "vk_tool.hpp"'
check fail "a_low.hpp of prog_a/a_low, which is not below prog_a/a_mid" "$t/prog_a/a_mid.cpp" "4 prog_a prog_a/a_mid tools" '#include "a_low.hpp"'
# Public C headers.
check pass "" "$t/common/only.h" "$C" $'#pragma once\n/* an umbrella */\n#include "loader.h"'
check fail "a .h is a public C header, at the folder of an installed layer" "$t/prog_a/a.h" "$A" '#pragma once'
check fail "a .h is a public C header, at the folder of an installed layer" "$t/util/internal/i.h" "1 lib vk_util own" '#pragma once'
check fail "a public C header declares in extern \"C\"" "$t/common/bare.h" "$C" $'#pragma once\nint bare(void);'
check fail "a public C header includes the C++ header vk_mech.hpp" "$t/common/mixed.h" "$C" $'#pragma once\n#include "vk_mech.hpp"\nextern "C" int f(void);'
check fail "header name table.h is used twice" "$t/common/table.h" "$C" '#pragma once'
exit $((fails > 0))
