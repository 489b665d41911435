/* The sleep stand-in's control, for test programs that have it built in. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* From now on a recorded wait lasts 1/divisor of its length (1: the whole
 * wait, for a test that needs real time to pass); returns the previous one. */
int vk_sleep_shim_set_divisor(int divisor);

#ifdef __cplusplus
}
#endif
