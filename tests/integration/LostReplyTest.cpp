#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

/*  Replies that never reach the updater, or reach it too late, while the
    device does what it was asked: a restart whose reply is lost, and a reply
    that comes after its command's retry went out. */

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;

namespace
{
using Testing::operator<<;

// The rig's bus runs at a hundredth of real time: its read time-out is 10 ms.
// The device's own delays are not scaled, so these are set in the same time.
constexpr int afterTheReadGaveUpMs = 30;
constexpr int soonAfterTheStallMs = 3;
constexpr int lateReplyOnTheBusMs = 1500; // 15 ms on the rig's bus

struct LostRestart
{
    const char* name;
    LostRestartReply how;
};

const LostRestart lostRestarts[] = {
    { "ResetsBeforeItsReply", { LostRestartReply::Form::resetsAtOnce } },
    { "ResetsAfterTheReadTimedOut", { LostRestartReply::Form::staysSilent, afterTheReadGaveUpMs } },
    { "StallsAndResets", { LostRestartReply::Form::stalls, soonAfterTheStallMs } },
    { "RepliesLateAndResets", { LostRestartReply::Form::repliesLate, afterTheReadGaveUpMs, lateReplyOnTheBusMs } },
};

class RestartWithoutAReply : public ::testing::TestWithParam<LostRestart>
{
};

/** The device restarted and runs its firmware: whatever became of the
    restart's reply, each job that ends with the restart succeeds. */
TEST_P (RestartWithoutAReply, TheUpdateSucceedsWhenTheDeviceComesBack)
{
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.4", { 4, 5 });
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.device.faults().restartsWithoutReply (GetParam().how);

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_TRUE (rig.device.waitUntilSettled (1000));
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.restartCount(), 1);
}

TEST_P (RestartWithoutAReply, TheCustomClickSucceedsWhenTheDeviceComesBack)
{
    UpdateRig rig;
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    rig.device.faults().restartsWithoutReply (GetParam().how);
    FirmwareUpgrader::CustomClickSound sound{};
    sound[0] = 1234;

    const auto outcome = rig.runCustomClick (1, sound);

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (outcome.customClickCallbacks, 1);
    EXPECT_EQ (rig.device.programmedPageWords().size(), 8);
    EXPECT_TRUE (rig.device.waitUntilSettled (1000));
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.restartCount(), 1);
}

TEST_P (RestartWithoutAReply, TheRestartFromTheBootloaderSucceedsWhenTheDeviceComesBack)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    rig.device.faults().restartsWithoutReply (GetParam().how);

    const auto outcome = rig.runRestartFromBootloader();

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_TRUE (rig.device.waitUntilSettled (1000));
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.restartCount(), 1);
}

INSTANTIATE_TEST_SUITE_P (Forms, RestartWithoutAReply, ::testing::ValuesIn (lostRestarts), CaseName{});

/** A restart that loses its reply and brings back no firmware is still the
    restart's failure, with the command's own message: the device never came
    back. */
TEST (RestartWithoutAReply, ADeviceThatDoesNotComeBackIsTheRestartsFailure)
{
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.4", { 4, 5 });
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.device.faults().restartsWithoutReply ({ LostRestartReply::Form::resetsAtOnce }).neverComesBackAfterRestart();

    const auto outcome = rig.update ("1.5");

    EXPECT_FALSE (outcome.success);
    EXPECT_TRUE (outcome.error.startsWith (UpdateMessages::restartFailedPrefix)) << outcome.error;
    EXPECT_EQ (rig.device.mode(), DeviceMode::absent);
}

//==============================================================================
/** A reply so late that the retry's request went out before it arrived: the
    retry takes it for its own, and its own reply waits in the device. The
    first reply that does not fit its request brings the link back in step. */
TEST (ReplyAfterTheRetry, TheRestOfTheUpdateGoesThrough)
{
    for (const auto command :
         { BP::eraseFirmwareVersion, BP::sendIv, BP::firstPageData, BP::checkCrc, BP::programPage, BP::writeFirmwareVersion })
    {
        SCOPED_TRACE ("late reply to command 0x" + juce::String::toHexString (command).toStdString());
        UpdateRig rig;
        rig.server.publish (Tempivox, "1.4", { 4, 5 });
        const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
        rig.device.faults().failCommand (command, Fault::replyWithTheNextRequest);

        const auto outcome = rig.update ("1.5");

        EXPECT_TRUE (outcome.success) << outcome.error;
        EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
        EXPECT_TRUE (rig.device.waitUntilSettled (1000));
        EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    }
}

} // namespace
} // namespace Larkspur
