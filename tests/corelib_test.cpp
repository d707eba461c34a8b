// Streams, strings and the fault injection the plug-in tests rely on.
#include <gtest/gtest.h>

#include <unistd.h>

#include "corelib/faults.h"
#include "corelib/filestream.h"
#include "corelib/memorystream.h"
#include "host/hoststring.h"
#include "host/memory.h"
#include "testsupport.h"

using namespace testing_support;

namespace {
// Copies the memory stream's whole contents into a vector, so EXPECT_EQ can compare it with
// kSample.
std::vector<uint8_t> Bytes(MemoryStream& s) { return {s.Data().begin(), s.Data().end()}; }

// Writes the same sequence through any stream.
void WriteSample(Stream& s) {
    // The same 16-bit and 32-bit values go out first little-endian and then big-endian, so 0x1234
    // becomes 34 12 and then 12 34.
    s.SetLittleEndian();
    s.WriteUInt16(0x1234);
    s.WriteUInt32(0xA1B2C3D4);
    s.SetBigEndian();
    s.WriteUInt16(0x1234);
    s.WriteUInt32(0xA1B2C3D4);
    s.WriteByte(0x7F);
    // After the 0x7F at offset 12 the position is 13, and seeking 5 moves it to 18. So 0xEE lands
    // at index 18, and indices 13 to 17 must read back as zeros.
    s.SeekRelative(5);  // past the end
    s.WriteByte(0xEE);
}

// The expected 19 bytes: 2+4 little-endian, 2+4 big-endian, 0x7F, five gap zeros and 0xEE.
const std::vector<uint8_t> kSample = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0x12, 0x34, 0xA1, 0xB2,
                                      0xC3, 0xD4, 0x7F, 0,    0,    0,    0,    0,    0xEE};
}  // namespace

TEST(Stream, ByteOrderAndGapReadBackAsZeros) {
    MemoryStream m;
    WriteSample(m);
    EXPECT_EQ(Bytes(m), kSample);
    EXPECT_EQ(m.Error(), ErrorCode::None);

    std::string path = TempDir() + "/sample.bin";
    {
        // The inner scope destroys f before ReadFile runs, so the test expects every byte, the gap
        // included, to be in the file once the FileStream is gone.
        FileStream f(path, FileStream::Mode::Write);
        WriteSample(f);
        EXPECT_FALSE(f.Failed());
    }
    EXPECT_EQ(ReadFile(path), kSample);

    FileStream in(path, FileStream::Mode::Read);
    uint16_t a = 0;
    uint32_t b = 0;
    // Only the first 12 bytes are read back, and the byte order switches at the same point where
    // the writer switched it.
    in.SetLittleEndian();
    EXPECT_TRUE(in.ReadUInt16(a));
    EXPECT_TRUE(in.ReadUInt32(b));
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0xA1B2C3D4u);
    in.SetBigEndian();
    EXPECT_TRUE(in.ReadUInt16(a));
    EXPECT_TRUE(in.ReadUInt32(b));
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0xA1B2C3D4u);
}

TEST(Stream, TrailingSeekPastEndExtendsFile) {
    std::string path = TempDir() + "/gap.bin";
    {
        FileStream f(path, FileStream::Mode::Write);
        f.WriteByte(1);
        // A seek past the end with no write after it still extends the file when it closes: 1 byte
        // plus 9 zeros gives 10 bytes.
        f.SeekRelative(9);
    }
    EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Stream, ReadingPastTheEndRecordsAnErrorAndGivesZeros) {
    std::vector<uint8_t> data = {1, 2, 3};
    MemoryStream m(data);
    uint8_t buf[5] = {9, 9, 9, 9, 9};
    // ReadBytes returns the count it actually read, 3 of the 5 asked for, and the test expects the
    // two missing bytes to be zeroed rather than left as 9.
    EXPECT_EQ(m.ReadBytes(buf, 5), 3u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
    EXPECT_EQ(m.Error(), ErrorCode::ReadPastEnd);
    uint8_t b = 7;
    // A failed single-byte read also sets its output to 0.
    EXPECT_FALSE(m.ReadByte(b));
    EXPECT_EQ(b, 0);
    // A seek back into the data lets ReadByte succeed again, even though the earlier ReadPastEnd
    // is still recorded.
    m.Seek(1);
    EXPECT_TRUE(m.ReadByte(b));
    EXPECT_EQ(b, 2);
}

TEST(Stream, LargeAndSmallFileReadsAgree) {
    std::vector<uint8_t> data(200000);
    // The i >> 9 term shifts the pattern every 512 bytes, so a chunk read from the wrong offset
    // gives different bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
    std::string path = TempDir() + "/big.bin";
    WriteFile(path, data);
    FileStream f(path, FileStream::Mode::Read);
    std::vector<uint8_t> got(data.size());
    std::size_t pos = 0;
    std::size_t chunk = 1;
    while (pos < data.size()) {
        std::size_t n = std::min(chunk, data.size() - pos);
        if (n == 1) f.ReadByte(got[pos]);
        else f.ReadBytes(got.data() + pos, n);
        pos += n;
        // Chunk sizes run 1, 4, 13, 40, 121 and so on, modulo 100003, so single-byte and block
        // reads alternate and cross buffer refills at varied offsets.
        chunk = chunk * 3 % 100003 + 1;
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(f.Error(), ErrorCode::None);
    // A backward seek after the full read must refill from the new position.
    f.Seek(150000);
    uint8_t b;
    f.ReadByte(b);
    EXPECT_EQ(b, data[150000]);
}

// Direct reads from the buffer, mixed with byte calls, give the file's bytes
// in order across buffer refills, and leave the position where they stop.
TEST(Stream, BufferedViewAgreesWithByteReads) {
    std::vector<uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 11));
    std::string path = TempDir() + "/view.bin";
    WriteFile(path, data);
    FileStream file(path, FileStream::Mode::Read);
    MemoryStream memory(data);
    // The same loop runs over a file stream and a memory stream that hold the same bytes, so both
    // must keep the Buffered and Consume contract.
    for (Stream* s : {static_cast<Stream*>(&file), static_cast<Stream*>(&memory)}) {
        std::vector<uint8_t> got;
        std::size_t step = 1;
        while (got.size() < data.size()) {
            std::span<const uint8_t> view = s->Buffered();
            // The view can be shorter than step, or empty; when it is empty, the ReadByte that
            // follows is what moves the loop on.
            std::size_t take = std::min(view.size(), step);
            got.insert(got.end(), view.begin(), view.begin() + std::ptrdiff_t(take));
            s->Consume(take);
            uint8_t b = 0;
            if (got.size() < data.size() && s->ReadByte(b)) got.push_back(b);
            // Steps run 1, 6, 31, 156 and so on, modulo 70001.
            step = step * 5 % 70001 + 1;
        }
        EXPECT_EQ(got, data);
        // Consume must advance the position just as reads do, so at the end nothing is left
        // buffered and Tell equals the size.
        EXPECT_TRUE(s->Buffered().empty());
        EXPECT_EQ(s->Tell(), data.size());
        EXPECT_EQ(s->Error(), ErrorCode::None);
    }
}

// Starting write-back early must not change what lands in the file, seeks
// and gaps included.
TEST(Stream, WriteBehindKeepsTheBytes) {
    std::string path = TempDir() + "/behind.bin";
    // 9 << 20 bytes is 2304 blocks of 4096.
    std::vector<uint8_t> expect(9 << 20);
    {
        FileStream f(path, FileStream::Mode::Write);
        f.SetWriteBehind(true);
        for (std::size_t i = 0; i < expect.size(); i += 4096) {
            // Blocks 3, 8, 13 and so on are skipped by seeking, so those stretches of expect stay
            // zero.
            if ((i >> 12) % 5 == 3) {
                f.SeekRelative(4096);  // leaves a gap of zeros
                continue;
            }
            for (std::size_t k = 0; k < 4096; ++k) expect[i + k] = uint8_t(i / 4096 + k);
            f.WriteBytes(expect.data() + i, 4096);
        }
        // The explicit Flush lets Failed report any write-back error while f is still alive.
        f.Flush();
        EXPECT_FALSE(f.Failed());
    }
    EXPECT_EQ(ReadFile(path), expect);
}

TEST(Stream, ErrorRule) {
    struct Case {
        uint32_t code;
        bool failure;
    } cases[] = {
        {0, false},          {1, true},           {3861, true},        {0x3FFFFFFF, true},
        {0x40000000, false}, {0x80000001, false}, {0xC0000000, false}, {0x40000001, true},
    };
    // Streaming the code in hex labels whichever case disagrees with the expected rule.
    for (const Case& c : cases) EXPECT_EQ(Stream::IsFailure(c.code), c.failure) << std::hex << c.code;
}

TEST(Stream, SetErrorKeepsTheFirstCode) {
    MemoryStream m;
    // Only the first error is kept; the second SetError has no effect until ResetError clears the
    // code.
    m.SetError(ErrorCode::WriteFailed);
    m.SetError(ErrorCode::FormatError);
    EXPECT_EQ(m.Error(), ErrorCode::WriteFailed);
    m.ResetError();
    m.SetError(ErrorCode::FormatError);
    EXPECT_EQ(m.Error(), ErrorCode::FormatError);
}

TEST(Stream, FailAtOffset) {
    MemoryStream w;
    // Writes at offsets 0 to 3 land, and later ones are dropped with WriteFailed, yet Tell still
    // advances to 10.
    w.FailAtOffset(4);
    for (uint8_t i = 0; i < 10; ++i) w.WriteByte(i);
    EXPECT_EQ(w.Error(), ErrorCode::WriteFailed);
    EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(w.Tell(), 10u);

    std::vector<uint8_t> data(10, 5);
    MemoryStream r(data);
    // For reads the offset acts as the end of data: 6 bytes come back and ReadPastEnd is recorded.
    r.FailAtOffset(6);
    uint8_t buf[10];
    EXPECT_EQ(r.ReadBytes(buf, 10), 6u);
    EXPECT_EQ(r.Error(), ErrorCode::ReadPastEnd);
}

TEST(Stream, MissingFileReportsCannotOpen) {
    FileStream f("/nonexistent/dir/file", FileStream::Mode::Read);
    EXPECT_EQ(f.Error(), ErrorCode::CannotOpen);
    // CannotOpen must have text of its own, not the fallback text.
    EXPECT_STRNE(ErrorText(ErrorCode::CannotOpen), "unknown error");
}

TEST(HostString, ToNumber) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"0", 0},
                 {"1", 1},
                 {"", 0},
                 {"abc", 0},
                 {"0abc", 0},
                 {"12px", 12},
                 {"-7", -7},
                 {"+42", 42},
                 {"  9", 9},
                 {"-", 0},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN},
                 {"65537", 65537}};
    // The table expects leading spaces and a sign to be accepted, parsing to stop at the first
    // non-digit ("12px" gives 12), no digits to give 0, and overflow to clamp to INT32_MAX or
    // INT32_MIN.
    for (const Case& c : cases) EXPECT_EQ(HostString(c.text).ToNumber(), c.value) << '"' << c.text << '"';
}

TEST(HostString, Normalize) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"base/4 ", "BASE/4"}, {" \tBase/16\n", "BASE/16"}, {"", ""}, {"   ", ""}, {"BASE", "BASE"},
                 {"a b", "A B"},        {"\xe4x", "\xe4X"}};
    for (const Case& c : cases) {
        HostString s(c.in);
        // Normalize trims surrounding whitespace and upper-cases ASCII letters; in the last case
        // the byte 0xE4 stays as it is while x becomes X.
        s.Normalize();
        EXPECT_TRUE(s.Equals(c.out)) << '"' << c.in << "\" gave \"" << s.CStr() << '"';
    }
}

TEST(HostString, BuildAndCompare) {
    HostString n{int64_t(514)};
    EXPECT_TRUE(n.Equals("514"));
    HostString name("gxo");
    name.AppendNumber(514);
    EXPECT_TRUE(name.Equals("gxo514"));
    EXPECT_EQ(HostString('x').First(), 'x');
    // Equals(nullptr) returns false for a non-empty string.
    EXPECT_FALSE(HostString("a").Equals(nullptr));
}

TEST(Memory, FaultInjection) {
    // Outstanding is recorded first, so the test checks only that it releases everything it
    // allocates itself, whatever earlier tests left.
    int64_t before = Faults::Outstanding();
    Faults::Reset();
    // FailAllocation(2) fails the second allocation only, and the failed call still counts towards
    // AllocationCount's 3.
    Faults::FailAllocation(2);
    void* a = Memory::Allocate(10);
    void* b = Memory::Allocate(10);
    void* c = Memory::Allocate(10);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(Faults::AllocationCount(), 3u);
    Faults::Reset();
    // The limit is inclusive: 101 bytes fails, while 100 succeeds.
    Faults::FailAllocationsAbove(100);
    void* d = Memory::Allocate(101);
    void* e = Memory::Allocate(100);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(e, nullptr);
    Faults::Reset();
    // A zero-byte allocation still returns a non-null pointer, which must be released like any
    // other.
    void* zero = Memory::Allocate(0);
    EXPECT_NE(zero, nullptr);
    for (void* p : {a, c, e, zero}) Memory::Release(p);
    Memory::Release(nullptr);
    EXPECT_EQ(Faults::Outstanding(), before);
}
