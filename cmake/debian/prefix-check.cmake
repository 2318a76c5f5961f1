# Read by cpack before it installs anything (CPACK_PROJECT_CONFIG_FILE): the
# packages install into /usr, and a build configured for another prefix
# would give them manual pages that name that prefix's paths, and libraries
# outside lib/<triplet>.
if(NOT CPACK_TAVRO_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "the packages install into ${CPACK_PACKAGING_INSTALL_PREFIX}, but this build "
    "is configured for ${CPACK_TAVRO_CONFIGURED_PREFIX}: configure it with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
