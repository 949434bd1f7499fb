/*
 * Converts an audio file to a click sound and uploads it into one custom slot of the device. The
 * checks run from cheap to costly: slot number, audio file, device, and last the person's consent,
 * so the upload starts only once all have passed. Each failed step returns its own exit code.
 */
#include "cli/Commands.h"
#include "cli/Confirmation.h"
#include "cli/DeviceReport.h"

#if LARKSPUR_CLI_WITH_AUDIO
#include "audio/ClickSoundImport.h"
#endif

namespace Larkspur::Cli
{
ExitCode runClick (CommandContext& context)
{
    auto& report = context.report;
    // The parser only makes sure that the slot is a number of at most six digits, so --slot 0 gets
    // this far and is refused here.
    const auto slot = context.options.slot;

    // Slot 0 is the firmware itself, and past the last slot the pages would
    // fall outside the flash.
    if (slot < FirmwareUpgrader::firstCustomClickSlot || slot > FirmwareUpgrader::lastCustomClickSlot)
    {
        report.error ("There is no custom click slot " + juce::String (slot) + ": the device holds custom clicks in slots " +
                      juce::String (FirmwareUpgrader::firstCustomClickSlot) + " to " +
                      juce::String (FirmwareUpgrader::lastCustomClickSlot));
        return exitUsage;
    }

#if LARKSPUR_CLI_WITH_AUDIO
    const auto file = fileArgument (context.options.audioFile);

    // Importing comes before the device is looked for, so an unusable file is reported even with
    // no device connected.
    const auto imported = importClickSound (file);

    if (! imported.ok)
    {
        report.error (imported.error);
        report.line ("Nothing was sent to the device.");

        // A file that is not there or cannot be opened is missing input;
        // one that opens but holds no usable audio is bad data.
        return file.existsAsFile() && juce::FileInputStream (file).openedOk() ? exitDataError : exitNoInput;
    }

    // A DynamicObject is reference counted: the juce::var made below takes hold of it, so it needs
    // no delete.
    auto* source = new juce::DynamicObject();
    source->setProperty ("file", file.getFullPathName());
    source->setProperty ("format", imported.formatName);
    source->setProperty ("channels", imported.sourceChannels);
    source->setProperty ("sampleRate", imported.sourceSampleRate);
    source->setProperty ("bitsPerSample", imported.sourceBitsPerSample);
    source->setProperty ("lengthSamples", imported.sourceLengthSamples);
    report.set ("source", juce::var (source));
    report.set ("slot", slot);
    report.set ("sampleRate", clickSampleRate);
    report.set ("samples", clickSampleCount);
    report.set ("trimmedSamples", imported.trimmedSamples);
    report.set ("paddedSamples", imported.paddedSamples);
    report.set ("clippedSamples", imported.clippedSamples);

    report.line (imported.describe());

    // Clipping only warns; the upload can still go ahead.
    if (imported.clippedSamples > 0)
        report.warning (juce::String (imported.clippedSamples) + " samples were beyond full scale and were clipped");

    const auto device = DeviceReport::inspect (context.session);
    DeviceReport::describeDevice (report, device);

    if (const auto stop = DeviceReport::reportStop (report, device, context.session.upgrader().getEnvironment().getWebsiteHost());
        stop != exitOk)
        return stop;

    const auto deviceName = modelName (device.status.model);

    // The last point at which nothing has been written. The --yes flag is passed along, and a
    // refusal ends the command before the upload starts.
    if (! confirmWrite (report,
                        context.options.yes,
                        "Write this click into slot " + juce::String (slot) + " of your " + deviceName +
                            "? It replaces the click in that slot."))
        return exitNotConfirmed;

    // This starts the upload; finishJob then supplies the command's exit code.
    context.session.upgrader().startCustomClickUploadWithoutWindow (slot, imported.sound);
    return finishJob (context, deviceName, {}, {});
#else
    // The slot check above is compiled in either way, so a wrong slot is still a usage error in a
    // build without audio.
    report.error ("This build of larkspur-update cannot read audio files");
    return exitSoftware;
#endif
}
} // namespace Larkspur::Cli
