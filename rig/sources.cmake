# The rig library's one source list, by room. The rig itself (rig/CMakeLists.txt),
# its tests, bench and the libFuzzer targets (fuzz/CMakeLists.txt) all build from it.
set(RIG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RIG_CORE_SOURCES
  ${RIG_DIR}/common/text.cpp
  ${RIG_DIR}/common/files.cpp
  ${RIG_DIR}/pe/pe_image.cpp
  ${RIG_DIR}/cpu/cpu.cpp
  ${RIG_DIR}/cpu/memory.cpp
  ${RIG_DIR}/cpu/calls.cpp
  ${RIG_DIR}/cpu/trampolines.cpp
  ${RIG_DIR}/cpu/contract.cpp
  ${RIG_DIR}/cpu/fault_locator.cpp
  ${RIG_DIR}/host/host.cpp
  ${RIG_DIR}/host/wsprintf.cpp
  ${RIG_DIR}/host/events.cpp
  ${RIG_DIR}/values/values.cpp
  ${RIG_DIR}/regions/regions.cpp
  ${RIG_DIR}/render/render.cpp
  ${RIG_DIR}/render/animation.cpp
  ${RIG_DIR}/inspect/inspect.cpp
  ${RIG_DIR}/inspect/json_view.cpp
  ${RIG_DIR}/script/script.cpp
  ${RIG_DIR}/fuzz/engine.cpp
  ${RIG_DIR}/fuzz/generators.cpp
  ${RIG_DIR}/fuzz/gauges/autopilot.cpp
  ${RIG_DIR}/fuzz/gauges/com.cpp
  ${RIG_DIR}/fuzz/gauges/radalt.cpp
  ${RIG_DIR}/fuzz/gauges/glideslope.cpp
  ${RIG_DIR}/cli/cli.cpp
  ${RIG_DIR}/cli/module_commands.cpp
  ${RIG_DIR}/cli/picture_commands.cpp
  ${RIG_DIR}/cli/fuzz_command.cpp
  ${RIG_DIR}/cli/serve_command.cpp
  ${RIG_DIR}/serve/http.cpp
  ${RIG_DIR}/serve/panel.cpp
  ${RIG_DIR}/serve/server.cpp)
# The live panel's page, compiled in: serve/embed_page.cmake turns it into a
# C++ table at build time, in the build folder of whoever includes this list.
set(RIG_SERVE_PAGE ${RIG_DIR}/serve/page/index.html ${RIG_DIR}/serve/page/style.css ${RIG_DIR}/serve/page/app.js)
set(RIG_SERVE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/serve_page_assets.cpp)
add_custom_command(OUTPUT ${RIG_SERVE_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} "-DFILES=${RIG_SERVE_PAGE}" -DOUT=${RIG_SERVE_PAGE_CPP} -P ${RIG_DIR}/serve/embed_page.cmake
  DEPENDS ${RIG_SERVE_PAGE} ${RIG_DIR}/serve/embed_page.cmake
  COMMENT "Embedding the live panel's page" VERBATIM)
list(APPEND RIG_CORE_SOURCES ${RIG_SERVE_PAGE_CPP})
# The command-line tool's entry point, kept out of the library.
set(RIG_MAIN_SOURCE ${RIG_DIR}/cli/main.cpp)
# What rig_core links: the emulator, the disassembler, the picture library, the
# live panel's JSON (its HTTP server is Boost.Beast, headers only), and giflib
# for run's animations.
set(RIG_PKG_MODULES unicorn cairo capstone nlohmann_json libgif)
