# Run by CTest: builds two one-line sources compiled as the host room is. The
# one that includes a room the host uses must compile; the one that includes
# render, a room above the host, must fail on that very include.
function(try_build TARGET RESULT OUTPUT)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${RESULT} ${result} PARENT_SCOPE)
  set(${OUTPUT} "${out}" PARENT_SCOPE)
endfunction()

try_build(room_wall_host_uses_regions result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the host room could not include a room it uses:\n${out}")
endif()
try_build(room_wall_host_includes_render result out)
if(result EQUAL 0)
  message(FATAL_ERROR "the host room compiled an include of render/render.hpp: nothing keeps the rooms apart")
endif()
if(NOT out MATCHES "render/render\\.hpp")
  message(FATAL_ERROR "the upward include failed, but not on render/render.hpp:\n${out}")
endif()
message(STATUS "host including render: refused by the compiler, as it should be")
