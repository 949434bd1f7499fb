#pragma once

#include "cli/ProgressDisplay.h"
#include "update/FirmwareUpgrader.h"
#include "update/UpdaterEnvironment.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Larkspur::Cli
{
/** Where the devices and the firmware server are found: the computer's own
    MIDI ports and USB bus, or a simulated world. */
class EnvironmentSource
{
public:
    virtual ~EnvironmentSource() = default;

    virtual UpdaterEnvironment environment() = 0;

    /** Called once the command is done and its task is gone; false leaves
        the reason in problem. */
    virtual bool close (juce::String& problem)
    {
        juce::ignoreUnused (problem);
        return true;
    }
};

/** The computer's own MIDI ports and USB bus, and the firmware server of the
    build settings. */
std::unique_ptr<EnvironmentSource> makeSystemEnvironmentSource();

/** The update task of one command, and the headless run of its jobs. */
class Session
{
public:
    explicit Session (EnvironmentSource& source);
    ~Session();

    FirmwareUpgrader& upgrader() noexcept { return *task; }

    /** A new task: every device connection reopened, as the window's soft
        restart does after a device that answered but was not identified. */
    void renew();

    struct JobOutcome
    {
        bool success = false;
        juce::String error;
        bool customClick = false;
        /** A stop signal ended the job before it wrote anything. */
        bool stoppedBeforeWriting = false;
        /** The job came as far as erasing or writing the device. */
        bool beganWriting = false;
    };

    /** Waits for the job just started on the task, showing its progress.
        Meanwhile Ctrl-C, Ctrl-\, SIGTERM and SIGHUP (the console's events
        on Windows) ask the job to stop, which it does at once only while it
        has written nothing; a line on stderr says which. Ctrl-Z and a
        background job's terminal access are ignored. */
    JobOutcome waitForJob (ProgressDisplay& display);

    // Plain ASCII: a Windows console need not show UTF-8.
    static constexpr const char* stoppingNote = "stopping safely...";
    static constexpr const char* stoppingAfterWritingNote =
        "writing firmware, stopping when it is done - do not unplug the device";
    /** On Windows, once writing begins in a console window. */
    static constexpr const char* doNotCloseNote = "writing firmware - do not close this window until the update has finished";

private:
    using Step = std::pair<juce::String, double>;

    void showSteps (ProgressDisplay& display);
    void askToStop (ProgressDisplay& display);

    EnvironmentSource& source;
    std::unique_ptr<FirmwareUpgrader> task;
    JobOutcome outcome;

    // Every progress step the worker sets, with the status line of that
    // moment: a status shorter than the wait between polls is still shown.
    std::mutex stepLock;
    std::vector<Step> steps;
};
} // namespace Larkspur::Cli
