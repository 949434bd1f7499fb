#include "device/BootloaderProtocol.h"
#include "device/SysExProtocol.h"
#include "simulator/Simulation.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace Larkspur;
using namespace Larkspur::Testing;
namespace BP = BootloaderProtocol;

namespace
{
juce::MidiMessage sysEx (const uint8_t* data, size_t size)
{
    return juce::MidiMessage::createSysExMessage (data, static_cast<int> (size));
}

const auto infoRequest = sysEx (SysExProtocol::deviceInfoRequest.data(), SysExProtocol::deviceInfoRequest.size());
const auto bootloaderRequest = sysEx (SysExProtocol::enterBootloaderRequest.data(), SysExProtocol::enterBootloaderRequest.size());

/** Collects what an input delivers, and on which thread. */
struct Collector : juce::MidiInputCallback
{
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
    juce::WaitableEvent arrived;
};

struct OpenPorts
{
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
        auto* device = n > 0 ? list[0] : nullptr;
        bus.freeDeviceList (list, 1);
        return device;
    }

    bool open()
    {
        auto* device = first();
        return device != nullptr && bus.open (device, &handle) == 0;
    }

    int send (uint8_t command)
    {
        uint8_t bytes[] = { 0xA5, command, 0x5A, static_cast<uint8_t> (command ^ 0xFF) };
        int transferred = 0;
        return bus.bulkTransfer (handle, BP::requestEndpoint, bytes, 4, &transferred, BP::transferTimeoutMs);
    }

    int read (uint32_t& word, int& transferred)
    {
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
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).withModeChangeDelays (150, 250));
    const auto firstIdentifier = sim.midi().getOutputDevices()[0].identifier;
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    auto start = Clock::now();
    ports.output->sendMessageNow (bootloaderRequest);
    EXPECT_EQ (device.mode(), DeviceMode::absent) << "leaves the MIDI side at once";
    EXPECT_TRUE (sim.midi().getOutputDevices().isEmpty());
    EXPECT_FALSE (device.waitForMode (DeviceMode::bootloader, 75)) << "not before its delay";
    ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader, 2000));
    EXPECT_GE (msSince (start), 150);

    RawUsb usb (sim.usb());
    ASSERT_TRUE (usb.open());
    EXPECT_EQ (usb.send (BP::eraseFirmwareVersion), 0);
    uint32_t word = 0;
    int transferred = 0;
    EXPECT_EQ (usb.read (word, transferred), 0);
    uint8_t write[] = { 0xA5, 0x27, 0x5A, 0xD8, 0x85, 0, 0, 0, 0x7A, 0xFF, 0xFF, 0xFF };
    EXPECT_EQ (sim.usb().bulkTransfer (usb.handle, BP::requestEndpoint, write, 12, &transferred, 1000), 0);
    EXPECT_EQ (usb.read (word, transferred), 0);

    start = Clock::now();
    EXPECT_EQ (usb.send (BP::restartToFirmware), 0);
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
    EXPECT_NE (ports2[0].identifier, firstIdentifier);
    Collector again;
    OpenPorts reopened (sim.midi(), again);
    reopened.input->start();
    reopened.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (again.arrived.wait (1000));
    reopened.input->stop();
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
        EXPECT_EQ (word, BP::done) << c.what;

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
TEST (SimulatedMidiPorts, RepliesArriveOnTheMidiThreadOnlyWhileStarted)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x4085));
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    // Not started: the reply is dropped, and not replayed by a later start.
    ports.output->sendMessageNow (infoRequest);

    for (int i = 0; i < 200 && sim.midi().droppedCount() == 0; ++i)
        juce::Thread::sleep (5);

    ports.input->start();
    EXPECT_FALSE (collector.arrived.wait (50));
    EXPECT_EQ (sim.midi().droppedCount(), 1);

    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (collector.arrived.wait (1000));
    ports.input->stop();

    ASSERT_EQ (collector.count(), 1u);
    EXPECT_NE (collector.threads[0], std::this_thread::get_id());
    EXPECT_EQ (collector.sources[0], nullptr);
    const uint8_t expected[] = { 0xF0, 0, 1, 0, 0, 5, 8, 0, 4, 0xF7 };
    EXPECT_EQ (
        juce::MemoryBlock (collector.messages[0].getRawData(), static_cast<size_t> (collector.messages[0].getRawDataSize())),
        juce::MemoryBlock (expected, sizeof (expected)));
    EXPECT_EQ (device.midiMessages().size(), 2);
}

TEST (SimulatedMidiPorts, DelayedAndHeldReplies)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII());
    Collector collector;
    OpenPorts ports (sim.midi(), collector);

    device.faults().delayMidiReplies (150);
    ports.input->start();
    const auto start = Clock::now();
    ports.output->sendMessageNow (infoRequest);
    ASSERT_TRUE (collector.arrived.wait (2000));
    EXPECT_GE (msSince (start), 150);

    // Held until the input stops: delivered on the MIDI thread before stop() returns.
    device.faults().delayMidiReplies (0).midiReplyArrivesAsInputStops();
    ports.output->sendMessageNow (infoRequest);
    EXPECT_FALSE (collector.arrived.wait (100));
    ports.input->stop();
    ASSERT_EQ (collector.count(), 2u);
    EXPECT_NE (collector.threads[1], std::this_thread::get_id());
}

TEST (SimulatedMidiPorts, ListNoticesAndPortsOfADeviceThatLeft)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().withPortNames ("Tempivox In", "Tempivox Out"));
    sim.addDevice (SimulatedDeviceSettings::quilloII().withPortNames ("Quillo II MIDI 1", "Quillo II MIDI 1"));

    juce::WaitableEvent noticed;
    auto connection = sim.midi().makeDeviceListConnection ([&] { noticed.signal(); });

    EXPECT_EQ (sim.midi().getInputDevices()[0].name, "Tempivox In");
    EXPECT_EQ (sim.midi().getOutputDevices()[0].name, "Tempivox Out");
    EXPECT_EQ (sim.midi().getOutputDevices()[1].name, "Quillo II MIDI 1");

    Collector collector;
    OpenPorts old (sim.midi(), collector);
    const auto oldIdentifier = sim.midi().getOutputDevices()[0].identifier;

    device.unplug();
    EXPECT_TRUE (noticed.wait (1000));
    EXPECT_EQ (sim.midi().getOutputDevices().size(), 1);
    EXPECT_EQ (sim.midi().openOutput (oldIdentifier), nullptr);

    device.plugIn (DeviceMode::normal);
    EXPECT_TRUE (noticed.wait (1000));
    EXPECT_EQ (sim.midi().getOutputDevices().size(), 2);

    // The old port belongs to the device's previous appearance: sends are lost.
    const auto received = device.midiMessages().size();
    old.output->sendMessageNow (infoRequest);
    EXPECT_EQ (device.midiMessages().size(), received);

    connection.reset();
    device.unplug();
    EXPECT_FALSE (noticed.wait (200)) << "no notice after the connection is gone";
}

//==============================================================================
TEST (SimulatedUsbBus, BehavesLikeALinuxKernel)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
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
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 1), LIBUSB_ERROR_BUSY) << "refused while claimed";
    EXPECT_EQ (sim.usb().claimInterface (usb.handle, 1), LIBUSB_ERROR_NOT_FOUND);

    libusb_device_handle* second = nullptr;
    EXPECT_EQ (sim.usb().open (usb.first(), &second), 0);
    EXPECT_EQ (sim.usb().claimInterface (second, 0), LIBUSB_ERROR_BUSY) << "claimed by the other handle";
    sim.usb().close (second);

    EXPECT_EQ (sim.usb().releaseInterface (usb.handle, 0), 0);
    EXPECT_EQ (sim.usb().setConfiguration (usb.handle, 1), 0);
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

TEST (SimulatedUsbBus, UnansweredRequestsWaitTheScaledTimeOutOrUntilTheDeviceLeaves)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    RawUsb usb (sim.usb());
    ASSERT_TRUE (usb.open());
    uint32_t word = 0;
    int transferred = 0;

    sim.usb().setTimeScale (0.1);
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

    // A read that waits is failed as soon as the device leaves.
    sim.usb().setTimeScale (1.0);
    EXPECT_EQ (usb.send (BP::queryModel), 0);
    std::thread unplugger (
        [&device]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            device.unplug();
        });
    start = Clock::now();
    EXPECT_EQ (usb.read (word, transferred), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT (msSince (start), 900);
    unplugger.join();
}

TEST (SimulatedUsbBus, RecordsMisuse)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    auto& bus = sim.usb();

    libusb_device** list = nullptr;
    bus.getDeviceList (&list);
    EXPECT_TRUE (bus.problems().contains ("getDeviceList before init"));

    EXPECT_EQ (bus.init(), 0);
    libusb_device_handle* handle = nullptr;
    EXPECT_EQ (bus.open (list[0], &handle), 0);
    bus.close (handle);
    int transferred = 0;
    uint8_t bytes[4] = {};
    EXPECT_EQ (bus.bulkTransfer (handle, BP::requestEndpoint, bytes, 4, &transferred, 1000), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_TRUE (bus.problems().contains ("bulkTransfer on a handle that is not open"));

    bus.exit();
    EXPECT_TRUE (bus.problems().contains ("1 device list(s) not freed at exit"));
    bus.freeDeviceList (list, 1);
}
