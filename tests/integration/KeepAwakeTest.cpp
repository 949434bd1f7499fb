#include "system/KeepAwake.h"
#include "system/ExecutionState.h"
#include "tests/integration/EngineTestSupport.h"
#include "tests/support/PrivateDbusDaemon.h"
#include "update/SystemEnvironment.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;

namespace
{
using Testing::operator<<;

//==============================================================================
/** One job of the engine, from a Tempivox 1.4 with 1.5 on the server. */
struct JobCase
{
    const char* name;
    std::function<UpdateRig::Outcome (UpdateRig&)> run;
    // The outcome expected of the job itself. The checks on the hold are the same for jobs that
    // succeed and jobs that fail.
    bool succeeds;
};

UpdateRig::Outcome updateTo15 (UpdateRig& rig) { return rig.update ("1.5"); }

std::vector<JobCase> jobCases()
{
    return {
        { "Update", updateTo15, true },
        // The job fails in the bootloader, and the recovery restarts the
        // device: the hold must last until that restart.
        { "UpdateFailingInTheBootloader",
          [] (UpdateRig& rig)
          {
              rig.device.faults().failCommand (BP::erasePage, Fault::timeout, timesCount (3));
              return rig.update ("1.5");
          },
          false },
        { "CustomClick",
          [] (UpdateRig& rig)
          {
              // Runs ahead of the job but within the recorded time. As the test allows two calls
              // in total, detecting the device must not take a hold of its own.
              rig.upgrader->detectDevice (false);
              return rig.runCustomClick (1, FirmwareUpgrader::CustomClickSound{});
          },
          true },
    };
}

//==============================================================================
/** SetThreadExecutionState as a record of its calls: the flags, the calling
    thread, and how many restarts the device had carried out by then. */
class FakeExecutionState
{
public:
    struct Call
    {
        uint32_t flags;
        std::thread::id thread;
        int restartsSoFar;
    };

    // Each call gets the same answer: previousState stands for a call that worked, 0 for one that
    // failed.
    FakeExecutionState (const SimulatedDevice& deviceToWatch, uint32_t answerToGive)
        : device (deviceToWatch), answer (answerToGive)
    {
    }

    ExecutionStateApi api()
    {
        // The function keeps a pointer to this object, so the fake must outlive every hold made
        // through it.
        return { [this] (uint32_t flags)
                 {
                     // The job calls this on its worker while other threads may read the record.
                     // The call is noted whatever the answer, so a refused request shows up too.
                     const std::lock_guard guard (lock);
                     calls.push_back ({ flags, std::this_thread::get_id(), device.restartCount() });
                     return answer;
                 } };
    }

    std::vector<Call> get() const
    {
        const std::lock_guard guard (lock);
        // Hands out a copy, so the caller can go through the calls without the lock while the job
        // adds more.
        return calls;
    }

    /** The system is held: the last call asked for it. */
    bool isHeld() const
    {
        const std::lock_guard guard (lock);
        // Only the flags of the last call count: continuous with systemRequired means held,
        // continuous alone means released. Before the first call nothing is held.
        return ! calls.empty() && (calls.back().flags & ExecutionStateApi::systemRequired) != 0;
    }

private:
    const SimulatedDevice& device;
    const uint32_t answer;
    mutable std::mutex lock;
    std::vector<Call> calls;
};

/** What SetThreadExecutionState answers when it works: the previous state. */
constexpr uint32_t previousState = ExecutionStateApi::continuous;

class KeepAwakeDuringJob : public ::testing::TestWithParam<JobCase>
{
};

TEST_P (KeepAwakeDuringJob, HeldOnTheJobsThreadFromItsStartUntilAfterTheRecovery)
{
    const auto& c = GetParam();
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    FakeExecutionState system (rig.device, previousState);
    // The function runs when the job asks for its hold, not here. It is therefore the job's thread
    // that makes the call.
    rig.changeEnvironment ([&] (const UpdaterEnvironment& e)
                           { return e.withKeepAwake ([&] { return holdExecutionState (system.api()); }); });

    // Atomic because the observer counts on the job's thread while the test reads on its own.
    std::atomic<int> progressCalls{ 0 }, progressWithoutHold{ 0 };
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            ++progressCalls;

            if (! system.isHeld())
                ++progressWithoutHold;
        });

    // Notes how many calls were recorded when the end of the job was announced. A value of 1 would
    // mean that the hold was still in place at that moment.
    size_t callsWhenTheFrontEndHeard = 0;
    rig.onJobFinished = [&] { callsWhenTheFrontEndHeard = system.get().size(); };

    const auto outcome = c.run (rig);

    EXPECT_EQ (outcome.success, c.succeeds) << outcome.error;
    const auto calls = system.get();
    // Exactly one request and one release. This has to be an assertion, as the checks below index
    // both calls.
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0].flags, ExecutionStateApi::continuous | ExecutionStateApi::systemRequired);
    EXPECT_EQ (calls[1].flags, ExecutionStateApi::continuous);
    EXPECT_EQ (calls[0].thread, calls[1].thread) << "the state belongs to the thread that set it";
    EXPECT_NE (calls[0].thread, std::this_thread::get_id()) << "taken on the worker, not the message thread";
    // Without at least one progress call, the zero on the next check would prove nothing.
    EXPECT_GT (progressCalls.load(), 0);
    EXPECT_EQ (progressWithoutHold.load(), 0);
    // The two counts enclose the restart: none before the hold is taken, one before it is
    // released. In the case that fails in the bootloader, that one restart is the recovery's.
    EXPECT_EQ (calls[0].restartsSoFar, 0);
    EXPECT_EQ (calls[1].restartsSoFar, 1) << "released after the device was restarted into its firmware";
    EXPECT_EQ (rig.device.restartCount(), 1);
    EXPECT_EQ (callsWhenTheFrontEndHeard, 2u) << "released before the front end hears the job ended";
}

INSTANTIATE_TEST_SUITE_P (Jobs, KeepAwakeDuringJob, ::testing::ValuesIn (jobCases()), CaseName{});

TEST (KeepAwakeRefused, TheJobRunsWithoutAndReleasesNothing)
{
    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    FakeExecutionState system (rig.device, 0); // SetThreadExecutionState failed
    rig.changeEnvironment ([&] (const UpdaterEnvironment& e)
                           { return e.withKeepAwake ([&] { return holdExecutionState (system.api()); }); });

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    // A refused request leaves nothing to undo, so no second call with continuous alone may
    // follow.
    ASSERT_EQ (system.get().size(), 1u);
    EXPECT_EQ (system.get()[0].flags, ExecutionStateApi::continuous | ExecutionStateApi::systemRequired);
}

//==============================================================================
// The system's own interpreter: dbusmock and python3-dbus are Debian packages.
constexpr const char* systemPython = "/usr/bin/python3";
constexpr const char* dbusmockPackage = "/usr/lib/python3/dist-packages/dbusmock";

// Upper limits, not fixed delays: the loops below ask every 20 ms and stop as soon as they have
// their answer.
constexpr int startupTimeoutMs = 30000;
constexpr int closeTimeoutMs = 10000;
constexpr int pollStepMs = 20;

/** A dbus-daemon of the test's own made this process's system bus;
    optionally with dbusmock's logind on it, stopped by its process id. */
class PrivateSystemBus
{
public:
    // The policy lets any client own any name and send to any other. The mock needs this to take
    // logind's name on the bus.
    PrivateSystemBus()
        : daemon ("larkspur-system-bus-", R"(    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>)")
    {
        // The variable is changed only when there is a daemon to point it at; otherwise the
        // process keeps the value it had.
        if (daemon.isRunning())
            systemBus.emplace ("DBUS_SYSTEM_BUS_ADDRESS", daemon.getAddress());
    }

    bool isRunning() const { return daemon.isRunning(); }
    juce::File getFolder() const { return daemon.getFolder(); }

    /** Starts dbusmock's logind and waits until it answers. */
    bool startLogind()
    {
        // The logind template belongs on the system bus, which is this private one because the
        // constructor has already set the variable.
        logind = std::make_unique<ToolProcess> (systemPython, juce::StringArray{ "-m", "dbusmock", "--template", "logind" });
        const auto deadline = juce::Time::getMillisecondCounter() + startupTimeoutMs;

        // Having a value is the sign that logind answers. An empty list is an answer as well, and
        // the usual one just after the start.
        while (! inhibitors().has_value())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::Thread::sleep (pollStepMs);
        }

        return true;
    }

    /** The inhibitors logind holds, each as "what|who|why|mode"; nothing
        when logind does not answer. Callable from any thread. */
    std::optional<std::vector<std::string>> inhibitors() const
    {
        // Each call opens a connection of its own, since an sd-bus connection must not be shared
        // between threads. That is what allows a call from the job's thread.
        sd_bus* bus = nullptr;

        if (sd_bus_new (&bus) < 0)
            return std::nullopt;

        std::optional<std::vector<std::string>> list;

        // Uses the daemon's own address and not the environment variable, which a test may point
        // elsewhere. Being marked as a bus client makes sd-bus register with the daemon when it
        // starts, which it needs before it can call a service by name.
        if (sd_bus_set_address (bus, daemon.getAddress().toRawUTF8()) >= 0 && sd_bus_set_bus_client (bus, 1) >= 0 &&
            sd_bus_start (bus) >= 0)
            list = listInhibitors (bus);

        // Reached whether or not the connection came up, so the bus is released on both paths.
        sd_bus_close_unref (bus);
        return list;
    }

    /** Waits until logind holds no inhibitor; false if one is still held
        after a generous wait (logind sees the close on its own time). */
    bool waitUntilNoInhibitor() const
    {
        const auto deadline = juce::Time::getMillisecondCounter() + closeTimeoutMs;

        for (;;)
        {
            // No answer does not count as no inhibitor: if logind has gone, the loop runs to its
            // deadline and returns false. The check comes before the deadline test, so logind is
            // asked at least once.
            if (const auto list = inhibitors(); list.has_value() && list->empty())
                return true;

            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::Thread::sleep (pollStepMs);
        }
    }

private:
    // Calls ListInhibitors and turns its reply into joined strings. The result is empty-handed
    // (nullopt) if the call fails or the reply is not an array of the expected structure, and an
    // empty vector if logind holds no inhibitor.
    static std::optional<std::vector<std::string>> listInhibitors (sd_bus* bus)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const auto called = sd_bus_call_method (bus,
                                                "org.freedesktop.login1",
                                                "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager",
                                                "ListInhibitors",
                                                &error,
                                                &reply,
                                                "");
        // Only the return code is used from here on, so the error's details can go at once, on
        // success as on failure.
        sd_bus_error_free (&error);

        if (called < 0)
            return std::nullopt;

        std::optional<std::vector<std::string>> list;

        if (sd_bus_message_enter_container (reply, 'a', "(ssssuu)") >= 0)
        {
            // Created as soon as the array is entered, so that an array without elements gives an
            // empty list and not nullopt.
            list.emplace();
            // These will point into the reply and are valid only until it is released, which is
            // why each entry is copied into a string of its own.
            const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
            uint32_t uid = 0, pid = 0;

            // Returns a positive number for each structure read and 0 at the end of the array. The
            // user and process ids are not used, but must be read because the signature covers the
            // whole structure.
            while (sd_bus_message_read (reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                list->push_back (std::string (what) + "|" + who + "|" + why + "|" + mode);
        }

        sd_bus_message_unref (reply);
        return list;
    }

    // Members are destroyed from the bottom up: first the variable gets its old value back, then
    // logind goes, and last the daemon it is connected to.
    PrivateDbusDaemon daemon;
    std::unique_ptr<ToolProcess> logind;
    std::optional<ScopedEnvironmentVariable> systemBus;
};

// In the form that inhibitors() builds: what, who, why and mode. The first part is itself a list
// with colons, as logind writes it, and "block" is the mode that prevents the action and does not
// just delay it.
const std::string expectedInhibitor =
    "sleep:shutdown:idle:handle-lid-switch|Larkspur Firmware Update|Firmware update in progress|block";

// Where either tool is not installed, the tests that need the bus are skipped and do not fail.
bool canRunPrivateBus() { return PrivateDbusDaemon::isInstalled() && juce::File (dbusmockPackage).isDirectory(); }

class LogindInhibitorDuringJob : public ::testing::TestWithParam<JobCase>
{
};

TEST_P (LogindInhibitorDuringJob, TakenWhenTheJobStartsAndClosedWhenItEnds)
{
    if (! canRunPrivateBus())
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";

    const auto& c = GetParam();
    // Declared before the rig, so the variable points at the private bus before the job looks for
    // logind and until the rig is gone.
    PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning());
    ASSERT_TRUE (bus.startLogind());
    // Logind answers and holds nothing yet, so whatever is seen during the job was taken by the
    // job.
    ASSERT_EQ (bus.inhibitors(), std::vector<std::string>{});

    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.changeEnvironment ([] (const UpdaterEnvironment& e) { return e.withKeepAwake (SystemEnvironment::keepAwakeDuringJob); });

    // Asked from the job's own thread, while it runs.
    std::optional<std::vector<std::string>> duringJob;
    std::atomic<bool> asked{ false };
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            // exchange returns the old value, so only the first progress call asks logind and
            // later ones cost no trip over the bus. The result is written once on the job's thread
            // and read after the job has ended.
            if (! asked.exchange (true))
                duringJob = bus.inhibitors();
        });

    const auto outcome = c.run (rig);

    EXPECT_EQ (outcome.success, c.succeeds) << outcome.error;
    ASSERT_TRUE (asked.load());
    // Exactly one inhibitor: a second one fails this check, and so does a logind that gave no
    // answer.
    EXPECT_EQ (duringJob, std::vector<std::string>{ expectedInhibitor });
    EXPECT_TRUE (bus.waitUntilNoInhibitor()) << "the lock's descriptor is still open after the job";
}

INSTANTIATE_TEST_SUITE_P (Jobs, LogindInhibitorDuringJob, ::testing::ValuesIn (jobCases()), CaseName{});

/** A unix socket that takes connections into its backlog and never answers:
    a bus daemon that hangs. */
class SilentSocket
{
public:
    // Close-on-exec keeps the descriptor out of programs started later; a copy there would hold
    // the socket open after this object is gone.
    explicit SilentSocket (const juce::File& path) : fd (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        path.getFullPathName().copyToUTF8 (name.sun_path, sizeof (name.sun_path));
        // Each step runs only if the one before it worked, and any failure leaves listening false.
        // The backlog of 8 lets clients connect although accept is never called, so they get stuck
        // waiting for an answer and not on the connection.
        listening = fd >= 0 && bind (fd, reinterpret_cast<const sockaddr*> (&name), sizeof (name)) == 0 && listen (fd, 8) == 0;
    }

    ~SilentSocket()
    {
        if (fd >= 0)
            close (fd);
    }

    bool isListening() const noexcept { return listening; }

private:
    int fd;
    bool listening = false;
};

/** Where the system gives no lock: what DBUS_SYSTEM_BUS_ADDRESS is made to
    point at inside a private bus's folder (the bus itself runs without
    logind). */
struct NoLockCase
{
    const char* name;
    // Returns the address to use, or an empty string if it could not be set up. A socket it needs
    // is handed over through the second parameter, so that the test keeps it open for as long as
    // the job runs.
    std::function<juce::String (PrivateSystemBus&, std::unique_ptr<SilentSocket>&)> systemBusAddress;
};

std::vector<NoLockCase> noLockCases()
{
    // The lock fails at three different stages: there is no socket to connect to, the bus works
    // but nobody owns logind's name, or the connection is made and no reply ever comes. The second
    // case returns the address the private bus has already set, which is enough because
    // startLogind is not called.
    return {
        { "NoSystemBus",
          [] (PrivateSystemBus& bus, std::unique_ptr<SilentSocket>&)
          { return "unix:path=" + bus.getFolder().getChildFile ("missing").getFullPathName(); } },
        { "ABusWithoutLogind",
          [] (PrivateSystemBus&, std::unique_ptr<SilentSocket>&)
          { return juce::String (std::getenv ("DBUS_SYSTEM_BUS_ADDRESS")); } },
        { "ABusThatNeverAnswers",
          [] (PrivateSystemBus& bus, std::unique_ptr<SilentSocket>& silent)
          {
              const auto path = bus.getFolder().getChildFile ("silent");
              silent = std::make_unique<SilentSocket> (path);
              return silent->isListening() ? "unix:path=" + path.getFullPathName() : juce::String();
          } },
    };
}

class LogindInhibitorMissing : public ::testing::TestWithParam<NoLockCase>
{
};

TEST_P (LogindInhibitorMissing, NoLockAndTheJobStillSucceeds)
{
    if (! canRunPrivateBus())
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";

    PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning());
    std::unique_ptr<SilentSocket> silent;
    const auto address = GetParam().systemBusAddress (bus, silent);
    ASSERT_TRUE (address.isNotEmpty());
    // Replaces the value that the private bus set. It is declared later and so destroyed first,
    // which puts the two old values back in the right order.
    const ScopedEnvironmentVariable systemBus ("DBUS_SYSTEM_BUS_ADDRESS", address);

    // Asked directly before any job: no lock means a null pointer. For the socket that stays
    // silent, this also shows that the attempt comes to an end.
    EXPECT_EQ (SystemEnvironment::keepAwakeDuringJob(), nullptr);

    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    rig.changeEnvironment ([] (const UpdaterEnvironment& e) { return e.withKeepAwake (SystemEnvironment::keepAwakeDuringJob); });

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    // The missing lock must not be reported as an error of the job either.
    EXPECT_EQ (outcome.error, "");
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

INSTANTIATE_TEST_SUITE_P (Systems, LogindInhibitorMissing, ::testing::ValuesIn (noLockCases()), CaseName{});
} // namespace
} // namespace Larkspur
