# Run by CTest: builds one-line sources compiled as a file of a room is (see
# tests/CMakeLists.txt). Each control must compile; each leak must fail, and on
# its very include.
function(try_build TARGET RESULT OUTPUT)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${RESULT} ${result} PARENT_SCOPE)
  set(${OUTPUT} "${out}" PARENT_SCOPE)
endfunction()

# control probe | what it shows
set(CONTROLS
  "host_uses_regions|the host reaches a room it uses"
  "host_uses_cpu|the host reaches a public header of a room it uses"
  "facts_user_includes_facts|a room reaches the room it uses"
  "host_includes_own_header_relatively|a room reaches its own header by a relative path")
# leak probe | the include that must fail | what it shows
set(LEAKS
  "host_includes_render|render/render.hpp|a room above the host"
  "host_includes_cpu_private_header|cpu/host_page.hpp|a private header of a room the host uses"
  "script_includes_inspect|inspect/inspect.hpp|a room below it that it does not use"
  "facts_user_includes_host|host/events.hpp|a room its used room uses (private to that room)"
  "host_includes_facts_relatively|../facts/facts.hpp|a relative path into another room")

set(failures "")
foreach(row ${CONTROLS})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 probe)
  list(GET row 1 what)
  try_build(room_wall_${probe} result out)
  if(NOT result EQUAL 0)
    string(APPEND failures "control ${probe} (${what}) did not compile:\n${out}\n")
  else()
    message(STATUS "compiles, as it should: ${what} (${probe})")
  endif()
endforeach()
foreach(row ${LEAKS})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 probe)
  list(GET row 1 include)
  list(GET row 2 what)
  try_build(room_wall_${probe} result out)
  string(REPLACE "." "\\." pattern "${include}")
  if(result EQUAL 0)
    string(APPEND failures "${probe} compiled an include of ${include} (${what}): the wall does not hold\n")
  elseif(NOT out MATCHES "${pattern}(: No such file|' file not found)")
    string(APPEND failures "${probe} failed, but not on ${include}:\n${out}\n")
  else()
    message(STATUS "refused by the compiler, as it should be: ${what} (${probe})")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
