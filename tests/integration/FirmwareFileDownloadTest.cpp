/*
 * Downloads firmware files from a loopback HTTP server through FirmwareList and checks the result
 * of each way it can end: the order of the file checks, paths, redirects, HTTP statuses, size
 * limits and broken connections. In the fixture, publish puts a file and a list naming it on the
 * server and fetches that list, which gives downloadFile the model, version and digest it works
 * with. Tests may then replace what the file's path serves while the list entry stays as it was.
 * The last two tests do without the fixture and parse a list directly, to control which address is
 * contacted.
 */
#include "firmware/FirmwareList.h"
#include "firmware/FirmwareServerPaths.h"
#include "tests/support/FirmwareFixtures.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
// Server and list live as long as one test, and a test may publish many times: each call replaces
// the list and the file at that path.
class FirmwareFileDownload : public ::testing::Test
{
protected:
    /** Publishes file as versionText of the model: the list names it with
        digest (the file's own unless given) and the file sits at its path. */
    void publish (int32_t model, const char* versionText, const juce::MemoryBlock& file, juce::String digest = {})
    {
        // By default the digest matches even a broken file, so that the checks behind the digest
        // get to decide. Tests of the digest itself pass another one.
        if (digest.isEmpty())
            digest = FirmwareFile::digestOf (file);

        server.serve ("/" + str (firmwareFilePath (model, version (versionText))), file);
        // For version 1.4 the body reads FWLIST:1.4: followed by the digest.
        server.serve ("/", "FWLIST:" + std::string (versionText) + ":" + str (digest));
        // A fatal assertion needs a function returning void and leaves just that function. After a
        // failure here the calling test goes on, with the failure recorded.
        ASSERT_EQ (list.fetch (model, true, true), ListFetchResult::ok);
        // Drops the request for the list, so that getRequests afterwards shows the download's
        // requests alone.
        server.clearRequests();
    }

    // Kept apart from publish because it returns a value, which a function using ASSERT_EQ cannot
    // do.
    FileFetchResult publishAndDownload (int32_t model, const char* versionText, const juce::MemoryBlock& file)
    {
        publish (model, versionText, file);
        return list.downloadFile (versionText);
    }

    static std::string str (const juce::String& s) { return s.toStdString(); }

    LoopbackHttpServer server;
    // Must stay below the server, as members are initialised in order and the list takes its
    // address from it.
    FirmwareList list{ server.getBaseUrl() };
};

using Build = std::function<FirmwareFileWriter()>;

// Three pages by default, which makes 36 + 3 * 1032 = 3132 bytes; the page indexes given to
// corruptPageChecksum therefore run from 0 to 2.
FirmwareFileWriter tempivox14 (std::initializer_list<uint32_t> pages = { 4, 5, 6 })
{
    return validWriter (Tempivox, "1.4", pages);
}

// Zero-filled, so the content is the same on every run and has no valid magic.
juce::MemoryBlock bytes (size_t size) { return juce::MemoryBlock (size, true); }

// Leaves out the terminating zero, so the block holds just the visible characters.
juce::MemoryBlock text (const char* t) { return juce::MemoryBlock (t, strlen (t)); }
} // namespace

TEST_F (FirmwareFileDownload, ChecksRunInOrderAndEachHasItsResult)
{
    struct Case
    {
        const char* why;
        Build build;
        // What the list must answer for the file. The format word's low byte counts as the end of
        // the magic: 0x0101 gives invalidFile, while 0x0200 and 0x0000 end in a zero byte and get
        // as far as newerFormat.
        FileFetchResult expected;
    };

    // Each file breaks one check and, where it can, also a later one: the
    // earlier check must decide.
    const Case cases[] = {
        { "valid", [] { return tempivox14(); }, FileFetchResult::ok },
        { "magic misspelled (format also newer)",
          [] { return tempivox14().setMagic (text ("Vex Fw")).setFormatVersion (0x0200); },
          FileFetchResult::invalidFile },
        { "magic not ended by a zero byte", [] { return tempivox14().setFormatVersion (0x0101); }, FileFetchResult::invalidFile },
        { "format 0x0200 (size also wrong)",
          [] { return tempivox14().setFormatVersion (0x0200).appendBytes (3); },
          FileFetchResult::newerFormat },
        { "format 0x0000", [] { return tempivox14().setFormatVersion (0x0000); }, FileFetchResult::newerFormat },
        { "one byte too many (page CRC also wrong)",
          [] { return tempivox14().appendBytes (1).corruptPageChecksum (0); },
          FileFetchResult::invalidFile },
        { "one byte short", [] { return tempivox14().truncateBytes (1); }, FileFetchResult::invalidFile },
        { "page count one too high", [] { return tempivox14().setHeaderPageCount (4); }, FileFetchResult::invalidFile },
        // 36 + 1032 * 0x20000003 wraps to the true size of three pages in 32 bits.
        { "page count whose size wraps around 32 bits",
          [] { return tempivox14().setHeaderPageCount (0x20000003u); },
          FileFetchResult::invalidFile },
        { "page count whose size wraps around 64 bits",
          [] { return tempivox14().setHeaderPageCount (0xFFFFFFFFu); },
          FileFetchResult::invalidFile },
        { "other version in the header (page also bad)",
          [] { return tempivox14().setVersionCode (0x0085).corruptPageChecksum (1); },
          FileFetchResult::invalidFile },
        { "beta of the same number in the header",
          [] { return tempivox14().setVersionCode (0x4084); },
          FileFetchResult::invalidFile },
        { "file for the Quillo II", [] { return tempivox14().setModel (QuilloII); }, FileFetchResult::invalidFile },
        { "file for an unknown model", [] { return tempivox14().setModel (2); }, FileFetchResult::invalidFile },
        { "page 3",
          [] {
              // Page 4 is allowed, so page 3 alone can cause the refusal. Together with the rows
              // for 128 and for 4 and 127 this fixes the range at 4 to 127, both ends included.
              return tempivox14 ({ 4, 3 });
          },
          FileFetchResult::invalidFile },
        { "page 128", [] { return tempivox14 ({ 128 }); }, FileFetchResult::invalidFile },
        { "page 3 with the flag", [] { return tempivox14 ({ 0x80000003u }); }, FileFetchResult::invalidFile },
        { "page 10 twice",
          [] {
              // Another page stands between the two, so comparing neighbours would not be enough
              // to find the repeat.
              return tempivox14 ({ 10, 11, 10 });
          },
          FileFetchResult::invalidFile },
        { "page 10 twice, once flagged",
          [] {
              // 0x8000000A is page 10 with the top bit set. Each form is accepted alone, so the
              // flag has to be taken off before repeats are looked for.
              return tempivox14 ({ 10, 0x8000000Au });
          },
          FileFetchResult::invalidFile },
        { "page 10 with the flag", [] { return tempivox14 ({ 0x8000000Au }); }, FileFetchResult::ok },
        { "pages 4 and 127",
          [] {
              // Given in falling order on purpose: pages need not be sorted.
              return tempivox14 ({ 127, 4 });
          },
          FileFetchResult::ok },
        { "last page CRC wrong (file CRC also wrong)",
          [] { return tempivox14().corruptPageChecksum (2).corruptFileChecksum(); },
          FileFetchResult::invalidFile },
        { "file CRC wrong", [] { return tempivox14().corruptFileChecksum(); }, FileFetchResult::invalidFile },
        { "no pages: a 36-byte file", [] { return tempivox14 ({}); }, FileFetchResult::ok },
        { "no pages, file CRC wrong", [] { return tempivox14 ({}).corruptFileChecksum(); }, FileFetchResult::invalidFile },
    };

    for (const auto& c : cases)
    {
        // The first build() makes the row's writer, the second turns it into bytes. The digest is
        // taken from those bytes, damage included, so it matches and cannot be the reason for a
        // refusal.
        const auto result = publishAndDownload (Tempivox, "1.4", c.build().build());
        EXPECT_EQ (result, c.expected) << c.why;
        // A refused file must not stay loaded, nor may the valid one from an earlier row.
        EXPECT_EQ (list.getFile().isLoaded(), c.expected == FileFetchResult::ok) << c.why;
    }
}

TEST_F (FirmwareFileDownload, ShortAndEmptyBodies)
{
    // An empty body counts as a failed transfer even though its digest matches; as soon as there
    // are bytes, they are judged as a file.
    EXPECT_EQ (publishAndDownload (Tempivox, "1.4", bytes (0)), FileFetchResult::downloadFailed);
    EXPECT_EQ (publishAndDownload (Tempivox, "1.4", bytes (31)), FileFetchResult::invalidFile);

    // 32 bytes of header with nothing after it: too short for any page count.
    auto header = tempivox14 ({}).build();
    header.setSize (32);
    // The digest is that of the shortened header, so the missing length decides and not a
    // mismatch.
    EXPECT_EQ (publishAndDownload (Tempivox, "1.4", header), FileFetchResult::invalidFile);
}

TEST_F (FirmwareFileDownload, ADigestMismatchRejectsTheFileBeforeItsHeaderIsRead)
{
    // A newer format would otherwise answer newerFormat.
    const auto newer = tempivox14().setFormatVersion (0x0200).build();
    // In the table above a file of format 0x0200 with its own digest gives newerFormat. Here the
    // digest is the one thing wrong, and it must be looked at first.
    publish (Tempivox, "1.4", newer, unrelatedDigest());
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::invalidFile);

    publish (Tempivox, "1.4", bytes (31), unrelatedDigest());
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::invalidFile);
}

TEST_F (FirmwareFileDownload, AValidFileIsHeldWithItsPages)
{
    // One page carries the flag and the pages are out of order, so the checks below can tell the
    // raw words from the page numbers.
    const auto file = validWriter (QuilloII, "1.5-beta", { 0x80000007u, 4, 30 }).build();
    ASSERT_EQ (publishAndDownload (QuilloII, "1.5-beta", file), FileFetchResult::ok);

    const auto& held = list.getFile();
    EXPECT_EQ (held.getData(), file);
    // Page numbers keep the order of the file and lose the flag, 0x80000007 becoming 7;
    // getPageWord still gives the word as it was stored.
    EXPECT_EQ (held.getPageNumbers(), juce::Array<int32_t> ({ 7, 4, 30 }));
    EXPECT_EQ (held.getPageWord (0), 0x80000007u);
    // The flagged page counts as carried like the others, so three pages come off the 28 and 25
    // remain.
    EXPECT_EQ (held.getEmptyPages().size(), 28 - 3);
}

TEST_F (FirmwareFileDownload, FetchesFromThePathOfTheEntry)
{
    struct Case
    {
        int32_t model;
        const char* version;
        const char* path;
    };

    // The suffix of the version picks the folder, beta or alpha, and stays in the file name; a
    // version without a suffix sits at the root.
    const Case cases[] = {
        { Tempivox, "1.4", "/firmware-tempivox-1.4.fw" },
        { QuilloII, "1.5-beta", "/beta/firmware-quillo2-1.5-beta.fw" },
        { Tempivox, "2.0-alpha", "/alpha/firmware-tempivox-2.0-alpha.fw" },
        { QuilloII, "10.12", "/firmware-quillo2-10.12.fw" },
    };

    for (const auto& c : cases)
    {
        // Model and version in the header have to agree with the entry, or the result would be
        // invalidFile even from the right path.
        const auto file = validWriter (c.model, c.version, { 4 }).build();
        EXPECT_EQ (publishAndDownload (c.model, c.version, file), FileFetchResult::ok) << c.version;
        // Comparing the whole list of requests also proves that there was exactly one.
        EXPECT_EQ (server.getRequests(), juce::StringArray (c.path));
    }
}

TEST_F (FirmwareFileDownload, AVersionNotInTheListIsNeverFetched)
{
    publish (Tempivox, "1.4", tempivox14().build());

    // Versions are compared as exact text: a trailing space or a suffix makes another version. The
    // answer is invalidFile and not downloadFailed, as nothing was tried.
    for (auto* requested : { "1.5", "1.4 ", "1.4-beta", "" })
        EXPECT_EQ (list.downloadFile (requested), FileFetchResult::invalidFile) << requested;

    EXPECT_TRUE (server.getRequests().isEmpty());
}

TEST_F (FirmwareFileDownload, ModelsOutsideTheKnownOnesCompareAsNone)
{
    // A list fetched for deviceid 0 leads to "firmware-invalid-..."; a header
    // model other than 1 or 16 counts as 0 and so matches it, while a known
    // model does not.
    for (auto [model, expected] : { std::pair<uint16_t, FileFetchResult>{ 0, FileFetchResult::ok },
                                    { 2, FileFetchResult::ok },
                                    { Tempivox, FileFetchResult::invalidFile } })
    {
        const auto file = tempivox14().setModel (model).build();
        EXPECT_EQ (publishAndDownload (Invalid, "1.4", file), expected) << model;
        // The path follows the model the list was fetched for, so it is the same for all three
        // headers.
        EXPECT_EQ (server.getRequests(), juce::StringArray ("/firmware-invalid-1.4.fw"));
    }
}

TEST_F (FirmwareFileDownload, FollowsUpToFiveRedirects)
{
    const auto file = tempivox14().build();
    publish (Tempivox, "1.4", file);
    // The end of the chain serves the published bytes, so the digest in the list still matches
    // after the redirects.
    server.serve ("/mirror/0", file);

    // Each step leads to the one below it, with 301 and 302 taking turns so that a chain mixes
    // both kinds.
    for (int i = 1; i <= 6; ++i)
        server.redirect ("/mirror/" + std::to_string (i), "/mirror/" + std::to_string (i - 1), i % 2 == 0 ? 301 : 302);

    struct Case
    {
        int hops;
        FileFetchResult expected;
    };

    for (const auto& c :
         { Case{ 1, FileFetchResult::ok }, Case{ 5, FileFetchResult::ok }, Case{ 6, FileFetchResult::downloadFailed } })
    {
        // The first redirect is this one, the rest are in the chain. For 5 hops it leads to
        // /mirror/4, and four more reach /mirror/0; for 6 it starts at /mirror/5 and needs one
        // more than is allowed.
        server.redirect ("/firmware-tempivox-1.4.fw", "/mirror/" + std::to_string (c.hops - 1));
        EXPECT_EQ (list.downloadFile ("1.4"), c.expected) << c.hops;
    }
}

TEST_F (FirmwareFileDownload, TheStatusIsNoReasonOfItsOwnTheBodyDecides)
{
    const auto file = tempivox14().build();
    publish (Tempivox, "1.4", file);

    const std::string errorPage = "<html><body><h1>Internal Server Error</h1></body></html>";

    struct Case
    {
        const char* why;
        juce::MemoryBlock body;
        FileFetchResult expected;
    };

    const Case cases[] = {
        { "no body", {}, FileFetchResult::downloadFailed },
        { "a short error text", text ("Not Found"), FileFetchResult::invalidFile },
        { "an error page", juce::MemoryBlock (errorPage.data(), errorPage.size()), FileFetchResult::invalidFile },
        { "the published file", file, FileFetchResult::ok },
    };

    // Status 200 runs through the same bodies, which shows that the error statuses change nothing:
    // the right file is accepted even with a 404.
    for (auto status : { 200, 404, 500, 403 })
    {
        for (const auto& c : cases)
        {
            // Replaces the body alone. The list still holds the real file's digest, so the error
            // texts are refused for not matching it.
            server.serve ("/firmware-tempivox-1.4.fw", c.body, status);
            EXPECT_EQ (list.downloadFile ("1.4"), c.expected) << status << ": " << c.why;
            // The last body of each round is loaded, so the empty one that opens the next round
            // also has to clear it.
            EXPECT_EQ (list.getFile().isLoaded(), c.expected == FileFetchResult::ok) << status << ": " << c.why;
        }
    }
}

TEST_F (FirmwareFileDownload, AFileLargerThanTodaysLargestReachesTheFormatChecks)
{
    std::initializer_list<uint32_t> noPages{};
    auto all = validWriter (Tempivox, "1.4", noPages);

    // Pages 4 to 127 are all that the format allows: 124 pages, or 36 + 124 * 1032 = 128004 bytes.
    for (uint32_t page = 4; page <= 127; ++page)
        all.addPage (page, FirmwareFileWriter::patternPage (page));

    // Built before the table below appends a byte to the same writer, so this copy keeps the exact
    // maximum size.
    const auto largest = all.build();
    ASSERT_EQ (largest.getSize(), FirmwareFileFormat::maxFileSize);

    // A later format keeps the magic and may be any size up to the bound.
    const auto newerFormatOfSize = [] (size_t size)
    { return tempivox14 ({}).setFormatVersion (0x0200).appendBytes (size - FirmwareFileFormat::fileSizeFor (0)).build(); };

    // The helper above pads a 36-byte file without pages, so 1 MiB means appending 1048540 bytes.
    // Sizes below 36 must not be asked for, as the unsigned subtraction would wrap.
    const auto bound = FirmwareList::maxFileDownloadSize;

    struct Case
    {
        const char* why;
        juce::MemoryBlock file;
        FileFetchResult expected;
    };

    // The last two rows mark the download bound: a file of exactly that size still gets its format
    // read, while one byte more gives invalidFile although the header is that of a later format.
    const Case cases[] = {
        { "largest file of today's format", largest, FileFetchResult::ok },
        { "today's format, one byte over the largest", all.appendBytes (1).build(), FileFetchResult::invalidFile },
        { "later format, one byte over today's largest",
          newerFormatOfSize (FirmwareFileFormat::maxFileSize + 1),
          FileFetchResult::newerFormat },
        { "later format of 1 MiB", newerFormatOfSize (1024 * 1024), FileFetchResult::newerFormat },
        { "later format at the bound", newerFormatOfSize (bound), FileFetchResult::newerFormat },
        { "later format one byte over the bound", newerFormatOfSize (bound + 1), FileFetchResult::invalidFile },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (publishAndDownload (Tempivox, "1.4", c.file), c.expected) << c.why;
        EXPECT_EQ (list.getFile().isLoaded(), c.expected == FileFetchResult::ok) << c.why;
    }
}

TEST_F (FirmwareFileDownload, AnEndlessBodyIsInvalidAndNotReadToTheEnd)
{
    publish (Tempivox, "1.4", tempivox14().build());

    const size_t endless = 256 * 1024 * 1024;
    // Keeps the last check meaningful: if the bound grew to 64 MiB or more, a download that stops
    // where it should could still fail there.
    ASSERT_GT (endless / 4, FirmwareList::maxFileDownloadSize);

    const auto progress = server.serveStreamed ("/firmware-tempivox-1.4.fw", {}, endless);
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::invalidFile);

    // The server sends on its own thread, so its count is read once the sending has ended.
    ASSERT_TRUE (progress->waitUntilEnded (10000));
    // The limit is a quarter, 64 MiB, and not the bound itself, because bytes waiting in socket
    // buffers count as sent though the client has not read them.
    EXPECT_LT (progress->bytesSent.load(), endless / 4);
}

TEST_F (FirmwareFileDownload, AResponseCutShortIsAFailedDownload)
{
    const auto file = tempivox14().build();
    publish (Tempivox, "1.4", file);

    // The handler and the provider run after this point on the server's side, so each captures its
    // own copy of the bytes.
    const std::string whole (static_cast<const char*> (file.getData()), file.getSize());
    server.handle ("/firmware-tempivox-1.4.fw",
                   [whole] (const httplib::Request&, httplib::Response& res)
                   {
                       // Announces the full length, which is what lets the client notice that the
                       // body ended too early.
                       res.set_content_provider (whole.size(),
                                                 "application/octet-stream",
                                                 [whole] (size_t offset, size_t, httplib::DataSink& sink)
                                                 {
                                                     // The first call sends half, 1566 of 3132 bytes, and
                                                     // returns true. The next call comes with offset
                                                     // 1566, sends nothing and returns false, which makes
                                                     // the server drop the connection.
                                                     if (offset == 0)
                                                         sink.write (whole.data(), whole.size() / 2);

                                                     return offset == 0;
                                                 });
                   });

    // Half a file would also fail its digest, but that would be invalidFile; the broken transfer
    // has to be reported first.
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::downloadFailed);
}

TEST_F (FirmwareFileDownload, ANewDownloadReplacesTheHeldFileEvenWhenItFails)
{
    ASSERT_EQ (publishAndDownload (Tempivox, "1.4", tempivox14().build()), FileFetchResult::ok);
    // The list entry stays, so the version is still known and the download is really attempted.
    server.remove ("/firmware-tempivox-1.4.fw");

    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::downloadFailed);
    EXPECT_FALSE (list.getFile().isLoaded());
}

TEST (FirmwareFileConnection, ARefusedConnectionIsAFailedDownload)
{
    // Nothing listens on this port, so the connection is refused. No list can be fetched from
    // there either, which is why the next line parses one.
    FirmwareList list ("http://127.0.0.1:" + juce::String (closedLoopbackPort()) + "/");
    // parse takes the entries without the FWLIST: word that the served list begins with.
    ASSERT_TRUE (list.parse ("1.4:" + FirmwareFile::digestOf (tempivox14().build())));
    EXPECT_EQ (list.downloadFile ("1.4"), FileFetchResult::downloadFailed);
}

TEST (FirmwareFileConnection, NeverContactsAServerOverPlainHttpOutside127001)
{
    // A list parsed rather than fetched is for no model.
    LoopbackHttpServer server;
    const auto file = tempivox14().setModel (Invalid).build();
    server.serve ("/firmware-invalid-1.4.fw", file);

    // The same server and port under another name, so the host in the address is all that differs
    // from the second half.
    FirmwareList byName ("http://localhost:" + juce::String (server.getPort()) + "/");
    ASSERT_TRUE (byName.parse ("1.4:" + FirmwareFile::digestOf (file)));
    EXPECT_EQ (byName.downloadFile ("1.4"), FileFetchResult::downloadFailed);
    // A failed result alone could have other causes; the empty request log shows that the file was
    // not asked for.
    EXPECT_TRUE (server.getRequests().isEmpty());

    FirmwareList byAddress (server.getBaseUrl());
    ASSERT_TRUE (byAddress.parse ("1.4:" + FirmwareFile::digestOf (file)));
    // The counterpart to the refusal: the same file and the same entry succeed by address, so
    // neither of them caused the failure above.
    EXPECT_EQ (byAddress.downloadFile ("1.4"), FileFetchResult::ok);
    EXPECT_EQ (server.getRequests(), juce::StringArray ("/firmware-invalid-1.4.fw"));
}
