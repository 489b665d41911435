#!/bin/bash
# The upgrade tool's units include only downward: main over installation and
# deployment, those over the catalogue, the catalogue over the steps, the
# signature checks and the check of a downloaded program. The build's one
# include check holds the ranks (velkor_program's UNITS); this checks that
# every file of the tool has its rank there and that the check refuses a unit
# that includes one above or beside it. A call into main's file fails to link,
# as main is not in the units' object library.
#   stepgate_units.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=$1
manifest=$2/layers/manifest.txt
fail=0
problem() { echo "stepgate_units: $*" >&2; fail=1; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

declare -A want=([steps]=0 [signing]=0 [trust]=0 [catalogue]=1 [installation]=2 [deploy]=2 [stepgate]=3)
declare -A rank
while read -r r group layer _ path; do
    [[ $group == stepgate ]] || continue
    f=$(basename "$path")
    rank[$f]=$r
    u=${f%%.*}
    [[ $layer == stepgate || $layer == "stepgate/$u" ]] || problem "$f: in layer $layer"
done <"$manifest"
base=${rank[stepgate.cpp]:-}
[[ -n $base ]] || { echo "stepgate_units: stepgate.cpp not in $manifest" >&2; exit 1; }
base=$((base - want[stepgate]))
for f in "$src"/system/version_upgrade/*; do
    f=$(basename "$f")
    u=${f%%.*}
    [[ -n ${rank[$f]:-} ]] || { problem "$f: no rank"; continue; }
    [[ -n ${want[$u]+x} ]] || { problem "$f: a unit this check does not know"; continue; }
    ((rank[$f] - base == want[$u])) || problem "$f: rank $((rank[$f] - base)), not ${want[$u]}"
done

# refused <file> <include> <text>: the check fails with <text> once <file>
# includes <include> (in a copy of the file that the manifest names instead).
refused() {
    local file=$1 inc=$2 text=$3 out
    cp "$src/system/version_upgrade/$file" "$t/$file"
    printf '#include "%s"\n' "$inc" >>"$t/$file"
    sed "s|[^ ]*/system/version_upgrade/$file\$|$t/$file|" "$manifest" >"$t/manifest.txt"
    if out=$(cmake -DMANIFEST="$t/manifest.txt" -P "$src/cmake/check_layers.cmake" 2>&1); then
        problem "$file including $inc passes the check"
    elif [[ $(tr -s ' \n' '  ' <<<"$out") != *"$text"* ]]; then
        problem "$file including $inc: refused without '$text': $out"
    fi
}
cmake -DMANIFEST="$manifest" -P "$src/cmake/check_layers.cmake" >/dev/null 2>&1 ||
    problem "the tree itself fails the check"
refused steps.cpp catalogue.hpp "includes catalogue.hpp of stepgate/catalogue, which is not below stepgate/steps"
refused installation.cpp deploy.hpp "which is not below stepgate/installation"
refused catalogue.cpp stepgate.hpp "which is not below stepgate/catalogue"
refused trust.cpp sealkit.hpp "includes sealkit.hpp of sealkit, another program"
exit $fail
