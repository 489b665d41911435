# What is installed, in two components that are also the Debian packages:
# tools (the programs, installed by velkor_program, and their pages) and dev
# (the library, its headers, pkg-config and CMake files, the pages of the
# files and tables it reads, the schema and the reference manual).

# The version of the installed library, for programs that test it at compile time.
configure_file(${CMAKE_SOURCE_DIR}/cmake/velkor_version.h.in ${CMAKE_BINARY_DIR}/include/velkor_version.h @ONLY)
list(APPEND VELKOR_PUBLIC_HEADERS ${CMAKE_BINARY_DIR}/include/velkor_version.h)

# The only artefact is a static archive of C++ code: a C program links it with
# the C++ runtime libraries the C compiler does not add on its own.
set(VK_CXX_RUNTIME_LIBS)
foreach(l ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  if(NOT l IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT l IN_LIST VK_CXX_RUNTIME_LIBS)
    list(APPEND VK_CXX_RUNTIME_LIBS ${l})
  endif()
endforeach()
target_link_libraries(velkor INTERFACE $<INSTALL_INTERFACE:${VK_CXX_RUNTIME_LIBS}>)

# The library and its headers.
install(TARGETS velkor EXPORT velkorTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${VELKOR_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkor COMPONENT dev)

# pkg-config: the prefix is found from where velkor.pc lies, so the installed
# tree stays right for any prefix, libdir depth (multiarch) or staging root.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VK_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" vk_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(part ${vk_parts})
    if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
      string(APPEND VK_PC_PREFIX "/..")
    endif()
  endforeach()
  set(VK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# libpq's include directory comes from its own .pc (Requires.private); the
# link is named directly, as libpq is linked shared.
set(VK_PQ_LIBS "-lpq")
get_filename_component(vk_pq_dir "${PostgreSQL_LIBRARY}" DIRECTORY)
if(vk_pq_dir AND NOT vk_pq_dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(VK_PQ_LIBS "-L${vk_pq_dir} -lpq")
endif()
set(VK_PC_RUNTIME_LIBS)
foreach(l ${VK_CXX_RUNTIME_LIBS})
  string(APPEND VK_PC_RUNTIME_LIBS " -l${l}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/velkor.pc.in ${CMAKE_BINARY_DIR}/velkor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake package: find_package(velkor CONFIG) gives the target velkor::velkor.
include(CMakePackageConfigHelpers)
set(VELKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkor)
install(EXPORT velkorTargets NAMESPACE velkor:: DESTINATION ${VELKOR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/velkorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/velkorConfig.cmake INSTALL_DESTINATION ${VELKOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/velkorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/velkorConfig.cmake ${CMAKE_BINARY_DIR}/velkorConfigVersion.cmake
  DESTINATION ${VELKOR_CMAKE_DIR} COMPONENT dev)

# Manual pages, one file per page under man/<name>.<section>, installed
# compressed: the programs' (section 8) with the tools, the others (the
# files and tables a program of the library's reads) with dev.
file(GLOB VELKOR_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
set(VK_MAN_GZ)
foreach(page ${VELKOR_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${page}")
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${page} ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND VK_MAN_GZ ${gz})
  if(section STREQUAL "8")
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  else()
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT dev)
  endif()
endforeach()
add_custom_target(velkor_man ALL DEPENDS ${VK_MAN_GZ})

# Reference manual from the header comments and doc/mainpage.md (HTML under
# build/docs, installed with dev); Doxygen is optional. Only what carries a
# comment is listed, so a missing comment is a warning in
# build/docs/warnings.log (the docs_warnings test fails on any).
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_PROJECT_NAME "velkor")
  set(DOXYGEN_PROJECT_NUMBER "${PROJECT_VERSION}")
  set(DOXYGEN_PROJECT_BRIEF "Common library of the log and traffic-analysis appliance")
  set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_OPTIMIZE_OUTPUT_FOR_C YES)
  set(DOXYGEN_EXTRACT_STATIC YES)
  set(DOXYGEN_EXTRACT_ALL NO)
  set(DOXYGEN_TYPEDEF_HIDES_STRUCT YES)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
  set(DOXYGEN_MACRO_EXPANSION YES)
  set(DOXYGEN_PREDEFINED "VK_STATIC_ASSERT(cond,msg)=" "__attribute__(x)=")
  set(DOXYGEN_HAVE_DOT NO)
  set(DOXYGEN_WARN_NO_PARAMDOC YES)
  set(DOXYGEN_WARN_LOGFILE ${CMAKE_BINARY_DIR}/docs/warnings.log)
  set(DOXYGEN_QUIET YES)
  set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${CMAKE_SOURCE_DIR}/doc/mainpage.md)
  # No search box: its scripts would be the only ones besides the menus.
  set(DOXYGEN_SEARCHENGINE NO)
  set(DOXYGEN_HTML_TIMESTAMP NO)
  doxygen_add_docs(docs ${CMAKE_SOURCE_DIR}/doc/mainpage.md ${VELKOR_PUBLIC_HEADERS} ALL
    COMMENT "HTML reference in ${CMAKE_BINARY_DIR}/docs/html")
  install(DIRECTORY ${CMAKE_BINARY_DIR}/docs/html
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvelkor-dev COMPONENT dev)
else()
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "doxygen not found: docs skipped")
endif()

# The database schema the library reads and writes, for a consumer to load.
install(FILES ${CMAKE_SOURCE_DIR}/share/schema.sql
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/velkor COMPONENT dev)
