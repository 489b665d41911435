# Language standards, warnings, sanitizers, the packages the build needs, and
# the distribution's hardening flags for the code that ships.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_compile_options(-Wall -Wextra)
if(VELKOR_WERROR)
  add_compile_options(-Werror)
endif()
if(VELKOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELKOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

include(GNUInstallDirs)
find_package(PkgConfig REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(Threads REQUIRED)

# Hardening wherever the code is optimised (the sanitizer and fuzzing builds
# have their own instrumentation): fortified C library calls and the strong
# stack protector for the library and the programs, PIE and full RELRO for the
# installed programs.
set(VK_HARDEN OFF)
if(VELKOR_HARDENING AND NOT (VELKOR_SANITIZE OR VELKOR_TSAN OR VELKOR_FUZZ))
  set(VK_HARDEN ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
function(vk_harden target)
  if(VK_HARDEN)
    target_compile_options(${target} PRIVATE -fstack-protector-strong
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endfunction()
function(vk_harden_program name)
  if(NOT VK_HARDEN)
    return()
  endif()
  vk_harden(${name})
  if(TARGET ${name}_units)
    vk_harden(${name}_units)
    # The program's units are compiled as its main is, for the one PIE.
    target_compile_options(${name}_units PRIVATE -fPIE)
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(${name} PRIVATE -Wl,-z,relro -Wl,-z,now)
endfunction()
