# Starts its own throwaway server through the test harness.
if(TARGET vk_testsupport)
  target_link_libraries(bench_loaders PRIVATE vk_testsupport)
else()
  set_target_properties(bench_loaders PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
