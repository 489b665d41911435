# Every reload waits out its grace period: the sleep stand-in built into the
# test records those waits and shortens them. A table of several hundred
# thousand rows is generated and loaded.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} BUILT_IN)
set_tests_properties(test_country PROPERTIES TIMEOUT 900)
