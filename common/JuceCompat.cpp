/*
 * Supplies a few newer JUCE calls when building against a JUCE older than 7.0.12; with a newer
 * one, nothing below the includes is compiled. The message box factories share one builder, and
 * showAsync wraps the caller's callback so that platform result codes arrive as button indices. A
 * MidiDeviceListConnection owns a Poller, which compares the MIDI port lists on a timer and calls
 * back when they differ. Ending a connection takes two steps in a fixed order: the callback is cut
 * off first, then the Poller is deleted where its timer cannot still be running.
 */
#include "common/JuceCompat.h"
#include "common/MidiBackendLock.h"

#if ! LARKSPUR_JUCE_HAS_7_0_12_API

namespace Larkspur::compat
{
namespace
{
// Buttons are added in list order, which is the order the indices given to showAsync's callback
// count in.
juce::MessageBoxOptions makeOptions (juce::MessageBoxIconType iconType,
                                     const juce::String& title,
                                     const juce::String& message,
                                     std::initializer_list<juce::String> buttons,
                                     juce::Component* associatedComponent)
{
    auto options =
        juce::MessageBoxOptions().withIconType (iconType).withTitle (title).withMessage (message).withAssociatedComponent (
            associatedComponent);

    // withButton returns a changed copy, so the result has to be assigned back or the button is
    // lost.
    for (const auto& text : buttons)
        options = options.withButton (text);

    return options;
}

// Only the fallback is translated; a text the caller supplies is used as it stands.
juce::String orDefault (const juce::String& text, const char* fallback) { return text.isEmpty() ? TRANS (fallback) : text; }
} // namespace

juce::MessageBoxOptions MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType iconType,
                                                          const juce::String& title,
                                                          const juce::String& message,
                                                          const juce::String& buttonText,
                                                          juce::Component* associatedComponent)
{
    return makeOptions (iconType, title, message, { orDefault (buttonText, "OK") }, associatedComponent);
}

juce::MessageBoxOptions MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType iconType,
                                                                const juce::String& title,
                                                                const juce::String& message,
                                                                const juce::String& button1Text,
                                                                const juce::String& button2Text,
                                                                juce::Component* associatedComponent)
{
    return makeOptions (
        iconType, title, message, { orDefault (button1Text, "OK"), orDefault (button2Text, "Cancel") }, associatedComponent);
}

juce::MessageBoxOptions MessageBoxOptions::makeOptionsYesNoCancel (juce::MessageBoxIconType iconType,
                                                                   const juce::String& title,
                                                                   const juce::String& message,
                                                                   const juce::String& button1Text,
                                                                   const juce::String& button2Text,
                                                                   const juce::String& button3Text,
                                                                   juce::Component* associatedComponent)
{
    return makeOptions (iconType,
                        title,
                        message,
                        { orDefault (button1Text, "Yes"), orDefault (button2Text, "No"), orDefault (button3Text, "Cancel") },
                        associatedComponent);
}

// On Linux and BSD the codes are turned back into positions. With two buttons, 1 becomes 0 and
// anything else, 0 included, becomes 1.
int NativeMessageBox::buttonIndexFromResult (int result, int numButtons) noexcept
{
#if JUCE_LINUX || JUCE_BSD
    // 7.0.5 shows these through AlertWindow::showOkCancelBox/showYesNoCancelBox,
    // whose codes are: first button 1, second 2 (of three), last button 0.
    if (numButtons == 2)
        return result == 1 ? 0 : 1;

    // With three buttons, 1 becomes 0, 2 becomes 1, and 0, the last button, becomes 2.
    if (numButtons == 3)
        return result == 0 ? 2 : result - 1;

    // Any other count is treated as a single button, whose index is 0 whatever code arrived.
    return 0;
#else
    juce::ignoreUnused (numButtons);
    return result;
#endif
}

void NativeMessageBox::showAsync (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    // An empty callback must not be wrapped: the lambda would count as non-null, and calling the
    // empty function inside it would throw.
    if (callback == nullptr)
    {
        juce::NativeMessageBox::showAsync (options, nullptr);
        return;
    }

    // Copied into the lambda as a number, because the box is answered after this call has
    // returned, when the options reference may no longer be valid.
    const auto numButtons = options.getNumButtons();
    juce::NativeMessageBox::showAsync (
        options, [numButtons, cb = std::move (callback)] (int result) { cb (buttonIndexFromResult (result, numButtons)); });
}

//==============================================================================
class MidiDeviceListConnection::Poller : private juce::Timer
{
public:
    // The lists are read before the timer starts, so ports already present form the baseline and
    // cause no callback.
    explicit Poller (Callback cb) : callback (std::move (cb))
    {
        inputs = lockedMidiInputDevices();
        outputs = lockedMidiOutputDevices();
        startTimer (pollIntervalMs);
    }

    ~Poller() override { stopTimer(); }

    /** After this returns no callback runs, and none is running: a callback
        already under way on the message thread is waited for. */
    void disconnect()
    {
        stopTimer();
        // Stopping the timer does not wait for a timerCallback already under way on another
        // thread; taking the lock does. One that has not reached the lock yet finds the callback
        // cleared afterwards.
        const juce::ScopedLock sl (callbackLock);
        callback = nullptr;
    }

private:
    static constexpr int pollIntervalMs = 1000;

    void timerCallback() override
    {
        auto newInputs = lockedMidiInputDevices();
        auto newOutputs = lockedMidiOutputDevices();

        // Arrays compare element by element, so the same ports in a different order also count as
        // a change.
        if (newInputs == inputs && newOutputs == outputs)
            return;

        // Stored before the callback runs, so each change is reported once and the next tick
        // compares against the new lists.
        inputs = std::move (newInputs);
        outputs = std::move (newOutputs);

        // Held during the call itself, which is what makes disconnect() on another thread wait for
        // it to finish.
        const juce::ScopedLock sl (callbackLock);

        if (callback != nullptr)
            callback();
    }

    // Guards callback only. The port lists need no lock: after the constructor, only timerCallback
    // touches them.
    juce::CriticalSection callbackLock;
    Callback callback;
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
};

// The special members are defined here, below Poller, because a unique_ptr can delete its object
// only where the type is complete.
MidiDeviceListConnection::MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept = default;
MidiDeviceListConnection& MidiDeviceListConnection::operator= (MidiDeviceListConnection&& other) noexcept
{
    // Without this check, a self-move would reset the connection and lose its poller.
    if (this != &other)
    {
        // Goes through reset() because plain assignment would delete the old poller on the calling
        // thread, whichever that is.
        reset();
        poller = std::move (other.poller);
    }

    return *this;
}
MidiDeviceListConnection::MidiDeviceListConnection() = default;
MidiDeviceListConnection::~MidiDeviceListConnection() { reset(); }

MidiDeviceListConnection MidiDeviceListConnection::make (Callback callback)
{
    MidiDeviceListConnection connection;
    connection.poller = std::make_unique<Poller> (std::move (callback));
    return connection;
}

void MidiDeviceListConnection::reset()
{
    if (poller == nullptr)
        return;

    poller->disconnect();

    // The timer belongs to the message thread: a timer callback may still be
    // returning there, so another thread lets the message thread delete it.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // Without a message manager there is no thread to hand the poller to, so it is deleted
    // directly.
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        poller.reset();
        return;
    }

    // A std::function needs a copyable lambda, hence the shared_ptr. The move also leaves poller
    // null at once, so a second reset() does nothing.
    std::shared_ptr<Poller> last (std::move (poller));

    // The message has an empty body: its job is to keep the poller alive until the message thread
    // reaches it, by which time an earlier timer callback there has returned.
    if (! juce::MessageManager::callAsync ([last] {}))
        last.reset(); // no message loop any more, so no callback can be running
}
} // namespace Larkspur::compat

#endif
