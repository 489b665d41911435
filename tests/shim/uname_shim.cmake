# The uname stand-in (uname_shim.c) for a test that needs another kernel release.
#   vk_uname_shim(<test> LINKED)   linked into the test program, for the library's
#                                  own calls
#   vk_uname_shim(<test> PRELOAD)  built as a preload library for the programs the
#                                  test starts; its path is VK_UNAME_SHIM
if(NOT TARGET vk_uname_shim)
  add_library(vk_uname_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/uname_shim.c)
endif()

function(vk_uname_shim test how)
  if(how STREQUAL "LINKED")
    target_sources(${test} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/uname_shim.c)
  elseif(how STREQUAL "PRELOAD")
    add_dependencies(${test} vk_uname_shim)
    target_compile_definitions(${test} PRIVATE VK_UNAME_SHIM="$<TARGET_FILE:vk_uname_shim>")
  else()
    message(FATAL_ERROR "vk_uname_shim: LINKED or PRELOAD, not ${how}")
  endif()
endfunction()
