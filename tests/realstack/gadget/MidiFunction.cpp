/*
 * Carries MIDI between the gadget's ALSA rawmidi port and the simulated device on two threads.
 * readLoop opens and closes the port to follow wantedSession and feeds incoming bytes to an
 * assembler; each finished message goes to the device, whose reaction schedule() puts into a
 * sorted queue. sendLoop takes items off the front as they fall due and writes them. The mutex
 * guards the queue, the session numbers and the output port, and changed is notified when they
 * change. beginSession belongs after a bind and endSession before the unbind.
 */
#include "tests/realstack/gadget/MidiFunction.h"

#include "tests/realstack/gadget/MidiByteAssembler.h"

#include <glob.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Larkspur::RealStack
{
namespace
{
// The enumerators' order is the sending order among items due at the same instant, so rearranging
// them changes what the host sees first.
enum Rank
{
    othersBefore,
    replies,
    othersAfter,
};

constexpr int readBufferSize = 1024;

/** How long the reader waits in poll() before it looks at its flags again,
    and how often it tries to open a card that is not there yet. */
constexpr int pollPeriodMs = 20;
constexpr auto openRetryPause = std::chrono::milliseconds (10);

/** How long endSession waits for the ports to close: the reader notices
    within a poll period, a send under way ends once it is called off. */
constexpr auto closeTimeout = std::chrono::seconds (5);
// The longest sendLoop sleeps before it looks at its stop flag again, and the pause between
// endSession's attempts to interrupt a send.
constexpr auto stopCheckPeriod = std::chrono::milliseconds (50);

constexpr int maxPollDescriptors = 4;
} // namespace

MidiFunction::MidiFunction (SimulatedDevice& d, std::string udcName, EventLog& l) : device (d), udc (std::move (udcName)), log (l)
{
}

// Both threads use this object's members, so they have to be stopped before any member is
// destroyed.
MidiFunction::~MidiFunction() { stop(); }

void MidiFunction::start()
{
    reader.start ([this] (const std::atomic<bool>& stopping) { readLoop (stopping); });
    sender.start ([this] (const std::atomic<bool>& stopping) { sendLoop (stopping); });
}

void MidiFunction::stop()
{
    {
        const std::lock_guard lock (mutex);
        wantedSession = 0;
        outgoing.clear();
        changed.notify_all();
    }

    sender.stop();
    reader.stop();
    // closePorts touches input without the lock, as only the reader otherwise does, so it has to
    // come after reader.stop().
    closePorts();
}

void MidiFunction::beginSession (uint32_t session)
{
    const std::lock_guard lock (mutex);
    // This only records the wish; the reader does the opening. The number must not be 0, which
    // stands for no session.
    wantedSession = session;
    changed.notify_all();
}

void MidiFunction::endSession()
{
    std::unique_lock lock (mutex);
    wantedSession = 0;

    if (! outgoing.empty())
        log.add ("midi: " + juce::String (static_cast<int> (outgoing.size())) + " message(s) not sent: the device leaves");

    outgoing.clear();
    changed.notify_all();

    // Without a reader nobody would close the ports, and the loop below would just run into its
    // time-out.
    if (! reader.isRunning())
        return;

    // A send under way is called off, so it lets go of the port.
    const auto deadline = Clock::now() + closeTimeout;

    // Two conditions, because closePorts clears openSession while the sender may still hold the
    // port; lastOutput expires only when the last holder has let go.
    while (openSession != 0 || ! lastOutput.expired())
    {
        // The mutex is released here so that the reader and the sender can take it and finish. The
        // interrupt is repeated on each round, at most about 50 ms apart, to reach a send that
        // began after the previous one.
        lock.unlock();
        sender.interrupt();
        lock.lock();

        if (changed.wait_until (lock, std::min (deadline, Clock::now() + stopCheckPeriod)) == std::cv_status::timeout &&
            Clock::now() >= deadline)
        {
            log.add ("midi: the rawmidi device did not close in time");
            return;
        }
    }
}

bool MidiFunction::isOpenFor (uint32_t session) const
{
    const std::lock_guard lock (mutex);
    // While nothing is open openSession is 0, so without the first test session 0 would count as
    // open.
    return session != 0 && openSession == session;
}

std::string MidiFunction::openDeviceName() const
{
    const std::lock_guard lock (mutex);
    return openName;
}

int MidiFunction::findCard() const
{
    // /sys/class/udc/dummy_udc.0/device/gadget.0/sound/card3: the gadget's
    // own card, whatever id ALSA gave it.
    const auto pattern = "/sys/class/udc/" + udc + "/device/gadget*/sound/card*";
    glob_t found = {};
    int card = -1;

    // One card, once the last appearance's has been closed (endSession
    // waits for that); should an old one linger, the highest number is the
    // one made last.
    if (glob (pattern.c_str(), 0, nullptr, &found) == 0)
    {
        for (size_t i = 0; i < found.gl_pathc; ++i)
        {
            const std::string path = found.gl_pathv[i];
            // The number follows the last "card" in the path: ".../sound/card3" gives 3. Comparing
            // as numbers matters, since glob sorts by text and lists card10 before card9.
            card = std::max (card, std::atoi (path.substr (path.rfind ("card") + std::strlen ("card")).c_str()));
        }
    }

    globfree (&found);
    return card;
}

bool MidiFunction::openPorts (uint32_t forSession)
{
    const int card = findCard();

    if (card < 0)
        return false;

    // The card shows in sysfs a moment before its device node is made;
    // opening it before that only has ALSA complain.
    const auto node = "/dev/snd/midiC" + std::to_string (card) + "D0";
    const auto control = "/dev/snd/controlC" + std::to_string (card);

    // False here or below is no error: readLoop pauses briefly and tries again while the session
    // is still wanted.
    if (access (node.c_str(), F_OK) != 0 || access (control.c_str(), F_OK) != 0)
        return false;

    const auto name = "hw:" + std::to_string (card) + ",0";
    snd_rawmidi_t* in = nullptr;
    snd_rawmidi_t* out = nullptr;

    if (snd_rawmidi_open (&in, &out, name.c_str(), SND_RAWMIDI_NONBLOCK) < 0)
        return false;

    // Input is polled; output blocks in its own thread.
    snd_rawmidi_nonblock (out, 0);
    input = in;

    // Port, session and name are set under one lock, so sendLoop and isOpenFor never see a session
    // number without its port.
    const std::lock_guard lock (mutex);
    output = Port (out, [] (snd_rawmidi_t* port) { snd_rawmidi_close (port); });
    openSession = forSession;
    openName = name;
    changed.notify_all();
    log.add ("midi: " + juce::String (name) + " open for appearance " + juce::String (forSession));
    return true;
}

void MidiFunction::closePorts()
{
    if (input != nullptr)
    {
        snd_rawmidi_close (input);
        input = nullptr;
    }

    Port last;
    {
        const std::lock_guard lock (mutex);

        if (openSession != 0)
            log.add ("midi: " + juce::String (openName) + " closed");

        // Has to come before the swap, which leaves output empty and would give the weak pointer
        // nothing to watch.
        lastOutput = output;
        last.swap (output);
        openSession = 0;
        openName.clear();
    }

    // The sender may still hold it for a send under way; the last holder
    // closes it. endSession waits until then.
    last.reset();
    // Notified only after our own reference is gone, so that endSession, once woken, can find
    // lastOutput expired.
    const std::lock_guard lock (mutex);
    changed.notify_all();
}

void MidiFunction::readLoop (const std::atomic<bool>& stopping)
{
    uint32_t session = 0;
    // The callback holds session by reference, so each message is tagged with the session open at
    // the time it is completed.
    MidiByteAssembler assembler (
        [this, &session] (const uint8_t* data, int size)
        {
            // Taken before the device handles the message, so that its processing time counts
            // towards the reply delay instead of adding to it.
            const auto requestTime = Clock::now();
            const juce::MidiMessage message (data, size);
            schedule (device.receiveMidi (message), session, requestTime);
        });

    uint8_t buffer[readBufferSize] = {};

    while (! stopping)
    {
        uint32_t wanted = 0;
        {
            const std::lock_guard lock (mutex);
            wanted = wantedSession;
        }

        // Covers both an ended session (wanted is 0) and a newer one that began before the old
        // port was closed. Input is null afterwards, so the next block can open the new port at
        // once.
        if (input != nullptr && session != wanted)
        {
            closePorts();
            session = 0;
        }

        if (input == nullptr)
        {
            if (wanted != 0 && openPorts (wanted))
            {
                session = wanted;
                // Drops a message left half received on the previous port, which would otherwise
                // be joined to the first bytes of this one.
                assembler.reset();
                continue;
            }

            std::unique_lock lock (mutex);
            changed.wait_for (lock, openRetryPause);
            continue;
        }

        pollfd descriptors[maxPollDescriptors] = {};
        const int count = snd_rawmidi_poll_descriptors (input, descriptors, maxPollDescriptors);

        if (poll (descriptors, static_cast<nfds_t> (count), pollPeriodMs) <= 0)
            continue;

        const auto got = snd_rawmidi_read (input, buffer, sizeof (buffer));

        if (got == -EAGAIN)
            continue;

        if (got < 0)
        {
            // The card went (the gadget was unbound under us).
            log.add ("midi: read: " + juce::String (snd_strerror (static_cast<int> (got))));
            closePorts();
            session = 0;

            // Not to be opened again for this appearance before a new bind.
            const std::lock_guard lock (mutex);

            // If beginSession has meanwhile asked for another session, say 5 while the failed one
            // was 4, that wish must survive.
            if (wantedSession == wanted)
                wantedSession = 0;

            continue;
        }

        assembler.feed (buffer, static_cast<int> (got));
    }

    closePorts();
}

void MidiFunction::schedule (const SimulatedDevice::MidiReaction& reaction, uint32_t forSession, Clock::time_point requestTime)
{
    const std::lock_guard lock (mutex);
    // Replies share one due time, and negative delays count as 0. With a reply delay of 5 ms,
    // another message also at 5 ms falls due at exactly the same instant, as both start from
    // requestTime; its rank then decides whether it goes before or after the replies.
    const auto replyTime = requestTime + std::chrono::milliseconds (juce::jmax (0, reaction.delayMs));

    for (const auto& other : reaction.others)
        addOutgoingLocked (requestTime + std::chrono::milliseconds (juce::jmax (0, other.delayMs)),
                           other.beforeReplies ? othersBefore : othersAfter,
                           forSession,
                           other.message);

    for (const auto& reply : reaction.replies)
        addOutgoingLocked (replyTime, replies, forSession, reply);

    changed.notify_all();
}

// The caller must hold the mutex. The queue stays sorted by due time, then rank, then order of
// adding, so its front is always the next item to send.
void MidiFunction::addOutgoingLocked (Clock::time_point due, int rank, uint32_t forSession, const juce::MidiMessage& message)
{
    Outgoing item{ due,
                   rank,
                   nextOrder++,
                   forSession,
                   std::vector<uint8_t> (message.getRawData(), message.getRawData() + message.getRawDataSize()) };
    const auto before = [] (const Outgoing& a, const Outgoing& b) {
        return a.due != b.due ? a.due < b.due : a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    };
    // std::move is only a cast here; item is emptied inside insert, after upper_bound has compared
    // it.
    outgoing.insert (std::upper_bound (outgoing.begin(), outgoing.end(), item, before), std::move (item));
}

void MidiFunction::sendLoop (const std::atomic<bool>& stopping)
{
    while (! stopping)
    {
        Outgoing item;
        Port port;
        {
            std::unique_lock lock (mutex);
            const auto now = Clock::now();

            if (outgoing.empty() || outgoing.front().due > now)
            {
                // Sleeps until the front item is due, but no longer than stopCheckPeriod. The loop
                // then starts over, as an earlier item may have been queued or the queue cleared.
                changed.wait_until (
                    lock, outgoing.empty() ? now + stopCheckPeriod : std::min (outgoing.front().due, now + stopCheckPeriod));
                continue;
            }

            item = std::move (outgoing.front());
            outgoing.erase (outgoing.begin());

            // An item from an earlier session leaves port null and is dropped below, so it never
            // reaches a later session's port.
            if (item.session == openSession)
                port = output;
        }

        if (port == nullptr)
        {
            log.add ("midi: " + juce::String (static_cast<int> (item.bytes.size())) + "-byte message dropped: port closed");
            continue;
        }

        // Written without the mutex, so a slow host does not hold up the reader. The shared
        // pointer keeps the port open even if closePorts runs meanwhile.
        const auto written = snd_rawmidi_write (port.get(), item.bytes.data(), item.bytes.size());
        const int drained = written >= 0 ? snd_rawmidi_drain (port.get()) : 0;

        if (written != static_cast<ssize_t> (item.bytes.size()) || drained < 0)
            log.add ("midi: send of " + juce::String (static_cast<int> (item.bytes.size())) +
                     " bytes: " + juce::String (snd_strerror (static_cast<int> (written < 0 ? written : drained))));
        else
            log.add ("midi: sent " + juce::String (static_cast<int> (item.bytes.size())) + " bytes, " +
                     juce::String::toHexString (item.bytes.data(), juce::jmin (8, static_cast<int> (item.bytes.size())), 1)
                         .toUpperCase() +
                     (item.bytes.size() > 8 ? " ..." : ""));

        // Released before notifying, since endSession waits for the last reference to go; if
        // closePorts has already run, this closes the port.
        port.reset();
        const std::lock_guard lock (mutex);
        changed.notify_all();
    }
}
} // namespace Larkspur::RealStack
