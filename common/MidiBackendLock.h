#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace Larkspur
{
/** Held around every call into JUCE's MIDI layer that can create or destroy
    its shared ALSA client: listing ports, opening and closing them, starting
    and stopping an input. JUCE 7.0.5 makes and drops that client without a
    lock of its own, and the device-list poll on the message thread can meet a
    worker thread opening ports during an update. Recursive, so a list notice
    may list the ports again. */
juce::CriticalSection& midiBackendLock();

/** The two port lists, read under the lock. */
juce::Array<juce::MidiDeviceInfo> lockedMidiInputDevices();
juce::Array<juce::MidiDeviceInfo> lockedMidiOutputDevices();
} // namespace Larkspur
