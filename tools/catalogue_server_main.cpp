/*
 * Runs the catalogue server from the command line: it either writes the list files and exits, or
 * scans the folder, checks signatures when a key is given, and serves until a stop signal. Each
 * stage returns its own exit code, so the server is started only after the earlier ones have
 * passed. Diagnostics go to stderr, while results such as list paths and the base URL go to
 * stdout.
 */
#include "tools/CatalogueServer.h"
#include "tools/CatalogueSignatures.h"
#include "tools/ServeOptions.h"
#include "tools/ToolArguments.h"

#include <csignal>
#include <iostream>
#include <pthread.h>

using namespace Larkspur;

namespace
{
/** Blocks SIGINT and SIGTERM in every thread (the server's threads inherit
    the mask), so that they can be taken synchronously with sigwait. */
sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    // A signal that arrives while blocked stays pending, so one sent during the scan or signature
    // check takes effect at sigwait.
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    return signals;
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    juce::String error;
    const auto options = ServeOptions::parse (arguments, error);

    // Tested before the error, so help that was read wins over a later mistake in the arguments.
    if (options.help)
    {
        std::cout << ServeOptions::usage();
        return exitSuccess;
    }

    if (error.isNotEmpty())
    {
        std::cerr << "larkspur-catalogue-server: " << error << "\nTry --help.\n";
        return exitUsage;
    }

    if (! options.root.isDirectory())
    {
        std::cerr << "larkspur-catalogue-server: " << options.root.getFullPathName() << " is not a folder\n";
        return exitFailure;
    }

    FirmwareCatalogue catalogue (options.root);

    if (options.writeLists)
    {
        juce::String problem;

        if (! catalogue.writeLists (problem))
        {
            std::cerr << "larkspur-catalogue-server: " << problem << "\n";
            return exitFailure;
        }

        for (const auto& list : FirmwareCatalogue::listNames())
            std::cout << options.root.getChildFile (list.name).getFullPathName() << "\n";

        return exitSuccess;
    }

    // Has to come before server.start: a thread created earlier would keep the signals unblocked,
    // and one delivered there would end the process without reaching server.stop.
    const auto signals = blockStopSignals();
    juce::StringArray skipped;

    // The scan fills skipped as it goes, so the reasons can be printed only after this loop's
    // call.
    for (const auto& item : catalogue.scan (&skipped))
        std::cerr << "publishing " << item.path << "\n";

    for (const auto& reason : skipped)
        std::cerr << "skipping " << reason << "\n";

    if (options.publicKey)
    {
        const auto problems = CatalogueSignatures::problems (catalogue, *options.publicKey);

        for (const auto& problem : problems)
            std::cerr << "not signed: " << problem << "\n";

        // One problem is enough to refuse the whole folder; all of them are printed first.
        if (! problems.isEmpty())
        {
            std::cerr << "larkspur-catalogue-server: refusing to serve " << options.root.getFullPathName()
                      << ": an updater with key " << options.publicKey->keyIdText() << " would refuse these files\n";
            return exitFailure;
        }

        std::cerr << "every file and list is signed with key " << options.publicKey->keyIdText() << "\n";

        if (options.checkOnly)
            return exitSuccess;
    }

    CatalogueServer server (catalogue, options.basePath);

    if (options.verbose)
        server.onRequest = [] (const juce::String& line) { std::cout << line << std::endl; };

    if (server.start (options.port) < 0)
    {
        std::cerr << "larkspur-catalogue-server: cannot listen on " << CatalogueServer::host << ":" << options.port << "\n";
        return exitFailure;
    }

    // Asked for after start, since port 0 leaves the choice of port until then. std::endl flushes,
    // so a program reading through a pipe sees the line before the wait below.
    std::cout << "Serving " << options.root.getFullPathName() << " at " << server.getBaseUrl() << std::endl;

    int received = 0;
    // The main thread sleeps here until SIGINT or SIGTERM; which one came makes no difference.
    sigwait (&signals, &received);

    server.stop();
    return exitSuccess;
}
