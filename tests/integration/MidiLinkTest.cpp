/*
 * Runs a MIDISysExComm against simulated MIDI devices and checks which ports it opens, how it
 * reads the replies to its info and legacy requests, and how long it waits for them. A typical
 * test adds devices to a Simulation, builds the link on sim.midi(), calls open() and query(), and
 * compares the outcome with the requests the device logged. Faults that stop a port from opening
 * are set before open(), while reply faults may change between queries on the same open link. The
 * timing tests use the real clock, with delays placed around a wait of 500 ms per request.
 */
#include "common/MessagePump.h"
#include "device/MIDISysExComm.h"
#include "simulator/Simulation.h"

#include "tests/support/LinkQuery.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
// The complete messages the link has to put on the wire, including the SysEx start byte F0 and end
// byte F7. The tests compare them byte for byte with what the device received.
const auto infoRequestBytes = bytes ({ 0xF0, 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A, 0xF7 });
const auto legacyRequestBytes = bytes ({ 0xF0, 0x7A, 0x2F, 0x10, 0x6B, 0xF7 });
const auto bootloaderRequestBytes = bytes ({ 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 });
} // namespace

//==============================================================================
TEST (MidiLinkPorts, MatchesByCaseSensitiveNamePrefixTempivoxFirst)
{
    struct Case
    {
        // Added to the simulation in this order, so an index into this list is also the index for
        // sim.device().
        std::vector<SimulatedDeviceSettings> devices;
        bool opens;
        int32_t model;
        // Counts ports of both models, so a Quillo II that loses to a Tempivox is still included.
        int matchingPorts;
        int openedDevice; // which device the link talks to
    };

    const auto tempivox = SimulatedDeviceSettings::tempivox();
    const auto quillo = SimulatedDeviceSettings::quilloII();

    // Where both models are present the Tempivox wins whatever the order: { quillo, tempivox }
    // counts 2 ports and opens device 1. Among ports of one model the first in the list wins, as
    // in the row of three Quillo IIs, which opens device 0. A numbered prefix needs digits, a dash
    // and a space before the name, so "2-Tempivox" and "- Tempivox" both fail.
    const Case cases[] = {
        { { tempivox }, true, Tempivox, 1, 0 },
        { { quillo }, true, QuilloII, 1, 0 },
        { { named (tempivox, "Tempivox MIDI 1") }, true, Tempivox, 1, 0 },
        { { named (quillo, "Quillo II Port 2") }, true, QuilloII, 1, 0 },
        { { named (tempivox, "My Tempivox") }, false, Invalid, 0, -1 },
        { { named (tempivox, "tempivox") }, false, Invalid, 0, -1 },
        { { named (tempivox, "TEMPIVOX") }, false, Invalid, 0, -1 },
        { { named (quillo, "Quillo") }, false, Invalid, 0, -1 },
        { { named (quillo, "Quillo 2") }, false, Invalid, 0, -1 },
        { { tempivox, named (tempivox, "Tempivox 2") }, true, Tempivox, 2, 0 },
        { { quillo, tempivox }, true, Tempivox, 2, 1 },
        { { tempivox, quillo }, true, Tempivox, 2, 0 },
        { { quillo, quillo, quillo }, true, QuilloII, 3, 0 },
        { { named (tempivox, "Other synth"), quillo }, true, QuilloII, 1, 1 },
        // Windows numbers further ports of the same name.
        { { named (tempivox, "2- Tempivox") }, true, Tempivox, 1, 0 },
        { { named (quillo, "12- Quillo II") }, true, QuilloII, 1, 0 },
        { { named (tempivox, "2-Tempivox") }, false, Invalid, 0, -1 },
        { { named (tempivox, "X- Tempivox") }, false, Invalid, 0, -1 },
        { { named (tempivox, "- Tempivox") }, false, Invalid, 0, -1 },
        { { named (tempivox, "2- Tempi") }, false, Invalid, 0, -1 },
        { { tempivox, named (tempivox, "2- Tempivox") }, true, Tempivox, 2, 0 },
    };

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        Simulation sim;

        for (const auto& settings : c.devices)
            sim.addDevice (settings);

        MIDISysExComm link (sim.midi());
        EXPECT_EQ (link.open(), c.opens) << "case " << i;
        EXPECT_EQ (link.isDeviceOpen(), c.opens) << "case " << i;
        EXPECT_EQ (link.getMatchingPortCount(), c.matchingPorts) << "case " << i;

        // Without an open link there is no model to compare and no device that could receive the
        // request below.
        if (! c.opens)
            continue;

        EXPECT_EQ (link.getModel(), c.model) << "case " << i;
        // The bootloader request serves as a probe: it needs no reply, and the device that counts
        // it is the one the output is connected to. The loop below also requires a count of 0 on
        // the other devices, so a request sent to several ports would fail.
        link.requestBootloader();

        for (int d = 0; d < sim.deviceCount(); ++d)
            EXPECT_EQ (sim.device (d).enterBootloaderRequestCount(), d == c.openedDevice ? 1 : 0)
                << "case " << i << " device " << d;
    }
}

TEST (MidiLinkPorts, SkipsAnOutputThatWillNotOpenAndNeedsAMatchingInput)
{
    {
        Simulation sim;
        // The first device matches by name but its output refuses to open, so the link has to go
        // on to the second one instead of giving up.
        sim.addDevice().faults().midiOutputWontOpen();
        auto& second = sim.addDevice (named (SimulatedDeviceSettings::tempivox(), "Tempivox B"));

        MIDISysExComm link (sim.midi());
        EXPECT_TRUE (link.open());
        EXPECT_EQ (link.getMatchingPortCount(), 1) << "a port that did not open is not counted";
        link.requestBootloader();
        EXPECT_EQ (second.enterBootloaderRequestCount(), 1);
    }

    {
        // The output opens, but the only input is named otherwise.
        Simulation sim;
        // The input name comes first, the output name second. The count of 1 below shows that an
        // opened output is counted even when the missing input makes open() fail.
        auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox().withPortNames ("Other In", "Tempivox"));

        MIDISysExComm link (sim.midi());
        EXPECT_FALSE (link.open());
        EXPECT_FALSE (link.isDeviceOpen());
        EXPECT_EQ (link.getMatchingPortCount(), 1);
        EXPECT_FALSE (query (link).ok);
        link.requestBootloader();
        EXPECT_TRUE (device.midiMessages().isEmpty()) << "nothing is sent on a link that is not open";
    }

    {
        Simulation sim;
        auto& device = sim.addDevice();
        // Here the input's name does match and only opening it fails. The result has to be the
        // same as with no matching input: a closed link that sends nothing.
        device.faults().midiInputWontOpen();

        MIDISysExComm link (sim.midi());
        EXPECT_FALSE (link.open());
        EXPECT_FALSE (query (link).ok);
        EXPECT_TRUE (device.midiMessages().isEmpty());
    }
}

TEST (MidiLinkPorts, ListensOnTheFirstMatchingInputThatOpens)
{
    Simulation sim;
    // The two firmware versions differ so that the version in the reply tells which device
    // answered.
    auto& a = sim.addDevice (named (SimulatedDeviceSettings::tempivox (0x0101), "Tempivox A"));
    auto& b = sim.addDevice (named (SimulatedDeviceSettings::tempivox (0x0202), "Tempivox B"));

    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());
    EXPECT_EQ (link.getMatchingPortCount(), 2);
    // Two ports match, yet one input is open: the link must not listen to B as well, or B's
    // messages could be taken for A's.
    EXPECT_EQ (sim.midi().openInputCount(), 1);

    const auto q = query (link);
    EXPECT_TRUE (q.ok);
    EXPECT_EQ (q.version, 0x0101) << "A's reply, on A's input";
    EXPECT_FALSE (link.isLegacyProtocol());
    EXPECT_EQ (a.midiMessages().size(), 1);
    EXPECT_TRUE (b.midiMessages().isEmpty());
}

TEST (MidiLinkPorts, FollowsTheDeviceListAndReopens)
{
    Simulation sim;
    // The device starts absent, so the first open() has no port to find, and plugging it in later
    // is what changes the list.
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::absent).withModeChangeDelays (50, 50));
    MIDISysExComm link (sim.midi());
    EXPECT_FALSE (link.open());

    device.plugIn (DeviceMode::normal);

    // The list notice arrives as a message for this, the message thread;
    // open() reads the list it refreshed.
    bool opened = false;

    // Tries up to 100 times with 10 ms between them, so about a second passes before the test
    // gives up. Messages are dispatched before each open(), because open() would otherwise go on
    // reading the old list.
    for (int i = 0; i < 100 && ! opened; ++i)
    {
        dispatchPendingMessages();
        opened = link.open();

        if (! opened)
            juce::Thread::sleep (10);
    }

    ASSERT_TRUE (opened);
    EXPECT_TRUE (query (link).ok);

    // After the enter-bootloader request the device is gone from the MIDI side,
    // though the link still counts as open until the next open().
    link.requestBootloader();
    // The query above already logged an info request, so the bootloader request is looked for at
    // the end of the log.
    EXPECT_EQ (device.midiMessages().getLast(), bootloaderRequestBytes);
    EXPECT_TRUE (link.isDeviceOpen());
    ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader, 2000));
    juce::Thread::sleep (50);
    // This open() finds no port, and that failure is what turns isDeviceOpen() to false. A caller
    // that needs to know whether the device is still there has to reopen, not just ask.
    EXPECT_FALSE (link.open());
    EXPECT_FALSE (link.isDeviceOpen());
}

// A reopen while the ports run keeps the platform's client (closing it waits
// out the input thread's poll); one after the input was stopped still
// listens, though the stopped input's thread may not have ended yet.
TEST (MidiLinkPorts, AReopenKeepsTheClientAndKeepsListening)
{
    Simulation sim;
    // Mode changes take only 1 ms here, so the device is back soon after it left and the reopen
    // can fall close to the end of the old input thread.
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0101).withModeChangeDelays (1, 1));
    MIDISysExComm link (sim.midi());

    ASSERT_TRUE (link.open());
    // The second open() comes while the input is still running. It must neither wait for an input
    // thread nor leave a second input open, which the two counts below check.
    ASSERT_TRUE (link.open());
    EXPECT_EQ (sim.midi().inputThreadWaitCount(), 0);
    EXPECT_EQ (sim.midi().openInputCount(), 1);
    EXPECT_TRUE (query (link).ok);

    // Sends the device into its bootloader, which takes it off the MIDI side, then brings it back
    // in normal mode. The next successful open() therefore has to start an input again after the
    // earlier one was stopped.
    link.requestBootloader();
    ASSERT_TRUE (device.waitForMode (DeviceMode::bootloader, 2000));
    device.plugIn (DeviceMode::normal);
    ASSERT_TRUE (device.waitUntilSettled (2000));

    bool opened = false;

    // Sleeps 1 ms between tries, not 10 ms as in the test above, to keep the reopen close to the
    // moment the old input stopped.
    for (int i = 0; i < 100 && ! opened; ++i)
    {
        dispatchPendingMessages();

        if (! (opened = link.open()))
            juce::Thread::sleep (1);
    }

    ASSERT_TRUE (opened);
    EXPECT_TRUE (query (link).ok) << "the input started while the stopped one's thread was ending";
}

//==============================================================================
TEST (MidiLinkInfo, DecodesTheInfoReply)
{
    struct Case
    {
        const char* what;
        SimulatedDeviceSettings settings;
        // The model the info reply names, set apart from the settings so that a device can
        // contradict its own port names.
        int32_t reportedModel;
        bool ok;
        // This and the model are compared only where ok is true; the rows that fail leave them at
        // 0.
        uint16_t version;
        int32_t model;
    };

    // The port names make the link expect a Quillo II, while the reply comes from a Tempivox.
    // Whether the link accepts that depends on the firmware version in the reply.
    auto tempivoxOnQuilloPorts = [] (uint16_t version)
    { return named (SimulatedDeviceSettings::tempivox (version), "Quillo II").withModeChangeDelays (300, 300); };

    auto withExtra = [] (SimulatedDeviceSettings s, int extra)
    {
        // A normal info reply carries 8 data bytes, so 4 extra ones give the 12 of the row below.
        // The longer reply has to decode like the normal one.
        s.infoReplyExtraBytes = extra;
        return s;
    };

    auto silentOnLegacy = [] (SimulatedDeviceSettings s)
    {
        // A Tempivox gets a legacy request once its info reply is refused. If it answered that,
        // the query would succeed and hide the refusal this row is about.
        s.answersLegacyRequest = false;
        return s;
    };

    // A version holds its major number above seven bits of minor number: 1.4 is (1 << 7) | 4 =
    // 0x0084 and 3.1 is (3 << 7) | 1 = 0x0181. The beta row adds 0x4000 to 0x0085, and 0xFFFF
    // passes through as a valid reply without a version. On Quillo II ports 0x0181 is the Tempivox
    // version that is accepted and 0x0182 one that is not.
    const Case cases[] = {
        { "Tempivox 1.4", SimulatedDeviceSettings::tempivox (0x0084), Tempivox, true, 0x0084, Tempivox },
        { "Quillo II 1.5-beta", SimulatedDeviceSettings::quilloII (0x4085), QuilloII, true, 0x4085, QuilloII },
        { "no version", SimulatedDeviceSettings::quilloII (0xFFFF), QuilloII, true, 0xFFFF, QuilloII },
        { "12 data bytes", withExtra (SimulatedDeviceSettings::quilloII (0x0201), 4), QuilloII, true, 0x0201, QuilloII },
        { "Tempivox 3.1 on Quillo II ports", tempivoxOnQuilloPorts (0x0181), Tempivox, true, 0x0181, Tempivox },
        { "Tempivox 3.2 on Quillo II ports", tempivoxOnQuilloPorts (0x0182), Tempivox, false, 0, 0 },
        { "Quillo II naming Tempivox", SimulatedDeviceSettings::quilloII (0x0084), Tempivox, false, 0, 0 },
        // Only a reply that names the Tempivox turns Quillo II ports into one.
        { "Quillo II 3.1", SimulatedDeviceSettings::quilloII (0x0181), QuilloII, true, 0x0181, QuilloII },
        { "no model, 3.1, on Quillo II ports", SimulatedDeviceSettings::quilloII (0x0181), Invalid, false, 0, 0 },
        { "Tempivox naming model 5", silentOnLegacy (SimulatedDeviceSettings::tempivox (0x0084)), 5, false, 0, 0 },
    };

    for (const auto& c : cases)
    {
        Simulation sim;
        auto& device = sim.addDevice (c.settings);
        device.faults().midiReportsModel (c.reportedModel);

        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open()) << c.what;
        const auto q = query (link);

        EXPECT_EQ (q.ok, c.ok) << c.what;
        EXPECT_EQ (link.isInfoValid(), c.ok) << c.what;
        EXPECT_FALSE (link.isLegacyProtocol()) << c.what;
        // Looks at the first message only, since a Tempivox whose info reply was refused is sent a
        // legacy request as well.
        EXPECT_EQ (device.midiMessages()[0], infoRequestBytes) << c.what;

        if (c.ok)
        {
            EXPECT_EQ (q.version, c.version) << c.what;
            EXPECT_EQ (q.model, c.model) << c.what;
            EXPECT_EQ (link.getModel(), c.model) << c.what;
        }
        else
        {
            // No row uses 0xABCD or 77, so a failed query that wrote a version or model would show
            // up here.
            EXPECT_EQ (q.version, 0xABCD) << c.what << ": the caller's values stay";
            EXPECT_EQ (q.model, 77) << c.what;
        }
    }
}

TEST (MidiLinkInfo, LegacyFallbackOnlyForTheTempivoxAndOnlyAtItsLengths)
{
    struct Case
    {
        int dataSize;
        bool ok;
    };

    // Accepted are exactly 164 data bytes, and 224 or more. The neighbours 163, 165 and 223 pin
    // down those limits, and 200 shows that the gap between them is refused too.
    const Case cases[] = { { 4, false },   { 8, false },   { 163, false }, { 164, true }, { 165, false },
                           { 200, false }, { 223, false }, { 224, true },  { 225, true }, { 1000, true } };

    // 21.5: each 7-bit half needs both of its nibbles.
    const uint16_t version = (21 << 7) | 5;

    for (const auto& c : cases)
    {
        Simulation sim;
        auto settings = SimulatedDeviceSettings::tempivox (version);
        settings.legacyReplyDataSize = c.dataSize;
        auto& device = sim.addDevice (settings);
        // An info reply that names no model fails at once and brings the
        // legacy request without the 500 ms wait.
        device.faults().midiReportsModel (Invalid);

        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open());
        const auto q = query (link);

        EXPECT_EQ (q.ok, c.ok) << c.dataSize;
        EXPECT_EQ (link.isLegacyProtocol(), c.ok) << c.dataSize;
        // An info request and then one legacy request, whether or not the legacy reply has a
        // usable length: a refused reply is not asked for again.
        ASSERT_EQ (device.midiMessages().size(), 2) << c.dataSize;
        EXPECT_EQ (device.midiMessages()[1], legacyRequestBytes) << c.dataSize;

        if (c.ok)
        {
            EXPECT_EQ (q.version, version) << c.dataSize;
            EXPECT_EQ (q.model, Tempivox) << c.dataSize;
        }
        else
        {
            EXPECT_EQ (q.version, 0xABCD) << c.dataSize;
        }
    }

    // A Quillo II gets no legacy request: one request, one failure.
    Simulation sim;
    auto& quillo = sim.addDevice (SimulatedDeviceSettings::quilloII());
    // This device would answer a legacy request if it got one. The failure below therefore shows
    // that the link chose not to send it, not that the device kept quiet.
    quillo.faults().answerOnlyLegacyRequest();
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());
    EXPECT_FALSE (query (link).ok);
    EXPECT_EQ (quillo.midiMessages().size(), 1);
}

TEST (MidiLinkInfo, LegacyStateDescribesOnlyTheLastQuery)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0102));
    // The info request now goes unanswered, so the query can succeed only through the legacy
    // request that follows it.
    device.faults().answerOnlyLegacyRequest();
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());

    ASSERT_TRUE (query (link).ok);
    EXPECT_TRUE (link.isLegacyProtocol());

    // The query before this one set the legacy flag. A failed query has to clear it, or a caller
    // would take the old protocol for the current one.
    device.faults().silentOnMidi();
    const auto failed = query (link);
    EXPECT_FALSE (failed.ok);
    EXPECT_EQ (failed.version, 0xABCD);
    EXPECT_FALSE (link.isLegacyProtocol());

    // With the faults gone the device answers the info request again, and the link has to go back
    // to it although an earlier query needed the legacy one.
    device.faults().clear();
    ASSERT_TRUE (query (link).ok);
    EXPECT_FALSE (link.isLegacyProtocol());

    // A new open() forgets the last query.
    device.faults().answerOnlyLegacyRequest();
    ASSERT_TRUE (query (link).ok);
    ASSERT_TRUE (link.open());
    EXPECT_FALSE (link.isLegacyProtocol());
}

TEST (MidiLinkInfo, LegacyVersionTakesThreeBitsOfTheThirdLastByte)
{
    // The low half's upper nibble has only three bits to give; a byte that
    // carries more must not spill into the high half.
    struct Case
    {
        int dataSize;
        // The end of the reply, lowest part of the version first: low nibble, then the rest of the
        // low half, then the high half's low nibble and its upper bits.
        std::array<uint8_t, 4> lastBytes;
        uint16_t version;
    };

    // First row: 0x0F keeps three bits, 7 << 4 = 0x70, and 0x02 gives 2 << 7 = 0x100, together
    // 0x0170; with a fourth bit it would be 0x01F0. Last row: 0x0A + 0x70 + (0x0F << 7) + (7 <<
    // 11) = 0x3FFA, so the last byte gives three bits as well.
    const Case cases[] = {
        { 164, { 0x00, 0x0F, 0x02, 0x00 }, 0x0170 },
        { 224, { 0x00, 0x0F, 0x02, 0x00 }, 0x0170 },
        { 164, { 0x0F, 0x08, 0x01, 0x00 }, 0x008F },
        { 164, { 0x0A, 0x0F, 0x0F, 0x0F }, 0x3FFA },
    };

    for (const auto& c : cases)
    {
        Simulation sim;
        auto settings = SimulatedDeviceSettings::tempivox();
        settings.legacyReplyDataSize = c.dataSize;
        auto& device = sim.addDevice (settings);
        // The info reply is made to fail so that the version can only come from the legacy reply
        // with these last bytes.
        device.faults().midiReportsModel (Invalid).legacyReplyEndsWith (c.lastBytes);

        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open());
        const auto q = query (link);

        EXPECT_TRUE (q.ok) << c.version;
        EXPECT_TRUE (link.isLegacyProtocol()) << c.version;
        EXPECT_EQ (q.version, c.version);
    }
}

TEST (MidiLinkInfo, MessagesOtherThanSysExAreIgnored)
{
    // A device may send a clock tick or a note along with its reply: ahead of
    // it, or right behind it within the wait.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> message;
        // Relative to the reply: 0 sends the message right behind it, a negative value that many
        // milliseconds ahead.
        int offsetMs;
    };

    const Case cases[] = {
        { "clock tick behind", { 0xF8 }, 0 },
        { "note on behind", { 0x90, 0x3C, 0x40 }, 0 },
        { "clock tick ahead", { 0xF8 }, -20 },
        { "note on ahead", { 0x90, 0x3C, 0x40 }, -20 },
    };

    const SimulatedDeviceSettings devices[] = { SimulatedDeviceSettings::quilloII (0x0203),
                                                SimulatedDeviceSettings::tempivox (0x0084) };

    for (const auto& settings : devices)
    {
        for (const auto& c : cases)
        {
            const auto what = modelName (settings.model) + ", " + c.what;
            Simulation sim;
            auto& device = sim.addDevice (settings);
            // The 30 ms delay makes room for the messages sent ahead: at -20 they arrive about 10
            // ms after the request, while the link is already waiting.
            device.faults().delayMidiReplies (30).midiRepliesComeWith (c.message, c.offsetMs);

            MIDISysExComm link (sim.midi());
            ASSERT_TRUE (link.open()) << what;
            const auto q = query (link);

            EXPECT_TRUE (q.ok) << what;
            EXPECT_EQ (q.model, settings.model) << what;
            EXPECT_EQ (q.version, settings.firmwareVersion) << what;
            EXPECT_FALSE (link.isLegacyProtocol()) << what << ": answered by the info request";
            // A single request means the extra message neither ended the wait early nor made a
            // Tempivox fall back to the legacy request.
            EXPECT_EQ (device.midiMessages().size(), 1) << what;
        }
    }
}

//==============================================================================
TEST (MidiLinkReplies, EachQueryInARowGetsItsOwnReply)
{
    // On ALSA, JUCE's input thread exits lazily after a stop(), and a start()
    // in that moment starts none: a link that started and stopped the input
    // around each request lost these replies to a later request.
    struct Case
    {
        const char* what;
        SimulatedDeviceSettings settings;
        bool legacyOnly;
    };

    const Case cases[] = {
        { "Quillo II answering in 2 ms", SimulatedDeviceSettings::quilloII (0x0203), false },
        { "Tempivox answering in 2 ms", SimulatedDeviceSettings::tempivox (0x0084), false },
        { "Tempivox answering only the legacy request", SimulatedDeviceSettings::tempivox (0x0102), true },
    };

    for (const auto& c : cases)
    {
        Simulation sim;
        auto& device = sim.addDevice (c.settings);
        // Passing false leaves the info request answered, so one call covers all three rows.
        device.faults().answerOnlyLegacyRequest (c.legacyOnly);
        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open()) << c.what;

        // The link stays open across the three queries. A success on the first alone would not
        // show that the input still listens for the second and third.
        for (int i = 0; i < 3; ++i)
        {
            const auto q = query (link);
            EXPECT_TRUE (q.ok) << c.what << ", query " << i;
            EXPECT_EQ (q.model, c.settings.model) << c.what << ", query " << i;
            EXPECT_EQ (q.version, c.settings.firmwareVersion) << c.what << ", query " << i;
            EXPECT_EQ (link.isLegacyProtocol(), c.legacyOnly) << c.what << ", query " << i;
        }
    }
}

TEST (MidiLinkReplies, ALateReplyNeverAnswersALaterQuery)
{
    // The device answers one request after the wait, then falls silent; its
    // late reply reaches the computer before the next query starts.
    const int lateByMs[] = { 50, 150 };

    for (const auto late : lateByMs)
    {
        Simulation sim;
        auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x0203));
        // The delay counts from the end of the wait, so the first query has failed by the time its
        // reply arrives.
        device.faults().midiReplyArrivesJustAfterTheWait (late);
        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open());

        EXPECT_FALSE (query (link).ok) << late;

        // Until the input thread has handed the reply to the link: a reply
        // still queued when the next request goes out lands inside that
        // request's wait, which no link can tell from an answer.
        for (int i = 0; i < 400 && sim.midi().deliveredCount() == 0; ++i)
            juce::Thread::sleep (5);

        // Both counts have to be 1 before the next query starts. Otherwise the stale reply would
        // not have reached the link yet and the rest of the test would prove nothing.
        ASSERT_EQ (sim.midi().arrivedCount(), 1) << late;
        ASSERT_EQ (sim.midi().deliveredCount(), 1) << late;
        // From here on the device answers nothing, so a successful second query could only have
        // used the stale reply.
        device.faults().silentOnMidi();

        const auto next = query (link);
        EXPECT_FALSE (next.ok) << late << ": the stale reply was taken";
        EXPECT_EQ (next.version, 0xABCD) << late;
        // One request per query: the Quillo II gets no legacy request after either failure.
        EXPECT_EQ (device.midiMessages().size(), 2) << late;
    }
}

//==============================================================================
TEST (MidiLinkTiming, NoReplyWithinTheWait)
{
    struct Case
    {
        const char* what;
        SimulatedDeviceSettings settings;
        // Each unanswered request costs one full wait, so this sets both the expected time and the
        // expected number of messages.
        int requests;
    };

    const Case cases[] = {
        { "Quillo II: the info request only", SimulatedDeviceSettings::quilloII(), 1 },
        { "Tempivox: then the legacy request", SimulatedDeviceSettings::tempivox(), 2 },
    };

    for (const auto& c : cases)
    {
        Simulation sim;
        auto& device = sim.addDevice (c.settings);
        device.faults().silentOnMidi();
        MIDISysExComm link (sim.midi());
        ASSERT_TRUE (link.open());

        const auto start = Clock::now();
        EXPECT_FALSE (query (link).ok) << c.what;
        const auto elapsed = msSince (start);

        // With two requests the query has to take between 995 and 1400 ms. The 5 ms below allow
        // for timer rounding and the 400 ms above for a busy machine.
        EXPECT_GE (elapsed, 500.0 * c.requests - 5) << c.what;
        EXPECT_LT (elapsed, 500.0 * c.requests + 400) << c.what;
        EXPECT_EQ (device.midiMessages().size(), c.requests) << c.what;
    }
}

TEST (MidiLinkTiming, AReplyAfterTheWaitIsIgnored)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII());
    device.faults().delayMidiReplies (650);
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());

    EXPECT_FALSE (query (link).ok);
    // The query ended about 500 ms after its request and the reply is due at 650 ms, so a further
    // 300 ms is enough for it to be delivered.
    juce::Thread::sleep (300);
    EXPECT_EQ (sim.midi().deliveredCount(), 1) << "the late reply reached the link, which no longer waited";

    // It does not leak into the next query either.
    device.faults().delayMidiReplies (2);
    // The device answers this request after 2 ms. The query has to succeed on its own reply
    // although an ignored one was delivered before it.
    const auto next = query (link);
    EXPECT_TRUE (next.ok);
    EXPECT_EQ (next.model, QuilloII);
}

TEST (MidiLinkTiming, AReplyLateInTheWaitCounts)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x0203));
    // Only 50 ms short of the 500 ms wait, so a wait that is cut short would miss this reply.
    device.faults().delayMidiReplies (450);
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());

    const auto start = Clock::now();
    const auto q = query (link);
    EXPECT_GE (msSince (start), 450) << "the query ended before the reply came";
    EXPECT_TRUE (q.ok);
    EXPECT_EQ (q.version, 0x0203);
}

TEST (MidiLinkTiming, AReplyStillInFlightWhenStopReturnsIsHandedOverSafely)
{
    // The input thread picks the reply up at 450 ms, while the input still
    // runs, but its callback only runs at 600 ms: after the wait ended and
    // stop() returned, while the waiting side reads the reply fields.
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x0203));
    device.faults().delayMidiReplies (450);
    // Delays the callback, not the arrival. The reply is there in time at 450 ms, but the link
    // hears of it at 450 + 150 = 600 ms and the query has to fail.
    sim.midi().setCallbackLatency (150);
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());

    EXPECT_FALSE (query (link).ok);
    // Reaches about 800 ms after the request, well past the callback at 600 ms, so the count below
    // is final.
    juce::Thread::sleep (300);
    EXPECT_EQ (sim.midi().deliveredCount(), 1) << "the callback did run, after stop() had returned";

    device.faults().delayMidiReplies (2);
    // The latency is taken away before the next query so that its reply arrives and is handed over
    // well inside the wait.
    sim.midi().setCallbackLatency (0);
    const auto next = query (link);
    EXPECT_TRUE (next.ok);
    EXPECT_EQ (next.version, 0x0203);
}

TEST (MidiLinkTiming, RepliesThatComeQuicklyEndTheWaitEarly)
{
    Simulation sim;
    sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084));
    MIDISysExComm link (sim.midi());
    ASSERT_TRUE (link.open());

    const auto start = Clock::now();

    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE (query (link).ok) << i;

    // Twenty full waits would take 10 seconds and four already reach this limit, so nearly all the
    // queries have to end as soon as their reply is in.
    EXPECT_LT (msSince (start), 2000);
}
