# Finds libnftables (Debian: libnftables-dev) and defines the imported target
# tavro::nftables. Looked up by header and library, so that no pkg-config is
# needed.
find_path(TAVRO_NFTABLES_INCLUDE_DIR nftables/libnftables.h)
find_library(TAVRO_NFTABLES_LIBRARY nftables)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TavroNftables DEFAULT_MSG
  TAVRO_NFTABLES_LIBRARY TAVRO_NFTABLES_INCLUDE_DIR)
mark_as_advanced(TAVRO_NFTABLES_INCLUDE_DIR TAVRO_NFTABLES_LIBRARY)
if(TavroNftables_FOUND AND NOT TARGET tavro::nftables)
  add_library(tavro::nftables UNKNOWN IMPORTED)
  set_target_properties(tavro::nftables PROPERTIES
    IMPORTED_LOCATION "${TAVRO_NFTABLES_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVRO_NFTABLES_INCLUDE_DIR}")
endif()
