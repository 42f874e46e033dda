add_executable(kelvorn_runtime_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp)
target_link_libraries(kelvorn_runtime_bench PRIVATE kelvorn_runtime kelvorn_os kelvorn_clock_real
  benchmark::benchmark)
