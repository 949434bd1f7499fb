#pragma once

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** Stands in for a usbfs node's file so that poll() tells the truth.

    libusb polls the node for POLLOUT and reaps URBs until the kernel answers
    EAGAIN. umockdev's node is a regular file, which always polls ready, so
    libusb would reap in a busy loop for as long as a transfer is pending
    (thousands of ioctls per second of a time-out). A FIFO polls writable only
    while its buffer has room: it is kept full while nothing is to be reaped
    and emptied when something is. libusb opens it read-write, which never
    blocks and never signals POLLHUP or POLLERR.

    A node polled for POLLIN instead (the sequencer's) uses the other
    signal: one byte in the FIFO while there is something to read. */
class ReadinessFifo
{
public:
    enum class Signal
    {
        writable, // POLLOUT while ready
        readable, // POLLIN while ready
    };

    explicit ReadinessFifo (Signal readySignal = Signal::writable) : signal (readySignal) {}
    ~ReadinessFifo();

    /** Makes the FIFO at path (and the folders above it); it starts not
        ready. */
    bool create (const juce::File& path, juce::String& error);

    /** Takes the FIFO's name away, as udev removes a node; files already
        open keep working. */
    void remove();

    /** Ready: libusb's poll wakes up and it reaps. Cheap when unchanged. */
    void setReady (bool ready);

private:
    void fill();
    void raise();
    void drain();

    const Signal signal;
    juce::File file;
    int fd = -1;
    bool isReady = true;

    JUCE_DECLARE_NON_COPYABLE (ReadinessFifo)
};
} // namespace Larkspur
