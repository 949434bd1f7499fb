/*
 * Runs FirmwareList::fetch against real HTTP servers on the loopback address and checks the result
 * code, the stored entries and the requests that arrived. Tests on the shared fixture first set
 * what the server answers, then fetch, then look at the list and at the server's record of
 * requests. The record grows with each fetch, so tests that compare it more than once clear it in
 * between. The last three tests build their own lists, because there the address itself, or what
 * listens on it, decides the outcome.
 */
#include "firmware/FirmwareList.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using Larkspur::Testing::LoopbackHttpServer;

namespace
{
// Sixteen characters four times make 64 hex digits, the one digest length a list may have; the
// 63-digit and 65-digit cases below are built from this value.
const juce::String digestA = juce::String::repeatedString ("0123456789abcdef", 4);
const juce::String digestB = juce::String::repeatedString ("fedcba9876543210", 4);

std::string str (const juce::String& s) { return s.toStdString(); }

class FirmwareListFetch : public ::testing::Test
{
protected:
    /** Serves body at the list address and fetches the Tempivox list. */
    ListFetchResult fetchBody (const std::string& body, int status = 200)
    {
        // The answer is set anew on each call, so a test can send many bodies through the same
        // server and the same list.
        server.serve ("/", body, status);
        return list.fetch (Tempivox, false, false);
    }

    LoopbackHttpServer server;
    // Must stay below the server: members are constructed in the order of their declaration, and
    // the base URL is asked of a finished server.
    FirmwareList list{ server.getBaseUrl() };
};
} // namespace

TEST_F (FirmwareListFetch, SendsTheQueryForTheModelAndFlags)
{
    struct Case
    {
        int32_t model;
        bool beta, alpha;
        const char* target;
        // What getModel() must return afterwards. A number that is no known model is stored as
        // Invalid and also sent as such: 5 goes out as deviceid=0.
        int32_t storedModel;
    };

    const Case cases[] = {
        { Tempivox, false, false, "/?deviceid=1", Tempivox },
        { QuilloII, false, false, "/?deviceid=16", QuilloII },
        { QuilloII, true, false, "/?deviceid=16&beta=1", QuilloII },
        { Tempivox, false, true, "/?deviceid=1&alpha=1", Tempivox },
        { Tempivox, true, true, "/?deviceid=1&beta=1&alpha=1", Tempivox },
        { Invalid, false, false, "/?deviceid=0", Invalid },
        { 5, true, false, "/?deviceid=0&beta=1", Invalid },
    };

    // One valid list serves all cases, since only the request and the stored model are of interest
    // here.
    server.serve ("/", "FWLIST:1.4:" + str (digestA));

    for (const auto& c : cases)
    {
        // Without this the record would still hold the earlier cases' requests, and the comparison
        // with a single target would fail from the second case on.
        server.clearRequests();
        EXPECT_EQ (list.fetch (c.model, c.beta, c.alpha), ListFetchResult::ok) << c.target;
        // An array of one string: the fetch must send exactly one request, with beta ahead of
        // alpha when both are set.
        EXPECT_EQ (server.getRequests(), juce::StringArray (c.target));
        EXPECT_EQ (list.getModel(), c.storedModel) << c.target;
    }
}

TEST_F (FirmwareListFetch, JudgesTheBody)
{
    const auto a = str (digestA);
    const auto b = str (digestB);

    struct Case
    {
        std::string body;
        ListFetchResult expected;
        const char* why;
    };

    // The accepted form is "FWLIST:" at the very first byte, then entries of version, colon and
    // digest with a semicolon between them. White space is allowed around a version or a digest,
    // but not before the prefix. One bad entry makes the whole list invalid, as the last case
    // shows with two good entries before it. An empty body is a failed download and not an invalid
    // list.
    const Case cases[] = {
        { "", ListFetchResult::downloadFailed, "empty body" },
        { "FWLIST:", ListFetchResult::invalidList, "no entries" },
        { "FWLIST:1.4:" + a, ListFetchResult::ok, "one entry" },
        { "FWLIST:1.4:" + a + "\n", ListFetchResult::ok, "line break after the last digest" },
        { "FWLIST: 1.4 :\t" + a + " \r\n", ListFetchResult::ok, "white space around both parts" },
        { "fwlist:1.4:" + a, ListFetchResult::invalidList, "prefix in lower case" },
        { " FWLIST:1.4:" + a, ListFetchResult::invalidList, "space before the prefix" },
        { "\nFWLIST:1.4:" + a, ListFetchResult::invalidList, "line break before the prefix" },
        { "<html>Not here</html>", ListFetchResult::invalidList, "no prefix at all" },
        { "FWLIST:1.4:" + a + ";", ListFetchResult::invalidList, "trailing separator" },
        { "FWLIST:1.4:" + a + ";;1.5:" + b, ListFetchResult::invalidList, "two adjacent separators" },
        { "FWLIST:;1.4:" + a, ListFetchResult::invalidList, "leading separator" },
        { "FWLIST:1.4" + a, ListFetchResult::invalidList, "no colon" },
        { "FWLIST:1.4:" + a + ":x", ListFetchResult::invalidList, "two colons" },
        { "FWLIST:1.4:" + a + ",1.5:" + b, ListFetchResult::invalidList, "wrong separator" },
        { "FWLIST:1.4:" + a.substr (1), ListFetchResult::invalidList, "63-digit digest" },
        { "FWLIST:1.4:" + a + "0", ListFetchResult::invalidList, "65-digit digest" },
        { "FWLIST:1.4:" + a.substr (1) + "g", ListFetchResult::invalidList, "digest with a non-hex digit" },
        { "FWLIST:1.4:", ListFetchResult::invalidList, "empty digest" },
        { "FWLIST:1.04:" + a, ListFetchResult::invalidList, "non-canonical version" },
        { "FWLIST:1.4-rc:" + a, ListFetchResult::invalidList, "unknown tag" },
        { "FWLIST:128.0:" + a, ListFetchResult::invalidList, "major out of range" },
        { "FWLIST::" + a, ListFetchResult::invalidList, "empty version" },
        { "FWLIST:1.4:" + a + ";1.5:" + b + ";1.6-beta:x", ListFetchResult::invalidList, "bad last entry" },
    };

    // The list is not renewed between cases, so a result must not depend on what the fetch before
    // it left behind.
    for (const auto& c : cases)
        EXPECT_EQ (fetchBody (c.body), c.expected) << c.why;
}

TEST_F (FirmwareListFetch, StoresEntriesNewestFirstWithLowerCaseDigests)
{
    const auto upper = str (digestB.toUpperCase());
    // The body is in ascending order, so the expected order cannot come from keeping the entries
    // as they arrive. Versions 1.9 and 1.10 tell a comparison by number from one by text, which
    // would put 1.9 first. The beta of 1.5 has to come after the release 1.5.
    const auto body = "FWLIST:1.4:" + str (digestA) + ";1.5-beta:" + upper + ";1.5:" + str (digestA) + ";1.9:" + str (digestA) +
                      ";1.10:" + str (digestB) + "\n";

    ASSERT_EQ (fetchBody (body), ListFetchResult::ok);
    EXPECT_EQ (list.getVersionStrings(), juce::StringArray ({ "1.10", "1.9", "1.5", "1.5-beta", "1.4" }));
    EXPECT_EQ (list.getEntry (0).sha256, digestB);
    // Entry 3 of the sorted list is 1.5-beta, whose digest was sent in upper case; it must equal
    // the lower-case original.
    EXPECT_EQ (list.getEntry (3).sha256, digestB);
    EXPECT_EQ (list.getEntry (3).version.getCode(), 0x4085);
}

TEST_F (FirmwareListFetch, EachFetchStartsFromAnEmptyList)
{
    // Fills the list first, so that the count of 0 at the end shows that even a failed download
    // removes the old entries.
    ASSERT_EQ (fetchBody ("FWLIST:1.4:" + str (digestA)), ListFetchResult::ok);
    ASSERT_EQ (list.getNumEntries(), 1);

    EXPECT_EQ (fetchBody ("", 200), ListFetchResult::downloadFailed);
    EXPECT_EQ (list.getNumEntries(), 0);
}

TEST_F (FirmwareListFetch, TheStatusIsNoReasonOfItsOwnTheBodyDecides)
{
    // An error page is not a list; only an empty body is a failed download.
    const auto validList = "FWLIST:1.4:" + str (digestA);

    struct Case
    {
        std::string body;
        ListFetchResult expected;
        int entries;
    };

    const Case cases[] = {
        { "", ListFetchResult::downloadFailed, 0 },
        { "Internal error", ListFetchResult::invalidList, 0 },
        { "<html><body>404 Not Found</body></html>", ListFetchResult::invalidList, 0 },
        { validList, ListFetchResult::ok, 1 },
    };

    // Each status goes through all four bodies, 20 fetches in all. The valid list comes last, so
    // the next status begins with an empty body on a list that holds one entry, and that entry has
    // to be gone afterwards.
    for (auto status : { 200, 404, 500, 503, 403 })
    {
        for (const auto& c : cases)
        {
            EXPECT_EQ (fetchBody (c.body, status), c.expected) << status << ": " << c.body;
            EXPECT_EQ (list.getNumEntries(), c.entries) << status << ": " << c.body;
        }
    }
}

TEST_F (FirmwareListFetch, DoesNotFollowARedirect)
{
    // A valid list waits at the target, so a fetch that followed the redirect would return ok and
    // not downloadFailed.
    server.serve ("/moved", "FWLIST:1.4:" + str (digestA));

    for (auto status : { 301, 302, 307, 308 })
    {
        server.redirect ("/", "/moved", status);
        server.clearRequests();
        EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::downloadFailed) << status;
        // A followed redirect would also show up here, as a second request for /moved.
        EXPECT_EQ (server.getRequests(), juce::StringArray ("/?deviceid=1")) << status;
    }

    // The redirect's own page is judged like any other body.
    server.handle ("/",
                   [] (const httplib::Request&, httplib::Response& res)
                   {
                       res.set_redirect ("/moved", 302);
                       res.set_content ("<a href=\"/moved\">Moved</a>", "text/html");
                   });
    server.clearRequests();
    // This time the redirect carries a page. It is not empty, so the download counts as done, but
    // it lacks the prefix and is therefore no list.
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::invalidList);
    EXPECT_EQ (server.getRequests(), juce::StringArray ("/?deviceid=1"));
}

TEST_F (FirmwareListFetch, ABodyBeyondAnyRealListIsInvalidAndNotReadToTheEnd)
{
    // Valid but for its size: trailing white space after the digest is allowed.
    const auto entry = "FWLIST:1.4:" + str (digestA);

    // The limit itself is still accepted; only the much larger body below is refused.
    server.serveStreamed ("/", entry, FirmwareList::maxListSize);
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::ok);

    // 256 MiB. The check at the end allows less than 64 MiB to have been sent, which leaves ample
    // room for data that was already in socket buffers when the client stopped reading.
    const size_t endless = 256 * 1024 * 1024;
    const auto progress = server.serveStreamed ("/", entry, endless);
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::invalidList);

    // The server may still be sending when fetch returns, so its count is final only once the
    // stream has ended.
    ASSERT_TRUE (progress->waitUntilEnded (10000));
    EXPECT_LT (progress->bytesSent.load(), endless / 4);
}

TEST_F (FirmwareListFetch, AResponseCutShortIsAFailedDownload)
{
    // The first entry arrives whole, so the part alone would parse as a list.
    const auto whole = "FWLIST:1.4:" + str (digestA) + ";1.5:" + str (digestB);
    // With these digests the part is 75 of the 144 bytes: everything before the semicolon, which
    // is a complete list of one entry.
    const auto part = whole.substr (0, whole.find (';'));

    server.handle ("/",
                   [whole, part] (const httplib::Request&, httplib::Response& res)
                   {
                       // Announces the full 144 bytes as the content length. This is what lets the
                       // client notice that the body is incomplete.
                       res.set_content_provider (whole.size(),
                                                 "text/plain",
                                                 [part] (size_t offset, size_t, httplib::DataSink& sink)
                                                 {
                                                     // The first call writes the part and returns true.
                                                     // The library then asks for the rest at offset 75,
                                                     // and the false returned there ends the response
                                                     // early.
                                                     if (offset == 0)
                                                         sink.write (part.data(), part.size());

                                                     return offset == 0; // then drop the connection
                                                 });
                   });

    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::downloadFailed);
    EXPECT_EQ (list.getNumEntries(), 0);
}

TEST (FirmwareListConnection, ARefusedConnectionIsAFailedDownload)
{
    FirmwareList list ("http://127.0.0.1:" + juce::String (Testing::closedLoopbackPort()) + "/");
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::downloadFailed);
}

TEST (FirmwareListConnection, GivesUpOnAServerThatNeverAccepts)
{
    Testing::UnresponsiveListener listener;
    FirmwareList list ("http://127.0.0.1:" + juce::String (listener.getPort()) + "/");

    // The counter is an unsigned 32-bit number, so the difference below stays right even if it
    // wraps round during the test.
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (list.fetch (Tempivox, false, false), ListFetchResult::downloadFailed);

    // Not a speed goal: without its own time-out the attempt would hang in
    // the kernel's SYN retries for about two minutes.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 30000u);
}

TEST (FirmwareListConnection, NeverContactsAServerOverPlainHttpOutside127001)
{
    LoopbackHttpServer server;
    // A valid list, so that contacting the server by name would give ok and could not pass for a
    // failure.
    server.serve ("/", "FWLIST:1.4:" + str (digestA));

    // The same server by name: curl would reach it, but "localhost" is
    // resolved and so could be any host.
    FirmwareList byName ("http://localhost:" + juce::String (server.getPort()) + "/");
    EXPECT_EQ (byName.fetch (Tempivox, false, false), ListFetchResult::downloadFailed);
    EXPECT_EQ (byName.getNumEntries(), 0);
    // The failed fetch must not have reached the server at all; a request whose answer was thrown
    // away would be recorded here.
    EXPECT_TRUE (server.getRequests().isEmpty());

    // The counterpart: the same server does answer when addressed by number, so the failure above
    // was due to the name. The record was not cleared, so its single request also confirms that
    // the fetch by name sent none.
    FirmwareList byAddress (server.getBaseUrl());
    EXPECT_EQ (byAddress.fetch (Tempivox, false, false), ListFetchResult::ok);
    EXPECT_EQ (server.getRequests(), juce::StringArray ("/?deviceid=1"));
}
