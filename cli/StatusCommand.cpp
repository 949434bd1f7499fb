#include "cli/Commands.h"
#include "cli/DeviceReport.h"

namespace Larkspur::Cli
{
ExitCode runStatus (CommandContext& context)
{
    const auto result = DeviceReport::inspect (context.session);
    DeviceReport::describeDevice (context.report, result);
    return DeviceReport::reportStop (context.report, result, context.session.upgrader().getEnvironment().getWebsiteHost());
}
} // namespace Larkspur::Cli
