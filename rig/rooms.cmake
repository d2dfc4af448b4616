# The rig's rooms as libraries. sources.cmake declares them, lowest first:
#   rig_room(NAME [USES room...] [PACKAGES pkg-config-module...] [LINKS target...] SOURCES file...)
# with the sources relative to rig/NAME/. A room may use only rooms declared
# before it, so no two rooms can use each other.
# add_rig_rooms(PREFIX [EXCLUDE_FROM_ALL] [OPTIONS compile-option...]) then
# makes a static library PREFIX_<room> of each, and PREFIX, an interface
# library of them all for what stands outside the rooms (tests, bench, tools).
# A room's sources see its own headers and those of the rooms it uses (and
# theirs): each room's headers are reached through a folder of its own, so an
# include of any other room fails to compile.
set(RIG_ROOMS "")

macro(rig_room NAME)
  cmake_parse_arguments(_room "" "" "USES;PACKAGES;LINKS;SOURCES" ${ARGN})
  foreach(_used ${_room_USES})
    if(NOT _used IN_LIST RIG_ROOMS)
      message(FATAL_ERROR "rig room ${NAME} uses ${_used}, which is not a room declared before it")
    endif()
  endforeach()
  list(APPEND RIG_ROOMS ${NAME})
  set(RIG_${NAME}_USES ${_room_USES})
  set(RIG_${NAME}_PACKAGES ${_room_PACKAGES})
  set(RIG_${NAME}_LINKS ${_room_LINKS})
  list(TRANSFORM _room_SOURCES PREPEND ${RIG_DIR}/${NAME}/)
  set(RIG_${NAME}_SOURCES ${_room_SOURCES})
endmacro()

function(add_rig_rooms PREFIX)
  cmake_parse_arguments(_rooms "EXCLUDE_FROM_ALL" "" "OPTIONS" ${ARGN})
  set(exclude "")
  if(_rooms_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  find_package(PkgConfig REQUIRED)
  add_library(${PREFIX} INTERFACE)
  foreach(room ${RIG_ROOMS})
    set(include_dir ${CMAKE_CURRENT_BINARY_DIR}/${PREFIX}_include/${room})
    file(MAKE_DIRECTORY ${include_dir})
    file(CREATE_LINK ${RIG_DIR}/${room} ${include_dir}/${room} SYMBOLIC)
    add_library(${PREFIX}_${room} STATIC ${exclude} ${RIG_${room}_SOURCES})
    target_include_directories(${PREFIX}_${room} PUBLIC ${include_dir})
    target_compile_options(${PREFIX}_${room} PRIVATE ${_rooms_OPTIONS} -Wall -Wextra)
    foreach(used ${RIG_${room}_USES})
      target_link_libraries(${PREFIX}_${room} PUBLIC ${PREFIX}_${used})
    endforeach()
    foreach(package ${RIG_${room}_PACKAGES})
      string(MAKE_C_IDENTIFIER "RIG_PKG_${package}" var)
      if(NOT TARGET PkgConfig::${var})
        pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${package})
      endif()
      target_link_libraries(${PREFIX}_${room} PUBLIC PkgConfig::${var})
    endforeach()
    target_link_libraries(${PREFIX}_${room} PUBLIC ${RIG_${room}_LINKS})
    target_link_libraries(${PREFIX} INTERFACE ${PREFIX}_${room})
  endforeach()
endfunction()
