#include "cli/Commands.h"
#include "cli/DeviceReport.h"
#include "cli/FirmwareSignatures.h"

namespace Larkspur::Cli
{
ExitCode runStatus (CommandContext& context)
{
    // What the program trusts is part of what a support request needs.
    context.report.set ("firmwareSignatureKey", FirmwareSignatures::jsonValue (context.session.upgrader().getEnvironment()));

    const auto result = DeviceReport::inspect (context.session);
    DeviceReport::describeDevice (context.report, result);
    return DeviceReport::reportStop (context.report, result, context.session.upgrader().getEnvironment().getWebsiteHost());
}
} // namespace Larkspur::Cli
