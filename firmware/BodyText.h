#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** The text of a downloaded body, decoded as juce::String::createStringFromData
    does (UTF-16 with a byte order mark, else UTF-8, else Windows-1252), but
    without reading past the body: JUCE 7.0.5 looks at the byte after the data
    when the body is nothing but a UTF-8 byte order mark. */
juce::String textOfBody (const juce::MemoryBlock& body);
} // namespace Larkspur
