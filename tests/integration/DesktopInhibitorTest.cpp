// The window program's hold on the desktop session during a job: the XDG
// desktop portal's inhibitor, on a private session bus with a stand-in
// portal (fake_inhibit_portal.py).
#include "system/KeepAwake.h"
#include "tests/integration/EngineTestSupport.h"
#include "tests/support/ToolProcess.h"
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

constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
// The system's own interpreter: python3-dbus and python3-gi are Debian's.
constexpr const char* systemPython = "/usr/bin/python3";
constexpr const char* fakePortal = LARKSPUR_SOURCE_DIR "/tests/integration/fake_inhibit_portal.py";

constexpr int startupTimeoutMs = 30000;
constexpr int lineTimeoutMs = 10000;

/** The portal's flags for logout (1) and suspend (4). */
constexpr const char* expectedInhibit = "inhibit window='' flags=5 reason=Firmware update in progress handle=";

/** An environment variable for this process (and what it starts), put back
    as it was afterwards. */
class ScopedVariable
{
public:
    ScopedVariable (const char* variableName, const juce::String& value) : name (variableName)
    {
        if (const auto* old = std::getenv (name))
            previous = old;

        setenv (name, value.toRawUTF8(), 1);
    }

    ~ScopedVariable()
    {
        if (previous)
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

/** A dbus-daemon of the test's own on a socket in a fresh folder, made this
    process's session bus, and a system bus address where there is none, so
    that logind's part of the hold is never taken here. Optionally the
    stand-in portal on it. Both are stopped by their process ids. */
class PrivateSessionBus
{
public:
    PrivateSessionBus()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("larkspur-session-bus-" + juce::String (getpid()), {}, false))
    {
        folder.createDirectory();
        const auto config = folder.getChildFile ("bus.conf");
        config.replaceWithText (R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + folder.getChildFile ("bus").getFullPathName() +
                                R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        daemon = std::make_unique<ToolProcess> (
            dbusDaemon, juce::StringArray{ "--config-file=" + config.getFullPathName(), "--nofork", "--print-address" });
        address = daemon->readLine (startupTimeoutMs);
        systemBus = std::make_unique<ScopedVariable> ("DBUS_SYSTEM_BUS_ADDRESS",
                                                      "unix:path=" + folder.getChildFile ("no-system-bus").getFullPathName());
    }

    ~PrivateSessionBus()
    {
        sessionBus.reset();
        systemBus.reset();
        portal.reset();
        daemon.reset();
        folder.deleteRecursively();
    }

    bool isRunning() const { return address.isNotEmpty(); }
    juce::File getFolder() const { return folder; }

    /** Makes DBUS_SESSION_BUS_ADDRESS this bus, or what is given. */
    void useAsSessionBus (const juce::String& otherAddress = {})
    {
        sessionBus.reset();
        sessionBus =
            std::make_unique<ScopedVariable> ("DBUS_SESSION_BUS_ADDRESS", otherAddress.isNotEmpty() ? otherAddress : address);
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
    juce::File folder;
    std::unique_ptr<ToolProcess> daemon;
    std::unique_ptr<ToolProcess> portal;
    juce::String address;
    std::unique_ptr<ScopedVariable> systemBus;
    std::unique_ptr<ScopedVariable> sessionBus;
};

bool canRunPrivateBus() { return juce::File (dbusDaemon).existsAsFile(); }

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
