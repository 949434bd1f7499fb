/*
 * Provides the single process-wide MIDI lock and reads JUCE's port lists under it.
 */
#include "common/MidiBackendLock.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace Larkspur
{
juce::CriticalSection& midiBackendLock()
{
    // Built on first use, so it is ready even for a caller running during static initialisation.
    static juce::CriticalSection lock;
    return lock;
}

juce::Array<juce::MidiDeviceInfo> lockedMidiInputDevices()
{
    const juce::ScopedLock sl (midiBackendLock());
    return juce::MidiInput::getAvailableDevices();
}

juce::Array<juce::MidiDeviceInfo> lockedMidiOutputDevices()
{
    const juce::ScopedLock sl (midiBackendLock());
    return juce::MidiOutput::getAvailableDevices();
}
} // namespace Larkspur
