#include "simulator/SimulatedMidiPorts.h"

#include <algorithm>

namespace Larkspur
{
namespace
{
const char* const identifierPrefix = "sim-midi:";

/** JUCE's input thread waits in poll() for this long before it looks at its
    exit flag again. */
constexpr auto inputPollPeriod = std::chrono::milliseconds (100);
} // namespace

//==============================================================================
class SimulatedMidiPorts::SimulatedOutput final : public MidiPorts::Output
{
public:
    SimulatedOutput (SimulatedMidiPorts& o, SimulatedDevice& d, uint32_t s, int p) : owner (o), device (d), session (s), port (p)
    {
    }

    ~SimulatedOutput() override { owner.closeOutput (port); }

    void sendMessageNow (const juce::MidiMessage& message) override { owner.send (device, session, message); }

private:
    SimulatedMidiPorts& owner;
    SimulatedDevice& device;
    const uint32_t session;
    const int port;
};

class SimulatedMidiPorts::SimulatedInput final : public MidiPorts::Input
{
public:
    SimulatedInput (SimulatedMidiPorts& o, SimulatedDevice& d, uint32_t s, juce::MidiInputCallback* cb, int p)
        : owner (o), device (d), session (s), callback (cb), port (p)
    {
    }

    ~SimulatedInput() override { owner.closeInput (*this); }

    void start() override { owner.enableCallback (*this, true); }
    void stop() override { owner.enableCallback (*this, false); }

    SimulatedMidiPorts& owner;
    SimulatedDevice& device;
    const uint32_t session;
    juce::MidiInputCallback* const callback;
    const int port;
    bool callbackEnabled = false; // under the owner's mutex
};

class SimulatedMidiPorts::SimulatedConnection final : public MidiPorts::ListConnection
{
public:
    SimulatedConnection (CallbackList& l, std::function<void()> onChange) : list (l), id (list.add (std::move (onChange))) {}
    ~SimulatedConnection() override { list.remove (id); }

private:
    CallbackList& list;
    const int id;
};

//==============================================================================
SimulatedMidiPorts::SimulatedMidiPorts()
{
    wireThread = std::thread ([this] { wireLoop(); });
}

SimulatedMidiPorts::~SimulatedMidiPorts()
{
    for (const auto& a : attachedDevices())
        a.device->removePresenceListener (a.listenerId);

    {
        const std::lock_guard lock (liveness->lock);
        liveness->alive = false;
    }

    {
        const std::lock_guard lock (mutex);
        quitting = true;
        inputThreadShouldExit = true;
    }

    wake.notify_all();
    wireThread.join();

    if (inputThread.joinable())
        inputThread.join();
}

void SimulatedMidiPorts::attach (SimulatedDevice& device)
{
    const auto id = device.addPresenceListener ([this] { announceListChange(); });
    {
        const std::lock_guard lock (mutex);
        devices.push_back ({ &device, id });
    }
    announceListChange();
}

void SimulatedMidiPorts::announceListChange()
{
    // As JUCE's notice: a message for the message thread, which finds the
    // list changed only when it gets round to it. A notice that outlives
    // this object finds it gone and does nothing.
    juce::MessageManager::callAsync (
        [this, owner = liveness]
        {
            const std::lock_guard lock (owner->lock);

            if (owner->alive)
                listChanged.callAll();
        });
}

juce::String SimulatedMidiPorts::identifierFor (size_t index, uint32_t session, bool input)
{
    return juce::String (identifierPrefix) + juce::String (static_cast<int> (index)) + ":" + juce::String (session) +
           (input ? ":in" : ":out");
}

std::vector<SimulatedMidiPorts::Attached> SimulatedMidiPorts::attachedDevices() const
{
    const std::lock_guard lock (mutex);
    return devices;
}

juce::Array<juce::MidiDeviceInfo> SimulatedMidiPorts::listPorts (bool wantInputs)
{
    // Listing goes through the shared client, made for the call if need be.
    {
        std::unique_lock lock (mutex);
        wake.wait (lock, [this] { return ! clientClosing; });
        retainClientLocked();
    }

    juce::Array<juce::MidiDeviceInfo> ports;
    const auto attached = attachedDevices();

    for (size_t i = 0; i < attached.size(); ++i)
    {
        const auto p = attached[i].device->presence();

        if (p.mode != DeviceMode::normal)
            continue;

        const auto& s = attached[i].device->getSettings();
        ports.add (
            { wantInputs ? s.effectiveInputPortName() : s.effectiveOutputPortName(), identifierFor (i, p.session, wantInputs) });
    }

    releaseClient();
    return ports;
}

juce::Array<juce::MidiDeviceInfo> SimulatedMidiPorts::getInputDevices() { return listPorts (true); }

juce::Array<juce::MidiDeviceInfo> SimulatedMidiPorts::getOutputDevices() { return listPorts (false); }

SimulatedDevice* SimulatedMidiPorts::findPresent (const juce::String& identifier, uint32_t& session)
{
    const auto attached = attachedDevices();

    for (size_t i = 0; i < attached.size(); ++i)
    {
        const auto p = attached[i].device->presence();

        if (p.mode == DeviceMode::normal &&
            (identifier == identifierFor (i, p.session, true) || identifier == identifierFor (i, p.session, false)))
        {
            session = p.session;
            return attached[i].device;
        }
    }

    return nullptr;
}

std::unique_ptr<MidiPorts::Output> SimulatedMidiPorts::openOutput (const juce::String& identifier)
{
    uint32_t session = 0;
    auto* device = findPresent (identifier, session);

    if (device == nullptr || ! identifier.endsWith (":out") || device->faults().outputWontOpen())
    {
        // JUCE looked for it in a port list call, which made the client.
        listPorts (false);
        return nullptr;
    }

    std::unique_lock lock (mutex);
    wake.wait (lock, [this] { return ! clientClosing; });
    retainClientLocked();
    return std::make_unique<SimulatedOutput> (*this, *device, session, createPortLocked());
}

std::unique_ptr<MidiPorts::Input> SimulatedMidiPorts::openInput (const juce::String& identifier,
                                                                 juce::MidiInputCallback* callback)
{
    uint32_t session = 0;
    auto* device = findPresent (identifier, session);

    if (device == nullptr || callback == nullptr || ! identifier.endsWith (":in") || device->faults().inputWontOpen())
    {
        listPorts (true);
        return nullptr;
    }

    // Subscribed to the device from here on; its callback is off until start().
    std::unique_lock lock (mutex);
    wake.wait (lock, [this] { return ! clientClosing; });
    retainClientLocked();
    auto input = std::make_unique<SimulatedInput> (*this, *device, session, callback, createPortLocked());
    inputPorts[input->port] = input.get();
    return input;
}

std::unique_ptr<MidiPorts::ListConnection> SimulatedMidiPorts::makeDeviceListConnection (std::function<void()> onChange)
{
    return std::make_unique<SimulatedConnection> (listChanged, std::move (onChange));
}

void SimulatedMidiPorts::setTimeScale (double scale)
{
    const std::lock_guard lock (mutex);
    timeScale = scale;
}

void SimulatedMidiPorts::setCallbackLatency (int milliseconds)
{
    const std::lock_guard lock (mutex);
    callbackLatencyMs = milliseconds;
}

int SimulatedMidiPorts::openInputCount() const
{
    const std::lock_guard lock (mutex);
    return static_cast<int> (inputPorts.size());
}

int SimulatedMidiPorts::queuedCount() const
{
    const std::lock_guard lock (mutex);
    return static_cast<int> (queue.size());
}

bool SimulatedMidiPorts::isInputThreadRunning() const
{
    const std::lock_guard lock (mutex);
    return inputThreadRunning;
}

//==============================================================================
void SimulatedMidiPorts::retainClientLocked() { ++clientHolders; }

void SimulatedMidiPorts::releaseClient()
{
    std::unique_lock lock (mutex);

    if (--clientHolders > 0)
        return;

    // The last holder closes the client: its input thread is stopped and
    // waited for (it notices within its poll), then the client's queue goes
    // with it. Nobody gets a new client until this one is gone.
    clientClosing = true;

    if (inputThreadRunning)
    {
        ++inputThreadWaits;
        inputThreadShouldExit = true;
        wake.wait (lock, [this] { return ! inputThreadRunning; });
    }

    // The thread's loop has ended; it takes the lock no more.
    if (inputThread.joinable())
        inputThread.join();

    dropped += static_cast<int> (queue.size());
    queue.clear();
    activeCallbacks = 0;
    clientClosing = false;
    wake.notify_all();
}

int SimulatedMidiPorts::createPortLocked()
{
    // The sequencer gives a new port the lowest number not in use.
    int port = 0;

    while (std::find (portsInUse.begin(), portsInUse.end(), port) != portsInUse.end())
        ++port;

    portsInUse.push_back (port);
    return port;
}

void SimulatedMidiPorts::closeOutput (int port)
{
    {
        const std::lock_guard callbacks (callbackMutex);
        const std::lock_guard lock (mutex);
        portsInUse.erase (std::remove (portsInUse.begin(), portsInUse.end(), port), portsInUse.end());
    }

    releaseClient();
}

void SimulatedMidiPorts::closeInput (SimulatedInput& input)
{
    // juce::MidiInput's destructor stops the input, then deletes its port,
    // which waits for a callback that is running.
    enableCallback (input, false);

    {
        const std::lock_guard callbacks (callbackMutex);
        const std::lock_guard lock (mutex);
        inputPorts.erase (input.port);
        portsInUse.erase (std::remove (portsInUse.begin(), portsInUse.end(), input.port), portsInUse.end());
    }

    releaseClient();
}

void SimulatedMidiPorts::enableCallback (SimulatedInput& input, bool enable)
{
    const std::lock_guard lock (mutex);

    if (input.callbackEnabled == enable)
        return;

    input.callbackEnabled = enable;

    if (enable)
    {
        if (++activeCallbacks == 1)
            startInputThreadLocked();
    }
    else if (--activeCallbacks == 0 && inputThreadRunning)
    {
        // Only a request: the thread finishes its poll first.
        inputThreadShouldExit = true;
    }
}

void SimulatedMidiPorts::startInputThreadLocked()
{
    // juce::Thread::startThread does nothing while the old thread still
    // exists, and leaves its exit flag set.
    if (inputThreadRunning)
        return;

    if (inputThread.joinable())
        inputThread.join();

    inputThreadShouldExit = false;
    inputThreadRunning = true;
    inputThread = std::thread ([this] { inputThreadLoop(); });
}

//==============================================================================
void SimulatedMidiPorts::send (SimulatedDevice& device, uint32_t session, const juce::MidiMessage& message)
{
    const auto p = device.presence();

    if (p.mode != DeviceMode::normal || p.session != session)
    {
        ++dropped;
        return;
    }

    const auto reaction = device.receiveMidi (message);

    if (reaction.replies.isEmpty() && reaction.others.empty())
        return;

    {
        const std::lock_guard lock (mutex);
        const auto now = Clock::now();
        auto schedule = [&] (const juce::MidiMessage& m, int delayMs) {
            inFlight.push_back ({ now + std::chrono::milliseconds (delayMs), &device, session, m, nextMessageId++ });
        };

        // At equal times messages leave in the order they were scheduled.
        for (const auto& other : reaction.others)
            if (other.beforeReplies)
                schedule (other.message, other.delayMs);

        for (const auto& reply : reaction.replies)
            schedule (reply, reaction.delayMs);

        for (const auto& other : reaction.others)
            if (! other.beforeReplies)
                schedule (other.message, other.delayMs);
    }

    wake.notify_all();
}

void SimulatedMidiPorts::wireLoop()
{
    std::unique_lock lock (mutex);

    while (! quitting)
    {
        auto next = std::min_element (inFlight.begin(),
                                      inFlight.end(),
                                      [] (const InFlight& a, const InFlight& b)
                                      { return a.due < b.due || (a.due == b.due && a.id < b.id); });

        if (next == inFlight.end())
        {
            wake.wait (lock);
            continue;
        }

        if (next->due > Clock::now())
        {
            wake.wait_until (lock, next->due);
            continue;
        }

        // Out by a swap with the front, never by erasing from the middle:
        // that move-assigns over the messages behind it, and JUCE 7.0.5's
        // MidiMessage move assignment leaks the message it replaces. The
        // order in the deque does not matter, (due, id) picks the next one.
        std::iter_swap (next, inFlight.begin());
        const auto message = inFlight.front();
        inFlight.pop_front();
        arriveLocked (message);
        wake.notify_all();
    }
}

void SimulatedMidiPorts::arriveLocked (const InFlight& message)
{
    // A device that left took its port and the subscriptions with it.
    const auto p = message.device->presence();
    bool queued = false;

    if (clientHolders > 0 && ! clientClosing && p.mode == DeviceMode::normal && p.session == message.session)
    {
        for (const auto& [port, input] : inputPorts)
        {
            if (&input->device == message.device && input->session == message.session)
            {
                queue.push_back ({ port, message.message });
                queued = true;
            }
        }
    }

    if (queued)
        ++arrived;
    else
        ++dropped;
}

void SimulatedMidiPorts::inputThreadLoop()
{
    std::unique_lock lock (mutex);

    while (! inputThreadShouldExit)
    {
        // poll(): back early only when a message waits; the exit request
        // alone does not wake it.
        const auto pollEnd = Clock::now() + std::chrono::duration_cast<Clock::duration> (inputPollPeriod * timeScale);

        if (! wake.wait_until (lock, pollEnd, [this] { return ! queue.empty() || quitting; }))
            continue;

        // Asked to exit meanwhile: what arrived stays queued.
        if (inputThreadShouldExit)
            break;

        // Reads what the poll found, then polls again.
        for (auto batch = queue.size(); batch > 0 && ! queue.empty(); --batch)
        {
            const auto message = queue.front();
            queue.pop_front();
            lock.unlock();
            dispatch (message);
            lock.lock();
        }
    }

    inputThreadRunning = false;
    wake.notify_all();
}

void SimulatedMidiPorts::dispatch (const Queued& message)
{
    const std::lock_guard callbacks (callbackMutex);
    SimulatedInput* target = nullptr;
    int latencyMs = 0;
    {
        const std::lock_guard lock (mutex);
        latencyMs = callbackLatencyMs;

        // By port number: a closed port's number may belong to a newer port.
        if (const auto it = inputPorts.find (message.port); it != inputPorts.end() && it->second->callbackEnabled)
            target = it->second;
    }

    if (target == nullptr)
    {
        ++dropped;
        return;
    }

    if (latencyMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (latencyMs));

    target->callback->handleIncomingMidiMessage (nullptr, message.message);
    ++delivered;
}
} // namespace Larkspur
