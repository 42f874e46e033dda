# kelvorn-triage over a returned batch: 100 000 task logs in a directory tree,
# and one large log, read by the command as a user runs it.
if(TARGET kelvorn-triage)
  add_executable(kelvorn_triage_bench ${CMAKE_CURRENT_LIST_DIR}/triage_bench.cpp)
  target_link_libraries(kelvorn_triage_bench PRIVATE benchmark::benchmark)
  target_include_directories(kelvorn_triage_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(kelvorn_triage_bench PRIVATE
    TRIAGE_PATH="$<TARGET_FILE:kelvorn-triage>")
  add_dependencies(kelvorn_triage_bench kelvorn-triage)
endif()
