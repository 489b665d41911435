# Debian packages, cpack -G DEB in the build directory (configured with
# -DCMAKE_INSTALL_PREFIX=/usr for the multiarch libdir): velkor (the tools),
# libvelkor-dev; the programs' debugging information goes to debug/ beside them.
set(VK_DEB_RELEASE 1)
set(VK_DEB_VERSION "${PROJECT_VERSION}-${VK_DEB_RELEASE}")
set(VK_DEB_MAINTAINER "velkor maintainers <maintainers@users.noreply.c-seed-8d063569.example>")
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9n -f -k ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(velkor_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(c tools dev)
  if(c STREQUAL "tools")
    set(pkg velkor)
  else()
    set(pkg libvelkor-dev)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${c})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/${pkg}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${pkg} COMPONENT ${c})
endforeach()
if(DOXYGEN_FOUND)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/libvelkor-dev.doc-base
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base RENAME libvelkor-dev COMPONENT dev)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/prebuild.cmake.in ${CMAKE_BINARY_DIR}/debian/prebuild.cmake @ONLY)

set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VENDOR "velkor")
set(CPACK_PACKAGE_CONTACT "${VK_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/debian/prebuild.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE velkor)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velkor)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# The shared libraries come from dpkg-shlibdeps; tar, gzip, coreutils
# (md5sum) and the shell are essential and need no dependency.
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "gnupg, file")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "appliance upgrade tool and image cipher tool
stepgate installs a software image of the network log and traffic-analysis
appliance as its boot image, or deploys a downloaded package over the running
system and records the new firmware version in the appliance database. It
prints one outcome code and returns it as its exit status.
.
sealkit encrypts a file into the appliance's package format or decrypts one,
and makes and checks detached signatures, driving GnuPG in a private home.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelkor-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# db_api.h includes libpq-fe.h, and programs link -lpq.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpq-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "pkg-config")
# The single package of earlier releases held these files.
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "velkor (<< 1.0.0-1)")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "velkor (<< 1.0.0-1)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "common library of the log and traffic-analysis appliance
The static library libvelkor.a that the appliance's programs link: readers of
the appliance's identity, version and network configuration, a PostgreSQL
access layer, file and event logs, containers (hash tables, patricia tries, an
interval tree), range matching, the configuration loaders, the device registry
and the report-request parser.
.
This package holds the C headers, the library, its pkg-config and CMake
files, the database schema the library expects, the manual pages of the flat
configuration files and of the schema, and the HTML reference.")
include(CPack)
