#ifndef VELKOR_REPUTATION_H
#define VELKOR_REPUTATION_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
