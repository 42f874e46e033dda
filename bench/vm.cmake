# One state poll against the simulated VirtualBox with a small and a large VM
# log, and one run of a trivial command.
add_executable(kelvorn_vm_bench ${CMAKE_CURRENT_LIST_DIR}/vm_bench.cpp)
target_link_libraries(kelvorn_vm_bench PRIVATE kelvorn_vm kelvorn_clock_test benchmark::benchmark)
target_include_directories(kelvorn_vm_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(kelvorn_vm_bench PRIVATE
  KELVORN_VBOXSIM_DIR="${CMAKE_BINARY_DIR}/vboxsim-bin")
if(TARGET vboxsim)
  add_dependencies(kelvorn_vm_bench vboxsim)
endif()
