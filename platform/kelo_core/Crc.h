#pragma once

#include <cstddef>
#include <cstdint>

// Checksums of the packet and private TCP formats. The device's other
// processes compute the same ones:
//   CRC-8/SMBUS:       poly 0x07,   init 0x00,   no reflection, xorout 0 ("123456789" -> 0xF4)
//   CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, xorout 0 ("123456789" -> 0x29B1)
uint8_t getcrc8(const void* data, size_t len);
uint16_t getcrc16(const void* data, size_t len);
// Continues a CRC-16 over more bytes: getcrc16(a+b) == getcrc16_continue(getcrc16(a), b).
uint16_t getcrc16_continue(uint16_t crc, const void* data, size_t len);
