// Sanitizer settings of every test program (the environment's options still apply on top). The first report ends
// the program: each test runs as a process of its own under ctest, so the report fails the test that caused it.
extern "C" {
const char* __asan_default_options() { return "halt_on_error=1:detect_leaks=1"; }
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" VORTAN_UBSAN_SUPPRESSIONS;
}
const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
}
