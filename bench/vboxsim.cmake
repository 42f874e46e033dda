# The simulated VBoxManage answering the once-a-second state query: wall time
# and CPU time (user + system of the child) per call.
if(TARGET vboxsim)
  add_executable(kelvorn_vboxsim_bench ${CMAKE_CURRENT_LIST_DIR}/vboxsim_bench.cpp)
  target_link_libraries(kelvorn_vboxsim_bench PRIVATE benchmark::benchmark)
  target_include_directories(kelvorn_vboxsim_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(kelvorn_vboxsim_bench PRIVATE
    VBOXSIM_BIN_DIR="${KELVORN_VBOXSIM_DIR}")
  add_dependencies(kelvorn_vboxsim_bench vboxsim vboxsim_vm)
endif()
