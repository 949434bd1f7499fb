// The window program's hold on the desktop session during a job: the XDG
// desktop portal's inhibitor, on a private session bus with a stand-in
// portal (fake_inhibit_portal.py).
#include "system/KeepAwake.h"
#include "tests/integration/EngineTestSupport.h"
#include "tests/support/PrivateDbusDaemon.h"
#include "update/SystemEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;

namespace
{
using Testing::operator<<;

// The system's own interpreter: python3-dbus and python3-gi are Debian's.
constexpr const char* systemPython = "/usr/bin/python3";
constexpr const char* fakePortal = LARKSPUR_SOURCE_DIR "/tests/integration/fake_inhibit_portal.py";

constexpr int startupTimeoutMs = 30000;
constexpr int lineTimeoutMs = 10000;

/** The portal's flags for logout (1) and suspend (4). */
constexpr const char* expectedInhibit = "inhibit window='' flags=5 reason=Firmware update in progress handle=";

/** A dbus-daemon of the test's own made this process's session bus, and a
    system bus address where there is none, so that logind's part of the
    hold is never taken here. Optionally the stand-in portal on it, stopped
    by its process id. */
class PrivateSessionBus
{
public:
    PrivateSessionBus()
        : daemon ("larkspur-session-bus-", R"(    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>)"),
          systemBus (std::make_unique<ScopedEnvironmentVariable> (
              "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + daemon.getFolder().getChildFile ("no-system-bus").getFullPathName()))
    {
    }

    bool isRunning() const { return daemon.isRunning(); }
    juce::File getFolder() const { return daemon.getFolder(); }

    /** Makes DBUS_SESSION_BUS_ADDRESS this bus, or what is given. */
    void useAsSessionBus (const juce::String& otherAddress = {})
    {
        sessionBus.reset();
        sessionBus = std::make_unique<ScopedEnvironmentVariable> ("DBUS_SESSION_BUS_ADDRESS",
                                                                  otherAddress.isNotEmpty() ? otherAddress : daemon.getAddress());
    }

    /** Starts the stand-in portal on this bus and waits until it owns its
        name. */
    bool startPortal (bool silent)
    {
        useAsSessionBus();
        juce::StringArray arguments{ fakePortal };

        if (silent)
            arguments.add ("--silent");

        portal = std::make_unique<ToolProcess> (systemPython, arguments);
        return portal->readLine (startupTimeoutMs) == "ready";
    }

    /** The portal's next report; empty when none comes in time. */
    juce::String nextReport() { return portal != nullptr ? portal->readLine (lineTimeoutMs) : juce::String(); }

private:
    PrivateDbusDaemon daemon;
    std::unique_ptr<ToolProcess> portal;
    std::unique_ptr<ScopedEnvironmentVariable> systemBus;
    std::unique_ptr<ScopedEnvironmentVariable> sessionBus;
};

bool canRunPrivateBus() { return PrivateDbusDaemon::isInstalled(); }

struct JobCase
{
    const char* name;
    std::function<void (UpdateRig&)> prepare;
    bool succeeds;
};

std::vector<JobCase> jobCases()
{
    return {
        { "Update", [] (UpdateRig&) {}, true },
        // The recovery restarts the device: the hold lasts until then.
        { "UpdateFailingInTheBootloader",
          [] (UpdateRig& rig) { rig.device.faults().failCommand (BP::erasePage, Fault::timeout, timesCount (3)); },
          false },
    };
}

class PortalInhibitorDuringJob : public ::testing::TestWithParam<JobCase>
{
};

TEST_P (PortalInhibitorDuringJob, TakenForLogoutAndSuspendWithTheReasonAndClosedAtTheJobsEnd)
{
    if (! canRunPrivateBus())
        GTEST_SKIP() << "needs dbus-daemon";

    const auto& c = GetParam();
    PrivateSessionBus bus;
    ASSERT_TRUE (bus.isRunning());
    ASSERT_TRUE (bus.startPortal (false));

    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    c.prepare (rig);
    rig.changeEnvironment ([] (const UpdaterEnvironment& e)
                           { return e.withKeepAwake (SystemEnvironment::keepAwakeInDesktopSessionDuringJob); });

    // Read from the job's own thread, while it runs.
    juce::String duringJob;
    std::atomic<bool> asked{ false };
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            if (! asked.exchange (true))
                duringJob = bus.nextReport();
        });

    const auto outcome = rig.update ("1.5");

    EXPECT_EQ (outcome.success, c.succeeds) << outcome.error;
    ASSERT_TRUE (asked.load());
    ASSERT_TRUE (duringJob.startsWith (expectedInhibit)) << duringJob;
    const auto handle = duringJob.fromFirstOccurrenceOf ("handle=", false, false);
    EXPECT_EQ (bus.nextReport(), "closed " + handle);
}

INSTANTIATE_TEST_SUITE_P (Jobs, PortalInhibitorDuringJob, ::testing::ValuesIn (jobCases()), CaseName{});

/** Where the session gives no inhibitor: what DBUS_SESSION_BUS_ADDRESS is
    made to point at, inside a private bus's folder. */
struct NoPortalCase
{
    const char* name;
    std::function<bool (PrivateSessionBus&)> setUp;
};

std::vector<NoPortalCase> noPortalCases()
{
    return {
        { "NoSessionBus",
          [] (PrivateSessionBus& bus)
          {
              bus.useAsSessionBus ("unix:path=" + bus.getFolder().getChildFile ("missing").getFullPathName());
              return true;
          } },
        { "ASessionBusWithoutPortal",
          [] (PrivateSessionBus& bus)
          {
              bus.useAsSessionBus();
              return true;
          } },
        { "APortalThatNeverAnswers", [] (PrivateSessionBus& bus) { return bus.startPortal (true); } },
    };
}

class PortalInhibitorMissing : public ::testing::TestWithParam<NoPortalCase>
{
};

TEST_P (PortalInhibitorMissing, NoHoldAndTheJobStillSucceeds)
{
    if (! canRunPrivateBus())
        GTEST_SKIP() << "needs dbus-daemon";

    PrivateSessionBus bus;
    ASSERT_TRUE (bus.isRunning());
    ASSERT_TRUE (GetParam().setUp (bus));

    EXPECT_EQ (SystemEnvironment::keepAwakeInDesktopSessionDuringJob(), nullptr);

    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.changeEnvironment ([] (const UpdaterEnvironment& e)
                           { return e.withKeepAwake (SystemEnvironment::keepAwakeInDesktopSessionDuringJob); });

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (outcome.error, "");
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

INSTANTIATE_TEST_SUITE_P (Sessions, PortalInhibitorMissing, ::testing::ValuesIn (noPortalCases()), CaseName{});
} // namespace
} // namespace Larkspur
