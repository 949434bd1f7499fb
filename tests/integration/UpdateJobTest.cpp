/*
 * Runs whole firmware updates against a simulated device and server, and judges them by what the
 * device holds afterwards. Each test builds an UpdateRig, publishes firmware files to its server,
 * starts the job and compares the device's flash with the published file. Most go through
 * rig.update, which returns the outcome; one drives the upgrader directly so that it can block the
 * message thread. Faults, delays and flash garbage have to be in place before the job starts,
 * since they shape what it meets on the way.
 */
#include "common/MessagePump.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace Larkspur
{
using namespace Testing;

namespace
{
/** Garbage in every page, so a page that is neither programmed nor erased
    shows. */
void scribbleOverFlash (SimulatedDevice& device)
{
    // Covers pages 4 to 47. The page number is added to the seed, so page 4 gets 0xBAD0004 and
    // page 47 gets 0xBAD002F.
    for (int page = 4; page < 48; ++page)
        device.setFlashPage (page, FirmwareFileWriter::patternPage (0xBAD0000u + static_cast<uint32_t> (page)));
}
} // namespace

TEST (WholeUpdate, TempivoxFrom14To15)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    scribbleOverFlash (rig.device);
    rig.server.publish (Tempivox, "1.4", { 4, 5 });
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 0x80000006u, 9 });

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (outcome.error, "");
    EXPECT_EQ (outcome.callbacks, 1);
    EXPECT_TRUE (outcome.onMessageThread);
    EXPECT_TRUE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    // The rig started at 0x0084, so device info left over from before the update would fail here.
    EXPECT_EQ (rig.upgrader->getDeviceInfo().firmwareVersion, 0x0085);
    EXPECT_FALSE (rig.upgrader->getDeviceInfo().inBootloader);
    EXPECT_EQ (rig.upgrader->getProgress(), 1.0);
    EXPECT_EQ (rig.upgrader->getStatusMessage(), UpdateMessages::waitingForRestart);
}

TEST (WholeUpdate, EndsInSuccessWhileTheMessageThreadIsHeld)
{
    // A lost display holds the message thread until the job has ended, and
    // device-list notices come only through that thread: the job must find
    // the restarted device without them.
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.upgrader->detectDevice (false);
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());

    // Declared before the connection, whose callback refers to it: locals are destroyed in reverse
    // order, so the connection goes first.
    std::atomic<int> notices{ 0 };
    const auto connection = rig.sim.midi().makeDeviceListConnection ([&notices] { ++notices; });

    rig.upgrader->startFirmwareUpdateWithoutWindow ("1.5");
    constexpr int untilItEnds = -1;
    // A negative timeout makes JUCE wait without limit. The test thread is the message thread, so
    // blocking here is what holds back the notices.
    rig.upgrader->waitForThreadToExit (untilItEnds);

    // The device went away and came back, and no notice of it ran meanwhile.
    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 1);
    EXPECT_EQ (rig.device.restartCount(), 1);
    EXPECT_EQ (notices.load(), 0);

    EXPECT_TRUE (rig.upgrader->hasSucceeded()) << rig.upgrader->getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.upgrader->getDeviceInfo().firmwareVersion, 0x0085);

    // Once the thread is let go, the notices queued for it run.
    dispatchPendingMessages();
    // Shows that the zero above came from the held thread and not from a connection that never
    // reports.
    EXPECT_GT (notices.load(), 0);

    // The worker has ended, but the job is still polled until it reports that nothing is left to
    // do. The call itself does the work, so the body is empty.
    while (rig.upgrader->pollJobWithoutWindow())
    {
    }
}

TEST (WholeUpdate, QuilloIIAcrossTheLongPageSpan)
{
    UpdateRig rig (SimulatedDeviceSettings::quilloII (0x0200));
    scribbleOverFlash (rig.device);
    // Page 47 is the last one scribbled over. The gaps, such as pages 5 to 19, keep their garbage
    // unless the update erases them.
    const auto file = rig.server.publish (QuilloII, "4.1", { 4, 20, 40, 47 });

    const auto outcome = rig.update ("4.1");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.getSettings().model, QuilloII);
}

TEST (WholeUpdate, Downgrade)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0085));
    const auto file = rig.server.publish (Tempivox, "1.4", { 4, 7 });
    // A newer file is on offer too, so a job that took the newest instead of the requested version
    // would fail the comparison.
    rig.server.publish (Tempivox, "1.5", { 4 });

    const auto outcome = rig.update ("1.4");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

TEST (WholeUpdate, DeviceFoundInBootloaderWithoutFirmware)
{
    // 0xFFFF is what the stored version reads after it has been erased and no new one written.
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0xFFFF).inMode (DeviceMode::bootloader));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });

    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    EXPECT_TRUE (rig.upgrader->getDeviceInfo().inBootloader);

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 0) << "it was in its bootloader already";
}

TEST (WholeUpdate, ABootloaderThatCannotBeOpenedYetIsWaitedFor)
{
    struct Case
    {
        const char* what;
        // Applied to the bus of a new rig before the update starts.
        std::function<void (SimulatedUsbBus&)> arrange;
    };

    const Case cases[] = {
        // libusb's Windows backend, until WinUSB is bound on first plug-in.
        { "driver still being bound", [] (SimulatedUsbBus& usb) { usb.setDriverBindingDelay (std::chrono::milliseconds (60)); } },
        // A Linux node is root's until udev has given the seat its access.
        { "access not granted yet", [] (SimulatedUsbBus& usb) { usb.failOpen (LIBUSB_ERROR_ACCESS, Times::twice); } },
    };

    for (const auto& c : cases)
    {
        // A rig for each case, so that neither faults nor written flash carry over to the next.
        UpdateRig rig;
        const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
        c.arrange (rig.sim.usb());

        const auto outcome = rig.update ("1.5");

        EXPECT_TRUE (outcome.success) << c.what << ": " << outcome.error;
        EXPECT_EQ (differenceFromFirmware (rig.device, file), "") << c.what;
        EXPECT_EQ (rig.device.mode(), DeviceMode::normal) << c.what;
    }
}

TEST (WholeUpdate, ADeviceTheFirstDetectionAfterTheRestartMissesIsFoundByTheSecond)
{
    // Declared before the rig and so destroyed after it, which keeps the script alive as long as
    // the rig exists.
    AnswerScript script;
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    // A whole detection: three queries, each the info request and then the
    // legacy one.
    answerNothingAfterTheRestart (rig, script, 6);

    const auto outcome = rig.update ("1.5");

    // All six silent answers, 3 x 2, must be used up; otherwise the success below would not prove
    // that a second detection took place.
    EXPECT_TRUE (script.isFinished()) << "the first detection was answered";
    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.upgrader->getDeviceInfo().firmwareVersion, 0x0085);
    EXPECT_TRUE (rig.upgrader->getDeviceInfo().found);
}
} // namespace Larkspur
