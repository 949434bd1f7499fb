#include "cli/Terminal.h"

#include <iostream>
#include <string>

#if JUCE_WINDOWS
#include <io.h>
#include <windows.h>

#include <cwchar>
#else
#include <unistd.h>
#endif

namespace Larkspur::Cli::Terminal
{
#if JUCE_WINDOWS
namespace
{
/** A Windows console shows bytes in its own output code page (437 or 850,
    say), whatever the program's code page is, so UTF-8 would turn a name
    like "Zoë" into mojibake there. A console takes UTF-16 as it is; pipes and
    files still get UTF-8. False when the stream is no console. */
bool writeToConsole (std::FILE* stream, const juce::String& text)
{
    const auto handle = reinterpret_cast<HANDLE> (_get_osfhandle (_fileno (stream)));
    DWORD mode = 0;

    if (handle == INVALID_HANDLE_VALUE || ! GetConsoleMode (handle, &mode))
        return false;

    // Whatever the C library still holds goes first.
    std::fflush (stream);

    const auto* wide = text.toWideCharPointer();
    DWORD written = 0;
    return WriteConsoleW (handle, wide, static_cast<DWORD> (std::wcslen (wide)), &written, nullptr) != 0;
}
} // namespace
#endif

bool isTerminal (std::FILE* stream)
{
#if JUCE_WINDOWS
    return _isatty (_fileno (stream)) != 0;
#else
    return isatty (fileno (stream)) != 0;
#endif
}

void write (std::FILE* stream, const juce::String& text)
{
#if JUCE_WINDOWS
    if (writeToConsole (stream, text))
        return;
#endif

    std::fputs (text.toRawUTF8(), stream);
    std::fflush (stream);
}

void writeLine (std::FILE* stream, const juce::String& text) { write (stream, text + "\n"); }

bool readLine (juce::String& line)
{
    std::string text;

    if (! std::getline (std::cin, text))
        return false;

    line = juce::String::fromUTF8 (text.c_str()).trimEnd();
    return true;
}
} // namespace Larkspur::Cli::Terminal
