/*
 * Wires a simulated device, a loopback firmware server and the real upgrader together, and checks
 * the device's flash afterwards. The server computes its list, and the list's signature, at each
 * request from the published entries, which a mutex guards. A job started through the rig is
 * polled until it ends; its callback goes through record into outcome, which the run methods clear
 * first and return last. differenceFromFirmware then compares the flash with the file page by
 * page, independently of what the job reported.
 */
#include "tests/support/UpdateRig.h"

#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareServerPaths.h"
#include "tools/MinisignSigner.h"

namespace Larkspur::Testing
{
namespace
{
// The file's numbers are little-endian, so they are swapped only on a big-endian host. Copying the
// bytes out means the offset need not be aligned.
uint32_t readWord (const juce::MemoryBlock& block, size_t offset)
{
    uint32_t value = 0;
    block.copyTo (&value, static_cast<int> (offset), sizeof (value));
    return juce::ByteOrder::swapIfBigEndian (value);
}

uint16_t readHalf (const juce::MemoryBlock& block, size_t offset)
{
    uint16_t value = 0;
    block.copyTo (&value, static_cast<int> (offset), sizeof (value));
    return juce::ByteOrder::swapIfBigEndian (value);
}
} // namespace

//==============================================================================
FirmwareServer::FirmwareServer()
{
    // The list depends on the query and on what is published at that moment, so it gets a handler
    // rather than fixed content.
    http.handle ("/", [this] (const httplib::Request& request, httplib::Response& response) { answer (request, response); });
}

juce::MemoryBlock FirmwareServer::publish (int32_t model, const char* versionText, std::initializer_list<uint32_t> pageWords)
{
    auto file = validWriter (model, versionText, pageWords).build();
    publishFile (model, versionText, file);
    return file;
}

void FirmwareServer::publishFile (int32_t model, const char* versionText, const juce::MemoryBlock& file)
{
    const auto v = version (versionText);
    {
        // The lock covers only the entries, which listText reads while it answers requests; it is
        // released before the HTTP server is called.
        const std::lock_guard guard (lock);
        published.push_back ({ model, v, file });
    }
    const auto path = firmwareFilePath (model, v);
    http.serve ("/" + path.toStdString(), file);

    // Only files published after signWith get a signature. It is made for the bare file name, the
    // part after the last slash, not for the whole path.
    if (signingKey)
        http.serve (
            "/" + path.toStdString() + signatureSuffix,
            MinisignSigner::signFile (
                *signingKey, file.getData(), file.getSize(), path.fromLastOccurrenceOf ("/", false, false).toStdString()));
}

void FirmwareServer::signWith (const MinisignSecretKey& key)
{
    signingKey = key;

    // Two models with two flags each make eight list names, and each gets its own signature
    // handler. The handlers hold a copy of the key, so they do not depend on the caller's.
    for (const auto model : { Tempivox, QuilloII })
        for (const auto beta : { false, true })
            for (const auto alpha : { false, true })
            {
                const auto name = firmwareListName (model, beta, alpha).toStdString();

                // Signed as asked for, so that the signature always fits the
                // list the server answers at that moment.
                http.handle ("/" + name + signatureSuffix,
                             [this, key, name, model, beta, alpha] (const httplib::Request&, httplib::Response& response)
                             {
                                 const auto text = listText (model, beta, alpha);
                                 response.status = 200;
                                 response.set_content (MinisignSigner::signFile (key, text.data(), text.size(), name),
                                                       "text/plain");
                             });
            }
}

void FirmwareServer::withdraw (int32_t model, const char* versionText)
{
    const auto v = version (versionText);
    {
        const std::lock_guard guard (lock);
        // Model and version must both match, so the same version published for the other model
        // stays.
        published.erase (std::remove_if (published.begin(),
                                         published.end(),
                                         [&] (const Published& p) { return p.model == model && p.version == v; }),
                         published.end());
    }
    http.remove ("/" + firmwareFilePath (model, v).toStdString());
    http.remove ("/" + firmwareFilePath (model, v).toStdString() + signatureSuffix);
}

void FirmwareServer::answer (const httplib::Request& request, httplib::Response& response)
{
    // A missing or non-numeric id becomes 0, which then matches only entries published for model
    // 0.
    const auto model = juce::String (request.get_param_value ("deviceid")).getIntValue();
    const bool beta = request.get_param_value ("beta") == "1";
    const bool alpha = request.get_param_value ("alpha") == "1";

    response.status = 200;
    response.set_content (listText (model, beta, alpha), "text/plain");
}

std::string FirmwareServer::listText (int32_t model, bool beta, bool alpha)
{
    juce::StringArray entries;
    {
        const std::lock_guard guard (lock);

        // The flags add versions and never hide releases: beta alone lists releases and betas, and
        // a version that counts as both needs both flags. The text takes the form
        // FWLIST:version:digest;version:digest, or just "FWLIST:" when nothing matches.
        for (const auto& p : published)
            if (p.model == model && (beta || ! p.version.isBeta()) && (alpha || ! p.version.isAlpha()))
                entries.add (p.version.getText() + ":" + FirmwareFile::digestOf (p.file));
    }

    return ("FWLIST:" + entries.joinIntoString (";")).toStdString();
}

//==============================================================================
UpdateRig::UpdateRig (SimulatedDeviceSettings settings, int pollStepMs)
    : device (sim.addDevice (settings.withModeChangeDelays (modeChangeDelayMs, modeChangeDelayMs)))
{
    // The scale is set before the upgrader is made; at 0.01, a USB time-out of one second lasts 10
    // ms.
    sim.usb().setTimeScale (usbTimeScale);
    // The access check reads the atomic at each call, so a test can change the answer without
    // remaking the upgrader.
    makeUpgrader (UpdaterEnvironment (sim.midi(), sim.usb())
                      .withFirmwareServerUrl (server.getBaseUrl())
                      .withPollIntervalMs (pollStepMs)
                      .withBootloaderAccessCheck ([this] { return bootloaderOpenable.load(); }));
}

// Both callbacks end in record and differ only in the counter they raise, so a test can tell which
// one ran and how often.
void UpdateRig::makeUpgrader (const UpdaterEnvironment& environment)
{
    upgrader = std::make_unique<FirmwareUpgrader> (
        environment,
        [this] (bool success, juce::String error) { record (success, error, &Outcome::callbacks); },
        [this] (bool success, juce::String error) { record (success, error, &Outcome::customClickCallbacks); },
        nullptr);
}

void UpdateRig::changeEnvironment (const std::function<UpdaterEnvironment (const UpdaterEnvironment&)>& change)
{
    // The changed environment is a value of its own, so it outlives the upgrader it was derived
    // from. That one is destroyed before its successor is made, and the two never run side by
    // side.
    const auto environment = change (upgrader->getEnvironment());
    upgrader.reset();
    makeUpgrader (environment);
}

void UpdateRig::requireSignatures (const MinisignSecretKey& key)
{
    server.signWith (key);
    changeEnvironment ([&key] (const UpdaterEnvironment& environment)
                       { return environment.withFirmwarePublicKey (juce::String (key.publicKey().toLine())); });
}

// The counter is raised rather than set, so a callback that runs twice for one job shows as 2. The
// outcome is complete before onJobFinished runs, which may therefore read what the job led to.
void UpdateRig::record (bool success, const juce::String& error, int Outcome::*counter)
{
    outcome.success = success;
    outcome.error = error;
    ++(outcome.*counter);
    outcome.onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();

    if (onJobFinished)
        onJobFinished();
}

// The upgrader has to go first: outcome is declared after it and would otherwise be destroyed
// before it, while the upgrader's callbacks write to outcome.
UpdateRig::~UpdateRig() { upgrader.reset(); }

UpdateRig::Outcome UpdateRig::update (const juce::String& versionText)
{
    upgrader->detectDevice (false);
    upgrader->fetchFirmwareList();
    return runJob (versionText);
}

UpdateRig::Outcome UpdateRig::runJob (const juce::String& versionText)
{
    // Clearing here makes the counters cover this job alone: a second run reports one callback,
    // not two.
    outcome = {};
    upgrader->startFirmwareUpdateWithoutWindow (versionText);
    return waitForOutcome();
}

UpdateRig::Outcome UpdateRig::runCustomClick (int32_t slot, const FirmwareUpgrader::CustomClickSound& sound)
{
    outcome = {};

    // No job was started, so there is nothing to poll; both counters are still 0, which tells a
    // refusal from a failed job.
    if (! upgrader->startCustomClickUploadWithoutWindow (slot, sound))
        return outcome;

    return waitForOutcome();
}

UpdateRig::Outcome UpdateRig::runRestartFromBootloader()
{
    outcome = {};
    upgrader->startRestartFromBootloaderWithoutWindow();
    return waitForOutcome();
}

UpdateRig::Outcome UpdateRig::waitForOutcome()
{
    // The call itself does the work and returns false once the job is over, so the body stays
    // empty.
    while (upgrader->pollJobWithoutWindow())
    {
    }

    return outcome;
}

//==============================================================================
juce::String differenceFromFirmware (const SimulatedDevice& device, const juce::MemoryBlock& file)
{
    namespace F = FirmwareFileFormat;
    const auto pageCount = readWord (file, F::pageCountOffset);
    const auto versionCode = readHalf (file, F::versionCodeOffset);
    juce::Array<int32_t> filled;

    for (uint32_t record = 0; record < pageCount; ++record)
    {
        // Records follow the header back to back, so record 2 starts two record sizes after it.
        // The page it fills comes from its own page word, not from its position.
        const auto offset = F::headerSize + record * F::pageRecordSize;
        // The mask strips the flag bit: a page word of 0x80000006 names page 6.
        const auto page = static_cast<int32_t> (readWord (file, offset + F::pageWordOffset) & F::pageNumberMask);
        filled.add (page);

        if (device.flashPage (page) != juce::MemoryBlock (file.begin() + offset + F::pageDataOffset, F::pageDataSize))
            return "page " + juce::String (page) + " does not hold the file's data";
    }

    // The comparison is strict, so the last short-span version itself still uses the short span.
    // The limit is exclusive.
    const auto limit =
        versionCode > FirmwareFile::lastShortSpanVersionCode ? FirmwareFile::longSpanEnd : FirmwareFile::shortSpanEnd;

    // Erased flash reads as 0xFF. With a file that fills pages 4 and 6, page 5 must hold nothing
    // but 0xFF, or remains of the earlier firmware have survived.
    for (int32_t page = static_cast<int32_t> (F::firstPage); page < limit; ++page)
    {
        if (filled.contains (page))
            continue;

        const auto content = device.flashPage (page);

        for (size_t i = 0; i < content.getSize(); ++i)
            if (static_cast<uint8_t> (content[i]) != 0xFF)
                return "empty page " + juce::String (page) + " was not erased";
    }

    // Checked last, so a wrong page is reported before a wrong version.
    if (device.storedVersion() != versionCode)
        return "stored version " + juce::String::toHexString (device.storedVersion()) + " instead of " +
               juce::String::toHexString (versionCode);

    return {};
}
} // namespace Larkspur::Testing
