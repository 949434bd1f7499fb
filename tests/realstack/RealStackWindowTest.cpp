// The window program, a test build that differs from the shipped one only in
// its firmware server's address, driven as a musician drives it on an Xvfb
// in the guest: the happy path, and the ways off it that the real stack
// makes for real (a device in its bootloader, two devices, a computer that
// refuses the access, a cable pulled, a display that goes away).
#include "tests/realstack/RealStackRig.h"

#include "device/BootloaderProtocol.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace BP = Larkspur::BootloaderProtocol;

namespace
{
constexpr int exitOk = 0;

// The user without privileges, as in the access cases: group audio stands in
// for the seat that gives a desktop user the sequencer.
constexpr const char* unprivilegedUser = "65534:65534:29";
constexpr const char* ruleFile = "/run/udev/rules.d/70-larkspur-bootloader.rules";

constexpr int watchIntervalMs = 50;

/** Runs `step` every few milliseconds on a thread of its own until it
    answers true or the watch ends: the device side's part of a case while
    the window program runs. */
class Watch
{
public:
    explicit Watch (std::function<bool()> step)
        : thread (
              [this, s = std::move (step)]
              {
                  while (! quitting && ! s())
                      std::this_thread::sleep_for (std::chrono::milliseconds (watchIntervalMs));
              })
    {
    }

    ~Watch()
    {
        quitting = true;
        thread.join();
    }

private:
    std::atomic<bool> quitting{ false };
    std::thread thread;
};

class RealStackWindow : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.problem(); }

    /** The case's own artifacts folder: its trace, output and screenshots. */
    juce::File caseFolder() const
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto folder = GuestPaths::artifacts().getChildFile (juce::String ("window-") + info->name());
        folder.deleteRecursively();
        folder.createDirectory();
        return folder;
    }

    /** gui_update_case.py with these options, its artifacts in folder. */
    GuestProgram runWindow (const juce::File& folder, const juce::StringArray& options)
    {
        juce::StringArray argv{ "/usr/bin/python3", GuestPaths::windowCaseScript(),
                                "--program",        GuestPaths::loopbackWindowProgram(),
                                "--server-url",     server.url(),
                                "--artifacts",      folder.getFullPathName() };
        argv.addArray (options);
        return GuestProgram::run (argv, programTimeoutMs + 60'000);
    }

    StartedGadget
    start (const SimulatedDeviceSettings& settings, const juce::String& udc = "dummy_udc.0", const juce::String& tag = "a")
    {
        juce::String problem;
        auto gadget = startGadget (settings, problem, udc, tag);
        EXPECT_NE (gadget, nullptr) << problem;
        return gadget;
    }

    static void expectUpdated (GadgetDevice& gadget) { expectRunsOfferedFirmware (gadget.device()); }

    GuestServer server;
};

int programmedPages (const SimulatedDevice& device)
{
    const auto commands = device.usbCommands();
    return static_cast<int> (std::count (commands.begin(), commands.end(), static_cast<int> (BP::programPage)));
}
} // namespace

TEST_F (RealStackWindow, CheckUpgradeAndSuccessWithTheWindowProgram)
{
    auto gadget = start (DemoWorld::installedDevice());
    ASSERT_NE (gadget, nullptr);

    // The versions the user is shown, and a second look after the device
    // came back through the real re-enumeration.
    const auto run = runWindow (
        caseFolder(),
        { "--expect-current", DemoWorld::installedVersion, "--expect-latest", DemoWorld::offeredVersion, "--check-again" });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    expectUpdated (*gadget);
}

TEST_F (RealStackWindow, ADeviceWaitingInItsBootloaderIsRecoveredByTheCheck)
{
    // Left without a firmware by an update cut short: the device starts in
    // its bootloader, and the check installs the newest release at once.
    auto settings = DemoWorld::installedDevice().inMode (DeviceMode::bootloader);
    settings.firmwareVersion = 0xFFFF;
    auto gadget = start (settings);
    ASSERT_NE (gadget, nullptr);
    ASSERT_EQ (gadget->device().mode(), DeviceMode::bootloader);

    const auto run =
        runWindow (caseFolder(), { "--expect-immediate-update", "--expect-latest", DemoWorld::offeredVersion, "--check-again" });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    expectUpdated (*gadget);
    // Found there, never asked to go there.
    EXPECT_EQ (gadget->device().enterBootloaderRequestCount(), 0);
}

TEST_F (RealStackWindow, TwoDevicesGetTheSeveralDevicesBoxAndNothingIsSent)
{
    auto first = start (DemoWorld::installedDevice(), "dummy_udc.0", "a");
    ASSERT_NE (first, nullptr);
    auto second = start (DemoWorld::installedDevice(), "dummy_udc.1", "b");
    ASSERT_NE (second, nullptr);
    ASSERT_TRUE (first->hostPortName().isNotEmpty() && second->hostPortName().isNotEmpty());

    const auto run = runWindow (caseFolder(),
                                { "--expect-box",
                                  "Multiple devices connected",
                                  "--expect-words",
                                  "Multiple Larkspur devices are connected, please connect one device only." });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;

    for (auto* gadget : { first.get(), second.get() })
    {
        EXPECT_EQ (gadget->device().enterBootloaderRequestCount(), 0);
        EXPECT_EQ (gadget->device().usbRequestCount(), 0);
        EXPECT_EQ (gadget->device().mode(), DeviceMode::normal);
    }
}

TEST_F (RealStackWindow, AnUnprivilegedUserIsToldWhyAndNothingIsSent)
{
    // No rule gives this user the device in bootloader mode.
    juce::File (ruleFile).deleteFile();
    ASSERT_TRUE (udevReload());
    auto gadget = start (DemoWorld::installedDevice());
    ASSERT_NE (gadget, nullptr);

    const auto run =
        runWindow (caseFolder(), { "--run-as", unprivilegedUser, "--expect-failure", UpdateMessages::bootloaderAccessDenied });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;

    auto& device = gadget->device();
    // The program reached the device over MIDI (its check), then stopped
    // before asking it into its bootloader.
    EXPECT_FALSE (device.midiMessages().isEmpty());
    EXPECT_EQ (device.enterBootloaderRequestCount(), 0);
    EXPECT_EQ (device.usbRequestCount(), 0);
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::installedVersion));
}

TEST_F (RealStackWindow, ACablePulledMidUpdateIsReportedAndACheckRecoversTheDevice)
{
    auto gadget = start (DemoWorld::installedDevice());
    ASSERT_NE (gadget, nullptr);
    auto& device = gadget->device();
    // The cable goes as the first page is programmed.
    device.faults().failCommand (BP::programPage, Fault::disconnect);

    const auto folder = caseFolder();
    const auto failureShown = folder.getChildFile ("failure-shown");
    const auto back = folder.getChildFile ("device-back");
    std::atomic<bool> wasAbsent{ false };

    // Plugged in again once the program has shown the failure: without a
    // complete firmware the device starts in its bootloader.
    const Watch plugBackIn (
        [&]
        {
            if (! failureShown.exists())
                return false;

            wasAbsent = device.mode() == DeviceMode::absent;
            device.plugIn (DeviceMode::bootloader);
            gadget->waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs);
            udevSettle();
            back.create();
            return true;
        });

    const auto run = runWindow (folder,
                                { "--expect-failure",
                                  "The device disconnected during communication, please check your USB connection",
                                  "--recover-when",
                                  back.getFullPathName(),
                                  "--expect-latest",
                                  DemoWorld::offeredVersion,
                                  "--check-again" });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_TRUE (wasAbsent.load()) << "the cable was not pulled";
    expectUpdated (*gadget);
}

TEST_F (RealStackWindow, TheDisplayLostWhileWritingLetsTheUpdateFinish)
{
    auto gadget = start (DemoWorld::installedDevice());
    ASSERT_NE (gadget, nullptr);
    auto& device = gadget->device();

    const auto folder = caseFolder();
    const auto killed = folder.getChildFile ("display-killed");
    const auto writing = folder.getChildFile ("device-writing");
    std::atomic<int> pagesAtTheLoss{ -1 };

    // The display goes once the device has taken a few pages, and the
    // device writes on.
    constexpr int pagesBeforeTheKill = 2;
    const Watch killWhenWriting (
        [&]
        {
            if (! writing.exists())
            {
                if (programmedPages (device) >= pagesBeforeTheKill)
                    writing.create();

                return false;
            }

            if (! killed.exists())
                return false;

            pagesAtTheLoss = programmedPages (device);
            return true;
        });

    const auto run = runWindow (folder, { "--kill-x-when", writing.getFullPathName() });
    EXPECT_EQ (run.exitCode, exitOk) << run.err;

    // The display went in the middle of the writing, which went on.
    ASSERT_GE (pagesAtTheLoss.load(), pagesBeforeTheKill) << "the display was not lost while the device was written";
    EXPECT_GT (programmedPages (device), pagesAtTheLoss.load());
    EXPECT_EQ (device.restartCount(), 1);
    expectUpdated (*gadget);
}
