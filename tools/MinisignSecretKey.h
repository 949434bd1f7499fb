#pragma once

#include "signing/MinisignFormat.h"
#include "signing/MinisignPublicKey.h"

#include <array>
#include <optional>
#include <string>

namespace Larkspur
{
/** An Ed25519 secret key in minisign's file format, for the tools that sign
    in-process: the demo's catalogue and the tests. Only keys stored without
    a password (minisign -G -W) are read; the maker signs real firmware with
    the minisign tool itself. */
class MinisignSecretKey
{
public:
    using KeyBytes = std::array<uint8_t, MinisignFormat::secretKeySize>;

    /** A new key pair with a random key id. */
    static MinisignSecretKey generate();

    /** Reads a secret key file (its untrusted comment line, then the base64
        line) or the base64 line alone. Nothing for an encrypted key, a
        checksum that does not match (minisign -G -W writes none: zeros),
        or anything that is not a key. */
    static std::optional<MinisignSecretKey> fromText (const std::string& text);

    /** The file as minisign -G -W writes it; minisign can sign with it. */
    std::string toFileText() const;

    const MinisignPublicKey::KeyId& getKeyId() const noexcept { return keyId; }
    const KeyBytes& getKeyBytes() const noexcept { return secret; }

    /** The public half, with the same key id. */
    MinisignPublicKey publicKey() const;

private:
    MinisignSecretKey (const MinisignPublicKey::KeyId& id, const KeyBytes& key) : keyId (id), secret (key) {}

    std::array<uint8_t, MinisignFormat::keyChecksumSize> checksum() const;

    MinisignPublicKey::KeyId keyId;
    KeyBytes secret;
};
} // namespace Larkspur
