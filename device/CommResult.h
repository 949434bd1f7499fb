#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
/** Outcome of one exchange with a device in bootloader mode. Ok says only that
    the bytes went both ways; whether the reply was the expected one is the
    caller's decision. Carried as a plain 32-bit value: any other value is
    accepted where a CommResult is read and counts as "unexpected". */
enum CommResult : int32_t
{
    Ok = 0,
    Disconnected = 1,
    TimedOut = 2,
    InternalError = 3,
    BadReply = 4,
};

/** The low-level codes of the last exchange, for the maker's support:
    " E=<libusb text>", " C=0x<command>", " R=0x<response>", each piece only
    when it carries something. */
juce::String formatSupportInfo (int32_t lastUsbError, uint32_t lastCommand, bool hasResponse, uint32_t lastResponse);

/** The user's message for a failed exchange, with the support text where it
    helps (every failure but a disconnection). */
juce::String messageForResult (int32_t result, const juce::String& supportInfo);
} // namespace Larkspur
