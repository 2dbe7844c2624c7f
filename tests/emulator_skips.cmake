# Tests that cannot hold when the 32-bit build runs under a user-mode emulator (qemu-i386, on a
# kernel that runs no 32-bit programs): the only place they are left out. They still run natively
# and in every other build.
#
# - A threaded process that forks: qemu's own assertions fire in the child
#   ("qemu_plugin_vcpu_init_hook: assertion failed", "rcu_read_unlock: Assertion ... failed"),
#   before any of our code runs there.
set(KD_EMULATOR_SKIPS
  RunTasks.AForkedChildStartsThreadsOfItsOwn
  ThreadStartFailure.*)

# KD_EMULATOR_FILTER: a gtest filter that leaves them out, or "*" where everything runs.
set(KD_EMULATOR_FILTER "*")
if(KD_M32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN KD_EMULATOR_SKIPS ":" kd_skips)
  set(KD_EMULATOR_FILTER "-${kd_skips}")
  message(STATUS "32-bit tests run under ${CMAKE_CROSSCOMPILING_EMULATOR}; left out: ${kd_skips}")
endif()
