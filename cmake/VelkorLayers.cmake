# The layers of the library and the programs above them, and the one check of
# their includes.
#
# Each folder is one layer and one object library, declared bottom up. A layer
# sees its own headers, those of every layer below it, and its internal/
# subfolder, which no other layer sees. Its .h files are public C headers,
# installed flat under include/velkor; its other headers are .hpp. The layers
# of the installed library are combined into libvelkor.a (velkor_library). A
# program is an object library of its units plus its main, so that a unit's
# call up into main's file fails to link; its units may be ranked among
# themselves. The check (check_layers.cmake) reads the folders alone.

set(VK_LAYER_RANK 0)
set(VK_LAYER_BELOW "")
set(VELKOR_LAYER_TARGETS)
set(VELKOR_PUBLIC_HEADER_DIRS)
set(VELKOR_PUBLIC_HEADERS)
set(VK_LAYER_MANIFEST)

# Adds the headers and sources of a folder to the list the check reads, one
# line a file: "<rank> <group> <layer> <where> <path>", where <group> is "lib"
# for a layer of the library or the program's name, and <where> is "public"
# (the folder of an installed layer), "own" (an internal/ subfolder) or
# "tools" (the folder of a layer or program that is not installed).
macro(vk_layer_manifest rank group layer where dir)
  file(GLOB vk_files CONFIGURE_DEPENDS ${dir}/*.c ${dir}/*.cpp ${dir}/*.h ${dir}/*.hpp)
  foreach(f ${vk_files})
    string(APPEND VK_LAYER_MANIFEST "${rank} ${group} ${layer} ${where} ${f}\n")
  endforeach()
endmacro()

# velkor_layer(<target> <folder> [NOT_INSTALLED])
# The next layer up. NOT_INSTALLED: the programs' own layer above the
# installed library, kept out of libvelkor.a and include/velkor: a static
# library of the build tree that links the installed one.
function(velkor_layer target dir)
  cmake_parse_arguments(L "NOT_INSTALLED" "" "" ${ARGN})
  set(d ${CMAKE_SOURCE_DIR}/${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.c ${d}/*.cpp ${d}/internal/*.c ${d}/internal/*.cpp)
  if(L_NOT_INSTALLED)
    add_library(${target} STATIC ${srcs})
  else()
    add_library(${target} OBJECT ${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${d})
  if(EXISTS ${d}/internal)
    target_include_directories(${target} PRIVATE ${d}/internal)
  endif()
  if(VK_LAYER_BELOW)
    target_link_libraries(${target} PUBLIC ${VK_LAYER_BELOW})
  else()
    target_link_libraries(${target} PUBLIC PostgreSQL::PostgreSQL Threads::Threads)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_dependencies(${target} velkor_layers)
  vk_harden(${target})
  if(L_NOT_INSTALLED)
    vk_layer_manifest(${VK_LAYER_RANK} lib ${target} tools ${d})
  else()
    vk_layer_manifest(${VK_LAYER_RANK} lib ${target} public ${d})
    file(GLOB hdrs CONFIGURE_DEPENDS ${d}/*.h)
    set(VELKOR_PUBLIC_HEADERS ${VELKOR_PUBLIC_HEADERS} ${hdrs} PARENT_SCOPE)
    set(VELKOR_PUBLIC_HEADER_DIRS ${VELKOR_PUBLIC_HEADER_DIRS} ${d} PARENT_SCOPE)
    set(VELKOR_LAYER_TARGETS ${VELKOR_LAYER_TARGETS} ${target} PARENT_SCOPE)
  endif()
  vk_layer_manifest(${VK_LAYER_RANK} lib ${target} own ${d}/internal)
  set(VK_LAYER_MANIFEST ${VK_LAYER_MANIFEST} PARENT_SCOPE)
  math(EXPR next "${VK_LAYER_RANK} + 1")
  set(VK_LAYER_RANK ${next} PARENT_SCOPE)
  set(VK_LAYER_BELOW ${target} PARENT_SCOPE)
endfunction()

# velkor_library(<target>)
# The installed archive: the objects of every installed layer declared so far.
function(velkor_library name)
  set(objs)
  foreach(t ${VELKOR_LAYER_TARGETS})
    list(APPEND objs $<TARGET_OBJECTS:${t}>)
  endforeach()
  add_library(${name} STATIC ${objs})
  add_library(velkor::${name} ALIAS ${name})
  # In the build tree a user (the tests, benchmarks and fuzzers) sees every
  # layer, their own headers too; installed, only include/velkor.
  foreach(d ${VELKOR_PUBLIC_HEADER_DIRS})
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${d}>)
    if(EXISTS ${d}/internal)
      target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${d}/internal>)
    endif()
  endforeach()
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/velkor>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC PostgreSQL::PostgreSQL Threads::Threads)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # The layers declared after it stand on it whole.
  set(VK_LAYER_BELOW ${name} PARENT_SCOPE)
endfunction()

# velkor_program(<name> <folder> [INSTALL] [UNITS <units>...] [USES <layer>...])
# A program: its main in <folder>/<name>.cpp, its other sources the object
# library <name>_units that the program and the tests link. UNITS ranks the
# units from the bottom, one argument a rank ("steps signing" is two units of
# one rank); main is above them all, and a unit includes only lower ranks.
# USES: the programs' own layers it links, beside the library.
function(velkor_program name dir)
  cmake_parse_arguments(P "INSTALL" "" "UNITS;USES" ${ARGN})
  set(d ${CMAKE_SOURCE_DIR}/${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
  if(NOT srcs)
    return()
  endif()
  set(main ${d}/${name}.cpp)
  set(units ${srcs})
  list(REMOVE_ITEM units ${main})
  if(units AND EXISTS ${main})
    add_library(${name}_units OBJECT ${units})
    target_include_directories(${name}_units PUBLIC ${d})
    target_link_libraries(${name}_units PUBLIC velkor ${P_USES})
    add_dependencies(${name}_units velkor_layers)
    add_executable(${name} ${main})
    target_link_libraries(${name} PRIVATE ${name}_units)
  else()
    add_executable(${name} ${srcs})
  endif()
  target_include_directories(${name} PRIVATE ${d})
  target_link_libraries(${name} PRIVATE velkor ${P_USES})
  add_dependencies(${name} velkor_layers)
  if(P_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
    vk_harden_program(${name})
  endif()

  # Every file by its unit (its name up to the first dot) and the unit's rank.
  file(GLOB files CONFIGURE_DEPENDS ${d}/*.c ${d}/*.cpp ${d}/*.h ${d}/*.hpp)
  list(LENGTH P_UNITS top)
  foreach(f ${files})
    get_filename_component(n ${f} NAME)
    string(REGEX REPLACE "\\..*$" "" u "${n}")
    set(rank)
    if(NOT P_UNITS OR u STREQUAL name)
      set(rank ${top})
    else()
      set(i 0)
      foreach(group ${P_UNITS})
        string(REPLACE " " ";" group "${group}")
        if(u IN_LIST group)
          set(rank ${i})
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
    if(rank STREQUAL "")
      message(FATAL_ERROR "${f}: unit ${u} of ${name} has no rank in velkor_program's UNITS")
    endif()
    math(EXPR rank "${VK_LAYER_RANK} + ${rank}")
    set(layer ${name})
    if(P_UNITS AND NOT u STREQUAL name)
      set(layer ${name}/${u})
    endif()
    string(APPEND VK_LAYER_MANIFEST "${rank} ${name} ${layer} tools ${f}\n")
  endforeach()
  set(VK_LAYER_MANIFEST ${VK_LAYER_MANIFEST} PARENT_SCOPE)
endfunction()

# The include check, run before anything is compiled: a file that includes a
# header of a layer above its own or beside it, of another program, or from
# another layer's internal/ folder fails the build, and so does a .h that is not
# a public C header (see check_layers.cmake). Called once, after the programs.
function(velkor_layer_check)
  set(out ${CMAKE_BINARY_DIR}/layers)
  file(CONFIGURE OUTPUT ${out}/manifest.txt CONTENT "${VK_LAYER_MANIFEST}")
  string(REGEX MATCHALL "[^\n]+" lines "${VK_LAYER_MANIFEST}")
  set(files)
  foreach(l ${lines})
    string(REGEX REPLACE "^[^ ]+ [^ ]+ [^ ]+ [^ ]+ " "" f "${l}")
    list(APPEND files ${f})
  endforeach()
  add_custom_command(OUTPUT ${out}/checked.stamp
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${out}/manifest.txt -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/checked.stamp
    DEPENDS ${out}/manifest.txt ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${files}
    COMMENT "Checking the includes of the layers")
  add_custom_target(velkor_layers DEPENDS ${out}/checked.stamp)
endfunction()
