// Linked into every executable of a sanitizer build (the tests, the programs
// and tools they start, the fuzzers), so a report fails whatever ran it and
// the suppressions apply however the program is started: from ctest, from a
// Python GUI test, or by hand. Options in the environment still override
// these one by one.

#ifndef LARKSPUR_SUPPRESSIONS_DIR
#error "LARKSPUR_SUPPRESSIONS_DIR names the folder of the suppression files"
#endif

#define LARKSPUR_SANITIZER_HOOK extern "C" __attribute__ ((visibility ("default"), used)) const char*

// Stack use after return catches a callback left holding a caller's local;
// the initialisation-order checks catch statics reading each other too early.
LARKSPUR_SANITIZER_HOOK __asan_default_options()
{
    return "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}

LARKSPUR_SANITIZER_HOOK __lsan_default_options()
{
    return "suppressions=" LARKSPUR_SUPPRESSIONS_DIR "/lsan-suppressions.txt:print_suppressions=0";
}

LARKSPUR_SANITIZER_HOOK __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

LARKSPUR_SANITIZER_HOOK __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" LARKSPUR_SUPPRESSIONS_DIR "/tsan-suppressions.txt";
}
