# Optional peer: absl's flat_hash_map; skipped when absent.
find_package(absl QUIET)
if(absl_FOUND)
  target_link_libraries(bench_hash_tables PRIVATE absl::flat_hash_map absl::hash)
  target_compile_definitions(bench_hash_tables PRIVATE VK_HAVE_ABSL)
else()
  message(STATUS "bench_hash_tables: absl not found, its peer is skipped")
endif()
