/*
 * Runs whole simulations and checks them from outside, through the MIDI ports and a libusb-style
 * bus. A device shows on the MIDI side in normal mode, on the bus in bootloader mode and on
 * neither when absent; a request moves it across after a delay. MIDI replies pass through a queue
 * that an input thread empties, so they reach a Collector on that thread. Because devices act by
 * the clock and on other threads, the tests wait for events with a time limit, and show that
 * nothing happens by letting a short wait run out.
 */
#include "common/MessagePump.h"
#include "device/BootloaderProtocol.h"
#include "device/SysExProtocol.h"
#include "simulator/SimulatedFirmware.h"
#include "simulator/Simulation.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace Larkspur;
using namespace Larkspur::Testing;
namespace BP = BootloaderProtocol;

namespace
{
// JUCE puts F0 and F7 around the data, so what is passed in must be the part between them.
juce::MidiMessage sysEx (const uint8_t* data, size_t size)
{
    return juce::MidiMessage::createSysExMessage (data, static_cast<int> (size));
}

const auto infoRequest = sysEx (SysExProtocol::deviceInfoRequest.data(), SysExProtocol::deviceInfoRequest.size());
const auto bootloaderRequest = sysEx (SysExProtocol::enterBootloaderRequest.data(), SysExProtocol::enterBootloaderRequest.size());

/** Collects what an input delivers, and on which thread. */
struct Collector : juce::MidiInputCallback
{
    // Runs on the input thread while the test thread may be reading. The three lists grow together
    // under the lock, so one index names the same message in each. The event is signalled after
    // the lock is released, so a woken test finds the message in place and doesn't have to wait
    // for the lock.
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override
    {
        {
            const std::lock_guard lock (mutex);
            messages.push_back (message);
            threads.push_back (std::this_thread::get_id());
            sources.push_back (source);
        }
        arrived.signal();
    }

    size_t count()
    {
        const std::lock_guard lock (mutex);
        return messages.size();
    }

    std::mutex mutex;
    std::vector<juce::MidiMessage> messages;
    std::vector<std::thread::id> threads;
    std::vector<juce::MidiInput*> sources;
    // Resets itself when a wait succeeds, and two messages before one wait leave a single signal.
    // Tests that expect several messages at once therefore poll count() instead.
    juce::WaitableEvent arrived;
};

juce::MemoryBlock rawBytes (const juce::MidiMessage& message)
{
    return juce::MemoryBlock (message.getRawData(), static_cast<size_t> (message.getRawDataSize()));
}

using Testing::waitFor;

struct OpenPorts
{
    // Opens both directions of the device at this place in the port lists. The input is open but
    // not started, so a test decides when reading begins. The tests declare the simulation and the
    // collector before this object, so that they outlive the ports that use them.
    OpenPorts (SimulatedMidiPorts& ports, Collector& collector, int index = 0)
    {
        output = ports.openOutput (ports.getOutputDevices()[index].identifier);
        input = ports.openInput (ports.getInputDevices()[index].identifier, &collector);
    }

    std::unique_ptr<MidiPorts::Output> output;
    std::unique_ptr<MidiPorts::Input> input;
};

/** Raw libusb-style calls on the simulated bus. */
struct RawUsb
{
    // Keeps a reference to the bus, so the simulation has to outlive it. The destructor closes the
    // handle before it calls exit(), the order libusb asks for.
    explicit RawUsb (SimulatedUsbBus& b) : bus (b) { EXPECT_EQ (bus.init(), 0); }

    ~RawUsb()
    {
        if (handle != nullptr)
            bus.close (handle);

        bus.exit();
    }

    libusb_device* first()
    {
        libusb_device** list = nullptr;
        const auto n = bus.getDeviceList (&list);
        // A failed call gives a negative count, which ends up as null just as an empty bus does.
        auto* device = n > 0 ? list[0] : nullptr;
        bus.freeDeviceList (list, 1);
        return device;
    }

    bool open()
    {
        auto* device = first();
        return device != nullptr && bus.open (device, &handle) == 0;
    }

    // Sends a bare header, which suits commands without an argument; a test that needs an argument
    // builds the twelve bytes itself.
    int send (uint8_t command)
    {
        uint8_t bytes[] = { 0xA5, command, 0x5A, static_cast<uint8_t> (command ^ 0xFF) };
        int transferred = 0;
        return bus.bulkTransfer (handle, BP::requestEndpoint, bytes, 4, &transferred, BP::transferTimeoutMs);
    }

    int read (uint32_t& word, int& transferred)
    {
        // Zeroed first, so bytes that don't arrive read as 0 and word never holds leftovers from
        // an earlier reply.
        uint8_t bytes[4] = {};
        const auto result = bus.bulkTransfer (handle, BP::responseEndpoint, bytes, 4, &transferred, BP::transferTimeoutMs);
        word = static_cast<uint32_t> (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
        return result;
    }

    SimulatedUsbBus& bus;
    libusb_device_handle* handle = nullptr;
};
} // namespace

//==============================================================================
TEST (SimulatedModeChanges, EnterBootloaderThenRestartWithTheWrittenVersion)
{
    Simulation sim;
    // 150 ms on the way into the bootloader and 250 ms on the way back, different so that a mix-up
    // of the two would show.
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).withModeChangeDelays (150, 250));
    const auto firstIdentifier = sim.midi().getOutputDevices()[0].identifier;
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    // The clock starts before the request is sent, so the measured time can't come out shorter
    // than the delay, and a slow machine only makes it longer.
    auto start = Clock::now();
    ports.output->sendMessageNow (bootloaderRequest);
    EXPECT_EQ (device.mode(), DeviceMode::absent) << "leaves the MIDI side at once";
    EXPECT_TRUE (sim.midi().getOutputDevices().isEmpty());
    EXPECT_FALSE (device.waitForMode (DeviceMode::bootloader, 75)) << "not before its delay";
    ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader, 2000));
    EXPECT_GE (msSince (start), 150);

    RawUsb usb (sim.usb());
    ASSERT_TRUE (usb.open());
    // Without the erase the write could only clear bits, and 0x0084 AND 0x0085 would leave 0x0084.
    EXPECT_EQ (usb.send (BP::eraseFirmwareVersion), 0);
    uint32_t word = 0;
    int transferred = 0;
    EXPECT_EQ (usb.read (word, transferred), 0);
    // Command 0x27 with its complement 0xD8, then version 0x0085 and its complement 0xFFFFFF7A,
    // both lowest byte first.
    uint8_t write[] = { 0xA5, 0x27, 0x5A, 0xD8, 0x85, 0, 0, 0, 0x7A, 0xFF, 0xFF, 0xFF };
    EXPECT_EQ (sim.usb().bulkTransfer (usb.handle, BP::requestEndpoint, write, 12, &transferred, 1000), 0);
    EXPECT_EQ (usb.read (word, transferred), 0);

    start = Clock::now();
    EXPECT_EQ (usb.send (BP::restartToFirmware), 0);
    // By the time send() returns, the device has handled the request and gone. Its answer can
    // still be read, but the next request fails.
    EXPECT_EQ (device.mode(), DeviceMode::absent) << "leaves the bus once it has answered";
    EXPECT_EQ (usb.read (word, transferred), 0) << "the answer was sent before it left";
    EXPECT_EQ (word, BP::done);
    EXPECT_EQ (usb.send (BP::queryModel), LIBUSB_ERROR_NO_DEVICE);

    ASSERT_TRUE (device.waitForMode (DeviceMode::normal, 2000));
    EXPECT_GE (msSince (start), 250);
    EXPECT_EQ (device.restartCount(), 1);

    // Back on the MIDI side under a new identifier, reporting the version written.
    const auto ports2 = sim.midi().getOutputDevices();
    ASSERT_EQ (ports2.size(), 1);
    EXPECT_EQ (ports2[0].name, "Tempivox");
    // With a new identifier, a client can't reopen the device by the one it knew and has to look
    // it up in the list again.
    EXPECT_NE (ports2[0].identifier, firstIdentifier);
    Collector again;
    OpenPorts reopened (sim.midi(), again);
    reopened.input->start();
    reopened.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (again.arrived.wait (1000));
    reopened.input->stop();
    // Four hex digits of the model and four of the version, lowest first: model 0x0001 is 1 0 0 0
    // and version 0x0085 is 5 8 0 0.
    const uint8_t expected[] = { 0xF0, 1, 0, 0, 0, 5, 8, 0, 0, 0xF7 };
    EXPECT_EQ (juce::MemoryBlock (again.messages[0].getRawData(), 10), juce::MemoryBlock (expected, 10));
}

TEST (SimulatedModeChanges, RestartFaultsAndAnErasedVersion)
{
    struct Case
    {
        const char* what;
        bool eraseVersion;
        bool neverComesBack;
        std::optional<uint16_t> otherVersion;
        DeviceMode expectedMode;
        uint16_t expectedVersion;
    };

    const Case cases[] = {
        { "erased version: no firmware to start", true, false, {}, DeviceMode::bootloader, 0xFFFF },
        { "never comes back", false, true, {}, DeviceMode::absent, 0x0084 },
        { "comes back with another version", false, false, uint16_t{ 0x0090 }, DeviceMode::normal, 0x0090 },
    };

    for (const auto& c : cases)
    {
        Simulation sim;
        auto& device = sim.addDevice (
            SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader).withModeChangeDelays (10, 30));

        if (c.neverComesBack)
            device.faults().neverComesBackAfterRestart();

        if (c.otherVersion)
            device.faults().comesBackWithVersion (*c.otherVersion);

        RawUsb usb (sim.usb());
        ASSERT_TRUE (usb.open()) << c.what;
        uint32_t word = 0;
        int transferred = 0;

        if (c.eraseVersion)
        {
            usb.send (BP::eraseFirmwareVersion);
            usb.read (word, transferred);
        }

        usb.send (BP::restartToFirmware);
        usb.read (word, transferred);
        // The device answers done in each case, so the reply says nothing about how the restart
        // will end; that shows in the mode afterwards.
        EXPECT_EQ (word, BP::done) << c.what;

        // Staying away gives nothing to wait for, so the test waits for normal mode and expects
        // that to time out: 300 ms is ten times the restart delay of 30 ms.
        if (c.expectedMode == DeviceMode::absent)
            EXPECT_FALSE (device.waitForMode (DeviceMode::normal, 300)) << c.what;
        else
            EXPECT_TRUE (device.waitForMode (c.expectedMode, 2000)) << c.what;

        EXPECT_EQ (device.mode(), c.expectedMode) << c.what;
        EXPECT_EQ (device.storedVersion(), c.expectedVersion) << c.what;
    }
}

TEST (SimulatedModeChanges, NeverEntersBootloaderAndUnplugCancelsAPendingChange)
{
    Simulation sim;
    auto& stubborn = sim.addDevice (SimulatedDeviceSettings::tempivox().withModeChangeDelays (20, 20));
    // With 100 ms to go, unplug() comes while the change is still pending. If it didn't cancel the
    // change, the device would turn up in bootloader mode during the 200 ms wait.
    auto& unplugged = sim.addDevice (SimulatedDeviceSettings::quilloII().withModeChangeDelays (100, 20));
    stubborn.faults().neverEntersBootloader();

    Collector c0, c1;
    OpenPorts p0 (sim.midi(), c0, 0), p1 (sim.midi(), c1, 1);
    p0.output->sendMessageNow (bootloaderRequest);
    p1.output->sendMessageNow (bootloaderRequest);
    unplugged.unplug();

    EXPECT_FALSE (stubborn.waitForMode (DeviceMode::bootloader, 200));
    EXPECT_EQ (stubborn.mode(), DeviceMode::normal);
    EXPECT_EQ (stubborn.enterBootloaderRequestCount(), 1);
    EXPECT_FALSE (unplugged.waitForMode (DeviceMode::bootloader, 200));
    EXPECT_EQ (unplugged.mode(), DeviceMode::absent);
}

TEST (SimulatedModeChanges, EachDeviceShowsOnTheSideOfItsMode)
{
    Simulation sim;
    auto& normal = sim.addDevice (SimulatedDeviceSettings::tempivox());
    auto& bootloader = sim.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader));
    // The absent device is there to be found on neither side: the lists below have a single entry
    // each.
    sim.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::absent));

    ASSERT_EQ (sim.midi().getOutputDevices().size(), 1);
    EXPECT_EQ (sim.midi().getOutputDevices()[0].name, "Tempivox");
    EXPECT_EQ (sim.midi().getInputDevices().size(), 1);

    RawUsb usb (sim.usb());
    libusb_device** list = nullptr;
    EXPECT_EQ (sim.usb().getDeviceList (&list), 1);
    sim.usb().freeDeviceList (list, 1);
    ASSERT_TRUE (usb.open());
    EXPECT_EQ (usb.send (BP::queryModel), 0);
    EXPECT_EQ (bootloader.usbRequestCount(), 1);
    EXPECT_EQ (normal.usbRequestCount(), 0);
}

//==============================================================================
TEST (SimulatedMidiPorts, RepliesWaitInTheQueueUntilAnInputThreadReadsThem)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x4085));
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    // The input is subscribed from the moment it opens: a reply that comes
    // before start() waits in the queue, with no input thread to read it.
    ports.output->sendMessageNow (infoRequest);
    // arrivedCount() tells that the reply has reached the queue. Waiting for it keeps the checks
    // below from running while the reply is still on its way.
    ASSERT_TRUE (waitFor ([&] { return sim.midi().arrivedCount() == 1; }));
    EXPECT_EQ (sim.midi().queuedCount(), 1);
    EXPECT_FALSE (sim.midi().isInputThreadRunning());
    EXPECT_EQ (collector.count(), 0u);

    ports.input->start();
    ASSERT_TRUE (collector.arrived.wait (1000));
    EXPECT_EQ (sim.midi().queuedCount(), 0);

    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (collector.arrived.wait (1000));
    ports.input->stop();

    ASSERT_EQ (collector.count(), 2u);
    EXPECT_NE (collector.threads[0], std::this_thread::get_id());
    EXPECT_EQ (collector.threads[0], collector.threads[1]) << "one input thread";
    // No real juce::MidiInput stands behind a simulated port, so the callback gets null as its
    // source.
    EXPECT_EQ (collector.sources[0], nullptr);
    EXPECT_EQ (rawBytes (collector.messages[0]), bytes ({ 0xF0, 0, 1, 0, 0, 5, 8, 0, 4, 0xF7 }));
    EXPECT_EQ (device.midiMessages().size(), 2);
    EXPECT_EQ (sim.midi().droppedCount(), 0);
}

TEST (SimulatedMidiPorts, AStartWhileTheStoppedThreadStillPollsLeavesNoThreadRunning)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::quilloII (0x4085));
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    ports.input->start();
    ports.output->sendMessageNow (infoRequest);
    // Uses up the signal of this reply, so that the wait further down can only be ended by a new
    // message.
    ASSERT_TRUE (collector.arrived.wait (1000));

    // stop() only asks the thread to exit; it notices at the end of its
    // poll. A start() before then starts nothing. (Retried in the unlikely
    // case that this thread stalled for a whole poll between the two calls.)
    bool restartedWhilePolling = false;

    for (int attempt = 0; attempt < 5 && ! restartedWhilePolling; ++attempt)
    {
        ports.input->stop();
        // Sampled between stop() and start(): if the thread is still there now, the start() right
        // after it most likely finds it too and makes no new one.
        restartedWhilePolling = sim.midi().isInputThreadRunning();
        ports.input->start();
    }

    ASSERT_TRUE (restartedWhilePolling);
    ASSERT_TRUE (waitFor ([&] { return ! sim.midi().isInputThreadRunning(); }))
        << "the old thread exits, and no new one was started";

    // The input counts as started, yet nothing reads: replies queue up.
    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (waitFor ([&] { return sim.midi().queuedCount() == 1; }));
    EXPECT_FALSE (collector.arrived.wait (150));
    EXPECT_EQ (collector.count(), 1u);

    // Only a start() that finds no thread makes one; it reads the old reply.
    ports.input->stop();
    ports.input->start();
    ASSERT_TRUE (collector.arrived.wait (1000));
    EXPECT_EQ (collector.count(), 2u);
}

TEST (SimulatedMidiPorts, ARunningThreadConsumesWhatAStoppedOrClosedPortGets)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::tempivox());
    sim.addDevice (SimulatedDeviceSettings::quilloII());
    Collector running, stopped;
    // Both inputs share one input thread, so starting either of them lets the thread read messages
    // for both.
    OpenPorts a (sim.midi(), running, 0), b (sim.midi(), stopped, 1);

    // The thread runs for a's sake and reads b's reply too: b is not started,
    // so the reply is consumed and dropped, not kept for b's start().
    a.input->start();
    b.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (waitFor ([&] { return sim.midi().droppedCount() == 1; }));
    EXPECT_EQ (sim.midi().queuedCount(), 0);
    b.input->start();
    EXPECT_FALSE (stopped.arrived.wait (150));

    // A reply queued for a port that then closed is dropped when read.
    a.input->stop();
    b.input->stop();
    // The thread runs as long as one input is started, so both are stopped and the test waits for
    // it to end. Otherwise it could read the next reply before b is closed, and the drop would
    // have another cause.
    ASSERT_TRUE (waitFor ([&] { return ! sim.midi().isInputThreadRunning(); }));
    b.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (waitFor ([&] { return sim.midi().queuedCount() == 1; }));
    // a is still open, so closing b keeps the client and its queue, and the reply stays there
    // until the thread started for a reads it.
    b.input.reset();
    a.input->start();
    ASSERT_TRUE (waitFor ([&] { return sim.midi().droppedCount() == 2; }));
    EXPECT_EQ (stopped.count(), 0u);
    EXPECT_EQ (running.count(), 0u);
}

TEST (SimulatedMidiPorts, ClosingTheLastPortClosesTheClientAndItsQueue)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::quilloII());
    Collector collector;

    {
        // The inner scope closes output and input together. With no port left the client goes too,
        // and the reply in its queue counts as dropped.
        OpenPorts ports (sim.midi(), collector);
        ports.output->sendMessageNow (infoRequest);
        ASSERT_TRUE (waitFor ([&] { return sim.midi().queuedCount() == 1; }));
    }

    EXPECT_EQ (sim.midi().queuedCount(), 0);
    EXPECT_EQ (sim.midi().droppedCount(), 1) << "flushed with the client";

    OpenPorts again (sim.midi(), collector);
    again.input->start();
    EXPECT_FALSE (collector.arrived.wait (150)) << "a new client starts empty";
}

TEST (SimulatedMidiPorts, AMessageForAClosedPortGoesToTheNextPortWithItsNumber)
{
    // While the client lives (another port stays open), the queue keeps a
    // reply addressed to a port that closed; the thread hands it to whatever
    // port has that number when it reads it, and new ports take the lowest
    // free number.
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::quilloII (0x0203));
    Collector first, second;
    OpenPorts ports (sim.midi(), first);

    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (waitFor ([&] { return sim.midi().queuedCount() == 1; }));
    ports.input.reset();
    EXPECT_EQ (sim.midi().queuedCount(), 1);

    auto reopened = sim.midi().openInput (sim.midi().getInputDevices()[0].identifier, &second);
    ASSERT_NE (reopened, nullptr);
    reopened->start();
    // No second request was sent, so what arrives can only be the reply that was queued for the
    // closed port.
    ASSERT_TRUE (second.arrived.wait (1000)) << "the old port's reply";
    EXPECT_EQ (rawBytes (second.messages[0]), bytes ({ 0xF0, 0, 1, 0, 0, 3, 0, 2, 0, 0xF7 }));
    EXPECT_EQ (first.count(), 0u);
}

TEST (SimulatedMidiPorts, DelayedRepliesAndTheMessagesThatComeWithThem)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII());
    Collector collector;
    OpenPorts ports (sim.midi(), collector);
    ports.input->start();

    device.faults().delayMidiReplies (150);
    auto start = Clock::now();
    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (collector.arrived.wait (2000));
    EXPECT_GE (msSince (start), 150);

    // Makes the reply come 20 ms after replyWaitMs has run out, like an answer that a client has
    // just given up on.
    device.faults().midiReplyArrivesJustAfterTheWait (20);
    start = Clock::now();
    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (collector.arrived.wait (2000));
    EXPECT_GE (msSince (start), SysExProtocol::replyWaitMs + 20);

    // A clock tick ahead of the reply, a note right behind it, in that order.
    device.faults().clear();
    // The offsets count from the reply at 30 ms, so the clock tick is due at 10 ms. Two replies
    // have been collected before, which makes the tick message 2, the reply 3 and the note 4.
    device.faults().delayMidiReplies (30).midiRepliesComeWith ({ 0xF8 }, -20).midiRepliesComeWith ({ 0x90, 0x3C, 0x40 });
    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (waitFor ([&] { return collector.count() == 5; }));
    EXPECT_EQ (rawBytes (collector.messages[2]), bytes ({ 0xF8 }));
    EXPECT_TRUE (collector.messages[3].isSysEx());
    EXPECT_EQ (rawBytes (collector.messages[4]), bytes ({ 0x90, 0x3C, 0x40 }));

    // Nothing comes along when the device does not answer.
    device.faults().silentOnMidi();
    ports.output->sendMessageNow (infoRequest);
    EXPECT_FALSE (waitFor ([&] { return collector.count() > 5; }, 150));
}

TEST (SimulatedMidiPorts, RepliesLeaveInTheOrderTheyAreDueNotTheOrderOfTheirRequests)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox());
    Collector collector;
    OpenPorts ports (sim.midi(), collector);
    ports.input->start();

    const auto legacyRequest = sysEx (SysExProtocol::legacyInfoRequest.data(), SysExProtocol::legacyInfoRequest.size());

    // The quick legacy reply sits between two slow info replies on the wire,
    // so it leaves from the middle of the messages in flight.
    device.faults().delayMidiReplies (400);
    ports.output->sendMessageNow (infoRequest);
    // The delay is taken when a request is sent, so changing it doesn't move a reply already under
    // way. The replies fall due after about 400, 20 and 400 ms, and the second overtakes the
    // first.
    device.faults().delayMidiReplies (20);
    ports.output->sendMessageNow (legacyRequest);
    device.faults().delayMidiReplies (400);
    ports.output->sendMessageNow (infoRequest);

    const auto settings = SimulatedDeviceSettings::tempivox();
    const auto info = rawBytes (SimulatedFirmware::infoReply (settings.model, settings.firmwareVersion));
    const auto legacy = rawBytes (SimulatedFirmware::legacyReply (settings.firmwareVersion, settings.legacyReplyDataSize));

    ASSERT_TRUE (waitFor ([&] { return collector.count() == 3; }));
    // The two info replies are equal byte for byte, so the test shows that the legacy reply comes
    // first but not which info reply follows it.
    EXPECT_EQ (rawBytes (collector.messages[0]), legacy);
    EXPECT_EQ (rawBytes (collector.messages[1]), info);
    EXPECT_EQ (rawBytes (collector.messages[2]), info);
}

TEST (SimulatedMidiPorts, ListNoticesAndPortsOfADeviceThatLeft)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().withPortNames ("Tempivox In", "Tempivox Out"));
    sim.addDevice (SimulatedDeviceSettings::quilloII().withPortNames ("Quillo II MIDI 1", "Quillo II MIDI 1"));

    // Notices come as JUCE's do: as messages, run on the message thread (this
    // one) only when it dispatches them.
    juce::WaitableEvent noticed;
    std::atomic<bool> onMessageThread{ true };
    // Declared after noticed and onMessageThread, so the connection goes before the variables its
    // callback refers to.
    auto connection = sim.midi().makeDeviceListConnection (
        [&]
        {
            // Once false it stays false, so a single notice on a wrong thread is still seen after
            // later ones.
            onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
            noticed.signal();
        });
    // Stands in for the message loop: it dispatches what is pending, then gives a notice 5 ms to
    // show, until one has run or the time is up.
    const auto noticeRuns = [&noticed] (int timeoutMs)
    {
        for (const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
             juce::Time::getMillisecondCounter() < end;)
        {
            dispatchPendingMessages();

            if (noticed.wait (5))
                return true;
        }

        return false;
    };

    EXPECT_EQ (sim.midi().getInputDevices()[0].name, "Tempivox In");
    EXPECT_EQ (sim.midi().getOutputDevices()[0].name, "Tempivox Out");
    EXPECT_EQ (sim.midi().getOutputDevices()[1].name, "Quillo II MIDI 1");

    Collector collector;
    OpenPorts old (sim.midi(), collector);
    const auto oldIdentifier = sim.midi().getOutputDevices()[0].identifier;

    device.unplug();
    // This thread is the message thread and dispatches nothing while it waits, so the notice stays
    // pending for the full 100 ms.
    EXPECT_FALSE (noticed.wait (100)) << "a notice while the message thread was held";
    // The port list itself is current at once, as JUCE asks the system.
    EXPECT_EQ (sim.midi().getOutputDevices().size(), 1);
    EXPECT_TRUE (noticeRuns (1000));
    EXPECT_EQ (sim.midi().openOutput (oldIdentifier), nullptr);

    device.plugIn (DeviceMode::normal);
    EXPECT_TRUE (noticeRuns (1000));
    EXPECT_TRUE (onMessageThread.load());
    EXPECT_EQ (sim.midi().getOutputDevices().size(), 2);

    // The old port belongs to the device's previous appearance: sends are lost.
    const auto received = device.midiMessages().size();
    old.output->sendMessageNow (infoRequest);
    EXPECT_EQ (device.midiMessages().size(), received);

    connection.reset();
    device.unplug();
    EXPECT_FALSE (noticeRuns (200)) << "no notice after the connection is gone";
}

//==============================================================================
TEST (SimulatedUsbBus, BehavesLikeALinuxKernel)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    // A device with other ids, to show that the bus lists it too and a client has to tell devices
    // apart by their descriptors.
    sim.usb().addForeignDevice (0x046D, 0xC52B);
    RawUsb usb (sim.usb());

    libusb_device** list = nullptr;
    ASSERT_EQ (sim.usb().getDeviceList (&list), 2);
    libusb_device_descriptor descriptor{};
    EXPECT_EQ (sim.usb().getDeviceDescriptor (list[0], &descriptor), 0);
    EXPECT_EQ (descriptor.idVendor, 0x28E9);
    EXPECT_EQ (descriptor.idProduct, 0xA1E4);
    EXPECT_EQ (sim.usb().getDeviceDescriptor (list[1], &descriptor), 0);
    EXPECT_EQ (descriptor.idVendor, 0x046D);
    EXPECT_EQ (list[2], nullptr);
    sim.usb().freeDeviceList (list, 1);

    ASSERT_TRUE (usb.open());
    int configuration = 0;
    EXPECT_EQ (sim.usb().getConfiguration (usb.handle, &configuration), 0);
    EXPECT_EQ (configuration, 1) << "the kernel configures the device on enumeration";
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 0), 0);
    // The claim is what decides here: the same configuration is accepted further down, once the
    // interface has been released.
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 1), LIBUSB_ERROR_BUSY) << "refused while claimed";
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 1), LIBUSB_ERROR_NOT_FOUND);

    libusb_device_handle* second = nullptr;
    EXPECT_EQ (sim.usb().open (usb.first(), &second), 0);
    EXPECT_EQ (sim.usb().claimInterface (second, 0), LIBUSB_ERROR_BUSY) << "claimed by the other handle";
    sim.usb().close (second);

    EXPECT_EQ (sim.usb().releaseInterface (usb.handle, 0), 0);
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 1), 0);
    // Busy and not found are answers a client may run into, not misuse, so they leave no entry in
    // problems().
    EXPECT_TRUE (sim.usb().problems().isEmpty()) << sim.usb().problems().joinIntoString ("\n");

    // Unplugged: the old handle fails with NO_DEVICE; plugged in again, the
    // device is a new one.
    auto* before = usb.first();
    device.unplug();
    EXPECT_EQ (usb.send (BP::queryModel), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 0), LIBUSB_ERROR_NO_DEVICE);
    device.plugIn (DeviceMode::bootloader);
    EXPECT_NE (usb.first(), before);
    EXPECT_EQ (usb.send (BP::queryModel), LIBUSB_ERROR_NO_DEVICE);
}

TEST (SimulatedUsbBus, AnUnconfiguredDeviceHasNoInterfaceToClaim)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader).withUnconfiguredBootloader());
    RawUsb usb (sim.usb());
    ASSERT_TRUE (usb.open());

    int configuration = -1;
    EXPECT_EQ (sim.usb().getConfiguration (usb.handle, &configuration), 0);
    EXPECT_EQ (configuration, 0);
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 0), LIBUSB_ERROR_NOT_FOUND);

    // A configuration has to come before a claim, because interface 0 exists only while the device
    // is configured.
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 1), 0);
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 0), 0);
    EXPECT_EQ (usb.send (BP::queryModel), 0);

    // Unconfigured again (0 or -1), the interface is gone with it.
    EXPECT_EQ (sim.usb().releaseInterface (usb.handle, 0), 0);
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 0), 0);
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_TRUE (sim.usb().problems().isEmpty()) << sim.usb().problems().joinIntoString ("\n");
}

TEST (SimulatedUsbBus, UnansweredRequestsWaitTheScaledTimeOutOrUntilTheDeviceLeaves)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    RawUsb usb (sim.usb());
    ASSERT_TRUE (usb.open());
    uint32_t word = 0;
    int transferred = 0;

    // Cuts the waiting to a tenth. The lower bound of 95 ms shows that the read did wait, the
    // upper one of 900 ms that the scale was applied.
    sim.usb().setTimeScale (0.1);
    // Here the request is accepted and just the answer stays out, so send() returns 0 and the read
    // times out. With requestTimeout below it is send() itself that runs out of time.
    device.faults().failCommand (BP::queryModel, Fault::timeout, Times::always);
    EXPECT_EQ (usb.send (BP::queryModel), 0);
    auto start = Clock::now();
    EXPECT_EQ (usb.read (word, transferred), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE (msSince (start), 95);
    EXPECT_LT (msSince (start), 900);

    device.faults().failCommand (BP::queryFirmwareVersion, Fault::requestTimeout);
    start = Clock::now();
    EXPECT_EQ (usb.send (BP::queryFirmwareVersion), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE (msSince (start), 95);

    // A read that waits is failed as soon as the device leaves, with IO as
    // the host controller cancels it.
    sim.usb().setTimeScale (1.0);
    // The fault on this command is still armed, so the read that follows has nothing to receive
    // and is waiting when the device leaves.
    EXPECT_EQ (usb.send (BP::queryModel), 0);
    // The read blocks this thread, so the unplugging has to come from another, 100 ms later. That
    // thread is joined before device goes out of scope.
    std::thread unplugger (
        [&device]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            device.unplug();
        });
    start = Clock::now();
    EXPECT_EQ (usb.read (word, transferred), LIBUSB_ERROR_IO);
    EXPECT_LT (msSince (start), 900);
    unplugger.join();
    // Until the hub has reported the device gone, transfers fail with IO too.
    EXPECT_EQ (usb.read (word, transferred), LIBUSB_ERROR_IO);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (usb.read (word, transferred), LIBUSB_ERROR_NO_DEVICE);
}

TEST (SimulatedUsbBus, RecordsMisuse)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    auto& bus = sim.usb();

    libusb_device** list = nullptr;
    // The call is recorded as misuse and still fills the list, which is why list[0] can be opened
    // below.
    bus.getDeviceList (&list);
    EXPECT_TRUE (bus.problems().contains ("getDeviceList before init"));

    EXPECT_EQ (bus.init(), 0);
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ (bus.open (list[0], &handle), 0);
    bus.close (handle);
    int transferred = 0;
    uint8_t bytes[4] = {};
    // The bus knows that the handle is closed and answers with an error, and the entry in
    // problems() says why.
    EXPECT_EQ (bus.bulkTransfer (handle, BP::requestEndpoint, bytes, 4, &transferred, 1000), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_TRUE (bus.problems().contains ("bulkTransfer on a handle that is not open"));

    bus.exit();
    EXPECT_TRUE (bus.problems().contains ("1 device list(s) not freed at exit"));
    // Freed late on purpose: the list had to be outstanding at exit() for the entry above.
    bus.freeDeviceList (list, 1);
}
