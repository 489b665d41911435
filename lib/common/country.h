#ifndef VELKOR_COUNTRY_H
#define VELKOR_COUNTRY_H

#include "common_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
