# The rig's rooms as libraries. sources.cmake declares them, lowest first:
#   rig_room(NAME [USES room...] [HEADERS header...] [PACKAGES pkg-config-module...]
#            [LINKS target...] SOURCES file...)
# with the headers and sources relative to rig/NAME/. A room may use only rooms
# declared before it, so no two rooms can use each other.
#
# The walls (tests/rooms/ tries each):
# - HEADERS are the room's public headers; any other header in its folder is
#   private to it and does not compile from another room.
# - A room reaches the public headers of the rooms in its USES and nothing else:
#   what a used room uses stays private to it. So USES names every room whose
#   headers the room compiles, those its used rooms' public headers include too.
# - A room's files are compiled from a folder of links of their own, so a
#   relative include (#include "../facts/facts.hpp") finds no other room.
#
# add_rig_rooms(PREFIX [EXCLUDE_FROM_ALL] [OPTIONS compile-option...]) then
# makes a static library PREFIX_<room> of each, and PREFIX, an interface
# library of them all for what stands outside the rooms (tests, bench, tools).
# Outside the rooms, PREFIX_<room> gives the room's public headers and those
# of the rooms it uses.
set(RIG_ROOMS "")

macro(rig_room NAME)
  cmake_parse_arguments(_room "" "" "USES;HEADERS;PACKAGES;LINKS;SOURCES" ${ARGN})
  foreach(_used ${_room_USES})
    if(NOT _used IN_LIST RIG_ROOMS)
      message(FATAL_ERROR "rig room ${NAME} uses ${_used}, which is not a room declared before it")
    endif()
  endforeach()
  foreach(_header ${_room_HEADERS})
    if(NOT EXISTS ${RIG_DIR}/${NAME}/${_header})
      message(FATAL_ERROR "rig room ${NAME} declares the public header ${_header}, which is not in rig/${NAME}/")
    endif()
  endforeach()
  list(APPEND RIG_ROOMS ${NAME})
  set(RIG_${NAME}_USES ${_room_USES})
  set(RIG_${NAME}_HEADERS ${_room_HEADERS})
  set(RIG_${NAME}_PACKAGES ${_room_PACKAGES})
  set(RIG_${NAME}_LINKS ${_room_LINKS})
  list(TRANSFORM _room_SOURCES PREPEND ${RIG_DIR}/${NAME}/)
  set(RIG_${NAME}_SOURCES ${_room_SOURCES})
endmacro()

# Lays out DIR/ROOM/ as links, one a file, to FILES (absolute paths; those in
# rig/ROOM/ keep their place below it, others go by name), made afresh so that
# a header no longer listed is gone. Sets OUT to the links of FILES, in order;
# a file the build makes (in the build folder) stays where it is, so that it
# is still made again when what it is made from changes.
function(_rig_room_links DIR ROOM OUT)
  file(REMOVE_RECURSE ${DIR})
  set(links "")
  foreach(file ${ARGN})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${file} NORMALIZE generated)
    if(generated OR NOT EXISTS ${file})
      list(APPEND links ${file})
      continue()
    endif()
    cmake_path(IS_PREFIX RIG_DIR ${file} NORMALIZE under_rig)
    file(RELATIVE_PATH relative ${RIG_DIR}/${ROOM} ${file})
    if(relative MATCHES "^\\.\\./" OR NOT under_rig)
      get_filename_component(relative ${file} NAME)
    endif()
    set(link ${DIR}/${ROOM}/${relative})
    get_filename_component(folder ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${file} ${link} SYMBOLIC)
    list(APPEND links ${link})
  endforeach()
  set(${OUT} ${links} PARENT_SCOPE)
endfunction()

# The include folders a file of a room that USES those rooms compiles with: its
# own folder of links (OWN) and the public headers of the rooms it uses.
function(_rig_room_includes BASE OWN OUT)
  set(dirs ${OWN})
  foreach(used ${ARGN})
    list(APPEND dirs ${BASE}/public/${used})
  endforeach()
  set(${OUT} ${dirs} PARENT_SCOPE)
endfunction()

function(add_rig_rooms PREFIX)
  cmake_parse_arguments(_rooms "EXCLUDE_FROM_ALL" "" "OPTIONS" ${ARGN})
  set(exclude "")
  if(_rooms_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  find_package(PkgConfig REQUIRED)
  add_library(${PREFIX} INTERFACE)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${PREFIX}_rooms)
  set_property(GLOBAL PROPERTY RIG_ROOMS_${PREFIX} ${base} ${RIG_DIR})
  foreach(room ${RIG_ROOMS})
    set(headers ${RIG_${room}_HEADERS})
    list(TRANSFORM headers PREPEND ${RIG_DIR}/${room}/)
    _rig_room_links(${base}/public/${room} ${room} unused ${headers})
    file(GLOB_RECURSE own_headers CONFIGURE_DEPENDS ${RIG_DIR}/${room}/*.hpp)
    _rig_room_links(${base}/own/${room} ${room} sources ${RIG_${room}_SOURCES} ${own_headers})
    list(LENGTH RIG_${room}_SOURCES count)
    list(SUBLIST sources 0 ${count} sources)

    add_library(${PREFIX}_${room} STATIC ${exclude} ${sources})
    _rig_room_includes(${base} ${base}/own/${room} includes ${RIG_${room}_USES})
    target_include_directories(${PREFIX}_${room} PRIVATE ${includes})
    set_target_properties(${PREFIX}_${room} PROPERTIES RIG_USES "${RIG_${room}_USES}")
    target_include_directories(${PREFIX}_${room} INTERFACE ${base}/public/${room})
    target_compile_options(${PREFIX}_${room} PRIVATE ${_rooms_OPTIONS} -Wall -Wextra)
    # A used room is linked, but its include folders and what it uses do not
    # come along: the room sees only what _rig_room_includes lists.
    foreach(used ${RIG_${room}_USES})
      target_link_libraries(${PREFIX}_${room} PRIVATE $<LINK_ONLY:${PREFIX}_${used}>)
      target_include_directories(${PREFIX}_${room} INTERFACE ${base}/public/${used})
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

# Sources laid out and compiled as files of ROOM would be (a folder of links of
# their own beside the room's headers, the room's include folders), for a test
# about that room alone or a probe of the walls:
#   rig_room_files(PREFIX ROOM NAME SOURCES_OUT INCLUDES_OUT [USES room...] SOURCES file...)
# sets SOURCES_OUT to the sources to compile and INCLUDES_OUT to the include
# folders. USES, when given, stands in for the room's own list (a probe of a
# room that uses just those). NAME names the folder of links.
function(rig_room_files PREFIX ROOM NAME SOURCES_OUT INCLUDES_OUT)
  cmake_parse_arguments(_files "" "" "USES;SOURCES" ${ARGN})
  get_property(where GLOBAL PROPERTY RIG_ROOMS_${PREFIX})
  list(GET where 0 base)
  list(GET where 1 RIG_DIR)
  set(uses ${_files_USES})
  if(NOT uses)
    get_target_property(uses ${PREFIX}_${ROOM} RIG_USES)
  endif()
  set(own ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_room)
  file(GLOB_RECURSE own_headers CONFIGURE_DEPENDS ${RIG_DIR}/${ROOM}/*.hpp)
  _rig_room_links(${own} ${ROOM} links ${_files_SOURCES} ${own_headers})
  list(LENGTH _files_SOURCES count)
  list(SUBLIST links 0 ${count} links)
  _rig_room_includes(${base} ${own} includes ${uses})
  set(${SOURCES_OUT} ${links} PARENT_SCOPE)
  set(${INCLUDES_OUT} ${includes} PARENT_SCOPE)
endfunction()
