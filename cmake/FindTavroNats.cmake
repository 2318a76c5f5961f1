# Finds the engine's C client (Debian: libnats-dev) and defines the imported
# target tavro::nats. Debian's own CMake package names a static library that
# the package does not ship, so the header and library are looked up here.
find_path(TAVRO_NATS_INCLUDE_DIR nats/nats.h)
find_library(TAVRO_NATS_LIBRARY nats)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TavroNats DEFAULT_MSG TAVRO_NATS_LIBRARY TAVRO_NATS_INCLUDE_DIR)
mark_as_advanced(TAVRO_NATS_INCLUDE_DIR TAVRO_NATS_LIBRARY)
if(TavroNats_FOUND AND NOT TARGET tavro::nats)
  add_library(tavro::nats UNKNOWN IMPORTED)
  set_target_properties(tavro::nats PROPERTIES
    IMPORTED_LOCATION "${TAVRO_NATS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVRO_NATS_INCLUDE_DIR}")
endif()
