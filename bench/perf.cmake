# The outside watcher of one supervised run (CPU, peak memory, start-up and
# call times), driven by bench/perf_supervised.sh.
add_executable(kelvorn_perf_probe ${CMAKE_CURRENT_LIST_DIR}/perf_probe.cpp)
target_include_directories(kelvorn_perf_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
