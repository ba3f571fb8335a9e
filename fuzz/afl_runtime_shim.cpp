// Weak stand-ins for the AFL++ runtime hooks that afl_driver.cpp uses. The classic afl-g++
// wrapper (this machine's GCC plugin mode does not load) defines the persistent-mode macros but
// links no runtime for them: with these the driver runs one input per process from standard
// input and the classic fork server does the rest. A real runtime, when linked, overrides them.
extern "C" {
__attribute__((weak)) unsigned char* __afl_fuzz_ptr = nullptr;
static unsigned int shim_fuzz_len = 0;
__attribute__((weak)) unsigned int* __afl_fuzz_len = &shim_fuzz_len;
__attribute__((weak)) void __afl_manual_init(void) {}
__attribute__((weak)) int __afl_persistent_loop(unsigned int) {
  static bool ran = false;
  if (ran) return 0;
  ran = true;
  return 1;
}
}
