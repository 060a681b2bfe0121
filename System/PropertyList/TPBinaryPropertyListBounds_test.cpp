// Binary property lists whose sizes and counts disagree with the file: each
// one must be refused, never decoded from bytes that belong to the offset
// table or the trailer.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "System/PropertyList/TPPropertyList.h"

namespace {

// The header, `objects` as given, an offset table of `offsets` (one byte
// each) and a trailer claiming `count` objects of `offsetSize` bytes.
std::vector<uint8_t> assemble(const std::vector<uint8_t>& objects, const std::vector<uint8_t>& offsets,
                              unsigned offsetSize, uint64_t count) {
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    out.insert(out.end(), objects.begin(), objects.end());
    const uint64_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    uint8_t trailer[32] = {};
    trailer[6] = static_cast<uint8_t>(offsetSize);
    trailer[7] = 1;  // reference size
    for (int b = 0; b < 8; ++b) {
        trailer[8 + b] = static_cast<uint8_t>(count >> (8 * (7 - b)));
        trailer[24 + b] = static_cast<uint8_t>(table >> (8 * (7 - b)));
    }
    out.insert(out.end(), trailer, trailer + 32);
    return out;
}

// A single top object at offset 8, with its table entry.
std::vector<uint8_t> single(const std::vector<uint8_t>& object) { return assemble(object, {8}, 1, 1); }

TEST(TPBinaryPropertyListBounds, SizesThatReachIntoTheTableOrTrailerAreRefused) {
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
        const char* errorPart;
    };
    const std::vector<uint8_t> eightFalse(8, 0x08);
    const Row rows[] = {
        // Eight objects need eight table bytes; the table has one before the trailer.
        {"offset table longer than the space before the trailer", assemble(eightFalse, {8}, 1, 8), "overlaps"},
        // Three table entries, but the two object bytes cannot hold three objects.
        {"more objects than bytes in the object area", assemble({0x10, 0x01}, {8, 8, 8}, 1, 3), "object area"},
        {"8-byte integer with 2 bytes left", single({0x13, 0x00, 0x00}), "integer runs past"},
        {"4-byte integer with 3 bytes left", single({0x12, 0x00, 0x00, 0x00}), "integer runs past"},
        {"double with 4 bytes left", single({0x23, 0x00, 0x00, 0x00, 0x00}), "real runs past"},
        {"float with 2 bytes left", single({0x22, 0x00, 0x00}), "real runs past"},
        {"date with 7 bytes left", single({0x33, 0, 0, 0, 0, 0, 0, 0}), "date runs past"},
        {"4-byte UID with 1 byte left", single({0x83, 0x00}), "UID runs past"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_FALSE(TPPropertyListCreateWithData(row.file.data(), row.file.size(), nullptr, &error));
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    }
}

TEST(TPBinaryPropertyListBounds, ObjectsThatEndExactlyAtTheTableAreRead) {
    // The same shapes with every byte present decode: the checks are exact.
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
    };
    const Row rows[] = {
        {"8-byte integer", single({0x13, 0, 0, 0, 0, 0, 0, 0, 0x2A})},
        {"double", single({0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"date", single({0x33, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"4-byte UID", single({0x83, 0, 0, 0, 7})},
        {"eight objects, eight table entries", assemble(std::vector<uint8_t>(8, 0x08), {8, 9, 10, 11, 12, 13, 14, 15}, 1, 8)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_TRUE(TPPropertyListCreateWithData(row.file.data(), row.file.size(), nullptr, &error)) << error;
    }
}

}  // namespace
