#ifndef VELKOR_SEGMENTS_H
#define VELKOR_SEGMENTS_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
