# The Debian packages, made by `cpack` in a build directory configured for
# /usr (-DCMAKE_INSTALL_PREFIX=/usr: the manual pages name the paths of the
# configured prefix, and GNUInstallDirs puts the libraries in
# lib/<triplet> for it alone), with CPack's DEB generator:
# - tavro, the core: the default component (the library, its headers, the
#   CMake package and the pkg-config file);
# - tavro-fleet, when the fleet is built: the components fleet (the agent,
#   its library, headers, manual pages, documents, adapters and
#   configuration examples) and fleet-service (its systemd units, system user
#   and sudoers entry); it depends on tavro of the same version.
# Both take the project's version. What debhelper would add (the copyright
# file, the changelog, compressed manual pages, stripped static libraries)
# is debian/package.cmake's, which CPack runs on the staged files; the
# fleet's maintainer scripts are in debian/tavro-fleet/.
if(NOT TAVRO_INSTALL)
  return()
endif()

set(TAVRO_PACKAGE_MAINTAINER "tavro maintainers <maintainers@users.noreply.c-seed-b5a9ae78.example>"
  CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/prefix-check.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/package.cmake)
# For debian/: the configured prefix, which prefix-check.cmake compares
# with the packages' before cpack installs anything, and for package.cmake
# the files it adds and each staged directory (a component or a group of
# them) with its package's name.
set(CPACK_TAVRO_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_TAVRO_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_TAVRO_PACKAGES Unspecified=tavro)

# The core. Its library is static (unless BUILD_SHARED_LIBS), so the host
# programs built against it need nothing of it at run time but ufw and sudo
# (and libnftables, for the nftables path).
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tavro)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "ufw, sudo")
# With the nftables path, what links the library links libnftables too
# (tavro.pc, the CMake package).
if(TAVRO_NFTABLES)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "libnftables-dev")
endif()
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "timed address bans in the host firewall (C++ library)
tavro is a C++17 library for server programs that shut out an abusive
network address for a while. A ban adds a deny rule with ufw through sudo,
is kept in a plain-text file so that a crash or restart loses nothing, and
is lifted on time by a background thread.
.
This package holds the static library, its headers, a CMake package
(find_package(tavro)) and a pkg-config file.")

if(TARGET tavro-fleet)
  # The units name the program by its place in the package.
  if(NOT CMAKE_INSTALL_BINDIR STREQUAL "bin")
    message(FATAL_ERROR "the fleet's systemd unit runs /usr/bin/tavro-fleet, but CMAKE_INSTALL_BINDIR "
      "is ${CMAKE_INSTALL_BINDIR}")
  endif()
  list(APPEND CPACK_COMPONENTS_ALL fleet fleet-service)
  set(CPACK_COMPONENT_FLEET_GROUP fleet)
  set(CPACK_COMPONENT_FLEET-SERVICE_GROUP fleet)
  list(APPEND CPACK_TAVRO_PACKAGES fleet=tavro-fleet)
  set(CPACK_DEBIAN_FLEET_PACKAGE_NAME tavro-fleet)
  set(CPACK_DEBIAN_FLEET_PACKAGE_SECTION net)
  # sudo 1.9.10 reads the regular expressions of the sudoers entry; the
  # postinst runs systemd-sysusers. dpkg-shlibdeps adds the libraries.
  set(CPACK_DEBIAN_FLEET_PACKAGE_DEPENDS
    "tavro (= ${PROJECT_VERSION}), ufw, sudo (>= 1.9.10), systemd | systemd-standalone-sysusers | systemd-sysusers")
  # What a program built against the fleet's library needs.
  set(CPACK_DEBIAN_FLEET_PACKAGE_SUGGESTS "libnats-dev")
  set(CPACK_DEBIAN_FLEET_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/tavro-fleet/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/tavro-fleet/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/tavro-fleet/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/tavro-fleet/postrm)
  set(CPACK_DEBIAN_FLEET_DESCRIPTION "shares a host's address bans with a fleet of hosts
tavro-fleet runs one member of a fleet on each host. A ban made on one host
is put in force there at once with ufw and published on a NATS JetStream
stream; every other member applies it for the same length of time, and
lifts it when its origin does.
.
This package holds the agent with its systemd units (not enabled): one
for the ufw path, with its sudoers entry (commented out), and one for the
nftables path, which runs with CAP_NET_ADMIN alone; its system user, the
adapters for fail2ban and sshguard, example configurations, and the
fleet's static library and headers.")
endif()

include(CPack)
