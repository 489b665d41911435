#!/bin/bash
# The upgrade tool's units call only downward: main over installation and
# deployment, those over the catalogue, the steps, the signature checks and the
# check of a downloaded program, and nothing calls back up. Checked on the objects (the calls the linker resolves
# between units) and on the sources (which unit headers each file includes).
#   stepgate_units.sh SOURCE_DIR OBJECT...
set -euo pipefail
src=$1/system/version_upgrade
shift
fail=0
problem() { echo "stepgate_units: $*" >&2; fail=1; }

# Lower ranks are lower units; a unit uses only units of a lower rank.
declare -A rank=([steps]=0 [signing]=0 [trust]=0 [catalogue]=1 [installation]=2 [deploy]=2 [stepgate]=3)
unit_of() { local b; b=$(basename "$1"); echo "${b%%.*}"; }

(($# > 0)) || { echo "stepgate_units: no objects given" >&2; exit 1; }
declare -A owner
for obj in "$@"; do
    u=$(unit_of "$obj")
    [[ -n ${rank[$u]+x} ]] || { problem "$u: unit without a rank"; continue; }
    while read -r _ type sym; do
        [[ $type == [TDBR] ]] && owner[$sym]=$u
    done < <(nm --defined-only -g "$obj")
done

edges=0
for obj in "$@"; do
    u=$(unit_of "$obj")
    [[ -n ${rank[$u]+x} ]] || continue
    while read -r sym; do
        v=${owner[$sym]:-}
        [[ -z $v || $v == "$u" ]] && continue
        edges=$((edges + 1))
        ((rank[$v] < rank[$u])) || problem "$u calls up or across into $v: $(c++filt "$sym")"
    done < <(nm -u "$obj" | awk '{print $NF}')
done
# Main uses the flows below it: no edges at all means the objects were not read.
((edges > 0)) || problem "no calls between units found"

for f in "$src"/*.cpp "$src"/*.h; do
    u=$(unit_of "$f")
    [[ -n ${rank[$u]+x} ]] || { problem "$(basename "$f"): unit without a rank"; continue; }
    while read -r h; do
        v=${h%.h}
        [[ -n ${rank[$v]+x} && $v != "$u" ]] || continue
        ((rank[$v] < rank[$u])) || problem "$(basename "$f") includes $h, a unit above or beside it"
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
exit $fail
