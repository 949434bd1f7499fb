/*
 * Turns the catalogue server's command line into a ServeOptions and holds its help text. The
 * arguments are read in one pass through ToolArguments, whose single error slot takes both option
 * mistakes and failed combination checks; its text goes back to the caller beside the options. The
 * combination checks run after the pass, so the order of the options does not matter to them. On
 * an error the returned options may be only partly filled, so a caller looks at help and the error
 * before using the rest.
 */
#include "tools/ServeOptions.h"

#include "tools/ToolArguments.h"

namespace Larkspur
{
ServeOptions ServeOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    ToolArguments args (arguments);
    ServeOptions o;

    // The pass ends at the first error and leaves later arguments unread: "--help --bogus" still
    // sets help, while "--bogus --help" does not.
    while (! args.atEnd() && ! args.hasError())
    {
        const auto arg = args.next();

        if (arg == "--help" || arg == "-h")
            o.help = true;
        else if (arg == "--root")
        {
            const auto path = args.valueFor (arg);

            // An empty value leaves root as it was, so with no other --root it ends in the
            // required-root error after the loop.
            if (path.isNotEmpty())
                o.root = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }
        else if (arg == "--port")
            o.port = static_cast<int> (args.numberFor (arg, maxPort));
        else if (arg == "--base-path")
        {
            o.basePath = args.valueFor (arg);

            // A lone "/" passes both tests. With the value missing, basePath is empty and this
            // fails as well, but the "needs a value" message recorded first is the one kept.
            if (! o.basePath.startsWith ("/") || ! o.basePath.endsWith ("/"))
                args.fail ("--base-path must start and end with /");
        }
        else if (arg == "--verbose" || arg == "-v")
            o.verbose = true;
        else if (arg == "--write-lists")
            o.writeLists = true;
        else if (arg == "--check")
            o.checkOnly = true;
        else if (arg == "--public-key")
        {
            const auto value = args.valueFor (arg);

            if (value.isNotEmpty())
            {
                // A .pub file as minisign -G writes it, or its base64 line.
                const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (value);
                // An existing file wins over reading the value as key text; anything else is
                // handed on as it stands, so a mistyped path is tried as a key.
                const auto text = file.existsAsFile() ? file.loadFileAsString() : value;
                o.publicKey = MinisignPublicKey::fromText (text.toStdString());

                if (! o.publicKey)
                    args.fail ("--public-key: '" + value + "' is neither a minisign public key file nor its base64 line");
            }
        }
        else
            args.fail ("unknown option '" + arg + "'");
    }

    // These checks stand aside for --help, which needs no folder, and after an earlier error,
    // which would be kept anyway.
    if (! o.help && ! args.hasError() && o.root == juce::File())
        args.fail ("--root is required");

    if (! o.help && ! args.hasError() && o.checkOnly && ! o.publicKey)
        args.fail ("--check needs --public-key");

    if (! o.help && ! args.hasError() && o.writeLists && (o.publicKey || o.checkOnly))
        args.fail ("--write-lists writes the lists to be signed; check them with --public-key afterwards");

    // Empty after a good command line, replacing whatever the caller's string held.
    error = args.getError();
    return o;
}

juce::String ServeOptions::usage()
{
    // A raw string, so its line breaks and indentation are the output's. The exit statuses at its
    // end mirror ToolExitCode and have to change with it.
    return R"(Usage: larkspur-catalogue-server --root <folder> [--public-key <key>] [--port <n>] [--base-path <path>] [--verbose]
       larkspur-catalogue-server --root <folder> --write-lists
       larkspur-catalogue-server --root <folder> --public-key <key> --check

Serves a folder of Larkspur firmware files over HTTP on 127.0.0.1, as the
firmware server does:

  <base>?deviceid=<n>[&beta=1][&alpha=1]
      the folder's list file for model n and these flags, byte for byte;
      without one, "FWLIST:" and "<version>:<sha256>" for each firmware of
      model n, separated by ";", betas and alphas only when asked for
  <base>firmware-<device>-<version>.fw, <base>beta/..., <base>alpha/...
      the files themselves
  <base>firmware-<device>[-beta][-alpha].fwlist
      the list files
  <base><any of these files>.minisig
      their signatures

The folder holds releases at the top and betas and alphas in beta/ and
alpha/, named as above (device tempivox or quillo2). It is read afresh on
every request. File contents are served as they are, broken or not.

To publish a signed catalogue: --write-lists, then sign every .fw file and
every .fwlist file with minisign -S, then serve with --public-key.

  --root <folder>      the catalogue folder
  --write-lists        write the list files into the folder (all of them, for
                       tempivox and quillo2 with and without betas and alphas)
                       from its firmware files, and exit
  --public-key <key>   the maker's minisign public key: its .pub file or its
                       base64 line. Before serving, every firmware file must
                       have a .minisig next to it signed with this key, and
                       every list file must exist, match the firmware files
                       (a stale list is refused) and be signed likewise; each
                       file that is not is printed and nothing is served
  --check              with --public-key: check only, do not serve
  --port <n>           port to listen on; 0 (the default) picks a free one
  --base-path <path>   path of the base URL (default /)
  --verbose            print every request
  --help               show this text

Prints "Serving <folder> at <base URL>" once listening, and runs until
interrupted (SIGINT or SIGTERM).
Exit status: 0 stopped (or lists written, or the check passed), 1 cannot
serve (no folder, port taken, files not signed, lists not written),
2 bad command line.
)";
}
} // namespace Larkspur
