/*
 * Keeps simulated devices and the emulated sequencer in step. A presence change leads to follow(),
 * which gives the device's bridge a client on a free card or takes it away. What a device answers
 * is queued with a due time and sent by a thread of its own. Table and bridges change inside
 * node.change(), under the node's lock; slotsMutex guards the list of bridges and replyMutex the
 * queue. The node's lock may be held when either of these is taken, so neither may be held when
 * the node's is requested.
 */
#include "tests/alsaseq/UmockdevSequencer.h"

#include <algorithm>

namespace Larkspur
{
namespace
{
/** Card N's first sequencer client: the kernel keeps 0 to 15 for itself and
    four numbers per card. */
constexpr int firstCardClient = 16;
constexpr int clientsPerCard = 4;
// The last card whose four numbers still lie below the user clients: with those starting at 128,
// (128 - 16) / 4 - 1 = 27.
constexpr int maxCard = (SeqClientTable::firstUserClient - firstCardClient) / clientsPerCard - 1;

// Card 1 gets client 20, card 2 client 24.
int clientOfCard (int card) { return firstCardClient + card * clientsPerCard; }
} // namespace

// ownTestbed is declared before testbed and node, so it exists when they refer to it and outlives
// both.
UmockdevSequencer::UmockdevSequencer() : ownTestbed (std::make_unique<MockTestbed>()), testbed (*ownTestbed), node (testbed)
{
    start();
}

UmockdevSequencer::UmockdevSequencer (MockTestbed& sharedTestbed) : testbed (sharedTestbed), node (testbed) { start(); }

void UmockdevSequencer::start()
{
    if (! testbed.isMockEnvironment())
    {
        // The reply thread is not started in this case, and follow() does nothing while problem is
        // set.
        problem = "not running under umockdev-wrapper: libasound would open this machine's sequencer, not the testbed";
        return;
    }

    juce::String error;

    if (! node.attach (error))
        problem = "attaching " + juce::String (SeqNode::devNode) + ": " + error;

    replyThread = std::thread ([this] { replyLoop(); });
}

// The order matters: first no listener can call follow() any more, then the reply thread ends, and
// only then is the node it sends through detached. Replies not yet due are dropped.
UmockdevSequencer::~UmockdevSequencer()
{
    // Without a lock: removing a listener waits for a running one, which may
    // wait for the node.
    for (const auto& slot : slots)
        slot.bridge->getDevice().removePresenceListener (slot.listenerId);

    {
        // Set under the lock, so that the reply thread cannot miss it between testing quitting and
        // starting to wait.
        const std::lock_guard lock (replyMutex);
        quitting = true;
    }

    replyWake.notify_all();

    if (replyThread.joinable())
        replyThread.join();

    node.detach();
}

juce::String UmockdevSequencer::getProblem() const { return problem; }

void UmockdevSequencer::attach (SimulatedDevice& device)
{
    auto bridge = std::make_unique<SeqDeviceBridge> (
        device,
        [this] (SeqDeviceBridge& from, uint32_t session, const SimulatedDevice::MidiReaction& reaction)
        { queueReplies (from, session, reaction); });

    // Registered before the slot exists: a change reported in between finds no bridge and is
    // ignored, and the follow() at the end catches up with it. That call also shows a device that
    // is already in normal mode.
    const auto id = device.addPresenceListener ([this, &device] { follow (device); });
    {
        const std::lock_guard lock (slotsMutex);
        slots.push_back ({ std::move (bridge), id });
    }

    follow (device);
}

void UmockdevSequencer::unplug (SimulatedDevice& device)
{
    device.unplug();
    // Called directly, so that the client is gone on return whether or not the listener has run. A
    // repeated follow() finds nothing left to change.
    follow (device);
}

void UmockdevSequencer::plugIn (SimulatedDevice& device)
{
    device.plugIn (DeviceMode::normal);
    follow (device);
}

// Finds a device by its address; the caller must hold slotsMutex while other threads may attach
// devices.
SeqDeviceBridge* UmockdevSequencer::bridgeFor (const SimulatedDevice& device) const
{
    for (const auto& slot : slots)
        if (&slot.bridge->getDevice() == &device)
            return slot.bridge.get();

    return nullptr;
}

void UmockdevSequencer::follow (SimulatedDevice& device)
{
    SeqDeviceBridge* bridge = nullptr;
    {
        const std::lock_guard lock (slotsMutex);
        // The pointer stays good after the lock is released: slots are not removed before
        // destruction, and a growing vector moves the unique_ptr, not the bridge.
        bridge = bridgeFor (device);
    }

    if (bridge == nullptr || problem.isNotEmpty())
        return;

    node.change (
        [&] (SeqClientTable& table)
        {
            // Read under the node's lock, so that of two calls running at once the later one acts
            // on the newer state, not on one read earlier.
            const auto presence = device.presence();
            const bool wanted = presence.mode == DeviceMode::normal;

            // A changed session means the device left and came back between two calls. If the
            // bridge shows session 3 and the device is now in 4, the old client goes here and a
            // new one appears below, though the mode is normal both times.
            if (bridge->isPresent() && (! wanted || bridge->getSession() != presence.session))
                bridge->disappear (table);

            if (wanted && ! bridge->isPresent())
            {
                const int card = nextFreeCard (table);

                // With no card free the device stays off the sequencer until a later follow()
                // finds one.
                if (card >= 0)
                    bridge->appear (table, clientOfCard (card), card, presence.session);
            }
        });
}

// Must run inside node.change(): the node's lock is what guards lastCard.
int UmockdevSequencer::nextFreeCard (SeqClientTable& table)
{
    // Each appearance takes the next card number, as when the last card's
    // number is still held: a device that comes back has new identifiers.
    constexpr int cards = maxCard - firstCard + 1;

    for (int step = 1; step <= cards; ++step)
    {
        // Steps round the ring from the card after lastCard. With cards 1 to 27, lastCard 0 gives
        // 1 + 0 % 27 = 1 first, and lastCard 27 gives 1 + 27 % 27 = 1 again. A card just given up
        // is tried last.
        const int card = firstCard + (lastCard - firstCard + step) % cards;

        if (table.findClient (clientOfCard (card)) == nullptr)
        {
            lastCard = card;
            return card;
        }
    }

    return -1;
}

int UmockdevSequencer::clientNumber (const SimulatedDevice& device)
{
    // The table is not needed, only the node's lock, under which follow() makes bridges appear and
    // disappear.
    return node.change (
        [&] (SeqClientTable&)
        {
            const std::lock_guard lock (slotsMutex);
            const auto* bridge = bridgeFor (device);
            return bridge != nullptr ? bridge->clientNumber() : -1;
        });
}

int UmockdevSequencer::messagesFromDevice (const SimulatedDevice& device)
{
    return node.change (
        [&] (SeqClientTable&)
        {
            const std::lock_guard lock (slotsMutex);
            const auto* bridge = bridgeFor (device);
            return bridge != nullptr ? bridge->sentCount() : 0;
        });
}

juce::String UmockdevSequencer::outputIdentifier (const SimulatedDevice& device)
{
    const int client = clientNumber (device);
    return client >= 0 ? juce::String (client) + "-0" : juce::String();
}

bool UmockdevSequencer::hasQueuedInput()
{
    return node.change ([] (SeqClientTable& table) { return table.hasQueuedInput(); });
}

int UmockdevSequencer::userClientCount() { return node.userClientCount(); }

int UmockdevSequencer::requestCount() const { return node.requestCount(); }

//==============================================================================
void UmockdevSequencer::queueReplies (SeqDeviceBridge& bridge, uint32_t session, const SimulatedDevice::MidiReaction& reaction)
{
    if (reaction.replies.isEmpty() && reaction.others.empty())
        return;

    // One instant for the whole reaction, so that equal delays give equal due times.
    const auto now = Clock::now();
    const auto after = [now] (int delayMs) { return now + std::chrono::milliseconds (delayMs); };
    {
        const std::lock_guard lock (replyMutex);

        // In the order they leave the device: at equal times, what goes
        // ahead of the replies first.
        for (const auto& other : reaction.others)
            if (other.beforeReplies)
                replies.push_back ({ after (other.delayMs), &bridge, session, other.message });

        for (const auto& message : reaction.replies)
            replies.push_back ({ after (reaction.delayMs), &bridge, session, message });

        for (const auto& other : reaction.others)
            if (! other.beforeReplies)
                replies.push_back ({ after (other.delayMs), &bridge, session, other.message });

        // Sorts in what earlier reactions left waiting: a reply due in 5 ms overtakes one due in
        // 50. It must be stable, as entries with the same due time keep the order they were queued
        // in.
        std::stable_sort (
            replies.begin(), replies.end(), [] (const PendingReply& a, const PendingReply& b) { return a.due < b.due; });
    }

    // The thread may be asleep until a later due time and must look at the new front.
    replyWake.notify_all();
}

void UmockdevSequencer::replyLoop()
{
    std::unique_lock lock (replyMutex);

    while (! quitting)
    {
        if (replies.empty())
        {
            // May wake for no reason; the loop then tests quitting and the queue afresh.
            replyWake.wait (lock);
            continue;
        }

        if (Clock::now() < replies.front().due)
        {
            // Ends early when something is queued or the sequencer is quitting, so the front is
            // looked at again before anything is sent.
            replyWake.wait_until (lock, replies.front().due);
            continue;
        }

        // A copy, since pop_front() destroys the entry.
        const auto reply = replies.front();
        replies.pop_front();
        // The node's lock is taken next, and a thread that holds it may be waiting in
        // queueReplies() for this one; keeping both could deadlock.
        lock.unlock();

        // A device that left since the request sends nothing more.
        node.change (
            [&] (SeqClientTable& table)
            {
                if (reply.bridge->isPresent() && reply.bridge->getSession() == reply.session)
                    reply.bridge->send (table, reply.message);
            });

        lock.lock();
    }
}
} // namespace Larkspur
