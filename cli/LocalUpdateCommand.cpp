#include "cli/Commands.h"
#include "cli/Confirmation.h"
#include "cli/DeviceReport.h"
#include "cli/FirmwareSignatures.h"
#include "cli/TargetChoice.h"
#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareList.h"
#include "firmware/FirmwareServerPaths.h"
#include "update/UpdateMessages.h"

namespace Larkspur::Cli
{
namespace
{
/** The model the header names, to check the file on its own terms before
    any device is asked; the device's model is compared afterwards. */
int32_t headerModel (const juce::MemoryBlock& bytes)
{
    constexpr auto end = FirmwareFileFormat::modelOffset + sizeof (uint16_t);

    if (bytes.getSize() < end)
        return Invalid;

    return normaliseModel (
        juce::ByteOrder::littleEndianShort (static_cast<const uint8_t*> (bytes.getData()) + FirmwareFileFormat::modelOffset));
}

/** The maker's signature of a file from disk, beside it as minisign writes
    it (PATH.minisig). Answers the verdict, with what the user can act on in
    problem when it is not valid. */
SignatureVerdict checkSignatureBeside (const juce::File& file,
                                       const juce::MemoryBlock& bytes,
                                       const FirmwareList& list,
                                       juce::MemoryBlock& signature,
                                       juce::String& problem)
{
    const juce::File signatureFile (file.getFullPathName() + signatureSuffix);
    const auto name = signatureFile.getFileName();

    if (! signatureFile.existsAsFile())
    {
        problem = "Its signature " + name + " is missing: the maker's signature file must lie beside it";
        return SignatureVerdict::unreadable;
    }

    // A signature file is a few lines: anything far larger is not one, and
    // is not read whole.
    if (signatureFile.getSize() > static_cast<juce::int64> (MinisignFormat::maxSignatureFileSize) ||
        ! signatureFile.loadFileAsData (signature))
    {
        problem = "Its signature " + name + " cannot be read";
        return SignatureVerdict::unreadable;
    }

    const auto verdict = list.checkSignature (bytes, signature, file.getFileName());

    if (verdict != SignatureVerdict::valid)
        problem = "Its signature " + name + ": " + SignatureCheck::describe (verdict);

    return verdict;
}
} // namespace

ExitCode runLocalUpdate (CommandContext& context)
{
    auto& report = context.report;
    const auto& options = context.options;
    const auto file = fileArgument (options.firmwareFile);
    const auto label = file.getFileName();

    // The parser has checked the text already.
    FirmwareVersion requested;
    requested.fromText (options.version);

    juce::MemoryBlock bytes;

    if (file.isDirectory())
    {
        report.error ("'" + file.getFullPathName() + "' is a folder, not a firmware file");
        return exitNoInput;
    }

    if (! file.existsAsFile())
    {
        report.error ("The file '" + file.getFullPathName() + "' does not exist");
        return exitNoInput;
    }

    if (! file.loadFileAsData (bytes))
    {
        report.error ("The file '" + file.getFullPathName() + "' cannot be read");
        return exitNoInput;
    }

    // With the maker's key, a file from disk is trusted as little as one
    // from an unknown server: its signature first, before any device is
    // asked and before its contents are believed.
    const auto& list = context.session.upgrader().getFirmwareList();
    const auto checksSignatures = list.checksSignatures();
    juce::MemoryBlock signature;

    if (checksSignatures)
    {
        report.set ("file", file.getFullPathName());
        report.set ("originVerified", false);

        if (juce::String problem; checkSignatureBeside (file, bytes, list, signature, problem) != SignatureVerdict::valid)
        {
            report.set ("outcome", DeviceReport::notSignedOutcome);
            report.error (UpdateMessages::firmwareNotSigned (label));
            report.line (problem);
            report.line ("Nothing was sent to the device.");
            return exitNotSigned;
        }
    }

    // Every check of the format but the digest, before any device is asked.
    FirmwareFile probe;
    const auto model = headerModel (bytes);
    const auto checked = probe.loadUnlisted (bytes, model);

    if (checked != FileFetchResult::ok || probe.getPageCount() <= 0)
    {
        report.error (checked == FileFetchResult::newerFormat ? UpdateMessages::firmwareNewerFormat (label)
                                                              : UpdateMessages::firmwareInvalid (label));
        report.line ("Nothing was sent to the device.");
        return exitDataError;
    }

    FirmwareVersion version;
    version.fromCode (probe.getVersionCode());

    report.set ("file", file.getFullPathName());
    report.set ("fileModel", modelName (model));
    report.set ("fileVersion", Report::versionValue (version));
    report.set ("originVerified", checksSignatures);
    report.line ("File: " + label + ": FW " + version.getText() + " for the " + modelName (model) + ", " +
                 juce::String (probe.getPageCount()) + " pages, every CRC correct");

    if (checksSignatures)
        report.line ("Signed by Larkspur: its signature " + label + ".minisig is valid for the maker's key " +
                     FirmwareSignatures::keyId (context.session.upgrader().getEnvironment()));
    else
        report.warning ("This file does not come from the firmware server: its origin cannot be verified. "
                        "Install only firmware you trust; the device checks every page before anything is written.");

    if (options.version.isNotEmpty() && requested != version)
    {
        report.error ("The file holds FW " + version.getText() + ", not FW " + requested.getText());
        return exitDataError;
    }

    const auto device = DeviceReport::inspect (context.session);
    DeviceReport::describeDevice (report, device);

    if (const auto stop = DeviceReport::reportStop (report, device, context.session.upgrader().getEnvironment().getWebsiteHost());
        stop != exitOk)
        return stop;

    const auto deviceName = modelName (device.status.model);

    if (device.status.model != model)
    {
        report.error ("The file is firmware for the " + modelName (model) + ", but the connected device is a " + deviceName);
        return exitDataError;
    }

    const auto choice = TargetChoice::forFile (report, options, deviceName, device.status.firmwareVersion, version);

    if (choice.stop != exitOk)
        return choice.stop;

    report.set ("target", Report::versionValue (version));
    report.set ("action", choice.action);

    if (! confirmWrite (
            report, options.yes, "Install FW " + version.getText() + " from " + label + " into your " + deviceName + "?"))
        return exitNotConfirmed;

    // The job checks the signature again, for the file it is given.
    context.session.upgrader().startUnlistedFirmwareUpdateWithoutWindow (bytes, label, signature);
    return finishJob (context, deviceName, version, { version.getText(), label });
}
} // namespace Larkspur::Cli
