# Runs a fuzz target once over every file of its corpus, without fuzzing, so that
# CTest notices a target that no longer builds or crashes on a known input.
#   cmake -DFUZZER=path/to/target "-DCORPUS=dir|dir|file" -P replay_corpus.cmake
# Folders stand for the files in them (notes, sources and scripts left out).
string(REPLACE "|" ";" CORPUS "${CORPUS}")
set(files)
foreach(entry IN LISTS CORPUS)
  if(IS_DIRECTORY "${entry}")
    file(GLOB found LIST_DIRECTORIES false "${entry}/*")
    list(APPEND files ${found})
  else()
    list(APPEND files "${entry}")
  endif()
endforeach()
list(FILTER files EXCLUDE REGEX "\\.(md|cpp|sh)$")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no corpus file in ${CORPUS}")
endif()
message(STATUS "${FUZZER}: replaying ${count} files")
# Every sanitizer report fails the replay, a leak included (checked at exit).
set(ENV{ASAN_OPTIONS} "detect_leaks=1")
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
execute_process(COMMAND "${FUZZER}" -runs=0 -detect_leaks=1 ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed on its corpus (exit ${rc})")
endif()
