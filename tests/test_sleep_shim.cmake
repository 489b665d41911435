# The sleep stand-in itself: built in, and preloaded into a program started.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} BUILT_IN)
vk_sleep_shim(${name} PRELOAD)
