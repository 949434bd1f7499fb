#include "simulator/SimulatedMidiPorts.h"

#include <algorithm>

namespace Larkspur
{
namespace
{
const char* const identifierPrefix = "sim-midi:";
} // namespace

//==============================================================================
class SimulatedMidiPorts::SimulatedOutput final : public MidiPorts::Output
{
public:
    SimulatedOutput (SimulatedMidiPorts& o, SimulatedDevice& d, uint32_t s) : owner (o), device (d), session (s) {}

    void sendMessageNow (const juce::MidiMessage& message) override { owner.send (device, session, message); }

private:
    SimulatedMidiPorts& owner;
    SimulatedDevice& device;
    const uint32_t session;
};

class SimulatedMidiPorts::SimulatedInput final : public MidiPorts::Input
{
public:
    SimulatedInput (SimulatedMidiPorts& o, SimulatedDevice& d, uint32_t s, juce::MidiInputCallback* cb)
        : owner (o), device (d), session (s), callback (cb)
    {
    }

    ~SimulatedInput() override { owner.removeInput (*this); }

    void start() override { started = true; }

    void stop() override
    {
        owner.releaseHeldReplies (device, session);
        started = false;
    }

    SimulatedMidiPorts& owner;
    SimulatedDevice& device;
    const uint32_t session;
    juce::MidiInputCallback* const callback;
    std::atomic<bool> started{ false };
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
    deliveryThread = std::thread ([this] { deliveryLoop(); });
}

SimulatedMidiPorts::~SimulatedMidiPorts()
{
    for (const auto& a : attachedDevices())
        a.device->removePresenceListener (a.listenerId);

    {
        const std::lock_guard lock (mutex);
        quitting = true;
    }

    wake.notify_all();
    deliveryThread.join();
}

void SimulatedMidiPorts::attach (SimulatedDevice& device)
{
    const auto id = device.addPresenceListener ([this] { listChanged.callAll(); });
    {
        const std::lock_guard lock (mutex);
        devices.push_back ({ &device, id });
    }
    listChanged.callAll();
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
        return nullptr;

    return std::make_unique<SimulatedOutput> (*this, *device, session);
}

std::unique_ptr<MidiPorts::Input> SimulatedMidiPorts::openInput (const juce::String& identifier,
                                                                 juce::MidiInputCallback* callback)
{
    uint32_t session = 0;
    auto* device = findPresent (identifier, session);

    if (device == nullptr || callback == nullptr || ! identifier.endsWith (":in") || device->faults().inputWontOpen())
        return nullptr;

    auto input = std::make_unique<SimulatedInput> (*this, *device, session, callback);
    const std::lock_guard lock (mutex);
    inputs.push_back (input.get());
    return input;
}

std::unique_ptr<MidiPorts::ListConnection> SimulatedMidiPorts::makeDeviceListConnection (std::function<void()> onChange)
{
    return std::make_unique<SimulatedConnection> (listChanged, std::move (onChange));
}

void SimulatedMidiPorts::setCallbackLatency (int milliseconds)
{
    const std::lock_guard lock (mutex);
    callbackLatencyMs = milliseconds;
}

int SimulatedMidiPorts::openInputCount() const
{
    const std::lock_guard lock (mutex);
    return static_cast<int> (inputs.size());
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

    if (reaction.replies.isEmpty())
        return;

    {
        const std::lock_guard lock (mutex);
        const auto due = Clock::now() + std::chrono::milliseconds (reaction.delayMs);

        for (const auto& reply : reaction.replies)
            pending.push_back ({ due, &device, session, reply, reaction.holdUntilInputStops, nextReplyId++ });
    }

    wake.notify_all();
}

void SimulatedMidiPorts::releaseHeldReplies (SimulatedDevice& device, uint32_t session)
{
    std::unique_lock lock (mutex);
    std::vector<uint64_t> released;

    for (auto& reply : pending)
    {
        if (reply.heldUntilStop && reply.device == &device && reply.session == session)
        {
            reply.heldUntilStop = false;
            reply.due = Clock::now();
            released.push_back (reply.id);
        }
    }

    if (released.empty())
        return;

    wake.notify_all();

    // Wait until the MIDI thread has handed them over, as a driver flushes
    // what it already received before the port stops.
    wake.wait (lock,
               [&]
               {
                   return quitting ||
                          std::none_of (pending.begin(),
                                        pending.end(),
                                        [&] (const PendingReply& r)
                                        { return std::find (released.begin(), released.end(), r.id) != released.end(); });
               });
}

void SimulatedMidiPorts::removeInput (SimulatedInput& input)
{
    const std::lock_guard delivering (deliveryMutex);
    const std::lock_guard lock (mutex);
    inputs.erase (std::remove (inputs.begin(), inputs.end(), &input), inputs.end());
}

void SimulatedMidiPorts::deliveryLoop()
{
    std::unique_lock lock (mutex);

    while (! quitting)
    {
        auto next = pending.end();

        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (! it->heldUntilStop && (next == pending.end() || it->due < next->due))
                next = it;

        if (next == pending.end())
        {
            wake.wait (lock);
            continue;
        }

        if (next->due > Clock::now())
        {
            wake.wait_until (lock, next->due);
            continue;
        }

        const auto reply = *next;
        lock.unlock();
        deliver (reply);
        lock.lock();

        pending.erase (std::remove_if (pending.begin(), pending.end(), [&] (const PendingReply& r) { return r.id == reply.id; }),
                       pending.end());
        wake.notify_all();
    }
}

void SimulatedMidiPorts::deliver (const PendingReply& reply)
{
    const std::lock_guard delivering (deliveryMutex);
    std::vector<SimulatedInput*> targets;
    int latencyMs = 0;
    {
        const std::lock_guard lock (mutex);
        latencyMs = callbackLatencyMs;

        for (auto* input : inputs)
            if (&input->device == reply.device && input->session == reply.session && input->started)
                targets.push_back (input);
    }

    if (targets.empty())
    {
        ++dropped;
        return;
    }

    if (latencyMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (latencyMs));

    for (auto* input : targets)
        input->callback->handleIncomingMidiMessage (nullptr, reply.message);

    ++delivered;
}
} // namespace Larkspur
