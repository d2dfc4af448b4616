# The rig's rooms, lowest first: each a folder and a library, with the rooms it
# uses, the packages it links and its sources (see rooms.cmake). The rig itself
# (rig/CMakeLists.txt), its tests, bench and the libFuzzer targets
# (fuzz/CMakeLists.txt) all build from these lists.
set(RIG_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${RIG_DIR}/rooms.cmake)

# USES names every room whose headers a room compiles: the host's public
# headers include cpu, pe and regions (and pe's include common), so a room
# that uses the host names those too. HEADERS are a room's public headers.
rig_room(common HEADERS text.hpp files.hpp stop.hpp stream.hpp checks.hpp
         SOURCES text.cpp files.cpp stop.cpp stream.cpp)
rig_room(pe USES common HEADERS pe_image.hpp reader.hpp format.hpp SOURCES pe_image.cpp)
rig_room(cpu USES common HEADERS cpu.hpp PACKAGES unicorn
         SOURCES cpu.cpp memory.cpp calls.cpp trampolines.cpp contract.cpp fault_locator.cpp)
rig_room(regions USES common HEADERS regions.hpp SOURCES regions.cpp)
rig_room(host USES common pe cpu regions HEADERS host.hpp layout.hpp account.hpp events.hpp services.hpp mouse_events.hpp
         drawn_area.hpp
         SOURCES host.cpp wsprintf.cpp events.cpp account.cpp mouse_events.cpp drawn_area.cpp)
rig_room(values USES common pe cpu regions host HEADERS values.hpp SOURCES values.cpp)
# What each gauge does with its tokens and clicks, in words, and its arithmetic.
rig_room(facts USES common pe cpu regions host HEADERS facts.hpp SOURCES facts.cpp)
rig_room(render USES common pe cpu regions host values HEADERS render.hpp animation.hpp PACKAGES cairo libgif
         SOURCES render.cpp animation.cpp)
rig_room(inspect USES common pe cpu regions host HEADERS inspect.hpp json_view.hpp PACKAGES capstone nlohmann_json
         SOURCES inspect.cpp json_view.cpp)
# A whole panel: its configuration (panel.cfg) read and checked, its windows
# drawn with every gauge placed and sized by its line, one simulator state.
rig_room(cockpit USES common pe cpu regions host values render inspect
         HEADERS account.hpp background.hpp config.hpp findings.hpp json_view.hpp panel.hpp placement.hpp
         PACKAGES nlohmann_json
         SOURCES findings.cpp config.cpp background.cpp placement.cpp panel.cpp account.cpp json_view.cpp)
rig_room(script USES common pe cpu regions host values render cockpit HEADERS script.hpp session.hpp verbs.hpp
         SOURCES script.cpp verbs.cpp session.cpp)
# The live panel, by role: the HTTP server on Boost.Beast (headers only; listener and session), the
# API's route table, the panel, each gauge's worker thread and what the page shows of it, a script
# playing (the conductor), the log, the window the page draws them in.
rig_room(serve USES common pe cpu regions host values render facts inspect cockpit script HEADERS server.hpp http.hpp
         PACKAGES nlohmann_json LINKS Boost::headers
         SOURCES http.cpp http_listener.cpp http_session.cpp routes.cpp server.cpp
                 panel.cpp gauge.cpp gauge_view.cpp conductor.cpp log.cpp window.cpp)
rig_room(fuzz USES common pe cpu regions host facts HEADERS fuzz.hpp
         SOURCES engine.cpp generators.cpp gauges/autopilot.cpp gauges/com.cpp gauges/radalt.cpp gauges/glideslope.cpp)
rig_room(cli USES common pe cpu regions host values inspect render cockpit script fuzz serve HEADERS cli.hpp
         SOURCES cli.cpp module_commands.cpp picture_commands.cpp panel_command.cpp fuzz_command.cpp serve_command.cpp)

# The live panel's page, compiled in: serve/embed_page.cmake turns it into a
# C++ table at build time, in the build folder of whoever includes this list.
set(RIG_SERVE_PAGE ${RIG_DIR}/serve/page/index.html ${RIG_DIR}/serve/page/style.css ${RIG_DIR}/serve/page/app.js)
set(RIG_SERVE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/serve_page_assets.cpp)
add_custom_command(OUTPUT ${RIG_SERVE_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} "-DFILES=${RIG_SERVE_PAGE}" -DOUT=${RIG_SERVE_PAGE_CPP} -P ${RIG_DIR}/serve/embed_page.cmake
  DEPENDS ${RIG_SERVE_PAGE} ${RIG_DIR}/serve/embed_page.cmake
  COMMENT "Embedding the live panel's page" VERBATIM)
list(APPEND RIG_serve_SOURCES ${RIG_SERVE_PAGE_CPP})
# The command-line tool's entry point, kept out of the rooms.
set(RIG_MAIN_SOURCE ${RIG_DIR}/cli/main.cpp)
