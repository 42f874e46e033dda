# The XML scanner over a 64 KB document of mixed elements, and libxml2 building
# a tree from the same bytes for comparison (when libxml2 is installed).
add_executable(kelvorn_xml_bench ${CMAKE_CURRENT_LIST_DIR}/xml_bench.cpp)
target_link_libraries(kelvorn_xml_bench PRIVATE kelvorn_xml benchmark::benchmark)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(KELVORN_LIBXML2 QUIET IMPORTED_TARGET libxml-2.0)
endif()
if(KELVORN_LIBXML2_FOUND)
  target_link_libraries(kelvorn_xml_bench PRIVATE PkgConfig::KELVORN_LIBXML2)
  target_compile_definitions(kelvorn_xml_bench PRIVATE KELVORN_BENCH_LIBXML2=1)
endif()
