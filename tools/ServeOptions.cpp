#include "tools/ServeOptions.h"

#include "tools/ToolArguments.h"

namespace Larkspur
{
ServeOptions ServeOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    ToolArguments args (arguments);
    ServeOptions o;

    while (! args.atEnd() && ! args.hasError())
    {
        const auto arg = args.next();

        if (arg == "--help" || arg == "-h")
            o.help = true;
        else if (arg == "--root")
        {
            const auto path = args.valueFor (arg);

            if (path.isNotEmpty())
                o.root = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (arg == "--port")
            o.port = static_cast<int> (args.numberFor (arg, maxPort));
        else if (arg == "--base-path")
        {
            o.basePath = args.valueFor (arg);

            if (! o.basePath.startsWith ("/") || ! o.basePath.endsWith ("/"))
                args.fail ("--base-path must start and end with /");
        }
        else if (arg == "--verbose" || arg == "-v")
            o.verbose = true;
        else
            args.fail ("unknown option '" + arg + "'");
    }

    if (! o.help && ! args.hasError() && o.root == juce::File())
        args.fail ("--root is required");

    error = args.getError();
    return o;
}

juce::String ServeOptions::usage()
{
    return R"(Usage: larkspur-catalogue-server --root <folder> [--port <n>] [--base-path <path>] [--verbose]

Serves a folder of Larkspur firmware files over HTTP on 127.0.0.1, as the
firmware server does:

  <base>?deviceid=<n>[&beta=1][&alpha=1]
      "FWLIST:" and "<version>:<sha256>" for each firmware of model n,
      separated by ";"; betas and alphas only when asked for
  <base>firmware-<device>-<version>.fw, <base>beta/..., <base>alpha/...
      the files themselves

The folder holds releases at the top and betas and alphas in beta/ and
alpha/, named as above (device tempivox or quillo2). It is read afresh on
every request. File contents are served as they are, broken or not.

  --root <folder>      the catalogue folder
  --port <n>           port to listen on; 0 (the default) picks a free one
  --base-path <path>   path of the base URL (default /)
  --verbose            print every request
  --help               show this text

Prints "Serving <folder> at <base URL>" once listening, and runs until
interrupted (SIGINT or SIGTERM).
Exit status: 0 stopped, 1 cannot serve (no folder, port taken), 2 bad command line.
)";
}
} // namespace Larkspur
