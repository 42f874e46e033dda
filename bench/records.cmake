add_executable(records_bench ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp)
target_link_libraries(records_bench PRIVATE kelvorn_records kelvorn_os kelvorn_clock_test
  benchmark::benchmark)
target_compile_definitions(records_bench PRIVATE
  KELVORN_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
