# The reconnect pauses are recorded by the sleep stand-in built into the test,
# and shortened, or spent bringing the server back.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} BUILT_IN)
