# Optional peer: libiitii (header library on mmap_allocator, OpenMP and
# 16-byte atomics); skipped when absent. Its unit is built as C++17.
include(CheckIncludeFileCXX)
check_include_file_cxx(iitii.h VK_HAVE_IITII_H)
find_package(OpenMP QUIET COMPONENTS CXX)
find_library(VK_MMAP_ALLOCATOR mmap_allocator)
find_library(VK_ATOMIC NAMES atomic libatomic.so.1)
if(VK_HAVE_IITII_H AND OpenMP_CXX_FOUND AND VK_MMAP_ALLOCATOR AND VK_ATOMIC)
  target_sources(bench_aait PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench_aait_iitii.cc)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/bench_aait_iitii.cc PROPERTIES
    COMPILE_OPTIONS "-std=c++17;-w")
  target_link_libraries(bench_aait PRIVATE OpenMP::OpenMP_CXX ${VK_MMAP_ALLOCATOR} ${VK_ATOMIC})
  target_compile_definitions(bench_aait PRIVATE VK_HAVE_IITII)
else()
  message(STATUS "bench_aait: libiitii not usable here, its peer is skipped")
endif()
