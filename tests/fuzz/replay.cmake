# tests/fuzz/replay.cmake: the fuzz harnesses without libFuzzer, replaying the saved corpora on
# every test run. Included from tests/CMakeLists.txt, with the fake platform already defined.
set(QUELM_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Every harness defines the libFuzzer entry point; here each gets a name of its own.
foreach(harness datagram command settings)
  string(SUBSTRING ${harness} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${harness} 1 -1 rest)
  add_library(quelm_fuzz_harness_${harness} OBJECT ${QUELM_FUZZ_DIR}/fuzz_${harness}.cpp)
  target_compile_definitions(quelm_fuzz_harness_${harness} PRIVATE QUELM_FUZZ_ENTRY=Fuzz${first}${rest})
  target_link_libraries(quelm_fuzz_harness_${harness} PRIVATE quelm_fake_platform quelm_core)
endforeach()

add_executable(quelm_fuzz_replay
  ${QUELM_FUZZ_DIR}/replay_main.cpp
  ${QUELM_FUZZ_DIR}/fuzz_support.cpp
  $<TARGET_OBJECTS:quelm_fuzz_harness_datagram>
  $<TARGET_OBJECTS:quelm_fuzz_harness_command>
  $<TARGET_OBJECTS:quelm_fuzz_harness_settings>)
target_compile_definitions(quelm_fuzz_replay PRIVATE QUELM_FUZZ_REPLAY)
target_link_libraries(quelm_fuzz_replay PRIVATE quelm_fake_platform quelm_core)

foreach(harness datagram command settings)
  add_test(NAME fuzz_replay.${harness}
           COMMAND quelm_fuzz_replay ${harness} ${QUELM_FUZZ_DIR}/corpus/fuzz_${harness})
  set_tests_properties(fuzz_replay.${harness} PROPERTIES TIMEOUT 300)
endforeach()
