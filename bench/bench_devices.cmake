# Needs the sandbox harness (a throwaway PostgreSQL server) from the tests.
if(TARGET vk_testsupport)
  target_link_libraries(bench_devices PRIVATE vk_testsupport)
else()
  set_target_properties(bench_devices PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "bench_devices needs the tests' sandbox harness (VELKOR_TESTS=ON)")
endif()
