#pragma once

// The program is written against JUCE 7.0.12. Debian ships 7.0.5, which lacks
// a few of the calls used here; this header keeps their names and shapes in
// one place. With a JUCE that has them, the names resolve to JUCE's own.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

#define LARKSPUR_JUCE_HAS_7_0_12_API (JUCE_VERSION >= 0x07000c)

namespace Larkspur::compat
{
#if LARKSPUR_JUCE_HAS_7_0_12_API

using MessageBoxOptions = juce::MessageBoxOptions;
using NativeMessageBox = juce::NativeMessageBox;
using MidiDeviceListConnection = juce::MidiDeviceListConnection;

#else

/** JUCE 7.0.12's factory functions of juce::MessageBoxOptions. */
struct MessageBoxOptions
{
    static juce::MessageBoxOptions makeOptionsOk (juce::MessageBoxIconType iconType,
                                                  const juce::String& title,
                                                  const juce::String& message,
                                                  const juce::String& buttonText = {},
                                                  juce::Component* associatedComponent = nullptr);

    static juce::MessageBoxOptions makeOptionsOkCancel (juce::MessageBoxIconType iconType,
                                                        const juce::String& title,
                                                        const juce::String& message,
                                                        const juce::String& button1Text = {},
                                                        const juce::String& button2Text = {},
                                                        juce::Component* associatedComponent = nullptr);

    static juce::MessageBoxOptions makeOptionsYesNoCancel (juce::MessageBoxIconType iconType,
                                                           const juce::String& title,
                                                           const juce::String& message,
                                                           const juce::String& button1Text = {},
                                                           const juce::String& button2Text = {},
                                                           const juce::String& button3Text = {},
                                                           juce::Component* associatedComponent = nullptr);
};

/** JUCE 7.0.12's NativeMessageBox::showAsync, whose callback receives the
    index of the pressed button (0 for the first). JUCE 7.0.5 on Linux hands
    its callbacks the old OK/Cancel codes instead (first button 1, last 0);
    this maps them back to indices. */
struct NativeMessageBox
{
    static void showAsync (const juce::MessageBoxOptions& options, std::function<void (int)> callback);

    /** The index of the pressed button, from what this JUCE version's
        callback received for a box with numButtons buttons. */
    static int buttonIndexFromResult (int result, int numButtons) noexcept;
};

/** JUCE 7.0.12's juce::MidiDeviceListConnection: calls back on the message
    thread whenever the set of MIDI inputs or outputs changes. JUCE 7.0.5 has
    no such notice, so this one compares the port lists once a second. */
class MidiDeviceListConnection
{
public:
    using Callback = std::function<void()>;

    MidiDeviceListConnection();
    MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept;
    MidiDeviceListConnection& operator= (MidiDeviceListConnection&&) noexcept;
    ~MidiDeviceListConnection();

    [[nodiscard]] static MidiDeviceListConnection make (Callback callback);

    /** Stops the callbacks; nothing is called after this returns. */
    void reset();

private:
    class Poller;
    std::unique_ptr<Poller> poller;
};

#endif
} // namespace Larkspur::compat
