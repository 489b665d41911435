# The uname stand-in: linked into this test (for the library's own calls) and
# built as a preload library for the programs the test starts.
if(NOT TARGET vk_uname_shim)
  add_library(vk_uname_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/shim/uname_shim.c)
endif()
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/shim/uname_shim.c)
add_dependencies(${name} vk_uname_shim stepgate qx_dec.sbin)
target_compile_definitions(${name} PRIVATE VK_UNAME_SHIM="$<TARGET_FILE:vk_uname_shim>")
