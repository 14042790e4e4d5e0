// Default options of the sanitizer runtimes, linked into every executable of a sanitizer build so
// the program, its tests and the stand-in engine behave the same however they are started (by
// ctest, by a test that spawns the program, by the page tests' Node.js).
//
// Leaks are reported for this project's code; the desktop libraries keep process-lifetime caches
// (type registrations, fonts, themes) that they never free by design, so those are suppressed.

extern "C" {

// Every function here is looked up by the runtimes by name and must stay visible.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libayatana\n"
         "leak:libdbusmenu\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libepoxy.so\n"
         "leak:libdbus-1.so\n"
         "leak:libgnutls.so\n"
         "leak:libp11-kit.so\n";
}

// The prebuilt libraries (cpp-httplib, SQLite, curl, the C++ runtime) are not instrumented: the
// memory their own memcpy/memcmp calls touch is not checked, but their locks still count, so
// what our code hands between threads through them stays ordered.
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1";
}

// cpp-httplib builds its regexes once, as function-local statics, under a guard whose fast path
// runs in the uninstrumented library; the standard regex code it calls back into then reads them
// from other threads with no synchronisation ThreadSanitizer can see.
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:bits/regex_\n";
}

}  // extern "C"
