// Sanitizer settings of every test program in a sanitizer build; options in
// the environment (scripts/test adds a report folder) come on top of them.
extern "C" {

// Some test programs hold the core's objects and also load the built core
// library: the same globals twice by design. Only a size mismatch is a fault.
const char* __asan_default_options() { return "detect_odr_violation=1:detect_stack_use_after_return=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1"; }

const char* __tsan_default_options() { return "second_deadlock_stack=1"; }
}
