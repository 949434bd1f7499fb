// The signature check against what Debian's minisign tool writes and reads:
// its signatures verify here, ours verify there, and every change to a signed
// file, its signature or its trusted comment is refused with its own verdict.

#include "signing/SignatureCheck.h"
#include "signing/MinisignSignature.h"
#include "tests/support/ToolProcess.h"
#include "tools/MinisignSecretKey.h"
#include "tools/MinisignSigner.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Larkspur;
using Larkspur::Testing::ToolProcess;

namespace
{
const juce::String minisignTool ("/usr/bin/minisign");

// JUCE returns an empty string for a file it can't read, so a signature the tool failed to write
// turns up as a parse failure in the test.
std::string readText (const juce::File& file) { return file.loadFileAsString().toStdString(); }

// Takes the file as a pointer and a length because the test content has a zero byte in it: as a C
// string it would end after six characters.
SignatureVerdict verify (const MinisignPublicKey& key, const std::string& data, const std::string& sig, const std::string& name)
{
    return SignatureCheck::verify (key, data.data(), data.size(), sig, name);
}

/** A key pair and a firmware-like file made by the minisign tool in a
    folder of their own. */
class MinisignTool : public ::testing::Test
{
protected:
    // A failed ASSERT here makes googletest skip the test body, so the tests can dereference key
    // and use the files made here without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE (juce::File (minisignTool).existsAsFile()) << "scripts/setup.sh installs minisign";
        // -W makes a secret key without a password. The tool would otherwise ask for one here and
        // again at each -S, with nobody there to answer.
        ASSERT_EQ (run ({ "-G", "-W", "-p", path ("maker.pub"), "-s", path ("maker.key") }), 0);
        ASSERT_TRUE (file ("firmware-tempivox-1.5.fw").replaceWithData (content.data(), content.size()));

        const auto parsed = MinisignPublicKey::fromText (readText (file ("maker.pub")));
        ASSERT_TRUE (parsed.has_value());
        key.emplace (*parsed);
    }

    int run (const juce::StringArray& arguments)
    {
        juce::String output;
        return ToolProcess::run (minisignTool, arguments, output);
    }

    juce::File file (const juce::String& name) const { return folder.getFile().getChildFile (name); }
    juce::String path (const juce::String& name) const { return file (name).getFullPathName(); }

    // Ties the folder to the fixture's lifetime. createTempFile only picks an unused name, so the
    // constructor makes the directory; the destructor removes it, secret keys included, even after
    // a failed ASSERT. Each test gets a new fixture and with it new keys.
    struct Folder
    {
        Folder() { dir.createDirectory(); }
        ~Folder() { dir.deleteRecursively(); }
        juce::File getFile() const { return dir; }
        juce::File dir = juce::File::createTempFile ("minisign");
    } folder;

    // 3008 bytes. The explicit length of 8 keeps the zero byte and the 0x01 after it, which a
    // plain literal would lose, and 3000 bytes of 0x5A follow.
    const std::string content = std::string ("Vex FW\0\x01", 8) + std::string (3000, '\x5a');
    std::optional<MinisignPublicKey> key;
};
} // namespace

TEST_F (MinisignTool, ItsPrehashedAndLegacySignaturesVerify)
{
    const auto fw = path ("firmware-tempivox-1.5.fw");
    // Without -x the tool writes the signature beside the file, under its name plus .minisig,
    // which is read back below. -l asks for the legacy form, and -x keeps that second signature
    // from replacing the first.
    ASSERT_EQ (run ({ "-S", "-s", path ("maker.key"), "-m", fw }), 0);
    ASSERT_EQ (run ({ "-S", "-l", "-s", path ("maker.key"), "-m", fw, "-x", path ("legacy.minisig") }), 0);

    const auto prehashed = readText (file ("firmware-tempivox-1.5.fw.minisig"));
    const auto legacy = readText (file ("legacy.minisig"));

    EXPECT_EQ (MinisignSignature::fromText (prehashed)->algorithm, MinisignSignature::Algorithm::prehashed);
    EXPECT_EQ (MinisignSignature::fromText (legacy)->algorithm, MinisignSignature::Algorithm::legacy);
    EXPECT_EQ (MinisignSignature::fromText (prehashed)->fileNames(), std::vector<std::string>{ "firmware-tempivox-1.5.fw" });

    for (const auto* sig : { &prehashed, &legacy })
    {
        EXPECT_EQ (verify (*key, content, *sig, "firmware-tempivox-1.5.fw"), SignatureVerdict::valid);
        // Parsing and writing give back the tool's file byte for byte.
        EXPECT_EQ (MinisignSignature::fromText (*sig)->toText(), *sig);
    }

    // The key id reads as the tool prints it in the public key's comment.
    EXPECT_NE (readText (file ("maker.pub")).find (key->keyIdText()), std::string::npos);
}

TEST_F (MinisignTool, VerifiesWhatOurSignerWritesAndSignsWithOurKeys)
{
    const auto secret = MinisignSecretKey::fromText (readText (file ("maker.key")));
    ASSERT_TRUE (secret.has_value());
    EXPECT_EQ (secret->publicKey(), *key);

    // The tool gets no flag for the algorithm, so it has to recognise it from the signature our
    // signer wrote.
    for (const auto algorithm : { MinisignSignature::Algorithm::prehashed, MinisignSignature::Algorithm::legacy })
    {
        const auto sig =
            MinisignSigner::signFile (*secret, content.data(), content.size(), "firmware-tempivox-1.5.fw", algorithm);
        ASSERT_TRUE (file ("ours.minisig").replaceWithText (sig));
        EXPECT_EQ (run ({ "-V", "-p", path ("maker.pub"), "-m", path ("firmware-tempivox-1.5.fw"), "-x", path ("ours.minisig") }),
                   0);
    }

    // A key pair of ours, written as minisign writes one, signs with the tool.
    const auto ours = MinisignSecretKey::generate();
    ASSERT_TRUE (file ("ours.key").replaceWithText (ours.toFileText()));
    ASSERT_EQ (MinisignSecretKey::fromText (ours.toFileText())->publicKey(), ours.publicKey());
    ASSERT_EQ (run ({ "-S", "-s", path ("ours.key"), "-m", path ("firmware-tempivox-1.5.fw"), "-x", path ("by-tool.minisig") }),
               0);
    // The public key was never handed to the tool, so the signature verifies only if the tool read
    // the same key pair out of our secret key file.
    EXPECT_EQ (verify (ours.publicKey(), content, readText (file ("by-tool.minisig")), "firmware-tempivox-1.5.fw"),
               SignatureVerdict::valid);
}

TEST_F (MinisignTool, EveryChangeIsRefusedWithItsVerdict)
{
    // A trusted comment with a fixed time, so that a case below can change just its last digit, 4
    // to 5, and still name the same file. The refusal then comes from the global signature and not
    // from the name.
    ASSERT_EQ (run ({ "-S",
                      "-s",
                      path ("maker.key"),
                      "-m",
                      path ("firmware-tempivox-1.5.fw"),
                      "-t",
                      "timestamp:1797572794\tfile:firmware-tempivox-1.5.fw\thashed" }),
               0);
    const auto sig = readText (file ("firmware-tempivox-1.5.fw.minisig"));
    const auto lines = juce::StringArray::fromLines (juce::String (sig));
    const auto other = MinisignSecretKey::generate();

    // Works on a copy, so content stays as signed. At index 1500 the byte 0x5A becomes 0x5B.
    auto flipBit = [] (std::string s, size_t index)
    {
        s[index] = static_cast<char> (s[index] ^ 0x01);
        return s;
    };

    // A base64 character that stays valid when changed, inside a line.
    auto changeLine = [&] (int line, size_t column)
    {
        auto changed = lines;
        auto text = changed[line].toStdString();
        // An A turns into B and anything else into A, so the character is sure to differ and still
        // be base64. The line decodes to the same length, and the verdict comes from a check of
        // the content and not from the parser.
        text[column] = text[column] == 'A' ? 'B' : 'A';
        changed.set (line, juce::String (text));
        return (changed.joinIntoString ("\n") + "\n").toStdString();
    };

    auto withTrustedComment = [&] (const std::string& comment)
    {
        auto changed = lines;
        changed.set (2, juce::String ("trusted comment: ") + juce::String (comment));
        return (changed.joinIntoString ("\n") + "\n").toStdString();
    };

    struct Case
    {
        const char* why;
        std::string data;
        std::string signature;
        std::string name;
        SignatureVerdict expected;
    };

    const std::string name = "firmware-tempivox-1.5.fw";
    // The signature line holds two bytes of algorithm, eight of key id and 64 of signature. Column
    // 5 carries bits 30 to 35, in bytes 3 and 4, which are part of the key id, so the verdict is
    // otherKey; column 40 starts at bit 240, in byte 30, inside the signature. Cutting ten
    // characters off the end takes the newline and nine base64 characters, which leaves too few
    // for the 64 bytes of a global signature.
    const Case cases[] = {
        { "as signed", content, sig, name, SignatureVerdict::valid },
        { "line ends of another system",
          content,
          juce::String (sig).replace ("\n", "\r\n").toStdString(),
          name,
          SignatureVerdict::valid },
        { "a flipped bit in the file", flipBit (content, 1500), sig, name, SignatureVerdict::badSignature },
        { "a byte more in the file", content + "\n", sig, name, SignatureVerdict::badSignature },
        { "a changed signature", content, changeLine (1, 40), name, SignatureVerdict::badSignature },
        { "a changed key id", content, changeLine (1, 5), name, SignatureVerdict::otherKey },
        { "a changed trusted comment",
          content,
          withTrustedComment ("timestamp:1797572795\tfile:firmware-tempivox-1.5.fw\thashed"),
          name,
          SignatureVerdict::badTrustedComment },
        { "a changed global signature", content, changeLine (3, 20), name, SignatureVerdict::badTrustedComment },
        { "another key's signature",
          content,
          MinisignSigner::signFile (other, content.data(), content.size(), name),
          name,
          SignatureVerdict::otherKey },
        { "signed for another file", content, sig, "firmware-tempivox-1.6.fw", SignatureVerdict::otherFile },
        { "empty", content, "", name, SignatureVerdict::unreadable },
        { "cut after the signature line",
          content,
          (lines[0] + "\n" + lines[1] + "\n").toStdString(),
          name,
          SignatureVerdict::unreadable },
        { "cut inside the global signature", content, sig.substr (0, sig.size() - 10), name, SignatureVerdict::unreadable },
        { "an HTML error page",
          content,
          "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body>Not Found</body></html>\n",
          name,
          SignatureVerdict::unreadable },
        { "no untrusted comment line", content, sig.substr (sig.find ('\n') + 1), name, SignatureVerdict::unreadable },
    };

    for (const auto& c : cases)
        EXPECT_EQ (verify (*key, c.data, c.signature, c.name), c.expected) << c.why;
}

// Signs with our own key and needs no tool. The signature is good in each case, so a verdict other
// than valid can only come from the names in the trusted comment.
TEST (MinisignSignatureText, TrustedCommentNamesAreEveryFileField)
{
    const auto key = MinisignSecretKey::generate();
    const std::string data = "FWLIST:1.5:00";

    struct Case
    {
        const char* comment;
        SignatureVerdict expected;
    };

    // The name counts only as a whole field; a comment that names no file
    // (a maker's own -t text) leaves the name unchecked.
    const Case cases[] = {
        { "timestamp:1\tfile:firmware-tempivox.fwlist", SignatureVerdict::valid },
        { "release lists", SignatureVerdict::valid },
        { "timestamp:1\tfile:firmware-tempivox-beta.fwlist", SignatureVerdict::otherFile },
        { "file:firmware-tempivox.fwlist\tfile:firmware-quillo2.fwlist", SignatureVerdict::otherFile },
        { "timestamp:1\tfile:firmware-tempivox.fwlist.old", SignatureVerdict::otherFile },
        { "file:", SignatureVerdict::otherFile },
    };

    // In the case with two file fields one of them matches and the file is still refused, so a
    // match doesn't outweigh a second name. An empty file field counts as a name that doesn't
    // match.
    for (const auto& c : cases)
    {
        const auto sig = MinisignSigner::sign (key, data.data(), data.size(), c.comment).toText();
        EXPECT_EQ (SignatureCheck::verify (key.publicKey(), data.data(), data.size(), sig, "firmware-tempivox.fwlist"),
                   c.expected)
            << c.comment;
    }
}

TEST (MinisignPublicKeyText, ReadsTheKeyLineOrItsFileAndNothingElse)
{
    const auto key = MinisignSecretKey::generate().publicKey();
    const auto line = key.toLine();

    // A key is 42 bytes, two of algorithm, eight of key id and 32 of key: 42 / 3 * 4 = 56
    // characters without padding, so one character less or more can't be a whole key.
    EXPECT_EQ (line.size(), 56u);
    EXPECT_EQ (MinisignPublicKey::fromText (line), key);
    EXPECT_EQ (MinisignPublicKey::fromText (line + "\n"), key);
    EXPECT_EQ (MinisignPublicKey::fromText (key.toFileText()), key);

    auto secretLine = MinisignSecretKey::generate().toFileText();
    const char* refused[] = { "", "RW", "untrusted comment: x\n", "x\nRWQ\n" };

    for (const auto* text : refused)
        EXPECT_FALSE (MinisignPublicKey::fromText (text).has_value()) << text;

    EXPECT_FALSE (MinisignPublicKey::fromText (line.substr (0, 55))) << "one character short";
    EXPECT_FALSE (MinisignPublicKey::fromText (line + "A")) << "one character more";
    EXPECT_FALSE (MinisignPublicKey::fromText (" " + line)) << "white space inside the line";
    EXPECT_FALSE (MinisignPublicKey::fromText (secretLine)) << "a secret key";
    EXPECT_FALSE (MinisignPublicKey::fromText ("comment without prefix\n" + line));
}
