add_executable(records_bench ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp)
target_link_libraries(records_bench PRIVATE kelvorn_records kelvorn_os kelvorn_clock_test
  benchmark::benchmark)
target_compile_definitions(records_bench PRIVATE
  KELVORN_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(KELVORN_RECORDS_LIBXML2 QUIET IMPORTED_TARGET libxml-2.0)
endif()
if(KELVORN_RECORDS_LIBXML2_FOUND)
  target_link_libraries(records_bench PRIVATE PkgConfig::KELVORN_RECORDS_LIBXML2)
  target_compile_definitions(records_bench PRIVATE KELVORN_BENCH_LIBXML2=1)
endif()
