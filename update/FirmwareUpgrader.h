#pragma once

#include "common/DeviceModel.h"
#include "device/BootloaderLink.h"
#include "device/MIDISysExComm.h"
#include "firmware/FirmwareList.h"
#include "update/DeviceStatus.h"
#include "update/UpdaterEnvironment.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Larkspur
{
/** The update task: owns both device links, the record of the connected
    device, the firmware list with the downloaded file and the text of the
    last failure, and runs an update as a worker thread behind a modal
    progress window without buttons.

    Every operation answers a bool and, on failure, leaves exactly one text
    for the user in lastError; a stop request makes it answer false with
    lastError unchanged. Detection and the list fetch run on the caller's
    thread; the job's operations on the worker thread. Nothing is locked: the
    message thread leaves the object alone while a job runs, as the modal
    window blocks the user interface. */
class FirmwareUpgrader : public juce::ThreadWithProgressWindow
{
public:
    using DoneCallback = std::function<void (bool success, juce::String error)>;

    /** A named bootloader command: performs its exchange(s), stores the
        CommResult in the caller's int, and answers true on the expected
        status word. */
    using CommandBody = std::function<bool()>;

    /** A custom click: 4096 signed 16-bit samples, eight pages' worth. */
    static constexpr int customClickSamples = 4096;
    using CustomClickSound = std::array<int16_t, customClickSamples>;

    /** The slots a sound can be written into: slot 0 stands for the firmware
        update, and past slot 4 the pages would fall outside the flash. */
    static constexpr int32_t firstCustomClickSlot = 1;
    static constexpr int32_t lastCustomClickSlot = 4;

    static constexpr int stopTimeoutMs = 1000;

    FirmwareUpgrader (const UpdaterEnvironment& environment,
                      DoneCallback onFirmwareUpdateDone,
                      DoneCallback onCustomClickDone,
                      std::unique_ptr<MIDISysExComm> comm = nullptr);

    /** Asks a running job to stop (requestStop()) and waits for its worker
        to finish: the worker is never killed, since it may be in the middle
        of a USB transfer, and a job stopped while the device sits in its
        bootloader still restarts it. Before writing, the wait is bounded by
        the current exchange and the restart; once the firmware is being
        written, it lasts until the job's end. */
    ~FirmwareUpgrader() override;

    //==========================================================================
    // Firmware catalogue

    bool fetchFirmwareList();
    bool downloadFirmware (const juce::String& versionText);

    //==========================================================================
    // Discovery

    bool detectDevice (bool skipMidi);
    bool detectOverUsb();
    bool detectOverMidi();
    bool checkDeviceUnchanged();
    DeviceStatus getDeviceStatus();
    bool checkOldBootloader();
    bool checkMultipleDevices();

    //==========================================================================
    // Bootloader commands

    /** Calls the body up to three times in a row, without a pause, and
        answers the last call's result. */
    bool runBootloaderCommand (const juce::String& label, CommandBody body);

    CommandBody restartBody (int& result);
    CommandBody erasePageBody (int& result, uint32_t pageNumber);
    CommandBody eraseVersionBody (int& result);
    CommandBody writeVersionBody (int& result, uint16_t versionCode);
    CommandBody checkCrcBody (int& result, int& status, uint32_t crc);
    CommandBody programPageBody (int& result, uint32_t pageWord);
    CommandBody sendIvBody (int& result, const FirmwareFile::InitialisationVector& iv);
    CommandBody sendPageDataBody (int& result, const FirmwareFile::PageData& page);

    bool connectToBootloader();
    bool restartToNormalFirmware (bool showProgress, int* result);

    //==========================================================================
    // Programming

    /** 0xC7 or 0xD7 from "check CRC", or 0 when a command failed (error then
        holds the message). */
    int sendPageAndCheckCrc (const FirmwareFile::PageData& page, uint32_t crc, juce::String& error);
    bool verifyFirmware (const juce::String& versionText);
    bool programFirmware (const juce::String& versionText);

    //==========================================================================
    // The job

    /** Selects the firmware by its text in the list and shows the progress
        window while the worker runs; returns at once. Message thread. */
    void startFirmwareUpdate (const juce::String& versionText);

    /** The same job for a front end without a display: the window is never
        shown. Returns at once; then call pollJobWithoutWindow() from the
        thread that started it until it answers false, which it does once the
        outcome has been handed to the callback on that thread. Each call
        waits up to 100 ms, as the window's timer does; on the message thread
        it runs the pending messages meanwhile (device-list notices among
        them), so call it from a loop of your own, not from a message
        callback. */
    void startFirmwareUpdateWithoutWindow (const juce::String& versionText);
    bool pollJobWithoutWindow();

    /** The same job for a firmware file that comes from no list, such as one
        on the user's disk: instead of the list and the download, the file's
        own checks (FirmwareFile::loadUnlisted: all but the digest, for the
        detected device's model), then the same verification by the device,
        programming, restart and confirmation, with the same messages. The
        version written is the one in the file's header. label names the
        file in the message of a file that fails its checks. Wait with
        pollJobWithoutWindow(). */
    void startUnlistedFirmwareUpdateWithoutWindow (juce::MemoryBlock file,
                                                   const juce::String& label,
                                                   juce::MemoryBlock signature = {});

    /** A job that restarts a device found in its bootloader into its
        firmware and detects it again; it writes nothing. Fails when the
        device is not in its bootloader when the job starts. Wait with
        pollJobWithoutWindow(). */
    void startRestartFromBootloaderWithoutWindow();

    //==========================================================================
    // The custom click upload

    /** Takes a copy of the sound and the slot and shows the progress window
        while the worker writes the sound into the slot; returns at once. The
        outcome goes to onCustomClickDone. Answers false, and starts nothing,
        for a slot outside firstCustomClickSlot..lastCustomClickSlot. Message
        thread; the device must have been detected, as before an update. */
    bool startCustomClickUpload (int32_t slot, const CustomClickSound& sound);

    /** The same without the window; wait with pollJobWithoutWindow(). */
    bool startCustomClickUploadWithoutWindow (int32_t slot, const CustomClickSound& sound);

    /** The upload itself, on the worker thread: connects to the bootloader,
        sends, checks and programs the slot's eight pages, and restarts the
        device. Sets succeeded only at its very end. */
    void uploadCustomClick();

    //==========================================================================
    void run() override;
    void threadComplete (bool userPressedCancel) override;
    void updateFirmware();
    void restartFromBootloader();

    /** The update once the file is downloaded: verifies, programs, restarts
        the device and checks the version it comes back with. Sets succeeded
        only at its very end. */
    void installFirmware (const juce::String& version);

    /** What the job does after any failure: a device found in its bootloader
        is restarted into its firmware. */
    void runRecovery();

    bool isJobRunning() const { return isThreadRunning(); }

    //==========================================================================
    // Stopping a job: one rule for every front end

    /** What a stop request did. */
    enum class StopResponse
    {
        noJob,       ///< no job was running
        stopping,    ///< nothing written yet: the job ends at its next check and brings the device back
        whenWritten, ///< the firmware is being written: the job runs to its end first
    };

    /** Asks the running job to stop. Until the job first erases or writes
        the device's flash, it ends at its next check, and a device waiting
        in its bootloader is restarted into its firmware. From then on the
        request is only noted and the job runs to its end, success or its own
        failure: a device stopped there would be left without firmware. Once
        the job's steps have failed on their own, a request may shorten the
        recovery but leaves the failure as the outcome. Any thread. */
    StopResponse requestStop();

    /** False from the job's first erase or write until the job ends. Any
        thread. */
    bool isSafeToStop() const;

    /** After a job: whether a stop request ended it before anything was
        written. */
    bool wasStoppedBeforeWriting() const;

    /** After a job: whether it came as far as its first erase or write, so
        that a device it lost on the way may be half-written. */
    bool hasBegunWriting() const;

    //==========================================================================
    // Progress, readable from any thread while a job runs.

    void setProgress (double newProgress);
    void setStatusMessage (const juce::String& newStatusMessage);
    double getProgress() const noexcept { return progressValue.load(); }
    juce::String getStatusMessage() const;

    /** Called on the worker thread with every progress value set. Set it only
        while no job runs. */
    void setProgressObserver (std::function<void (double)> observer) { progressObserver = std::move (observer); }

    //==========================================================================
    // Members the user interface reads and writes while no job runs.

    MIDISysExComm& getSysExComm() noexcept { return *sysExComm; }
    BootloaderLink& getBootloaderLink() noexcept { return *bootloaderLink; }
    FirmwareList& getFirmwareList() noexcept { return firmwareList; }
    const DeviceInfo& getDeviceInfo() const noexcept { return deviceInfo; }
    const juce::String& getLastError() const noexcept { return lastError; }
    bool hasSucceeded() const noexcept { return succeeded; }
    int32_t getSelectedVersionIndex() const noexcept { return selectedVersionIndex; }
    int32_t getCustomClickSlot() const noexcept { return customClickSlot; }
    const UpdaterEnvironment& getEnvironment() const noexcept { return environment; }

private:
    /** Bodies of the commands answered 0xC0 when done: a bare request, or
        one that carries an argument and its complement. */
    CommandBody wordCommandBody (int& result, uint8_t command);
    CommandBody argumentCommandBody (int& result, uint8_t command, uint32_t argument);

    /** What the next firmware job runs; back to fromList after every job. */
    enum class FirmwareJob
    {
        fromList,
        unlistedFile,
        restartOnly,
    };

    void selectVersion (const juce::String& versionText);
    bool downloadSelectedFirmware (juce::String& version);
    bool loadUnlistedFirmware (juce::String& version);
    /** Restarts the device from its bootloader and detects it again; on a
        failed restart lastError is the prefix + the command's failure, or the
        reconnect message. True when the device was found again. */
    bool restartAndDetect (const char* restartFailedPrefix, const char* reconnectFailed);
    bool selectCustomClick (int32_t slot, const CustomClickSound& sound);

    /** Starts the worker for the job just selected, with or without the
        progress window. */
    void launchJob (bool showWindow);

    /** Called just before the job's first erase or write: from here on a stop
        request no longer ends the job. False when a stop request came first,
        and nothing may be written. */
    bool beginWriting();
    /** The job's own steps, without the recovery; false when the device
        had changed and nothing was tried. */
    bool runJob();
    bool pollWait();
    juce::String commandFailureMessage (int result) const;
    /** The message for a failed BootloaderLink::connect(): an open the
        system refused names the access it needs. */
    juce::String connectFailureMessage (int32_t connected) const;
    /** How long a device is given to show up after a mode change: the
        bootloader poll's 30 steps. */
    std::chrono::milliseconds modeChangeBudget() const;

    const UpdaterEnvironment environment;

    std::unique_ptr<BootloaderLink> bootloaderLink;
    FirmwareList firmwareList;
    std::unique_ptr<MIDISysExComm> sysExComm;
    juce::HeapBlock<int16_t> customClickSound;
    DoneCallback onFirmwareUpdateDone;
    DoneCallback onCustomClickDone;
    int32_t selectedVersionIndex = -1;
    int32_t customClickSlot = 0;
    juce::String lastError;

public:
    /** Ask the server for beta and alpha firmware too; set by the update
        check before each fetch. */
    bool includeBeta = false;
    bool includeAlpha = false;

private:
    DeviceInfo deviceInfo;
    bool succeeded = true;

    /** The version text the user accepted; the job installs nothing else. */
    juce::String selectedVersionText;

    FirmwareJob firmwareJob = FirmwareJob::fromList;

    /** The job asked the device into its bootloader and has not opened it
        yet. Worker thread. */
    bool bootloaderOnItsWay = false;
    /** The job's connection step waited its whole time for a bootloader that
        was listed but could not be opened. Worker thread. */
    bool bootloaderRefusedThroughWait = false;
    juce::MemoryBlock unlistedFile;
    juce::String unlistedLabel;
    juce::MemoryBlock unlistedSignature;

    // Whether the job has begun writing, and whether a stop request ended it
    // before that: one lock, so a request and the first write never cross.
    mutable std::mutex stopLock;
    bool writing = false;
    bool stoppedBeforeWriting = false;
    /** The job's own steps are over (only the recovery may still run). */
    bool jobBodyEnded = false;

    std::atomic<double> progressValue{ 0.0 };
    juce::CriticalSection statusLock;
    juce::String statusMessage;
    std::function<void (double)> progressObserver;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpgrader)
};
} // namespace Larkspur
