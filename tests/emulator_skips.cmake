# Tests left out when the 32-bit build runs under a user-mode emulator (qemu-i386, on a kernel
# that runs no 32-bit programs), because they cannot hold there or would take most of the test
# command's time: the only place they are left out. They still run natively and in every other
# build.
#
# - A threaded process that forks: qemu's own assertions fire in the child
#   ("qemu_plugin_vcpu_init_hook: assertion failed", "rcu_read_unlock: Assertion ... failed"),
#   before any of our code runs there.
# - Minkowski distances with a fractional P on 12 columns: the emulator runs x87 `pow` in
#   software, about 60 s a case on 2 cores, a quarter of an hour in all. The same cases with 1 and 3
#   columns, and the integer P, still run under the emulator.
set(KD_EMULATOR_SKIPS
  RunTasks.AForkedChildStartsThreadsOfItsOwn
  ThreadStartFailure.*
  Shapes/Metrics.*_D12_minkowski_P5
  Shapes/Metrics.*_D12_minkowski_P25)

# KD_EMULATOR_FILTER: a gtest filter that leaves them out, or "*" where everything runs.
set(KD_EMULATOR_FILTER "*")
if(KD_M32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN KD_EMULATOR_SKIPS ":" kd_skips)
  set(KD_EMULATOR_FILTER "-${kd_skips}")
  message(STATUS "32-bit tests run under ${CMAKE_CROSSCOMPILING_EMULATOR}; left out: ${kd_skips}")
endif()
