// Asks a program's hidden window, as Windows asks at the end of a session,
// whether the session may end:
//
//     larkspur-session-end-probe.exe WINDOW_CLASS
//
// prints "absent" when no top-level window of that class exists, else
// "answer N" with the window's answer to WM_QUERYENDSESSION (0 refuses).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace
{
/** Longer than any answer takes; a window that does not answer is a hang. */
constexpr UINT answerTimeoutMs = 5000;
constexpr int exitUsage = 64;
constexpr int exitNoAnswer = 2;
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s WINDOW_CLASS\n", argv[0]);
        return exitUsage;
    }

    const auto window = FindWindowA (argv[1], nullptr);

    if (window == nullptr)
    {
        std::printf ("absent\n");
        return 0;
    }

    DWORD_PTR answer = 0;

    if (SendMessageTimeoutA (window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, answerTimeoutMs, &answer) == 0)
    {
        std::printf ("no answer (error %lu)\n", GetLastError());
        return exitNoAnswer;
    }

    std::printf ("answer %lu\n", static_cast<unsigned long> (answer));
    return 0;
}
