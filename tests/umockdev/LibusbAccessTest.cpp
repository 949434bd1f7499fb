// A bootloader whose usbfs node the kernel will not open for this user, on
// the real libusb: the open fails with LIBUSB_ERROR_ACCESS, the engine names
// the fix, and the command line classes it as EX_NOPERM.
//
// The tests run as root, whom the kernel lets open any node. The node is left
// as Debian's udev leaves a USB device without the seat's ACL (root:root,
// 0664), and the open is made with an ordinary user's file-system identity:
// setfsuid() and setfsgid() change it for the calling thread only, so
// umockdev's and libusb's own threads keep running as root. The kernel then
// refuses libusb's open (O_RDWR) with EACCES, as it would for that user.

#include "cli/DeviceReport.h"
#include "cli/FailureClass.h"
#include "cli/Report.h"
#include "device/BootloaderLink.h"
#include "device/platform/LibusbBus.h"
#include "simulator/Simulation.h"
#include "tests/support/TestBytes.h"
#include "tests/umockdev/UmockdevUsbBus.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdateCheck.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>

using namespace Larkspur;

namespace
{
/** nobody and nogroup. */
constexpr uid_t ordinaryUser = 65534;
constexpr gid_t ordinaryGroup = 65534;

/** What Debian's udev gives a USB device node that no rule grants more. */
constexpr mode_t defaultUsbNodeMode = 0664;
constexpr mode_t searchableFolder = 0755;
constexpr mode_t anyoneMayConnect = 0777;

/** An ordinary user's file-system identity on this thread while it lives. */
class OrdinaryUserFileAccess
{
public:
    OrdinaryUserFileAccess()
        : previousGroup (static_cast<gid_t> (setfsgid (ordinaryGroup))),
          previousUser (static_cast<uid_t> (setfsuid (ordinaryUser)))
    {
    }

    ~OrdinaryUserFileAccess()
    {
        setfsuid (previousUser);
        setfsgid (previousGroup);
    }

private:
    const gid_t previousGroup;
    const uid_t previousUser;

    JUCE_DECLARE_NON_COPYABLE (OrdinaryUserFileAccess)
};

struct LibusbAccess : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem();
        bus.attach (device);
        const auto node = "/dev/bus/usb/001/" + juce::String (bus.deviceAddress (device)).paddedLeft ('0', 3);

        // The folders down to the node are open to everyone, as /dev's are;
        // umockdev makes its testbed root-only.
        for (auto folder = testbed.realPath (node).getParentDirectory(); folder != testbed.realPath ("/").getParentDirectory();
             folder = folder.getParentDirectory())
            ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), searchableFolder), 0) << folder.getFullPathName();

        ASSERT_EQ (chmod (testbed.realPath (node).getFullPathName().toRawUTF8(), defaultUsbNodeMode), 0);
        ASSERT_EQ (chown (testbed.realPath (node).getFullPathName().toRawUTF8(), 0, 0), 0);

        // umockdev's preload connects to the node's ioctl socket even after
        // the open failed, and ends the process when it cannot: that
        // plumbing, which a real system does not have, is opened too.
        const auto socket = testbed.realPath ("/ioctl" + node);

        for (auto folder = socket.getParentDirectory(); folder != testbed.realPath ("/").getParentDirectory();
             folder = folder.getParentDirectory())
            ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), searchableFolder), 0) << folder.getFullPathName();

        ASSERT_EQ (chmod (socket.getFullPathName().toRawUTF8(), anyoneMayConnect), 0) << socket.getFullPathName();
    }

    Simulation sim; // its devices; its own buses stay unused
    SimulatedDevice& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    MockTestbed testbed;
    UmockdevUsbBus bus{ testbed };
    LibusbBus libusb;
};

TEST_F (LibusbAccess, TheKernelsRefusalIsAnAccessErrorAndNothingReachesTheDevice)
{
    BootloaderLink link (libusb);
    int32_t connected = Ok;

    {
        OrdinaryUserFileAccess user;
        connected = link.connect();
    }

    EXPECT_EQ (connected, InternalError);
    EXPECT_EQ (link.getLastUsbError(), LIBUSB_ERROR_ACCESS) << link.getSupportInfo();
    EXPECT_TRUE (link.wasOpenDenied());
    EXPECT_TRUE (link.isOpenRefusedForNow()) << "udev may not have applied the seat's access yet";
    EXPECT_EQ (bus.nodeState (device).ioctls, 0);

    // The same node opens for root: the identity made the difference.
    EXPECT_EQ (link.connect(), Ok) << link.getSupportInfo();
    EXPECT_FALSE (link.wasOpenDenied());
}

TEST_F (LibusbAccess, TheDeviceCheckNamesTheFixAndTheCommandLineAnswersNoPermission)
{
    FirmwareUpgrader upgrader (UpdaterEnvironment (sim.midi(), libusb), nullptr, nullptr);
    UpdateCheck::Result result;

    {
        OrdinaryUserFileAccess user;
        result = UpdateCheck::inspectDevice (upgrader);
    }

    EXPECT_EQ (result.outcome, UpdateCheck::Outcome::communicationFailed);
    EXPECT_EQ (result.reason, UpdateMessages::bootloaderAccessDenied);
    EXPECT_EQ (upgrader.getLastError(), UpdateMessages::bootloaderAccessDenied);
    EXPECT_EQ (bus.nodeState (device).ioctls, 0);
    EXPECT_EQ (device.mode(), DeviceMode::bootloader);

    // What status and recover answer for it, and what a job's failure with
    // the same words exits with.
    Cli::Report report (true, false);
    EXPECT_EQ (Cli::DeviceReport::reportStop (report, result, {}), Cli::exitNoPermission);
    EXPECT_EQ (Cli::exitCodeForTaskError (UpdateMessages::bootloaderAccessDenied, "1.5"), Cli::exitNoPermission);
    EXPECT_EQ (Cli::exitNoPermission, 77) << "EX_NOPERM";
}
} // namespace
