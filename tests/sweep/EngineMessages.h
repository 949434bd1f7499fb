#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur::Testing
{
/** Every text an update job can end with when it fails to install this
    version: the task's own messages and those of a failed exchange, alone or
    after "failed to restart". Answers the message's kind (the text, with
    the support info of a failed exchange shown as "<support info>"), or an
    empty string for a text the engine never writes. */
juce::String engineMessageKind (const juce::String& message, const juce::String& versionText);

/** Whether text is what a failed exchange quotes for support: " E=" with a
    libusb error text, " C=0x" and " R=0x" with hex digits, each optional, in
    this order. */
bool isSupportInfo (juce::String text);
} // namespace Larkspur::Testing
