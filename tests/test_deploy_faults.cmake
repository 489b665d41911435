# Failed deployments wait through every retry; the sleep stand-in preloaded into
# stepgate records those waits and shortens them.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} PRELOAD)
add_dependencies(${name} stepgate sealkit)
set_tests_properties(${name} PROPERTIES TIMEOUT 600)
