# Deployments wait 3, 4 and 8 seconds between their steps: the sleep stand-in
# preloaded into stepgate records and shortens them. The newer generation is
# reached through the uname stand-in preloaded into the programs.
include(${CMAKE_CURRENT_SOURCE_DIR}/shim/sleep_shim.cmake)
vk_sleep_shim(${name} PRELOAD)
if(NOT TARGET vk_uname_shim)
  add_library(vk_uname_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shim/uname_shim.c)
endif()
add_dependencies(${name} vk_uname_shim stepgate sealkit qx_dec.sbin)
target_compile_definitions(${name} PRIVATE VK_UNAME_SHIM="$<TARGET_FILE:vk_uname_shim>")
set_tests_properties(${name} PROPERTIES TIMEOUT 600)
# The check of the downloaded cipher tool is a unit of stepgate, built in here too.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/system/version_upgrade/trust.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/system/version_upgrade)
