/*
 * Starts the job's thread and settles whether a stop request may still end it. beginWriting() and
 * requestStop() each test and set under stopLock, so one of them wins: either the exit flag is up
 * first and writing never begins, or writing has begun and the stop is turned down.
 */
#include "update/FirmwareUpgrader.h"

namespace Larkspur
{
void FirmwareUpgrader::launchJob (bool showWindow)
{
    {
        const std::lock_guard lock (stopLock);
        writing = false;
        stoppedBeforeWriting = false;
        jobBodyEnded = false;
    }

    bootloaderOnItsWay = false;
    bootloaderRefusedThroughWait = false;

    if (showWindow)
        launchThread (juce::Thread::Priority::normal);
    else
        startThread (juce::Thread::Priority::normal);
}

FirmwareUpgrader::StopResponse FirmwareUpgrader::requestStop()
{
    const std::lock_guard lock (stopLock);

    if (! isThreadRunning())
        return StopResponse::noJob;

    if (writing)
        return StopResponse::whenWritten;

    // After a failure the recovery still runs, and may end sooner; the
    // failure stays what the user is told.
    if (! jobBodyEnded)
        stoppedBeforeWriting = true;

    signalThreadShouldExit();
    // Wakes a job that sits in wait(), so it sees the exit flag sooner.
    notify();
    return StopResponse::stopping;
}

// writing stays set after a job has ended, until the next launch clears it, so it counts only
// while the thread runs.
bool FirmwareUpgrader::isSafeToStop() const
{
    const std::lock_guard lock (stopLock);
    return ! (writing && isThreadRunning());
}

bool FirmwareUpgrader::wasStoppedBeforeWriting() const
{
    const std::lock_guard lock (stopLock);
    return stoppedBeforeWriting;
}

bool FirmwareUpgrader::hasBegunWriting() const
{
    const std::lock_guard lock (stopLock);
    return writing;
}

bool FirmwareUpgrader::beginWriting()
{
    const std::lock_guard lock (stopLock);

    if (threadShouldExit())
        return false;

    writing = true;
    return true;
}
} // namespace Larkspur
