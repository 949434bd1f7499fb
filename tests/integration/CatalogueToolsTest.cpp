/*
 * Drives the packer, the catalogue server and minisign as child processes in a scratch folder, and
 * checks their exit codes, output, files and HTTP answers. CatalogueTools supplies the page data
 * and the packer calls; SignedCatalogue builds a published folder on top of it. There the order
 * matters: firmware files first, then the lists derived from them, then the signatures over both.
 * A served folder is read back either through FirmwareList, as an updater reads it, or through
 * plain GETs that compare bytes. Each test works in a folder of its own, so tests share no files.
 */
#include "firmware/FirmwareList.h"
#include "firmware/FirmwareServerPaths.h"
#include "tests/support/ToolProcess.h"
#include "tools/FirmwareCatalogue.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/MinisignSigner.h"
#include "tools/ToolArguments.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <functional>

using namespace Larkspur;
using Larkspur::Testing::ToolProcess;

namespace
{
const juce::String packer = LARKSPUR_FWPACK_PATH;
const juce::String catalogueServer = LARKSPUR_CATALOGUE_SERVER_PATH;
const juce::String minisign = LARKSPUR_MINISIGN_PATH;
// 32 hex digits, that is 16 bytes. The packer's rejection table passes the two-byte "0011" instead
// and expects a usage error.
const char* const iv = "000102030405060708090a0b0c0d0e0f";
constexpr int startupTimeoutMs = 10000;

/** A scratch folder with page data files, removed afterwards. */
class CatalogueTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder does not exist until this line: its name was only picked when the fixture was
        // constructed.
        ASSERT_TRUE (folder.createDirectory());
        writePage ("page.bin", 1);

        juce::MemoryOutputStream image;

        // Other tests rely on there being five pages: a header page count of 6 is wrong by one,
        // and a first page of 124 ends at page 128. Each page has its own seed, so no two are
        // generated from the same one.
        for (uint32_t i = 0; i < 5; ++i)
            image << FirmwareFileWriter::patternPage (100 + i);

        ASSERT_TRUE (folder.getChildFile ("image.bin").replaceWithData (image.getData(), image.getDataSize()));
    }

    // GoogleTest also calls this after a fatal failure in SetUp, so a half-built folder is removed
    // too.
    void TearDown() override { folder.deleteRecursively(); }

    // Returns void because ASSERT_TRUE can only be used in void functions. A failure leaves just
    // this helper, but GoogleTest still skips the test body when it was raised during SetUp.
    void writePage (const char* name, uint32_t seed)
    {
        const auto page = FirmwareFileWriter::patternPage (seed);
        ASSERT_TRUE (folder.getChildFile (name).replaceWithData (page.getData(), page.getSize()));
    }

    juce::String path (const char* name) const { return folder.getChildFile (name).getFullPathName(); }

    /** Runs the packer; its exit code. */
    int pack (juce::StringArray args, juce::String* output = nullptr)
    {
        // The output is collected on each call, because run needs a string to fill, and is passed
        // on only when the caller gave one.
        juce::String out;
        const auto code = ToolProcess::run (packer, args, out);

        if (output != nullptr)
            *output = out;

        return code;
    }

    // The packer itself picks the file name and subfolder from model and version: "tempivox" with
    // "1.5-beta" ends up as beta/firmware-tempivox-1.5-beta.fw, while a release lies directly in
    // the catalogue folder.
    int packInto (const char* model, const char* version, juce::StringArray extra = {})
    {
        juce::StringArray args{ "--model", model,     "--version",        version,       "--iv",
                                iv,        "--image", path ("image.bin"), "--catalogue", path ("catalogue") };
        args.addArray (extra);
        return pack (args);
    }

    // createTempFile only chooses an unused name and creates nothing.
    juce::File folder = juce::File::createTempFile ("larkspur-catalogue");
};

/** The catalogue server run as a child process on a free port. */
class RunningServer
{
public:
    // Port 0 lets the system choose a free port, so the real one is known only from the line the
    // server prints. The constructor therefore waits for that line, and the object is ready for
    // requests once it returns.
    explicit RunningServer (const juce::String& root, const juce::String& basePath = "/")
        : process (catalogueServer, { "--root", root, "--port", "0", "--base-path", basePath })
    {
        const auto line = process.readLine (startupTimeoutMs);
        baseUrl = line.fromLastOccurrenceOf (" at ", false, false);
    }

    // Public so that a test can send the server a signal and wait for its exit code.
    ToolProcess process;
    // Ends with the slash of the base path, for example "/fw/".
    juce::String baseUrl;
};

/** Runs a tool with its stderr joined to its stdout, where the tools print
    their complaints; its exit code. */
int runWithErrors (const juce::String& tool, const juce::StringArray& args, juce::String& output)
{
    // With sh -c, the first argument after the script becomes $0 and the others $@, so the tool
    // and its arguments arrive unchanged, even with spaces in a path. exec replaces the shell with
    // the tool, whose exit code is then the one returned.
    juce::StringArray shellArgs{ "-c", "exec \"$0\" \"$@\" 2>&1", tool };
    shellArgs.addArray (args);
    return ToolProcess::run ("/bin/sh", shellArgs, output);
}

struct Fetched
{
    // Stays -1 when no HTTP response came at all, which keeps a dead connection apart from a 404.
    int status = -1;
    std::string body;
};

/** One GET below a base URL "http://127.0.0.1:<port>/", bytes as they came. */
Fetched get (const juce::String& baseUrl, const juce::String& target)
{
    // The client wants scheme, host and port only, so the final slash is dropped here and put back
    // in front of the target: "?deviceid=1" is requested as "/?deviceid=1". This fits a server
    // with base path "/", not one with "/fw/".
    httplib::Client client (baseUrl.dropLastCharacters (1).toStdString());
    const auto result = client.Get (("/" + target).toStdString());
    return result ? Fetched{ result->status, result->body } : Fetched{};
}

// For text files such as lists and signatures: the bytes pass through juce::String, which would
// not preserve arbitrary binary data. A file that cannot be read gives an empty string.
std::string contentOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString().toStdString();
}

/** A catalogue folder published as the maker publishes it: firmware files,
    the lists written by the server, everything signed by Debian's minisign
    with a key pair it made (without a password). */
class SignedCatalogue : public CatalogueTools
{
protected:
    void SetUp() override
    {
        CatalogueTools::SetUp();
        // One Tempivox version for each of release, beta and alpha, so that the four Tempivox
        // lists can differ, and a single Quillo II release, which makes all four of its lists the
        // same.
        ASSERT_EQ (packInto ("tempivox", "1.4"), exitSuccess);
        ASSERT_EQ (packInto ("tempivox", "1.5-beta"), exitSuccess);
        ASSERT_EQ (packInto ("tempivox", "2.0-alpha"), exitSuccess);
        ASSERT_EQ (packInto ("quillo2", "1.0"), exitSuccess);

        juce::String output;
        // -W leaves the secret key without a password, so neither this call nor a later -S stops
        // to prompt for one.
        ASSERT_EQ (runWithErrors (minisign, { "-G", "-W", "-p", path ("larkspur.pub"), "-s", path ("larkspur.key") }, output), 0)
            << output;
        // Has to follow the packing, since the lists describe the files present now, and precede
        // the signing, since a list rewritten with other content no longer matches its signature.
        ASSERT_EQ (runWithErrors (catalogueServer, { "--root", catalogue().getFullPathName(), "--write-lists" }, output),
                   exitSuccess)
            << output;

        juce::StringArray toSign;

        for (const auto& item : FirmwareCatalogue (catalogue()).scan())
            toSign.add (item.file.getFullPathName());

        for (const auto& list : FirmwareCatalogue::listNames())
            toSign.add (catalogue().getChildFile (list.name).getFullPathName());

        // Four packed files, plus eight lists: two models times the four combinations of beta and
        // alpha. A firmware file missed by the scan fails here rather than later as a missing
        // signature.
        ASSERT_EQ (toSign.size(), 4 + 8);
        ASSERT_EQ (sign (toSign, output), 0) << output;
    }

    juce::File catalogue() const { return folder.getChildFile ("catalogue"); }

    /** minisign -S with the maker's key, several files at once. */
    int sign (const juce::StringArray& files, juce::String& output)
    {
        // -m stands last because the file names are appended after it. minisign puts each
        // signature beside its file, with ".minisig" added to the name.
        juce::StringArray args{ "-S", "-s", path ("larkspur.key"), "-m" };
        args.addArray (files);
        return runWithErrors (minisign, args, output);
    }

    // A minisign public key file has a comment on its first line and the encoded key on its
    // second, hence index 1. The server's --public-key accepts this line as well as the path of
    // the file.
    juce::String publicKeyLine() const
    {
        return juce::StringArray::fromLines (folder.getChildFile ("larkspur.pub").loadFileAsString())[1];
    }

    /** The server's publish check of a folder against the maker's key. */
    int check (const juce::File& root, juce::String& output)
    {
        return runWithErrors (
            catalogueServer, { "--root", root.getFullPathName(), "--public-key", path ("larkspur.pub"), "--check" }, output);
    }
};
} // namespace

TEST_F (CatalogueTools, PackedFilesAreServedListedAndPassEveryCheck)
{
    ASSERT_EQ (packInto ("tempivox", "1.4"), exitSuccess);
    ASSERT_EQ (packInto ("tempivox", "1.5-beta"), exitSuccess);
    ASSERT_EQ (packInto ("tempivox", "2.0-alpha"), exitSuccess);
    ASSERT_EQ (packInto ("quillo2", "1.0"), exitSuccess);

    juce::String printed;
    // Gives the model as a number and the pages one by one, unlike packInto. Model 16 is Quillo
    // II, as the file name below shows. The page word 0x8000000a carries its top bit besides page
    // number 10, and the pages are deliberately not in ascending order.
    ASSERT_EQ (pack ({ "--model",
                       "16",
                       "--version",
                       "1.1",
                       "--iv",
                       iv,
                       "--page",
                       "0x8000000a=" + path ("page.bin"),
                       "--page",
                       "4=" + path ("page.bin"),
                       "--catalogue",
                       path ("catalogue") },
                     &printed),
               exitSuccess);

    const auto written = folder.getChildFile ("catalogue/firmware-quillo2-1.1.fw");
    juce::MemoryBlock content;
    ASSERT_TRUE (written.loadFileAsData (content));
    // Compares the whole output, so the packer may print nothing but the digest, two spaces and
    // the path.
    EXPECT_EQ (printed, FirmwareFile::digestOf (content) + "  " + written.getFullPathName() + "\n");

    // Files the server must not publish: a release in the beta folder, a
    // non-canonical version, an unknown device.
    const auto catalogue = folder.getChildFile ("catalogue");
    written.copyFileTo (catalogue.getChildFile ("beta/firmware-quillo2-1.2.fw"));
    written.copyFileTo (catalogue.getChildFile ("firmware-quillo2-1.03.fw"));
    written.copyFileTo (catalogue.getChildFile ("firmware-quillo3-1.3.fw"));

    RunningServer server (catalogue.getFullPathName());
    ASSERT_TRUE (server.baseUrl.startsWith ("http://127.0.0.1:")) << server.baseUrl;

    struct Case
    {
        int32_t model;
        bool beta, alpha;
        juce::StringArray versions;
    };

    // Versions are expected newest first. Each flag adds its own kind to the releases: beta alone
    // gives 1.5-beta and 1.4, both flags add 2.0-alpha. The Quillo II row sets both flags, so any
    // of the three stray copies that got published would show up in it.
    const Case cases[] = {
        { Tempivox, false, false, { "1.4" } },
        { Tempivox, true, false, { "1.5-beta", "1.4" } },
        { Tempivox, true, true, { "2.0-alpha", "1.5-beta", "1.4" } },
        { QuilloII, true, true, { "1.1", "1.0" } },
    };

    for (const auto& c : cases)
    {
        FirmwareList list (server.baseUrl);
        ASSERT_EQ (list.fetch (c.model, c.beta, c.alpha), ListFetchResult::ok);
        EXPECT_EQ (list.getVersionStrings(), c.versions);

        for (const auto& v : c.versions)
            EXPECT_EQ (list.downloadFile (v), FileFetchResult::ok) << v;
    }

    FirmwareList quillo (server.baseUrl);
    ASSERT_EQ (quillo.fetch (QuilloII, false, false), ListFetchResult::ok);
    ASSERT_EQ (quillo.downloadFile ("1.1"), FileFetchResult::ok);
    // The page number drops the top bit, so 0x8000000a reads as page 10, while getPageWord keeps
    // the full word. The order is that of the command line, 10 before 4.
    EXPECT_EQ (quillo.getFile().getPageNumbers(), juce::Array<int32_t> ({ 10, 4 }));
    EXPECT_EQ (quillo.getFile().getPageWord (0), 0x8000000Au);

    FirmwareList unknown (server.baseUrl);
    // A model without a catalogue must be reported as an invalid list, not as a valid empty one.
    EXPECT_EQ (unknown.fetch (Invalid, true, true), ListFetchResult::invalidList);

    // The server has to handle SIGTERM and leave with its success code instead of being killed by
    // the signal.
    server.process.signal (SIGTERM);
    EXPECT_EQ (server.process.waitForExit(), exitSuccess);
}

TEST_F (CatalogueTools, BrokenFilesFromThePackerFailTheirCheck)
{
    struct Case
    {
        juce::StringArray faults;
        FileFetchResult expected;
    };

    // One fault per row. The first row has none and shows that --allow-invalid alone leaves a file
    // valid. The header rows contradict the rest of the file: 6 pages instead of 5, model 16 in a
    // Tempivox file, version code 0x0085 where 1.4 is 0x0084.
    const Case cases[] = {
        { {}, FileFetchResult::ok },
        { { "--bad-page-crc", "2" }, FileFetchResult::invalidFile },
        { { "--bad-file-crc" }, FileFetchResult::invalidFile },
        { { "--format-version", "0x0200" }, FileFetchResult::newerFormat },
        { { "--magic", "Vex FX" }, FileFetchResult::invalidFile },
        { { "--header-page-count", "6" }, FileFetchResult::invalidFile },
        { { "--header-model", "16" }, FileFetchResult::invalidFile },
        { { "--header-version-code", "0x0085" }, FileFetchResult::invalidFile },
        { { "--append-bytes", "1" }, FileFetchResult::invalidFile },
        { { "--truncate-bytes", "4" }, FileFetchResult::invalidFile },
        { { "--first-page", "124" }, FileFetchResult::invalidFile }, // pages 124-128
    };

    // The server starts before anything is packed and refuses a root that does not exist, so the
    // folder cannot be left for the packer to create.
    ASSERT_TRUE (folder.getChildFile ("catalogue").createDirectory());
    RunningServer server (path ("catalogue"), "/fw/");
    ASSERT_TRUE (server.baseUrl.endsWith ("/fw/")) << server.baseUrl;

    for (const auto& c : cases)
    {
        auto faults = c.faults;
        faults.add ("--allow-invalid");
        // Each round overwrites the same 1.4 file under the running server, which therefore has to
        // offer the current content and not that of an earlier round.
        ASSERT_EQ (packInto ("tempivox", "1.4", faults), exitSuccess) << faults.joinIntoString (" ");

        FirmwareList list (server.baseUrl);
        // The list is fine in every row: these faults may only surface when the file is downloaded
        // and checked.
        ASSERT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::ok);
        EXPECT_EQ (list.downloadFile ("1.4"), c.expected) << c.faults.joinIntoString (" ");
    }
}

TEST_F (CatalogueTools, PackerRejectsBadCommandLinesAndBadInput)
{
    const juce::StringArray base{ "--model", "tempivox", "--version", "1.4", "--iv", iv, "--output", path ("out.fw") };

    struct Case
    {
        juce::StringArray args;
        int exitCode;
    };

    // Appends to a copy of base. An option given again overrides the earlier one, so with ({
    // "--model", "5" }) tests model 5 although base names tempivox.
    const auto with = [&base] (juce::StringArray extra)
    {
        auto args = base;
        args.addArray (extra);
        return args;
    };

    // exitUsage stands for a command line that is wrong as written, exitFailure for one that reads
    // well but cannot be carried out. "0x1g" is no number and 4294967296 is one more than 32 bits
    // hold, so both are usage errors; page 3, a repeated page, a missing file or five pages of
    // data for one page are failures. --output and --catalogue exclude each other.
    const Case cases[] = {
        { {}, exitUsage },
        { { "--help" }, exitSuccess },
        { with ({ "--page", "4=" + path ("page.bin") }), exitSuccess },
        { with ({ "--bogus" }), exitUsage },
        { with ({ "--page" }), exitUsage },
        { with ({ "--page", path ("page.bin") }), exitUsage },
        { with ({ "--page", "0x1g=" + path ("page.bin") }), exitUsage },
        { with ({ "--page", "4294967296=" + path ("page.bin") }), exitUsage },
        { with ({ "--model", "quillo3" }), exitUsage },
        { with ({ "--version", "1.04" }), exitUsage },
        { with ({ "--iv", "0011" }), exitUsage },
        { with ({ "--catalogue", path ("c") }), exitUsage },
        { { "--version", "1.4", "--iv", iv, "--output", path ("out.fw") }, exitUsage },
        { with ({ "--page", "3=" + path ("page.bin") }), exitFailure },
        { with ({ "--page", "4=" + path ("page.bin"), "--page", "4=" + path ("page.bin") }), exitFailure },
        { with ({ "--page", "4=" + path ("missing.bin") }), exitFailure },
        { with ({ "--page", "4=" + path ("image.bin") }), exitFailure },
        { with ({ "--model", "5" }), exitFailure },
        { with ({ "--model", "5", "--allow-invalid" }), exitSuccess },
    };

    for (const auto& c : cases)
        EXPECT_EQ (pack (c.args), c.exitCode) << c.args.joinIntoString (" ");
}

TEST_F (CatalogueTools, ServerRejectsBadCommandLinesAndUnusableSettings)
{
    struct Case
    {
        juce::StringArray args;
        int exitCode;
    };

    // Each row has to make the server exit by itself, as the loop waits for an exit code. 65536 is
    // one past the highest port, a base path must begin with a slash, --check needs a key and
    // cannot be combined with --write-lists. A missing root is well-formed and so counts as a
    // failure, not as misuse.
    const Case cases[] = {
        { {}, exitUsage },
        { { "--help" }, exitSuccess },
        { { "--root" }, exitUsage },
        { { "--root", path (""), "--port", "65536" }, exitUsage },
        { { "--root", path (""), "--base-path", "fw" }, exitUsage },
        { { "--root", path (""), "--verbose", "--what" }, exitUsage },
        { { "--root", path ("missing") }, exitFailure },
        { { "--root", path (""), "--check" }, exitUsage },
        { { "--root", path (""), "--public-key" }, exitUsage },
        { { "--root", path (""), "--public-key", "RWQnot-a-key" }, exitUsage },
        { { "--root", path (""), "--public-key", path ("page.bin") }, exitUsage },
        { { "--root", path (""), "--write-lists", "--check" }, exitUsage },
    };

    for (const auto& c : cases)
    {
        juce::String output;
        EXPECT_EQ (ToolProcess::run (catalogueServer, c.args, output), c.exitCode) << c.args.joinIntoString (" ");
    }

    RunningServer first (path (""));
    const auto port = first.baseUrl.fromLastOccurrenceOf (":", false, false).upToFirstOccurrenceOf ("/", false, false);
    juce::String output;
    EXPECT_EQ (ToolProcess::run (catalogueServer, { "--root", path (""), "--port", port }, output), exitFailure);
}

TEST_F (SignedCatalogue, ListsAndSignaturesAreServedByteForByteAndNothingElse)
{
    RunningServer server (catalogue().getFullPathName());
    ASSERT_TRUE (server.baseUrl.startsWith ("http://127.0.0.1:")) << server.baseUrl;

    for (const auto& list : FirmwareCatalogue::listNames())
    {
        SCOPED_TRACE (list.name);
        const auto stored = catalogue().getChildFile (list.name);
        const auto query = firmwareListQuery (list.model, list.includeBeta, list.includeAlpha);

        // rfind at position 0 is a starts-with test. It also makes sure the comparisons below are
        // not between two empty strings.
        EXPECT_TRUE (contentOf (stored).rfind ("FWLIST:", 0) == 0) << contentOf (stored);
        EXPECT_EQ (get (server.baseUrl, query).body, contentOf (stored));
        EXPECT_EQ (get (server.baseUrl, list.name).body, contentOf (stored));
        EXPECT_EQ (get (server.baseUrl, list.name + signatureSuffix).body,
                   contentOf (stored.getSiblingFile (list.name + signatureSuffix)));
    }

    const auto signature = get (server.baseUrl, "beta/firmware-tempivox-1.5-beta.fw.minisig");
    EXPECT_EQ (signature.status, 200);
    EXPECT_EQ (signature.body, contentOf (catalogue().getChildFile ("beta/firmware-tempivox-1.5-beta.fw.minisig")));

    // The stored list is what goes out, not the list computed afresh: those
    // bytes are what the maker signed.
    const auto releases = catalogue().getChildFile ("firmware-tempivox.fwlist");
    // Kept before the list is overwritten, to be compared with the computed list further down.
    const auto written = contentOf (releases);
    // The arguments turn off UTF-16, a byte order mark and line ending conversion, so the file
    // holds exactly this text.
    ASSERT_TRUE (releases.replaceWithText ("FWLIST:as stored", false, false, nullptr));
    EXPECT_EQ (get (server.baseUrl, "?deviceid=1").body, "FWLIST:as stored");

    // Without it (an unsigned catalogue), the list of the files as they are.
    ASSERT_TRUE (releases.deleteFile());
    // With the stored list gone, the query still gets an answer, equal to what --write-lists had
    // written, while a request for the list by name gives 404.
    EXPECT_EQ (get (server.baseUrl, "?deviceid=1").body, written);
    EXPECT_EQ (get (server.baseUrl, "firmware-tempivox.fwlist").status, 404);

    // Only published names are served, their signatures included.
    ASSERT_TRUE (catalogue().getChildFile ("notes.txt").replaceWithText ("private"));
    ASSERT_TRUE (catalogue().getChildFile ("notes.txt.minisig").replaceWithText ("private"));
    ASSERT_TRUE (folder.getChildFile ("larkspur.key").copyFileTo (catalogue().getChildFile ("larkspur.key")));

    // The signature of the Tempivox release list is still on disk, but its list was deleted above,
    // so it is no longer served either. Lists exist only at the top level, not under beta/.
    for (const auto* target : { "notes.txt",
                                "notes.txt.minisig",
                                "larkspur.key",
                                "larkspur.key.minisig",
                                "firmware-tempivox-1.4.fw.minisig.minisig",
                                "firmware-tempivox-9.9.fw.minisig",
                                "firmware-tempivox.fwlist.minisig",
                                "firmware-quillo3.fwlist",
                                "beta/firmware-tempivox.fwlist",
                                ".minisig" })
        EXPECT_EQ (get (server.baseUrl, target).status, 404) << target;
}

TEST_F (SignedCatalogue, MinisignsSignaturesPassThePublishCheckAndTheUpdater)
{
    juce::String output;
    EXPECT_EQ (check (catalogue(), output), exitSuccess) << output;
    EXPECT_EQ (runWithErrors (catalogueServer,
                              { "--root", catalogue().getFullPathName(), "--public-key", publicKeyLine(), "--check" },
                              output),
               exitSuccess)
        << output;

    // Started directly because RunningServer has no parameter for a key. With --public-key the
    // server checks the folder before it listens.
    ToolProcess serving (catalogueServer,
                         { "--root", catalogue().getFullPathName(), "--port", "0", "--public-key", path ("larkspur.pub") });
    const auto baseUrl = serving.readLine (startupTimeoutMs).fromLastOccurrenceOf (" at ", false, false);
    ASSERT_TRUE (baseUrl.startsWith ("http://127.0.0.1:")) << baseUrl;

    const std::pair<int32_t, juce::StringArray> cases[] = {
        { Tempivox, { "2.0-alpha", "1.5-beta", "1.4" } },
        { QuilloII, { "1.0" } },
    };

    for (const auto& [model, versions] : cases)
    {
        // The key is passed here, so lists and files signed by minisign itself go through the
        // updater's own code.
        FirmwareList list (baseUrl, publicKeyLine());
        ASSERT_EQ (list.fetch (model, true, true), ListFetchResult::ok);
        EXPECT_EQ (list.getVersionStrings(), versions);

        for (const auto& v : versions)
            EXPECT_EQ (list.downloadFile (v), FileFetchResult::ok) << v;
    }
}

TEST_F (SignedCatalogue, PublishCheckRefusesAndNamesEveryFileAnUpdaterWouldRefuse)
{
    const auto otherKey = MinisignSecretKey::generate();

    struct Case
    {
        const char* name;
        std::function<void (const juce::File& root)> change;
        juce::StringArray offending; // "<file>: <start of the complaint>", one line each
    };

    // Every case starts from a correctly signed copy and makes one change. Appending to the Quillo
    // II file breaks its signature and also makes the four Quillo II lists stale, giving five
    // complaints; the Tempivox lists are not affected.
    const Case cases[] = {
        { "unsigned firmware file",
          [] (const juce::File& root) { root.getChildFile ("firmware-tempivox-1.4.fw.minisig").deleteFile(); },
          { "firmware-tempivox-1.4.fw: no signature" } },
        { "file signed with another key",
          [&otherKey] (const juce::File& root)
          {
              // Signed under its own correct file name, so that the key is the only thing wrong
              // with it.
              const auto file = root.getChildFile ("alpha/firmware-tempivox-2.0-alpha.fw");
              juce::MemoryBlock content;
              file.loadFileAsData (content);
              file.getSiblingFile (file.getFileName() + ".minisig")
                  .replaceWithText (MinisignSigner::signFile (
                      otherKey, content.getData(), content.getSize(), file.getFileName().toStdString()));
          },
          { "alpha/firmware-tempivox-2.0-alpha.fw: signed with another key" } },
        { "file changed after signing",
          [] (const juce::File& root) { root.getChildFile ("firmware-quillo2-1.0.fw").appendText ("x"); },
          { "firmware-quillo2-1.0.fw: the signature does not match",
            "firmware-quillo2.fwlist: stale",
            "firmware-quillo2-beta.fwlist: stale",
            "firmware-quillo2-alpha.fwlist: stale",
            "firmware-quillo2-beta-alpha.fwlist: stale" } },
        { "list file missing",
          [] (const juce::File& root) { root.getChildFile ("firmware-quillo2-beta-alpha.fwlist").deleteFile(); },
          { "firmware-quillo2-beta-alpha.fwlist: missing" } },
        // Both Quillo II lists hold the same text: only the name in the
        // trusted comment tells them apart.
        { "list signed as another list",
          [] (const juce::File& root)
          {
              root.getChildFile ("firmware-quillo2.fwlist.minisig")
                  .copyFileTo (root.getChildFile ("firmware-quillo2-beta.fwlist.minisig"));
          },
          { "firmware-quillo2-beta.fwlist: the signature is for another file" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh copy per case, signatures included, keeps the changes apart and leaves the
        // original catalogue intact for the steps after the loop.
        const auto root = folder.getChildFile (juce::String ("case-") + c.name);
        ASSERT_TRUE (catalogue().copyDirectoryTo (root));
        c.change (root);

        juce::String output;
        EXPECT_EQ (check (root, output), exitFailure);

        juce::StringArray complaints;

        // Keeps only the complaint lines and strips their prefix: "not signed:
        // firmware-quillo2.fwlist: stale" becomes "firmware-quillo2.fwlist: stale".
        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.startsWith ("not signed: "))
                complaints.add (line.fromFirstOccurrenceOf ("not signed: ", false, false));

        // Equal counts, together with exactly one match for each expected start below, rule out
        // both a missed file and an extra complaint.
        EXPECT_EQ (complaints.size(), c.offending.size()) << output;

        for (const auto& expected : c.offending)
            EXPECT_EQ (std::count_if (
                           complaints.begin(), complaints.end(), [&] (const juce::String& l) { return l.startsWith (expected); }),
                       1)
                << expected << "\n"
                << output;
    }

    // A stale list: a release added and signed, the lists not written again,
    // so they would hide it from every updater.
    ASSERT_EQ (packInto ("tempivox", "1.6"), exitSuccess);
    juce::String output;
    // Signing the new file leaves the lists as the only thing out of order. A release belongs in
    // every combination of beta and alpha, so all four Tempivox lists are stale.
    ASSERT_EQ (sign ({ catalogue().getChildFile ("firmware-tempivox-1.6.fw").getFullPathName() }, output), 0) << output;
    EXPECT_EQ (check (catalogue(), output), exitFailure);

    for (const auto* list : { "firmware-tempivox.fwlist",
                              "firmware-tempivox-beta.fwlist",
                              "firmware-tempivox-alpha.fwlist",
                              "firmware-tempivox-beta-alpha.fwlist" })
        EXPECT_TRUE (output.contains (juce::String ("not signed: ") + list + ": stale")) << output;

    // Serving is refused the same way, before listening.
    EXPECT_EQ (runWithErrors (
                   catalogueServer, { "--root", catalogue().getFullPathName(), "--public-key", path ("larkspur.pub") }, output),
               exitFailure);
    EXPECT_FALSE (output.contains ("Serving")) << output;

    // Written and signed again, the folder is publishable.
    ASSERT_EQ (runWithErrors (catalogueServer, { "--root", catalogue().getFullPathName(), "--write-lists" }, output),
               exitSuccess);
    // Only the lists need new signatures: the firmware files have not changed since they were
    // signed.
    juce::StringArray lists;

    for (const auto& list : FirmwareCatalogue::listNames())
        lists.add (catalogue().getChildFile (list.name).getFullPathName());

    ASSERT_EQ (sign (lists, output), 0) << output;
    EXPECT_EQ (check (catalogue(), output), exitSuccess) << output;
}
