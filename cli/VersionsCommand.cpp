#include "cli/Commands.h"
#include "cli/DeviceReport.h"
#include "cli/FailureClass.h"
#include "update/UpdateCheckTexts.h"
#include "update/UpdateMessages.h"

namespace Larkspur::Cli
{
namespace
{
/** The list's failure in the task's own words, so that it is classed as
    every other list failure. */
juce::String listFailure (ListFetchResult result)
{
    return result == ListFetchResult::downloadFailed ? UpdateMessages::listDownloadFailed : UpdateMessages::listInvalid;
}

juce::var entryValue (const FirmwareVersion& version, bool newest, bool current)
{
    auto* entry = new juce::DynamicObject();
    entry->setProperty ("version", Report::versionValue (version));
    entry->setProperty ("newest", newest);
    entry->setProperty ("current", current);
    entry->setProperty ("prerelease", version.isBeta() || version.isAlpha());
    return juce::var (entry);
}

juce::String marksOf (const FirmwareVersion& version, bool newest, bool current)
{
    juce::StringArray marks;

    if (newest)
        marks.add ("newest");
    if (current)
        marks.add ("current");
    if (version.isBeta())
        marks.add ("beta");
    if (version.isAlpha())
        marks.add ("alpha");

    return marks.isEmpty() ? juce::String() : "  (" + marks.joinIntoString (", ") + ")";
}
} // namespace

ExitCode runVersions (CommandContext& context)
{
    auto& report = context.report;
    const auto& options = context.options;
    auto model = options.model;
    FirmwareVersion current;

    // With --model no device is asked: the list is the server's alone.
    if (model == Invalid)
    {
        const auto device = DeviceReport::inspect (context.session);
        DeviceReport::describeDevice (report, device);

        if (const auto stop =
                DeviceReport::reportStop (report, device, context.session.upgrader().getEnvironment().getWebsiteHost());
            stop != exitOk)
            return stop;

        model = device.status.model;
        current = device.status.firmwareVersion;
    }

    // Taken after the look: a device that answered with errors makes the
    // session renew its task, as the window's soft restart does.
    auto& list = context.session.upgrader().getFirmwareList();

    // Alphas are never listed: they are not meant for musicians.
    if (const auto fetched = list.fetch (model, options.beta, false); fetched != ListFetchResult::ok)
    {
        const auto reason = listFailure (fetched);
        report.error (UpdateCheckTexts::listFailed (reason).message);
        return exitCodeForTaskError (reason, {});
    }

    report.set ("model", modelName (model));
    report.set ("modelCode", static_cast<int> (model));
    report.set ("current", Report::versionValue (current));

    report.line (juce::String (options.beta ? "Firmware" : "Public firmware") + " for the " + modelName (model) +
                 ", newest first:");

    juce::Array<juce::var> entries;
    bool first = true;

    for (const auto& text : list.getVersionStrings())
    {
        FirmwareVersion version;

        if (! version.fromText (text))
            continue;

        const auto isCurrent = current.isValid() && version == current;
        entries.add (entryValue (version, first, isCurrent));
        report.line ("  FW " + version.getText() + marksOf (version, first, isCurrent));
        first = false;
    }

    report.set ("versions", entries);

    if (current.isValid() && ! list.getVersionStrings().contains (current.getText()))
        report.line ("Your " + modelName (model) + " runs FW " + current.getText() + ", which is not in this list.");

    return exitOk;
}
} // namespace Larkspur::Cli
