# The deployment fixture preloads the sleep stand-in into stepgate, which
# records and shortens the waits between the steps.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} PRELOAD)
add_dependencies(${name} stepgate sealkit)
set_tests_properties(${name} PROPERTIES TIMEOUT 600)
