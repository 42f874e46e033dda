# The outside watcher of one supervised run (CPU, peak memory, start-up and
# call times), driven by bench/perf_supervised.sh.
add_executable(kelvorn_perf_probe ${CMAKE_CURRENT_LIST_DIR}/perf_probe.cpp)
target_include_directories(kelvorn_perf_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)

# The cost of kelvorn's wake-ups alone, measured beside the real-clock run.
add_executable(kelvorn_wake_floor ${CMAKE_CURRENT_LIST_DIR}/wake_floor.cpp)
target_link_libraries(kelvorn_wake_floor PRIVATE Threads::Threads)
