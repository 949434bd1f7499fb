#pragma once

#include "signing/MinisignFormat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Larkspur
{
/** An Ed25519 public key in minisign's format: what the maker's key is as a
    build setting and what `minisign -G` writes into its .pub file. */
class MinisignPublicKey
{
public:
    using KeyId = std::array<uint8_t, MinisignFormat::keyIdSize>;
    using KeyBytes = std::array<uint8_t, MinisignFormat::publicKeySize>;

    MinisignPublicKey (const KeyId& keyId, const KeyBytes& key) : id (keyId), bytes (key) {}

    /** Reads the key's base64 line alone (as `minisign -P` takes it), or a
        whole .pub file, whose first line is its untrusted comment. Nothing
        for anything else, or for an algorithm other than "Ed". */
    static std::optional<MinisignPublicKey> fromText (const std::string& text);

    /** The base64 line. */
    std::string toLine() const;

    /** A .pub file as minisign writes it. */
    std::string toFileText() const;

    const KeyId& getKeyId() const noexcept { return id; }
    const KeyBytes& getKeyBytes() const noexcept { return bytes; }

    /** The key id as minisign prints it: 16 upper-case hexadecimal digits,
        the stored little-endian number read most significant first. */
    std::string keyIdText() const;

    static std::string keyIdText (const KeyId& keyId);

    bool operator== (const MinisignPublicKey& other) const noexcept { return id == other.id && bytes == other.bytes; }

private:
    KeyId id;
    KeyBytes bytes;
};
} // namespace Larkspur
