/* The sleep stand-in's controls, for test programs that have it built in. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* From now on a recorded wait lasts 1/divisor of its length (1: the whole
 * wait, for a test that needs real time to pass); returns the previous one. */
int vk_sleep_shim_set_divisor(int divisor);

/* From now on each recorded wait of the calling thread runs fn(seconds, arg)
 * instead of waiting, e.g. to bring a server back during a pause; waits made
 * inside fn are not handed to it again. NULL: the thread waits again. */
typedef void (*vk_sleep_shim_hook_t)(double seconds, void* arg);
void vk_sleep_shim_on_wait(vk_sleep_shim_hook_t fn, void* arg);

#ifdef __cplusplus
}
#endif
