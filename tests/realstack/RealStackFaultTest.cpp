// Faults made for real by the device side, during a whole update on the
// real stack: the host controller, usbfs and libusb answer them as they
// answer a real device. Every case shows from the device's events that its
// fault happened as planned, then asks what the device holds and where it
// is.
#include "tests/realstack/RealStackRig.h"

#include "device/BootloaderProtocol.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace BP = Larkspur::BootloaderProtocol;

namespace
{
namespace GE = Larkspur::RealStack::GadgetEvent;

constexpr int exitOk = 0;
constexpr int exitDeviceIo = 74;
constexpr int exitTryAgain = 75;

/** What a case's events must show; empty when they show it, otherwise the
    fault that did not happen. */
using FaultCheck = std::function<juce::String (const GadgetDevice&)>;

juce::String ms (double value) { return juce::String (value, 1) + " ms"; }

/** The link's read of a reply gives up after one transfer time-out, and it
    looks for a late reply until one more has passed. */
constexpr int drainWindowMs = 2 * static_cast<int> (BP::transferTimeoutMs);

FaultCheck endpointHalted (const char* word, const char* endpoint)
{
    return [word, endpoint] (const GadgetDevice& g)
    { return eventsWith (g, word).empty() ? "the " + juce::String (endpoint) + " endpoint never halted" : juce::String(); };
}

/** The request endpoint halted before request 'number', which the host
    then sent again and the device took. */
FaultCheck requestHaltedBefore (int number)
{
    return [number] (const GadgetDevice& g) -> juce::String
    {
        const auto halted = firstWith (eventsWith (g, GE::requestEndpointHalted), "request", number);

        if (! halted)
            return "the request endpoint never halted before request " + juce::String (number);

        const auto taken = firstWith (eventsWith (g, GE::requestTaken), "request", number);

        if (! taken || taken->ms < halted->ms)
            return "request " + juce::String (number) + " was not sent again after the halt";

        return {};
    };
}

/** A reply planned plannedMs late was read no earlier than that. */
FaultCheck replyReadLate (int plannedMs)
{
    return [plannedMs] (const GadgetDevice& g) -> juce::String
    {
        const auto read = firstWith (eventsWith (g, GE::replyRead), "planned", plannedMs);

        if (! read)
            return "no reply planned " + juce::String (plannedMs) + " ms late was read";

        if (eventValue (*read, "after").value_or (0) < plannedMs)
            return "the late reply was read before its time: " + read->text;

        return {};
    };
}

/** The host's next request was NAKed while the late reply was unread, and
    was taken only after that reply was read. */
FaultCheck requestNakedUntilReplyRead (int plannedMs)
{
    return [plannedMs] (const GadgetDevice& g) -> juce::String
    {
        if (const auto late = replyReadLate (plannedMs) (g); late.isNotEmpty())
            return late;

        const auto read = *firstWith (eventsWith (g, GE::replyRead), "planned", plannedMs);
        const auto request = eventValue (read, "request").value_or (0);
        const auto naked = firstWith (eventsWith (g, GE::requestNaked), "request", request);

        if (! naked || naked->ms > read.ms)
            return "the host's next request was never NAKed while the reply to request " + juce::String (request) + " was unread";

        const auto next = firstWith (eventsWith (g, GE::requestTaken), "request", request + 1);

        if (! next || next->ms < read.ms)
            return "request " + juce::String (request + 1) + " was taken before the unread reply was read";

        return {};
    };
}

FaultCheck anEvent (const char* word, const char* fault)
{
    return [word, fault] (const GadgetDevice& g) { return eventsWith (g, word).empty() ? juce::String (fault) : juce::String(); };
}

class RealStackFaults : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.problem(); }

    /** A Tempivox with 1.4 in normal mode, changed by adjust before it
        starts. Callers wrap it in ASSERT_NO_FATAL_FAILURE: a gadget that
        did not start ends the case. */
    void startDevice (const std::function<void (SimulatedDeviceSettings&)>& adjust = {})
    {
        auto settings = SimulatedDeviceSettings::tempivox (versionCode (DemoWorld::installedVersion));

        if (adjust)
            adjust (settings);

        juce::String problem;
        gadget = startGadget (settings, problem);
        ASSERT_NE (gadget, nullptr) << problem;
    }

    GuestProgram runProgram (const char* command)
    {
        return GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), command, "--yes", "--json" }, programTimeoutMs, server.environment());
    }

    GuestProgram update() { return runProgram ("update"); }

    /** The update's end as a musician finds it: back in normal mode with the
        offered firmware, written byte for byte. */
    void expectUpdated() { expectRunsOfferedFirmware (gadget->device()); }

    void expectFaultHappened (const FaultCheck& check)
    {
        const auto missing = check (*gadget);
        EXPECT_EQ (missing, "") << "the planned fault did not happen; the device's events:\n"
                                << gadget->events().joinIntoString ("\n");
    }

    GuestServer server;
    StartedGadget gadget;
};

/** A fault planned on the gadget, what its events must show, and how the
    update ends. */
struct FaultCase
{
    const char* name;
    std::function<void (GadgetDevice&)> plan;
    FaultCheck happened;
};
} // namespace

TEST_F (RealStackFaults, EndpointStallsAreClearedByTheLinkAndTheUpdateCompletes)
{
    constexpr int stalledRequest = 60;

    const FaultCase cases[] = {
        // The request endpoint halts before a page's data: the host's OUT
        // transfer itself is stalled.
        { "request endpoint",
          [] (GadgetDevice& g) { g.stallRequestEndpointBefore (stalledRequest); },
          requestHaltedBefore (stalledRequest) },
        // The response endpoint halts instead of answering a CRC check.
        { "response endpoint",
          [] (GadgetDevice& g) { g.device().faults().failCommand (BP::checkCrc, Fault::stallOnReply, Times::once); },
          endpointHalted (GE::responseEndpointHalted, "response") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (startDevice());
        c.plan (*gadget);

        const auto run = update();
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        expectFaultHappened (c.happened);
        expectUpdated();
        gadget.reset();
    }
}

TEST_F (RealStackFaults, LateRepliesAndABusyDeviceDoNotCorruptTheUpdate)
{
    constexpr int lateMs = 1500;
    // Later than the link looks for a late reply: its next attempt's request
    // meets a device that takes none while its reply is unread.
    constexpr int busyLateMs = drainWindowMs + 500;

    const FaultCase cases[] = {
        // Past the read's time-out: the reply waits to be read by whatever
        // reads next.
        { "late reply",
          [] (GadgetDevice& g) { g.device().faults().failCommand (BP::programPage, Fault::lateReply (lateMs)); },
          replyReadLate (lateMs) },
        // The device takes no request while its reply is unread: the host
        // controller NAKs the next request for real, until the attempt after
        // it reads the reply. A CRC check may be sent again as it is.
        { "busy until its reply is read",
          [] (GadgetDevice& g)
          { g.device().faults().busyUntilReplyRead().failCommand (BP::checkCrc, Fault::lateReply (busyLateMs)); },
          requestNakedUntilReplyRead (busyLateMs) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (startDevice());
        c.plan (*gadget);

        const auto run = update();
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        expectFaultHappened (c.happened);
        expectUpdated();
        gadget.reset();
    }
}

TEST_F (RealStackFaults, ABootloaderThatEnumeratesLateIsWaitedFor)
{
    // Three seconds before the bootloader shows up, on top of the real
    // enumeration.
    constexpr int delayMs = 3000;
    ASSERT_NO_FATAL_FAILURE (startDevice ([] (SimulatedDeviceSettings& s) { s.withModeChangeDelays (delayMs, 300); }));

    const auto run = update();
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    expectFaultHappened (
        [] (const GadgetDevice& g) -> juce::String
        {
            // The device leaves normal mode after its last MIDI message, so
            // the bootloader comes at least the delay after that.
            std::optional<double> lastMidi;

            for (const auto& event : g.eventEntries())
            {
                if (event.text.startsWith ("midi: sent"))
                    lastMidi = event.ms;
                else if (lastMidi && event.text.startsWith ("bound the bootloader gadget"))
                    return event.ms - *lastMidi >= delayMs ? juce::String()
                                                           : "the bootloader was bound " + ms (event.ms - *lastMidi) +
                                                                 " after the device's last MIDI message";
            }

            return "the device never went from normal mode to its bootloader";
        });
    expectUpdated();
}

TEST_F (RealStackFaults, UnpluggedMidWriteThenRecoverFinishesTheJob)
{
    const FaultCase cases[] = {
        // The cable is pulled as the device takes the first page's program
        // command: the host's read of the reply fails.
        { "as the first page write is taken",
          [] (GadgetDevice& g) { g.device().faults().failCommand (BP::programPage, Fault::disconnect); },
          [] (const GadgetDevice& g) -> juce::String
          {
              for (const auto& taken : eventsWith (g, GE::requestTaken))
                  if (eventValue (taken, "command") == static_cast<double> (BP::programPage) &&
                      taken.text.endsWith ("device gone"))
                      return {};

              return "the device never left as it took a page write";
          } },
        // The device reads no more requests once its version is erased: the
        // first page's data is pending on the host when the cable goes.
        { "with a page's data pending on the host",
          [] (GadgetDevice& g) { g.unplugWithRequestPendingAfter (BP::eraseFirmwareVersion); },
          anEvent (GE::unpluggedWithRequestPending, "the cable was never pulled with a request pending") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_NO_FATAL_FAILURE (startDevice());
        auto& device = gadget->device();
        c.plan (*gadget);

        const auto failed = update();
        // Half-written, the device needs recover: no start over.
        EXPECT_EQ (failed.exitCode, exitDeviceIo) << failed.err;
        // The transfer under way when the cable goes ends with IO as often
        // as with NO_DEVICE here: either way the musician is told of the
        // cable.
        EXPECT_TRUE (failed.json()["error"].toString().contains ("disconnected")) << failed.out;
        expectFaultHappened (c.happened);
        EXPECT_EQ (device.mode(), DeviceMode::absent);
        EXPECT_EQ (device.storedVersion(), invalidVersionCode) << "the version was not erased: nothing was being written";
        EXPECT_TRUE (device.programmedPageWords().isEmpty());

        // Plugged in again: without a complete firmware it starts in its
        // bootloader, and recover installs the newest release.
        device.plugIn (DeviceMode::bootloader);
        ASSERT_TRUE (gadget->waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
        udevSettle();

        const auto recover = runProgram ("recover");
        EXPECT_EQ (recover.exitCode, exitOk) << recover.err;
        expectUpdated();
        gadget.reset();
    }
}

TEST_F (RealStackFaults, UnpluggedBeforeWritingIsStartedOver)
{
    ASSERT_NO_FATAL_FAILURE (startDevice());
    auto& device = gadget->device();
    // In its bootloader, the device reads no more requests after the first
    // model query: the next query is pending on the host when the cable
    // goes, before anything was written.
    gadget->unplugWithRequestPendingAfter (BP::queryModel);

    const auto failed = update();
    // Its firmware whole, the device needs nothing but a new start.
    EXPECT_EQ (failed.exitCode, exitTryAgain) << failed.err;
    EXPECT_TRUE (failed.json()["error"].toString().contains ("disconnected")) << failed.out;
    expectFaultHappened (anEvent (GE::unpluggedWithRequestPending, "the cable was never pulled with a request pending"));
    EXPECT_EQ (device.mode(), DeviceMode::absent);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::installedVersion));
    EXPECT_TRUE (device.programmedPageWords().isEmpty());
    EXPECT_TRUE (device.erasedPages().isEmpty());

    // Plugged in again it starts its firmware, and the same command, run
    // again, updates it.
    device.plugIn (DeviceMode::normal);
    ASSERT_TRUE (gadget->waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs));
    udevSettle();

    const auto again = update();
    EXPECT_EQ (again.exitCode, exitOk) << again.err;
    expectUpdated();
}

TEST_F (RealStackFaults, ARestartWhoseReplyNeverComesLeavesTheNewFirmwareRunning)
{
    ASSERT_NO_FATAL_FAILURE (startDevice());
    gadget->restartWithoutReply (true);

    const auto run = update();
    // The device reset before its answer was read: the job learns that it
    // restarted by finding it again, running the new firmware.
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_EQ (run.json()["exitCode"], juce::var (run.exitCode));
    expectFaultHappened (anEvent (GE::resetBeforeReply, "the device never restarted before its reply"));
    expectUpdated();
}
