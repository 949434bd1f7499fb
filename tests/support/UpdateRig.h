#pragma once

#include "simulator/Simulation.h"
#include "tests/support/FirmwareFixtures.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tools/MinisignSecretKey.h"
#include "update/FirmwareUpgrader.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace Larkspur::Testing
{
/** Firmware files published on a loopback HTTP server the way the maker's
    firmware server publishes them: the list query at the base URL, the files
    below it. Files can be published and withdrawn while it runs. */
class FirmwareServer
{
public:
    FirmwareServer();

    /** Publishes a valid file of the model and version with these page words
        (record order, each page filled from its own pattern); answers it. */
    juce::MemoryBlock publish (int32_t model, const char* versionText, std::initializer_list<uint32_t> pageWords);
    void publishFile (int32_t model, const char* versionText, const juce::MemoryBlock& file);
    void withdraw (int32_t model, const char* versionText);

    /** From now on every list and every file published has its .minisig
        next to it, signed with key as the maker signs with minisign: a
        list's for its name (firmwareListName), a file's for its file name.
        Call before publishing. */
    void signWith (const MinisignSecretKey& key);

    /** The list text answered for a model and its flags. */
    std::string listText (int32_t model, bool beta, bool alpha);

    juce::String getBaseUrl() const { return http.getBaseUrl(); }
    LoopbackHttpServer& getHttp() noexcept { return http; }

private:
    struct Published
    {
        int32_t model;
        FirmwareVersion version;
        juce::MemoryBlock file;
    };

    void answer (const httplib::Request& request, httplib::Response& response);

    std::mutex lock;
    std::vector<Published> published;
    std::optional<MinisignSecretKey> signingKey;
    LoopbackHttpServer http;
};

/** One simulated device, a firmware server and an update task wired to them,
    with short poll steps and a scaled USB time-out so that a whole update
    takes a few tens of milliseconds. */
class UpdateRig
{
public:
    struct Outcome
    {
        bool success = false;
        juce::String error;
        int callbacks = 0; // the firmware update's callback
        int customClickCallbacks = 0;
        bool onMessageThread = false;
    };

    /** 30 attempts make 300 ms for a device that moves in 5 ms: room for a
        loaded machine's scheduling, as 6 s are for a real device's 300 ms. */
    static constexpr int pollIntervalMs = 10;
    static constexpr double usbTimeScale = 0.01;
    static constexpr int modeChangeDelayMs = 5;

    /** pollStepMs sets the task's poll interval: longer steps give the
        device more time to change mode within the same number of attempts,
        for many rigs at once on a busy machine. */
    explicit UpdateRig (SimulatedDeviceSettings settings = SimulatedDeviceSettings::tempivox (0x0084),
                        int pollStepMs = pollIntervalMs);
    ~UpdateRig();

    /** Detects the device as the update check does before offering an
        update, fetches the list, and runs the job for this version on a
        worker thread without the window, on the calling (message) thread
        until the outcome is handed over. */
    Outcome update (const juce::String& versionText);

    /** The job alone: the caller has detected and fetched. */
    Outcome runJob (const juce::String& versionText);

    /** A custom click upload into the slot, run like runJob: the caller has
        detected the device. The outcome comes through the custom-click
        callback; a slot the task refuses returns an outcome without any. */
    Outcome runCustomClick (int32_t slot, const FirmwareUpgrader::CustomClickSound& sound);

    /** The job that restarts a device found in its bootloader, run like
        runJob: the caller has detected the device. */
    Outcome runRestartFromBootloader();

    /** Remakes the task from a changed copy of its environment, e.g. one
        that keeps the computer awake. */
    void changeEnvironment (const std::function<UpdaterEnvironment (const UpdaterEnvironment&)>& change);

    /** The task trusts key's public half only, and the server signs with
        it: the maker's signed path. Call before publishing. */
    void requireSignatures (const MinisignSecretKey& key);

    /** Runs in the completion callback, after the outcome was recorded. */
    std::function<void()> onJobFinished;

    /** What the environment's bootloader access check answers; false plays a
        computer that will not let the program open the bootloader. */
    std::atomic<bool> bootloaderOpenable{ true };

    Simulation sim;
    SimulatedDevice& device;
    FirmwareServer server;
    std::unique_ptr<FirmwareUpgrader> upgrader;

private:
    void makeUpgrader (const UpdaterEnvironment& environment);
    void record (bool success, const juce::String& error, int Outcome::*counter);
    Outcome waitForOutcome();

    Outcome outcome;
};

/** The device holds exactly this firmware: every page of the file programmed
    with its data, the pages the firmware leaves empty erased, and the
    version stored. Empty when it does; else what differs. */
juce::String differenceFromFirmware (const SimulatedDevice& device, const juce::MemoryBlock& file);
} // namespace Larkspur::Testing
