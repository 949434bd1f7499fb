#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** What the bootloader gadget writes to its FunctionFS ep0 before it can be
    bound: one vendor-class interface with the request (bulk OUT) and response
    (bulk IN) endpoints, for full and high speed, and the interface's name.

    FunctionFS lets the UDC pick endpoint addresses in descriptor order. On
    dummy_hcd the first three bulk OUT endpoints it hands out are ep2, ep7 and
    ep12, so three unused bulk OUT endpoints come first: the request endpoint
    then gets ep1 (0x01) and the response endpoint ep1 IN (0x81), the addresses
    the bootloader has on the real device.

    One more bulk IN endpoint follows them, which the host never reads: the
    bootloader parks a byte in it to fill dummy_hcd's emulated IN FIFO (see
    BootloaderFunction). */
namespace Larkspur::RealStack::FunctionFsDescriptors
{
inline constexpr int decoyEndpoints = 3;

/** FunctionFS names endpoint files ep1, ep2, ... in descriptor order. */
inline constexpr int requestEndpointFile = decoyEndpoints + 1;
inline constexpr int responseEndpointFile = decoyEndpoints + 2;
inline constexpr int parkingEndpointFile = decoyEndpoints + 3;
inline constexpr int endpointCount = decoyEndpoints + 3;

inline constexpr uint16_t fullSpeedMaxPacket = 64;
inline constexpr uint16_t highSpeedMaxPacket = 512;

/** US English, the only language the strings come in. */
inline constexpr uint16_t stringsLanguage = 0x0409;

std::vector<uint8_t> descriptors();
std::vector<uint8_t> strings (const std::string& interfaceName);
} // namespace Larkspur::RealStack::FunctionFsDescriptors
