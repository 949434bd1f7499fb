// The MIDI link on the real JUCE 7.0.5 and libasound: JuceMidiPorts and
// MIDISysExComm, unchanged, talking through JUCE's ALSA code to simulated
// devices behind an emulated /dev/snd/seq. Run under umockdev-wrapper (ctest
// does).

#include "device/BootloaderLink.h"
#include "device/BootloaderProtocol.h"
#include "device/MIDISysExComm.h"
#include "device/SysExProtocol.h"
#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"
#include "simulator/Simulation.h"
#include "tests/alsaseq/UmockdevSequencer.h"
#include "tests/support/LinkQuery.h"
#include "tests/support/TestBytes.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace Larkspur;

namespace
{
using Testing::Clock;

/** From JUCE's read() of an event to its callback having run: well under a
    millisecond; this leaves room for a busy machine. */
constexpr int callbackSettleMs = 50;

using Testing::waitFor;

using Testing::named;
using Testing::Query;
using Testing::query;

SimulatedDeviceSettings namedApart (SimulatedDeviceSettings settings, const juce::String& input, const juce::String& output)
{
    return settings.withPortNames (input, output);
}

// Joins each port's name and identifier into one string, such as "Tempivox @20-0", so that a
// single list comparison checks names, numbers and order together.
juce::StringArray describe (const juce::Array<juce::MidiDeviceInfo>& ports)
{
    juce::StringArray out;

    for (const auto& port : ports)
        out.add (port.name + " @" + port.identifier);

    return out;
}

/** Simulated devices behind the emulated sequencer, and the link on the real
    JUCE MIDI classes. */
struct AlsaSeqFixture
{
    // The order of the settings matters: the first device becomes client 20 and the second client
    // 24, which the expected identifiers in the tests rely on.
    explicit AlsaSeqFixture (const std::vector<SimulatedDeviceSettings>& devices)
    {
        for (const auto& settings : devices)
            sequencer.attach (sim.addDevice (settings));
    }

    ~AlsaSeqFixture()
    {
        // The link closes JUCE's ports before the sequencer goes.
        link.reset();
    }

    // The link is built on request and not with the fixture, so that a test can set a device's
    // faults first. A second call would destroy the earlier link and leave references to it
    // dangling.
    MIDISysExComm& startLink()
    {
        link = std::make_unique<MIDISysExComm> (midi);
        return *link;
    }

    // Members are destroyed from the last to the first, so the order here is part of the design:
    // the ports go before the sequencer they talk to, and the sequencer before the simulation
    // whose devices are attached to it.
    Simulation sim;
    UmockdevSequencer sequencer;
    JuceMidiPorts midi;
    std::unique_ptr<MIDISysExComm> link;
};

struct AlsaSeqLink : ::testing::Test
{
    // A fatal failure in SetUp keeps the test body from running, so a sequencer that cannot be
    // emulated is reported as such and not as a broken link. The one built for this check is gone
    // before the test makes its own; the one in the message is built only on failure.
    void SetUp() override { ASSERT_TRUE (UmockdevSequencer().getProblem().isEmpty()) << UmockdevSequencer().getProblem(); }
};
} // namespace

//==============================================================================
TEST_F (AlsaSeqLink, JuceListsEachDeviceAsTheKernelShowsAUsbMidiDevice)
{
    struct Case
    {
        const char* what;
        std::vector<SimulatedDeviceSettings> devices;
        juce::StringArray inputs, outputs;
        // The kernel's own clients in table order, one entry per device even when two share a
        // name.
        juce::StringArray clientNames;
    };

    // Identifiers read client-port, so "20-1" is port 1 of the first device. Midi Through is
    // client 14 and is listed even with no device attached. A port whose settings give it no name
    // appears as the client's name followed by "MIDI 1".
    const Case cases[] = {
        { "no device", {}, { "Midi Through Port-0 @14-0" }, { "Midi Through Port-0 @14-0" }, { "System", "Midi Through" } },
        { "a Tempivox on card 1",
          { SimulatedDeviceSettings::tempivox() },
          { "Midi Through Port-0 @14-0", "Tempivox MIDI 1 @20-0" },
          { "Midi Through Port-0 @14-0", "Tempivox MIDI 1 @20-0" },
          { "System", "Midi Through", "Tempivox" } },
        { "a port named by its settings, and a Quillo II on card 2 named by the driver",
          { named (SimulatedDeviceSettings::tempivox(), "Tempivox"), SimulatedDeviceSettings::quilloII() },
          { "Midi Through Port-0 @14-0", "Tempivox @20-0", "Quillo II MIDI 1 @24-0" },
          { "Midi Through Port-0 @14-0", "Tempivox @20-0", "Quillo II MIDI 1 @24-0" },
          { "System", "Midi Through", "Tempivox", "Quillo II" } },
        { "two of a kind: one client name, the port names tell them apart",
          { named (SimulatedDeviceSettings::tempivox(), "Tempivox A"),
            named (SimulatedDeviceSettings::tempivox(), "Tempivox B") },
          { "Midi Through Port-0 @14-0", "Tempivox A @20-0", "Tempivox B @24-0" },
          { "Midi Through Port-0 @14-0", "Tempivox A @20-0", "Tempivox B @24-0" },
          { "System", "Midi Through", "Tempivox", "Tempivox" } },
        { "input and output named apart: two ports",
          { namedApart (SimulatedDeviceSettings::tempivox(), "Other In", "Tempivox") },
          { "Midi Through Port-0 @14-0", "Other In @20-1" },
          { "Midi Through Port-0 @14-0", "Tempivox @20-0" },
          { "System", "Midi Through", "Tempivox" } },
    };

    for (const auto& c : cases)
    {
        AlsaSeqFixture f (c.devices);
        EXPECT_EQ (describe (f.midi.getInputDevices()), c.inputs) << c.what;
        EXPECT_EQ (describe (f.midi.getOutputDevices()), c.outputs) << c.what;

        // Reads the client table directly, because it also holds System, which JUCE's port lists
        // leave out. Numbers from firstUserClient up belong to programs; they are skipped because
        // the clients JUCE opened for the two lists above may not have closed yet.
        const auto kernelClients = f.sequencer.withTable (
            [] (SeqClientTable& table)
            {
                juce::StringArray names;

                for (const int id : table.clientIds())
                    if (id < SeqClientTable::firstUserClient)
                        names.add (table.findClient (id)->name);

                return names;
            });
        EXPECT_EQ (kernelClients, c.clientNames) << c.what;

        // JUCE opened a client for each list and closed it again.
        EXPECT_TRUE (waitFor ([&] { return f.sequencer.userClientCount() == 0; })) << c.what;
    }
}

// A port matches when its name starts with the model's name in exact case, or has it after a
// number, a dash and a space, as in "12- Quillo II". The rows that must not open each break one
// part of that rule.
TEST_F (AlsaSeqLink, OpensByNamePrefixAndQueries)
{
    struct Case
    {
        const char* what;
        std::vector<SimulatedDeviceSettings> devices;
        bool opens;
        // Counted separately from opening: where only the output matches, the count is 1 although
        // open fails for want of an input.
        int matchingPorts;
        Query answer;
        bool legacyOnly; // the device answers only the legacy request
    };

    // 300 extra bytes turn the 10-byte info reply into one of 310 bytes, which the sequencer has
    // to split over two events.
    auto withExtra = [] (SimulatedDeviceSettings s, int extra)
    {
        s.infoReplyExtraBytes = extra;
        return s;
    };

    auto legacyOfSize = [] (SimulatedDeviceSettings s, int size)
    {
        s.legacyReplyDataSize = size;
        return s;
    };

    const auto tempivox = SimulatedDeviceSettings::tempivox (0x0084);
    const auto quillo = SimulatedDeviceSettings::quilloII (0x0102);
    // The result expected of a failed query. No device here has version 0xABCD, so finding it
    // shows that no reply's version got through.
    const Query none{ false, 0xABCD, 77 };

    // In the "Tempivox before Quillo II" row the Quillo II is attached first and so has the lower
    // client number, yet the Tempivox must answer: the model decides, not the place in the list.
    const Case cases[] = {
        { "Tempivox", { tempivox }, true, 1, { true, 0x0084, Tempivox }, false },
        { "Quillo II", { quillo }, true, 1, { true, 0x0102, QuilloII }, false },
        { "driver's port name", { named (tempivox, "Tempivox MIDI 1") }, true, 1, { true, 0x0084, Tempivox }, false },
        { "Quillo II port 2", { named (quillo, "Quillo II Port 2") }, true, 1, { true, 0x0102, QuilloII }, false },
        { "name not at the start", { named (tempivox, "My Tempivox") }, false, 0, none, false },
        { "lower case", { named (tempivox, "tempivox") }, false, 0, none, false },
        { "Quillo without II", { named (quillo, "Quillo 2") }, false, 0, none, false },
        { "only the output matches", { namedApart (tempivox, "Other In", "Tempivox") }, false, 1, none, false },
        { "info reply of 310 bytes, in two events", { withExtra (tempivox, 300) }, true, 1, { true, 0x0084, Tempivox }, false },
        { "Tempivox before Quillo II", { quillo, tempivox }, true, 2, { true, 0x0084, Tempivox }, false },
        { "Windows' second port of a name", { named (tempivox, "2- Tempivox") }, true, 1, { true, 0x0084, Tempivox }, false },
        { "Windows' numbered Quillo II", { named (quillo, "12- Quillo II") }, true, 1, { true, 0x0102, QuilloII }, false },
        { "a number without its space", { named (tempivox, "2-Tempivox") }, false, 0, none, false },
        { "numbered twice over", { tempivox, named (tempivox, "2- Tempivox") }, true, 2, { true, 0x0084, Tempivox }, false },
        { "long legacy reply, in two events",
          { legacyOfSize (SimulatedDeviceSettings::tempivox (0x0042), 300) },
          true,
          1,
          { true, 0x0042, Tempivox },
          true },
    };

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        AlsaSeqFixture f (c.devices);

        // Set before the link exists, so its first request already meets the fault. Changing
        // device 0 is enough, as the legacy row has a single device.
        if (c.legacyOnly)
            f.sim.device (0).faults().answerOnlyLegacyRequest();

        auto& link = f.startLink();
        EXPECT_EQ (link.open(), c.opens) << c.what;
        EXPECT_EQ (link.getMatchingPortCount(), c.matchingPorts) << c.what;

        // Asked even where open has failed: a link without ports must refuse the query and leave
        // the values of none in place.
        const auto q = query (link);
        EXPECT_EQ (q.ok, c.answer.ok) << c.what;
        EXPECT_EQ (q.version, c.answer.version) << c.what;
        EXPECT_EQ (q.model, c.answer.model) << c.what;
        EXPECT_EQ (link.isLegacyProtocol(), c.legacyOnly) << c.what;
    }
}

// The link has to fall back by itself: the info request gets no answer, and the legacy one then
// brings version 0x0071. The device's message count shows that both were sent and neither was
// repeated.
TEST_F (AlsaSeqLink, DetectsATempivoxThatAnswersOnlyTheLegacyRequest)
{
    AlsaSeqFixture f ({ SimulatedDeviceSettings::tempivox (0x0071) });
    auto& device = f.sim.device (0);
    device.faults().answerOnlyLegacyRequest();

    auto& link = f.startLink();
    ASSERT_TRUE (link.open());
    const auto q = query (link);
    EXPECT_TRUE (q.ok);
    EXPECT_EQ (q.version, 0x0071);
    EXPECT_EQ (q.model, Tempivox);
    EXPECT_TRUE (link.isLegacyProtocol());
    ASSERT_EQ (device.midiMessages().size(), 2) << "the info request, then the legacy one";
}

// Asks repeatedly on one open link, so that anything a query leaves behind, such as an unread
// reply or a wrongly remembered legacy protocol, shows in the next one.
TEST_F (AlsaSeqLink, ThreeQueriesInARowToAPromptDeviceAllSucceed)
{
    for (const auto& settings : { SimulatedDeviceSettings::tempivox (0x0084), SimulatedDeviceSettings::quilloII (0x0102) })
    {
        AlsaSeqFixture f ({ settings });
        auto& link = f.startLink();
        ASSERT_TRUE (link.open());

        for (int i = 0; i < 3; ++i)
        {
            const auto q = query (link);
            EXPECT_TRUE (q.ok) << modelName (settings.model) << " query " << i;
            EXPECT_EQ (q.version, settings.firmwareVersion) << "query " << i;
            EXPECT_FALSE (link.isLegacyProtocol()) << "query " << i;
        }

        EXPECT_EQ (f.sim.device (0).midiMessages().size(), 3) << "one info request each, no fallback";
    }
}

TEST_F (AlsaSeqLink, AReplyAfterTheWaitIsNeverTakenForALaterQuery)
{
    // The one reply comes 100 ms after the wait; then the device is silent.
    // A Tempivox's reply lands in its legacy request's wait, a Quillo II's
    // between two queries (the next query waits until it has come).
    for (const auto& settings : { SimulatedDeviceSettings::tempivox (0x0084), SimulatedDeviceSettings::quilloII (0x0102) })
    {
        AlsaSeqFixture f ({ settings });
        auto& device = f.sim.device (0);
        // As the device falls silent after its one reply, the later queries have no answer of
        // their own, and a success could come only from the stale reply.
        device.faults().midiReplyArrivesJustAfterTheWait (100).midiSilentAfterReplies (1);

        auto& link = f.startLink();
        ASSERT_TRUE (link.open());
        EXPECT_FALSE (query (link).ok) << modelName (settings.model);
        // Sent; an input thread that runs reads it from the kernel at once and
        // hands it to the link a moment later. Without one it stays queued.
        ASSERT_TRUE (waitFor ([&] { return f.sequencer.messagesFromDevice (device) == 1; }));
        // The result goes unchecked because both outcomes are allowed: with no input thread
        // running the queue does not empty, and the wait simply ends after 50 ms.
        waitFor ([&] { return ! f.sequencer.hasQueuedInput(); }, callbackSettleMs);
        juce::Thread::sleep (callbackSettleMs);

        // Two further queries, because a reply still lying in some queue during the first could
        // surface in the second.
        for (int i = 0; i < 2; ++i)
        {
            const auto q = query (link);
            EXPECT_FALSE (q.ok) << modelName (settings.model) << " next query " << i << ": the stale reply was taken";
            EXPECT_EQ (q.version, 0xABCD) << "next query " << i;
        }

        EXPECT_EQ (f.sequencer.messagesFromDevice (device), 1) << "one reply, then silence";
    }
}

// Both names match, so two ports are counted, but only the first is opened. The versions differ by
// one so that the answer itself tells which device gave it.
TEST_F (AlsaSeqLink, TwoTempivoxDevicesTheFirstOneAnswers)
{
    AlsaSeqFixture f ({ named (SimulatedDeviceSettings::tempivox (0x0084), "Tempivox A"),
                        named (SimulatedDeviceSettings::tempivox (0x0085), "Tempivox B") });
    auto& link = f.startLink();
    ASSERT_TRUE (link.open());
    EXPECT_EQ (link.getMatchingPortCount(), 2);

    const auto q = query (link);
    EXPECT_TRUE (q.ok);
    EXPECT_EQ (q.version, 0x0084) << "A's version";
    EXPECT_EQ (f.sim.device (1).midiMessages().size(), 0) << "B is not asked";
}

TEST_F (AlsaSeqLink, UnplugDuringAQueryFailsItAndTheDeviceReturnsUnderNewIdentifiers)
{
    AlsaSeqFixture f ({ SimulatedDeviceSettings::quilloII (0x0102) });
    auto& device = f.sim.device (0);
    // The 300 ms leave a gap between the request's arrival and the reply, in which the device can
    // be unplugged.
    device.faults().delayMidiReplies (300);

    auto& link = f.startLink();
    ASSERT_TRUE (link.open());
    const auto before = f.sequencer.outputIdentifier (device);
    EXPECT_EQ (before, "20-0");

    // The query blocks, so it runs on its own thread while this one pulls the plug. Waiting for
    // the device to have received the request puts the unplugging in the middle of the query. If
    // that wait fails and the test returns early, the future's destructor still joins the query
    // before the fixture it uses goes.
    auto pending = std::async (std::launch::async, [&] { return query (link); });
    ASSERT_TRUE (waitFor ([&] { return device.midiMessages().size() == 1; }));
    f.sequencer.unplug (device);
    const auto q = pending.get();
    EXPECT_FALSE (q.ok);
    EXPECT_EQ (q.version, 0xABCD);

    // What the device-list notice does (JUCE's list poll needs a running
    // message loop, which tests do not have).
    link.refreshDeviceLists();
    EXPECT_FALSE (link.open());
    EXPECT_EQ (describe (f.midi.getOutputDevices()), juce::StringArray ("Midi Through Port-0 @14-0"));

    // Replies become quick again, so that the last query tests the new connection and not the
    // delay set above.
    device.faults().delayMidiReplies (2);
    f.sequencer.plugIn (device);
    const auto after = f.sequencer.outputIdentifier (device);
    EXPECT_EQ (after, "24-0") << "a new card, so a new client";
    EXPECT_FALSE (link.open()) << "the old list names a client that is gone";
    link.refreshDeviceLists();
    ASSERT_TRUE (link.open());

    const auto again = query (link);
    EXPECT_TRUE (again.ok);
    EXPECT_EQ (again.version, 0x0102);
}

TEST_F (AlsaSeqLink, EnterBootloaderTakesTheDeviceFromTheMidiSideToTheUsbBusOfTheSameTestbed)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).withModeChangeDelays (50, 50));
    // The sequencer and the USB bus must share this testbed for the device to move from one to the
    // other. AlsaSeqFixture makes a sequencer of its own, so the parts are set up by hand here.
    MockTestbed testbed;
    UmockdevSequencer sequencer (testbed);
    UmockdevUsbBus bus (testbed);
    ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem();
    sequencer.attach (device);
    bus.attach (device);

    JuceMidiPorts midi;
    LibusbBus libusb;
    {
        // The inner scope ends the link and closes its MIDI ports before the USB side is tried.
        MIDISysExComm link (midi);
        ASSERT_TRUE (link.open());
        ASSERT_TRUE (query (link).ok);

        link.requestBootloader();
        EXPECT_EQ (device.enterBootloaderRequestCount(), 1);
        // A negative number means that the sequencer no longer has a client for the device.
        // Refreshing the lists any earlier could still find the old port.
        ASSERT_TRUE (waitFor ([&] { return sequencer.clientNumber (device) < 0; })) << "gone from the MIDI side";
        link.refreshDeviceLists();
        EXPECT_FALSE (link.open());
    }

    // The device's mode and its presence on the bus are awaited separately, since the two need not
    // change at the same moment; a non-zero address shows that the bus has it.
    ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader, 2000));
    ASSERT_TRUE (waitFor ([&] { return bus.deviceAddress (device) != 0; }));

    BootloaderLink usb (libusb);
    // connect is tried again until it returns 0, its success value.
    ASSERT_TRUE (waitFor ([&] { return usb.connect() == 0; })) << usb.getSupportInfo();
    uint16_t model = 0;
    EXPECT_EQ (usb.exchangeHalfWord (BootloaderProtocol::queryModel, model), Ok);
    EXPECT_EQ (model, Tempivox);
}

//==============================================================================
// What the kernel does below JUCE, seen through JUCE's own classes.

namespace
{
// Records what JUCE delivers. The callbacks run on JUCE's input thread while the test polls from
// its own, so the message list is guarded by the lock and the partial count is atomic.
struct Collector : juce::MidiInputCallback
{
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        const juce::ScopedLock sl (lock);
        messages.add (message);
    }

    // Only counted: the pieces handed over here come again, joined, in the complete message.
    void handlePartialSysexMessage (juce::MidiInput*, const juce::uint8*, int, double) override { ++partials; }

    int count()
    {
        const juce::ScopedLock sl (lock);
        return messages.size();
    }

    juce::CriticalSection lock;
    juce::Array<juce::MidiMessage> messages;
    std::atomic<int> partials{ 0 };
};

// createSysExMessage puts 0xF0 and 0xF7 around the data itself, so the request's bytes must come
// without them.
juce::MidiMessage infoRequest()
{
    return juce::MidiMessage::createSysExMessage (SysExProtocol::deviceInfoRequest.data(),
                                                  static_cast<int> (SysExProtocol::deviceInfoRequest.size()));
}
} // namespace

TEST_F (AlsaSeqLink, RepliesWaitInTheKernelUntilAnInputThreadReads)
{
    auto settings = SimulatedDeviceSettings::tempivox (0x0084);
    settings.infoReplyExtraBytes = 300;
    AlsaSeqFixture f ({ settings });
    auto& device = f.sim.device (0);
    const auto id = f.sequencer.outputIdentifier (device);

    // Declared before the input so that it outlives the port whose thread calls it, also when an
    // ASSERT returns early.
    Collector collector;
    auto input = juce::MidiInput::openDevice (id, &collector);
    auto output = juce::MidiOutput::openDevice (id);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (output, nullptr);

    // Opened but not started: the replies wait in the client's queue.
    output->sendMessageNow (infoRequest());
    output->sendMessageNow (infoRequest());
    ASSERT_TRUE (waitFor ([&] { return f.sequencer.messagesFromDevice (device) == 2; }));
    EXPECT_TRUE (f.sequencer.hasQueuedInput());
    EXPECT_EQ (collector.count(), 0);

    input->start();
    ASSERT_TRUE (waitFor ([&] { return collector.count() == 2; }));
    // Read without the lock: both replies are in and no third was requested, so the input thread
    // adds nothing more.
    EXPECT_EQ (collector.messages[0].getRawDataSize(), 310) << "JUCE joins the kernel's pieces again";
    EXPECT_EQ (collector.partials.load(), 2) << "one piece before the last, per reply";
    input->stop();
}

TEST_F (AlsaSeqLink, AnOverrunQueueIsLostWholeAtTheNextRead)
{
    auto settings = SimulatedDeviceSettings::tempivox (0x0084);
    settings.infoReplyExtraBytes = 300; // 1 + 10 and 1 + 2 cells: 14 replies fill 196 of 200
    AlsaSeqFixture f ({ settings });
    auto& device = f.sim.device (0);
    const auto id = f.sequencer.outputIdentifier (device);

    Collector collector;
    auto input = juce::MidiInput::openDevice (id, &collector);
    auto output = juce::MidiOutput::openDevice (id);
    ASSERT_NE (input, nullptr);
    ASSERT_NE (output, nullptr);

    constexpr int requests = 20;

    // The input is not started yet. A running thread would free cells between the replies, and the
    // queue might never overrun. At 14 cells a reply, 20 replies need 280 of the 200 cells: the
    // 15th finds 4 free, its first piece needs 11, and that refusal marks the queue.
    for (int i = 0; i < requests; ++i)
        output->sendMessageNow (infoRequest());

    // This counts what the device sent, so it reaches 20 although the queue has refused part of
    // it.
    ASSERT_TRUE (waitFor ([&] { return f.sequencer.messagesFromDevice (device) == requests; }));

    // Searches all clients because the number of JUCE's own is not known here. Clients without a
    // queue have a null fifo and are passed over.
    const auto overrun = [] (SeqClientTable& table)
    {
        for (const int number : table.clientIds())
            if (const auto* client = table.findClient (number); client->fifo != nullptr && client->fifo->isOverrun())
                return true;

        return false;
    };

    EXPECT_TRUE (f.sequencer.hasQueuedInput());
    EXPECT_TRUE (f.sequencer.withTable (overrun));
    input->start();
    ASSERT_TRUE (waitFor ([&] { return ! f.sequencer.hasQueuedInput(); })) << "JUCE's thread has read";
    // Gives a wrongly delivered message time to reach the collector; without the pause a count of
    // 0 would prove little.
    juce::Thread::sleep (callbackSettleMs);
    EXPECT_EQ (collector.count(), 0) << "the overrun threw the whole queue away";

    // The failed read also freed the cells and cleared the mark, so a new reply fits and is
    // delivered as usual.
    output->sendMessageNow (infoRequest());
    EXPECT_TRUE (waitFor ([&] { return collector.count() == 1; })) << "and the client reads again afterwards";
    input->stop();
}
