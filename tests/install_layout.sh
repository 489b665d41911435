#!/bin/sh
# Installs the build into a scratch prefix and builds a C program against it
# with nothing but pkg-config, the way an appliance program would.
set -eu
src=$1
build=$2
probe_flags=${3:-}
prefix=$(mktemp -d /tmp/vk-install.XXXXXX)
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/lib/libvelkor.a"
test -f "$prefix/include/velkor/common_util.h"
test -f "$prefix/lib/pkgconfig/velkor.pc"
for p in stepgate sealkit; do
    if [ -x "$build/$p" ]; then test -x "$prefix/sbin/$p"; fi
done
test ! -e "$prefix/sbin/qx_dec.sbin"
# Nothing internal is installed.
test -z "$(ls "$prefix/include/velkor" | grep -v '\.h$' || true)"
cat >"$prefix/probe.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkor/common_util.h>
int main(void)
{
    char out[16];
    int n = base64("abc", out, 3);
    mstack_t *m = mstack_create(64);
    list_head_t head;
    INIT_LIST_HEAD(&head);
    if (n != 4 || memcmp(out, "YWJj", 4) != 0 || m == NULL || !list_empty(&head))
        return 1;
    if (mstack_alloc(m, 64) == NULL || mstack_alloc(m, 1) != NULL)
        return 1;
    printf("%u\n", jhash("", 0, 0));
    free(m);
    return 0;
}
C
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror $probe_flags -o "$prefix/probe" "$prefix/probe.c" $(pkg-config --static --cflags --libs velkor)
"$prefix/probe" >/dev/null
echo "install layout ok: $prefix"
