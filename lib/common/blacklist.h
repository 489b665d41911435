#ifndef VELKOR_BLACKLIST_H
#define VELKOR_BLACKLIST_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
