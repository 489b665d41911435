# The reconnect pauses are recorded by the sleep stand-in built into the test,
# and shortened except where the server comes back in real time during one.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} BUILT_IN)
