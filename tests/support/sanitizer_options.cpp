// Sanitizer settings of every test program (the environment's options still apply on top). The first report ends
// the program: each test runs as a process of its own under ctest, so the report fails the test that caused it.
extern "C" {
const char* __asan_default_options() { return "halt_on_error=1:detect_leaks=1"; }
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" VORTAN_UBSAN_SUPPRESSIONS;
}
// Stream threads are detached: one may still be starting or ending when a test program exits, and the leak check
// then misses what glibc holds for it on the sanitizers' behalf (the attribute extension of ASan's thread start, the
// dlerror state of UBSan's symbolizer set-up, which runs in the thread of its first report). Neither is this
// project's allocation.
const char* __lsan_default_suppressions() { return "leak:GetThreadStackTopAndBottom\nleak:_dlerror_run\n"; }
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" VORTAN_TSAN_SUPPRESSIONS;
}
}
