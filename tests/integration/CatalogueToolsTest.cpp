#include "firmware/FirmwareList.h"
#include "tests/support/ToolProcess.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/ToolArguments.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace Larkspur;
using Larkspur::Testing::ToolProcess;

namespace
{
const juce::String packer = LARKSPUR_FWPACK_PATH;
const juce::String catalogueServer = LARKSPUR_CATALOGUE_SERVER_PATH;
const char* const iv = "000102030405060708090a0b0c0d0e0f";
constexpr int startupTimeoutMs = 10000;

/** A scratch folder with page data files, removed afterwards. */
class CatalogueTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        writePage ("page.bin", 1);

        juce::MemoryOutputStream image;

        for (uint32_t i = 0; i < 5; ++i)
            image << FirmwareFileWriter::patternPage (100 + i);

        ASSERT_TRUE (folder.getChildFile ("image.bin").replaceWithData (image.getData(), image.getDataSize()));
    }

    void TearDown() override { folder.deleteRecursively(); }

    void writePage (const char* name, uint32_t seed)
    {
        const auto page = FirmwareFileWriter::patternPage (seed);
        ASSERT_TRUE (folder.getChildFile (name).replaceWithData (page.getData(), page.getSize()));
    }

    juce::String path (const char* name) const { return folder.getChildFile (name).getFullPathName(); }

    /** Runs the packer; its exit code. */
    int pack (juce::StringArray args, juce::String* output = nullptr)
    {
        juce::String out;
        const auto code = ToolProcess::run (packer, args, out);

        if (output != nullptr)
            *output = out;

        return code;
    }

    int packInto (const char* model, const char* version, juce::StringArray extra = {})
    {
        juce::StringArray args{ "--model", model,     "--version",        version,       "--iv",
                                iv,        "--image", path ("image.bin"), "--catalogue", path ("catalogue") };
        args.addArray (extra);
        return pack (args);
    }

    juce::File folder = juce::File::createTempFile ("larkspur-catalogue");
};

/** The catalogue server run as a child process on a free port. */
class RunningServer
{
public:
    explicit RunningServer (const juce::String& root, const juce::String& basePath = "/")
        : process (catalogueServer, { "--root", root, "--port", "0", "--base-path", basePath })
    {
        const auto line = process.readLine (startupTimeoutMs);
        baseUrl = line.fromLastOccurrenceOf (" at ", false, false);
    }

    ToolProcess process;
    juce::String baseUrl;
};
} // namespace

TEST_F (CatalogueTools, PackedFilesAreServedListedAndPassEveryCheck)
{
    ASSERT_EQ (packInto ("tempivox", "1.4"), exitSuccess);
    ASSERT_EQ (packInto ("tempivox", "1.5-beta"), exitSuccess);
    ASSERT_EQ (packInto ("tempivox", "2.0-alpha"), exitSuccess);
    ASSERT_EQ (packInto ("quillo2", "1.0"), exitSuccess);

    juce::String printed;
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
    EXPECT_EQ (quillo.getFile().getPageNumbers(), juce::Array<int32_t> ({ 10, 4 }));
    EXPECT_EQ (quillo.getFile().getPageWord (0), 0x8000000Au);

    FirmwareList unknown (server.baseUrl);
    EXPECT_EQ (unknown.fetch (Invalid, true, true), ListFetchResult::invalidList);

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

    ASSERT_TRUE (folder.getChildFile ("catalogue").createDirectory());
    RunningServer server (path ("catalogue"), "/fw/");
    ASSERT_TRUE (server.baseUrl.endsWith ("/fw/")) << server.baseUrl;

    for (const auto& c : cases)
    {
        auto faults = c.faults;
        faults.add ("--allow-invalid");
        ASSERT_EQ (packInto ("tempivox", "1.4", faults), exitSuccess) << faults.joinIntoString (" ");

        FirmwareList list (server.baseUrl);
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

    const auto with = [&base] (juce::StringArray extra)
    {
        auto args = base;
        args.addArray (extra);
        return args;
    };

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

    const Case cases[] = {
        { {}, exitUsage },
        { { "--help" }, exitSuccess },
        { { "--root" }, exitUsage },
        { { "--root", path (""), "--port", "65536" }, exitUsage },
        { { "--root", path (""), "--base-path", "fw" }, exitUsage },
        { { "--root", path (""), "--verbose", "--what" }, exitUsage },
        { { "--root", path ("missing") }, exitFailure },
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
