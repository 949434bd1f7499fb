#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace Larkspur::Cli
{
/** The program's standard streams, and whether a person is at them. */
namespace Terminal
{
bool isTerminal (std::FILE* stream);

/** Writes text as it is, and flushes. */
void write (std::FILE* stream, const juce::String& text);
void writeLine (std::FILE* stream, const juce::String& text);

/** One line from stdin without its line break; false at end of input. */
bool readLine (juce::String& line);
} // namespace Terminal
} // namespace Larkspur::Cli
