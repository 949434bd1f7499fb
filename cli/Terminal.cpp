#include "cli/Terminal.h"

#include <iostream>
#include <string>

#if JUCE_WINDOWS
#include <io.h>
#else
#include <unistd.h>
#endif

namespace Larkspur::Cli::Terminal
{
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
