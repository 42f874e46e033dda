add_executable(kelvorn_os_bench ${CMAKE_CURRENT_LIST_DIR}/os_bench.cpp)
target_link_libraries(kelvorn_os_bench PRIVATE kelvorn_os kelvorn_clock_real benchmark::benchmark)
