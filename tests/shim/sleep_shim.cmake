# The sleep stand-in (sleep_shim.c) for a test whose code waits fixed times.
#   vk_sleep_shim(<test> BUILT_IN)  linked into the test program, for the library's
#                                   own waits; recorded to VK_SLEEP_LOG, set here
#   vk_sleep_shim(<test> PRELOAD)   built as a preload library for the programs the
#                                   test starts; its path is VK_SLEEP_SHIM
if(NOT TARGET vk_sleep_shim)
  add_library(vk_sleep_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/sleep_shim.c)
  # Without the sanitizers: it is preloaded into programs built without them too.
  set_property(TARGET vk_sleep_shim PROPERTY COMPILE_OPTIONS -Wall -Wextra)
  set_property(TARGET vk_sleep_shim PROPERTY LINK_OPTIONS "")
endif()

function(vk_sleep_shim test how)
  if(how STREQUAL "BUILT_IN")
    target_sources(${test} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sleep_shim.c)
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VK_SLEEP_LOG=/tmp/vk_waits.log")
  elseif(how STREQUAL "PRELOAD")
    add_dependencies(${test} vk_sleep_shim)
    target_compile_definitions(${test} PRIVATE VK_SLEEP_SHIM="$<TARGET_FILE:vk_sleep_shim>")
  else()
    message(FATAL_ERROR "vk_sleep_shim: BUILT_IN or PRELOAD, not ${how}")
  endif()
endfunction()
