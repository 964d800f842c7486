// Test entry: one QApplication on the offscreen platform for the whole run.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Sanitizer settings live in the program, so they hold however it is started
// (ctest, by hand, under a debugger). Without sanitizers nothing reads them.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1";
}
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
