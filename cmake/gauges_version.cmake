# The project's one version, kept in VERSION: sets GAUGES_VERSION and writes the
# header the native side reads it from (GAUGES_GENERATED_DIR/gauges_version.hpp).
# Included by the top level and by the fuzz project.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../VERSION GAUGES_VERSION LIMIT_COUNT 1)
# A changed VERSION configures the build again, so the new version gets compiled in.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
set(GAUGES_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gauges_version.hpp.in ${GAUGES_GENERATED_DIR}/gauges_version.hpp @ONLY)
