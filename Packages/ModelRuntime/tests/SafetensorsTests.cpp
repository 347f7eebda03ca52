// The safetensors reader and writer: round trips and a table of malformed files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/sharedprotocol/testing/ThrownKind.h"
#include "Reference.h"
#include "murnvale/modelruntime/Safetensors.h"

namespace murnvale::rt {
namespace {

// Checks the safetensors codec in both directions: tensors are encoded, read back and compared
// byte for byte, then hand-built malformed files must each be refused with a fitting message. The
// helper here gives the reader a view into a string without copying, so the string has to live
// until the read returns. Several tests pass a temporary and use the tensors after it is gone, so
// a read result must not point into its input. The tests that touch the disk share one folder per
// process and remove it at their end.
std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The process id keeps test processes running side by side out of each other's files. Within one
// process each call gives the same path, and creating a folder that already exists is no error.
std::filesystem::path tempFolder() {
    auto p = std::filesystem::temp_directory_path() / ("murnvale-st-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
}

// The mix aims at layout edges: BF16 {3, 5} takes 30 bytes, the scalar has no dimensions, {0, 4}
// has no bytes at all, and the U32 values above 2147483647 would change if they passed through a
// signed 32-bit type.
std::map<std::string, Tensor> sample() {
    return {
        {"a.bf16", testing::randomTensor({3, 5}, DType::BF16, 1)},
        {"b.f32", testing::randomTensor({2, 2, 2}, DType::F32, 2)},
        {"c.u32", Tensor::fromU32({4}, std::vector<std::uint32_t>{0, 1, 0xdeadbeef, 0xffffffff})},
        {"d.i32", Tensor::fromInts({2, 1}, std::vector<int>{-7, 2147483647})},
        {"e.scalar", Tensor::scalar(3.5)},
        {"f.empty", Tensor::zeros(DType::F32, {0, 4})},
        {"g.bool", Tensor::fromInts({3}, std::vector<int>{1, 0, 1}, DType::Bool)},
    };
}

// Equal sizes plus a lookup of every name of `a` in `b` prove that the key sets match; a missing
// name makes `at` throw. Values are compared as bytes, so even the sign of a zero must survive.
void expectSame(const std::map<std::string, Tensor>& a, const std::map<std::string, Tensor>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, t] : a) {
        const Tensor& u = b.at(name);
        EXPECT_EQ(u.dtype(), t.dtype()) << name;
        EXPECT_EQ(u.shape(), t.shape()) << name;
        EXPECT_EQ(0, std::memcmp(u.contiguous().raw(), t.contiguous().raw(), t.nbytes())) << name;
    }
}

TEST(Safetensors, RoundTripsThroughBytesAndFiles) {
    const auto tensors = sample();
    const std::map<std::string, std::string> metadata{{"format", "pt"}, {"note", "测试"}};
    const std::string bytes = encodeSafetensors(tensors, metadata);
    std::uint64_t headerLength;
    std::memcpy(&headerLength, bytes.data(), 8);
    // The data area starts at 8 + headerLength, so a length that is a multiple of 8 puts the first
    // tensor byte on an 8-byte boundary.
    EXPECT_EQ(headerLength % 8, 0u);
    auto read = readSafetensors(bytesOf(bytes));
    expectSame(tensors, read.tensors);
    EXPECT_EQ(read.metadata, metadata);

    const auto file = tempFolder() / "round.safetensors";
    writeSafetensors(file, tensors);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto fromFile = readSafetensors(file);
    expectSame(tensors, fromFile.tensors);
    EXPECT_TRUE(fromFile.metadata.empty());
    // A view (non-contiguous) is written as its values.
    Tensor t = testing::randomTensor({4, 6}, DType::F32, 3);
    // The transposed view walks its storage with strides, so writing that storage straight out
    // would give the values in the order of {4, 6} instead of {6, 4}.
    auto again = readSafetensors(bytesOf(encodeSafetensors({{"t", t.transpose({1, 0})}})));
    EXPECT_EQ(again.tensors.at("t").toFloats(), t.transpose({1, 0}).contiguous().toFloats());
    std::filesystem::remove_all(file.parent_path());
}

// Builds a file by hand: the header length as 8 little-endian bytes, the header unpadded, then the
// data. A 7-byte header such as {"w":3} gives the bytes 7, 0, 0 and so on. The default data area
// is 64 bytes, which the offsets in the table are chosen against.
std::string withHeader(const std::string& header, const std::string& data = std::string(64, '\0')) {
    std::string out(8, '\0');
    const std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + header + data;
}

TEST(Safetensors, RefusesMalformedInput) {
    const std::string good = encodeSafetensors({{"w", Tensor::zeros(DType::F32, {2, 2})}});
    std::string longLength = good;
    // Setting the two low bytes makes the length 65535: past the end of this small file, yet under
    // the 100 MiB limit, so the other length error is not the one met.
    longLength[0] = static_cast<char>(0xff);
    longLength[1] = static_cast<char>(0xff);
    std::string hugeLength(8, '\0');
    hugeLength[3] = 0x07;  // 0x07000000 bytes, beyond 100 MiB
    hugeLength.resize(64);
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    };
    // Each row breaks one rule and keeps the rest valid, so that the intended check answers.
    // "offsets outside" has shape 32, which needs exactly the 128 bytes it names, but the area
    // holds 64. "overflowing shape" multiplies 2^32 by 2^32, which wraps to 0 in 64 bits. "size
    // mismatch" offers 4 bytes where three BF16 values need 6.
    const Case cases[] = {
        {"short", std::string(5, '\0'), "shorter"},
        {"truncated", good.substr(0, good.size() - 3), "outside the data area"},
        {"length past end", longLength, "passes the end"},
        {"length over limit", hugeLength, "over 100 MiB"},
        {"not json", withHeader("{\"w\": "), "not UTF-8 JSON"},
        {"invalid utf-8", withHeader("{\"\xff\": 1}"), "not UTF-8 JSON"},
        {"not an object", withHeader("[1, 2]"), "not a JSON object"},
        {"duplicate", withHeader(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"w":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})"), "twice"},
        {"unknown dtype", withHeader(R"({"w":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})"), "unknown dtype"},
        {"fractional shape", withHeader(R"({"w":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})"), "shape entry"},
        {"boolean shape", withHeader(R"({"w":{"dtype":"F32","shape":[true],"data_offsets":[0,4]}})"), "shape entry"},
        {"negative shape", withHeader(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})"), "shape entry"},
        {"overflowing shape", withHeader(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})"), "overflows"},
        {"offsets outside", withHeader(R"({"w":{"dtype":"F32","shape":[32],"data_offsets":[0,128]}})"), "outside the data area"},
        {"offsets reversed", withHeader(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})"), "outside the data area"},
        {"offsets not integers", withHeader(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0]}})"), "two non-negative"},
        {"size mismatch", withHeader(R"({"w":{"dtype":"BF16","shape":[3],"data_offsets":[0,4]}})"), "the shape needs 6"},
        {"overlap", withHeader(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})"), "overlaps"},
        {"metadata not a map", withHeader(R"({"__metadata__":{"k":1}})"), "not a string"},
        {"metadata not an object", withHeader(R"({"__metadata__":"x"})"), "not an object"},
        {"entry not an object", withHeader(R"({"w":3})"), "not an object"},
    };
    for (const auto& c : cases) {
        try {
            readSafetensors(bytesOf(c.bytes), "case.safetensors");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const MurnvaleError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::modelFile) << c.what;
            const std::string& m = e.message();
            EXPECT_NE(m.find("case.safetensors"), std::string::npos) << c.what << ": " << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << c.what << ": " << m;
        }
    }
    // Errors name the tensor, and unaligned data offsets are read correctly.
    try {
        // Index 8 is the "unknown dtype" row, so a row inserted before it shifts this index.
        readSafetensors(bytesOf(cases[8].bytes), "x");
    } catch (const MurnvaleError& e) {
        EXPECT_NE(e.message().find("tensor \"w\""), std::string::npos);
    }
    std::string data(16, '\0');
    const float v = 1.25f;
    // The float lies at bytes 3 to 6, matching the offsets [3,7], whose end is exclusive. 1.25 is
    // exact in binary, so plain equality holds.
    std::memcpy(data.data() + 3, &v, 4);
    auto odd = readSafetensors(bytesOf(withHeader(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[3,7]}})", data)));
    EXPECT_EQ(odd.tensors.at("w").item(), 1.25);
    // Every dtype of the format is kept as read.
    auto f16 = readSafetensors(bytesOf(withHeader(R"({"h":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},"i":{"dtype":"I64","shape":[1],"data_offsets":[8,16]}})")));
    EXPECT_EQ(f16.tensors.at("h").dtype(), DType::F16);
    EXPECT_EQ(f16.tensors.at("i").dtype(), DType::I64);
}

TEST(Safetensors, FileErrorsNameTheFile) {
    const auto folder = tempFolder();
    const auto file = folder / "bad.safetensors";
    // The explicit length 10 keeps the zero bytes, where a plain C string would end after the
    // first byte. The header claims 16 bytes and only 2 follow. The temporary stream closes at the
    // end of the statement, so the file is complete before it is read.
    std::ofstream(file, std::ios::binary) << std::string("\x10\0\0\0\0\0\0\0{}", 10);
    try {
        readSafetensors(file);
        ADD_FAILURE() << "accepted";
    } catch (const MurnvaleError& e) {
        EXPECT_NE(e.message().find("bad.safetensors"), std::string::npos);
    }
    EXPECT_EQ(murnvale::testing::thrownKind([&] { readSafetensors(folder / "missing.safetensors"); }), ErrorKind::modelFile);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace murnvale::rt
