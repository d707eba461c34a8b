// The Photo CD high resolutions: the doubling rule, the Huffman tables and
// the residual records, each on small streams built here bit by bit; then
// the real sample discs against GraphicsMagick's decoder and our own Base.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "filterhost/codecs.h"
#include "pcdfixture.h"
#include "pcdhires.h"
#include "testsupport.h"

using namespace testing_support;

namespace {

PcdPlane PlaneOf(uint32_t w, uint32_t h, const std::vector<uint8_t>& samples) {
    PcdPlane p;
    EXPECT_TRUE(p.Allocate(w, h));
    std::copy(samples.begin(), samples.end(), p.samples.Get());
    return p;
}

std::vector<uint8_t> SamplesOf(const PcdPlane& p) {
    return std::vector<uint8_t>(p.samples.Get(), p.samples.Get() + std::size_t(p.width) * p.height);
}

// Bits written most significant first.
class Bits {
public:
    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if (value >> i & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    void Sync() { Put(0xFFFFFE, 24); }
    void Header(uint32_t plane, uint32_t row) { Put(plane << 14 | row << 1, 16); }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::size_t Used() const { return used_; }

private:
    std::vector<uint8_t> bytes_;
    std::size_t used_ = 0;
};

// A small table: residual 0 is "0", +1 "10", -1 "110", +100 "1110",
// -100 "11110" (and "11111" unused, as the discs leave one code unused).
struct Code {
    uint32_t bits;
    int length;
    int8_t residual;
};
constexpr Code kCodes[] = {{0b0, 1, 0}, {0b10, 2, 1}, {0b110, 3, -1}, {0b1110, 4, 100}, {0b11110, 5, -100}};

std::vector<uint8_t> TableBytes() {
    std::vector<uint8_t> t = {uint8_t(std::size(kCodes) - 1)};
    for (const Code& c : kCodes) {
        const uint32_t aligned = c.bits << (16 - c.length);
        t.insert(t.end(), {uint8_t(c.length - 1), uint8_t(aligned >> 8), uint8_t(aligned), uint8_t(c.residual)});
    }
    return t;
}

void PutResidual(Bits& b, int residual) {
    for (const Code& c : kCodes)
        if (c.residual == residual) return b.Put(c.bits, c.length);
    FAIL() << "no code for " << residual;
}

}  // namespace

// Stored samples at even places, rounded means between them, the right
// column and bottom row from their neighbours.
TEST(PcdDoubling, UniformRuleAndEdges) {
    PcdPlane in = PlaneOf(3, 2, {10, 20, 41, 100, 0, 255});
    PcdPlane out;
    ASSERT_TRUE(DoublePlane(in, out));
    ASSERT_EQ(out.width, 6u);
    ASSERT_EQ(out.height, 4u);
    EXPECT_EQ(SamplesOf(out), (std::vector<uint8_t>{
                                  10,  15, 20, 31,  41,  41,   // row 0: s, (s+s'+1)/2, ..., last repeated
                                  55,  33, 10, 79,  148, 148,  // row 1: vertical and four-way means
                                  100, 50, 0,  128, 255, 255,  // row 2: the second stored row
                                  100, 50, 0,  128, 255, 255,  // row 3: copies row 2
                              }));
}

TEST(PcdHuffman, TablesReadOrRefused) {
    std::vector<uint8_t> t = TableBytes();
    PcdHuffmanTable table;
    std::size_t used = 0;
    ASSERT_TRUE(table.Read(t.data(), t.size(), used));
    EXPECT_EQ(used, t.size());
    EXPECT_EQ(table.Length(0x0000), 1);
    EXPECT_EQ(table.Residual(0xE000), 100);
    EXPECT_EQ(table.Length(0xF800), 0) << "the unused code";
    EXPECT_FALSE(table.Read(t.data(), t.size() - 1, used)) << "cut short";
    std::vector<uint8_t> colliding = t;
    colliding[1 + 4 * 1 + 1] = 0x00;  // "10" becomes "00", inside "0"
    EXPECT_FALSE(table.Read(colliding.data(), colliding.size(), used));
    std::vector<uint8_t> tooLong = t;
    tooLong[1] = 16;  // a length of 17
    EXPECT_FALSE(table.Read(tooLong.data(), tooLong.size(), used));
}

// A table of streams: what each does to a 4 x 3 luma plane of 50 and 2 x 1
// chroma planes of 80.
TEST(PcdResiduals, RecordsSyncsAndDamage) {
    std::vector<uint8_t> tableBytes = TableBytes();
    PcdHuffmanTable table;
    std::size_t used = 0;
    ASSERT_TRUE(table.Read(tableBytes.data(), tableBytes.size(), used));
    const PcdHuffmanTable* tables[3] = {&table, &table, &table};
    struct Case {
        const char* what;
        std::function<void(Bits&)> stream;
        std::vector<uint8_t> luma, chroma1, chroma2;
        uint32_t records;
    };
    const std::vector<uint8_t> flat(12, 50), flatChroma(2, 80);
    std::vector<Case> cases = {
        {"one luma record",
         [](Bits& b) {
             b.Sync(), b.Header(0, 1);
             for (int r : {1, -1, 0, 100}) PutResidual(b, r);
         },
         {50, 50, 50, 50, 51, 49, 50, 150, 50, 50, 50, 50},
         flatChroma,
         flatChroma,
         1},
        {"clamped at both ends, garbage before the first sync",
         [](Bits& b) {
             b.Put(0x5A, 8), b.Sync(), b.Header(0, 0);
             for (int r : {100, 100, 100, -100}) PutResidual(b, r);
             b.Sync(), b.Header(0, 0);
             for (int r : {100, 100, 0, 0}) PutResidual(b, r);
             b.Sync(), b.Header(0, 0);
             for (int r : {100, -1, 0, 0}) PutResidual(b, r);
             b.Sync(), b.Header(0, 2);
             for (int r : {-100, 0, 0, 0}) PutResidual(b, r);
         },
         {255, 249, 150, 0, 50, 50, 50, 50, 0, 50, 50, 50},
         flatChroma,
         flatChroma,
         4},
        {"an invalid code ends its record; the next sync starts the next",
         [](Bits& b) {
             b.Sync(), b.Header(0, 0);
             PutResidual(b, 1), b.Put(0b11111, 5), b.Put(0b101, 3);
             b.Sync(), b.Header(0, 2);
             for (int r : {-1, -1, -1, -1}) PutResidual(b, r);
         },
         {51, 50, 50, 50, 50, 50, 50, 50, 49, 49, 49, 49},
         flatChroma,
         flatChroma,
         2},
        {"a row past the plane is passed over; the terminator (row = height) ends it all",
         [](Bits& b) {
             b.Sync(), b.Header(0, 7);
             PutResidual(b, 1);
             b.Sync(), b.Header(0, 3);
             b.Sync(), b.Header(0, 1);
             for (int r : {1, 1, 1, 1}) PutResidual(b, r);
         },
         flat, flatChroma, flatChroma, 0},
        {"chroma records count luma rows; plane 1 does not exist",
         [](Bits& b) {
             b.Sync(), b.Header(2, 0);
             PutResidual(b, 1), PutResidual(b, 100);
             b.Sync(), b.Header(3, 0);
             PutResidual(b, -1), PutResidual(b, 0);
             b.Sync(), b.Header(1, 0);
             PutResidual(b, 100);
         },
         flat,
         {81, 180},
         {79, 80},
         2},
        {"the data ends inside a record: what came is kept",
         [](Bits& b) {
             b.Sync(), b.Header(0, 2);
             PutResidual(b, 100), PutResidual(b, 100);
         },
         {50, 50, 50, 50, 50, 50, 50, 50, 150, 150, 50, 50},
         flatChroma,
         flatChroma,
         1},
        {"no sync at all", [](Bits& b) { b.Put(0x123456, 24); }, flat, flatChroma, flatChroma, 0},
    };
    for (const Case& c : cases) {
        PcdPlane luma = PlaneOf(4, 3, flat), chroma1 = PlaneOf(2, 1, flatChroma), chroma2 = PlaneOf(2, 1, flatChroma);
        Bits b;
        c.stream(b);
        const uint32_t records = AddResiduals(b.Bytes().data(), b.Bytes().size(), tables, luma, &chroma1, &chroma2);
        EXPECT_EQ(records, c.records) << c.what;
        EXPECT_EQ(SamplesOf(luma), c.luma) << c.what;
        EXPECT_EQ(SamplesOf(chroma1), c.chroma1) << c.what;
        EXPECT_EQ(SamplesOf(chroma2), c.chroma2) << c.what;
    }
}

// Which rows a stream completes: a record counts only when it reaches its
// plane's width; one cut a sample short, or by the data's end, leaves its
// row lost (the level's damage check rests on this).
TEST(PcdResiduals, CompleteRowsAreThoseDecodedToTheirWidth) {
    std::vector<uint8_t> tableBytes = TableBytes();
    PcdHuffmanTable table;
    std::size_t used = 0;
    ASSERT_TRUE(table.Read(tableBytes.data(), tableBytes.size(), used));
    const PcdHuffmanTable* tables[3] = {&table, &table, &table};
    struct Case {
        const char* what;
        std::function<void(Bits&)> stream;
        std::vector<uint8_t> complete;  // luma rows 0-2; bit 1 and 2: chroma row 0
        std::size_t cut = 0;            // bytes taken off the stream's end
    };
    const std::vector<Case> cases = {
        {"every row whole",
         [](Bits& b) {
             for (uint32_t row = 0; row < 3; ++row) {
                 b.Sync(), b.Header(0, row);
                 for (int k = 0; k < 4; ++k) PutResidual(b, 1);
             }
         },
         {1, 1, 1}},
        {"row 1 a sample short, ended by the next sync",
         [](Bits& b) {
             for (uint32_t row = 0; row < 3; ++row) {
                 b.Sync(), b.Header(0, row);
                 for (int k = 0; k < (row == 1 ? 3 : 4); ++k) PutResidual(b, 1);
             }
             b.Sync(), b.Header(0, 3);
         },
         {1, 0, 1}},
        {"the last row cut by the data's end (its last two bytes gone)",
         [](Bits& b) {
             for (uint32_t row = 0; row < 3; ++row) {
                 b.Sync(), b.Header(0, row);
                 for (int k = 0; k < 4; ++k) PutResidual(b, -100);
             }
         },
         {1, 1, 0},
         2},
        {"a C2 row a sample short, C1 whole",
         [](Bits& b) {
             b.Sync(), b.Header(2, 0);
             for (int k = 0; k < 2; ++k) PutResidual(b, 0);
             b.Sync(), b.Header(3, 0);
             PutResidual(b, 0);
             b.Sync(), b.Header(0, 3);  // the level's end
         },
         {2, 0, 0}},
    };
    for (const Case& c : cases) {
        Bits b;
        c.stream(b);
        PcdPlane luma = PlaneOf(4, 3, std::vector<uint8_t>(12, 50));
        PcdPlane chroma1 = PlaneOf(2, 1, {80, 80}), chroma2 = PlaneOf(2, 1, {80, 80});
        std::vector<uint8_t> complete(3, 0);
        AddResiduals(b.Bytes().data(), b.Bytes().size() - c.cut, tables, luma, &chroma1, &chroma2, complete.data());
        EXPECT_EQ(complete, c.complete) << c.what;
    }
    // A row whose last code begins before the data's end and ends after it
    // is not whole: rows 0 and 1 shift where row 2 ends, until its last
    // five-bit code straddles the end of the bytes given.
    bool straddled = false;
    for (int shift = 0; shift <= 8 && !straddled; ++shift) {
        Bits b;
        for (uint32_t row = 0; row < 2; ++row) {
            b.Sync(), b.Header(0, row);
            for (int k = 0; k < 4; ++k) PutResidual(b, int(row) * 4 + k < shift ? 1 : 0);
        }
        b.Sync(), b.Header(0, 2);
        for (int k = 0; k < 3; ++k) PutResidual(b, 0);
        PutResidual(b, -100);
        const std::size_t bytes = (b.Used() - 1) / 8;
        if (bytes * 8 <= b.Used() - 5) continue;
        straddled = true;
        PcdPlane luma = PlaneOf(4, 3, std::vector<uint8_t>(12, 50));
        std::vector<uint8_t> complete(3, 0);
        AddResiduals(b.Bytes().data(), bytes, tables, luma, nullptr, nullptr, complete.data());
        EXPECT_EQ(complete, (std::vector<uint8_t>{1, 1, 0})) << "shift " << shift;
    }
    EXPECT_TRUE(straddled);
}

namespace {

// The sample discs beside the project, when they are there.
std::vector<std::string> SampleDiscs() {
    std::vector<std::string> found;
    const std::filesystem::path dir = std::filesystem::path(FILTERHOST_SOURCE_DIR) / ".." / "shared" / "photocd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string ext = entry.path().extension().string();
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".pcd" && ::access(entry.path().c_str(), R_OK) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A binary PPM's samples (8 or 16 bits) and its maxval.
struct Samples {
    int width = 0, height = 0, maxval = 0;
    std::vector<int> v;
};
Samples ReadPpm(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    Samples s;
    int consumed = 0;
    if (std::sscanf(reinterpret_cast<const char*>(bytes.data()), "P6 %d %d %d%n", &s.width, &s.height, &s.maxval,
                    &consumed) != 3)
        return s;
    const std::size_t at = std::size_t(consumed) + 1, count = std::size_t(s.width) * std::size_t(s.height) * 3;
    const std::size_t wide = s.maxval > 255 ? 2 : 1;
    if (bytes.size() != at + count * wide) return {};
    for (std::size_t i = 0; i < count; ++i)
        s.v.push_back(wide == 2 ? bytes[at + 2 * i] << 8 | bytes[at + 2 * i + 1] : bytes[at + i]);
    return s;
}

// The detail above the Base band: the picture in grey minus the means of
// its `block` x `block` blocks (plus one half, to stay in range).
std::string Detail(const std::string& picture, int block, const std::string& out) {
    ShellOutput("/usr/bin/convert " + picture + " -colorspace gray \\( +clone -filter box -resize " +
                std::to_string(100 / block) + "% -filter point -resize " + std::to_string(100 * block) +
                "% \\) -compose Mathematics -define compose:args=0,1,-1,0.5 -composite " + out);
    return out;
}

double Metric(const std::string& metric, const std::string& a, const std::string& b) {
    return std::atof(ShellOutput("/usr/bin/compare -metric " + metric + " " + a + " " + b + " null: 2>&1").c_str());
}

}  // namespace

// On real discs: the detail each level adds matches GraphicsMagick's
// decoder (which converts colours its own way, so grey detail is compared),
// and the colours and orientation match our own Base.
TEST(PcdRealDiscs, HighResolutionsMatchGraphicsMagickAndOurBase) {
    const std::vector<std::string> discs = SampleDiscs();
    if (discs.empty()) GTEST_SKIP() << "the sample discs (shared/photocd beside the project) are not here";
    if (std::system("command -v gm >/dev/null && test -x /usr/bin/compare") != 0)
        GTEST_SKIP() << "GraphicsMagick or ImageMagick is not installed";
    const std::string dir = TempDir();
    for (const std::string& disc : discs) {
        const std::string name = disc.substr(disc.find_last_of('/') + 1);
        CommandResult base = RunFilterhost({"convert", disc, dir + "/base.ppm", "--options", "/dev/null"});
        ASSERT_EQ(base.status, 0) << base.err;
        for (const auto& [value, block, size] :
             {std::tuple{"4BASE", 2, "1536x1024"}, std::tuple{"16BASE", 4, "3072x2048"}}) {
            const std::string ours = dir + "/" + value + ".ppm", theirs = dir + "/" + value + ".gm.ppm";
            CommandResult r = RunFilterhost({"convert", disc, ours, "--set",
                                             std::string("PCD-IMPORT-RESOLUTION=") + value, "--options", "/dev/null"});
            ASSERT_EQ(r.status, 0) << name << " " << value << ": " << r.err;
            ShellOutput("gm convert -size " + std::string(size) + " " + disc + " " + theirs);
            const double correlation =
                Metric("NCC", Detail(ours, block, dir + "/a.pgm"), Detail(theirs, block, dir + "/b.pgm"));
            EXPECT_GE(correlation, 0.97) << name << " " << value;
            // Scaled down to Base's size, the picture is Base (colours and
            // orientation alike).
            ShellOutput("/usr/bin/convert " + ours + " -filter box -resize " + std::to_string(100 / block) + "% " +
                        dir + "/small.ppm");
            const double psnr = Metric("PSNR", dir + "/small.ppm", dir + "/base.ppm");
            EXPECT_GE(psnr, 30.0) << name << " " << value;
            std::printf("%s %s: detail correlation with GraphicsMagick %.4f, PSNR against our Base %.2f dB\n",
                        name.c_str(), value, correlation, psnr);
        }
    }
}

// A disc cut inside the 16Base data follows the one policy: refused with
// nothing written, or with --partial the whole picture (the prediction
// where residuals are missing) and a warning.
TEST(PcdRealDiscs, CutInsideSixteenBase) {
    const std::vector<std::string> discs = SampleDiscs();
    if (discs.empty()) GTEST_SKIP() << "the sample discs (shared/photocd beside the project) are not here";
    const std::string dir = TempDir();
    std::vector<uint8_t> bytes = ReadFile(discs[0]);
    ASSERT_GT(bytes.size(), 3000000u);
    WriteFile(dir + "/cut.pcd", std::span(bytes).first(3000000));
    const std::vector<std::string> args = {
        "convert",   dir + "/cut.pcd", dir + "/cut.ppm", "--set", "PCD-IMPORT-RESOLUTION=16BASE",
        "--options", "/dev/null"};
    CommandResult refused = RunFilterhost(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--partial"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("PCD-IMPORT-RESOLUTION can read it at BASE/16, BASE/4, BASE, 4BASE"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(FileExists(dir + "/cut.ppm"));
    std::vector<std::string> partial = args;
    partial.push_back("--partial");
    CommandResult kept = RunFilterhost(partial);
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.err.find("warning"), std::string::npos);
    // info names the levels each file holds.
    CommandResult whole = RunFilterhost({"info", discs[0]});
    EXPECT_NE(whole.out.find("768 x 512, 1536 x 1024, 3072 x 2048"), std::string::npos) << whole.out;
    CommandResult cut = RunFilterhost({"info", dir + "/cut.pcd"});
    EXPECT_NE(cut.out.find("768 x 512, 1536 x 1024;"), std::string::npos) << cut.out;
    Graphic g = fh::ReadPnm(ReadFile(dir + "/cut.ppm"));
    const Size size = g.MaskedBitmap().PixelSize();
    EXPECT_EQ(size.width * size.height, 3072 * 2048);
}

// What a pac holds is read as it is: a level it does not have is no damage
// (the largest it has is read, with a warning naming it), a level whose
// residuals are lost is refused naming the level and rows, and written
// with --partial (the detail of those rows from the level below); a header
// that names sections far beyond the file takes no memory for them.
TEST(PcdLevels, HeldMissingAndDamaged) {
    const std::string dir = TempDir();
    std::vector<uint8_t> hostile = ImagePacWithFourBase({});
    // 4Base said to end at sector 16384 (32 MB in), 16Base at 65535 (128 MB).
    hostile[3587] = 0x40, hostile[3588] = 0;
    hostile[3589] = hostile[3590] = 0xFF;
    struct Case {
        const char* what;
        std::vector<uint8_t> pac;
        const char* resolution;
        int status;        // without --partial
        const char* said;  // in the message or warning
        Size size;         // written (with --partial where refused)
    } cases[] = {
        {"whole 4Base", ImagePacWithFourBase({}), "4BASE", 0, "", {1536, 1024}},
        {"16Base asked of a pac with 4Base",
         ImagePacWithFourBase({}),
         "16BASE",
         0,
         "the file holds no 16Base; read at 4Base (1536 x 1024)",
         {1536, 1024}},
        {"a pac of Base alone",
         ImagePacFromRgb(PhotoRgb(768, 512, 5), 0),
         "4BASE",
         0,
         "the file holds no 4Base; read at Base (768 x 512)",
         {768, 512}},
        {"one row lost",
         ImagePacWithFourBase({500}),
         "4BASE",
         1,
         "4Base: the residuals of row 500 (of 1024) are missing",
         {1536, 1024}},
        {"rows lost at the end",
         ImagePacWithFourBase({1020, 1021, 1022, 1023}),
         "4BASE",
         1,
         "4Base: the residuals of 4 rows from row 1020 to 1023",
         {1536, 1024}},
        {"residuals zeroed",
         ImagePacWithFourBase({}, 1, true),
         "4BASE",
         1,
         "4Base: the residuals of 1024 rows from row 0 to 1023",
         {1536, 1024}},
        {"sections named far beyond the file",
         hostile,
         "16BASE",
         1,
         "16Base: the file ends before its data",
         {3072, 2048}},
    };
    for (const Case& c : cases) {
        WriteFile(dir + "/in.pcd", c.pac);
        std::remove((dir + "/out.ppm").c_str());
        const std::vector<std::string> args = {"convert",
                                               dir + "/in.pcd",
                                               dir + "/out.ppm",
                                               "--set",
                                               std::string("PCD-IMPORT-RESOLUTION=") + c.resolution,
                                               "--options",
                                               "/dev/null"};
        CommandResult r = RunFilterhost(args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << ": " << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(FileExists(dir + "/out.ppm")) << c.what;
            EXPECT_NE(r.err.find("--partial"), std::string::npos) << c.what << ": " << r.err;
            std::vector<std::string> partial = args;
            partial.push_back("--partial");
            r = RunFilterhost(partial);
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(std::string(c.said) + ""), std::string::npos) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find("writing what was decoded"), std::string::npos) << c.what << ": " << r.err;
        }
        if (!FileExists(dir + "/out.ppm")) {
            ADD_FAILURE() << c.what << ": nothing written";
            continue;
        }
        EXPECT_EQ(fh::ReadPnm(ReadFile(dir + "/out.ppm")).MaskedBitmap().PixelSize(), c.size) << c.what;
    }
}

// The residuals reach the picture: +1 on every luma sample of 4Base makes
// it brighter than the same pac with residuals of 0, row by row; a lost
// row keeps the prediction.
TEST(PcdLevels, ResidualsAddedRowByRow) {
    const std::string dir = TempDir();
    auto luma = [&](const std::vector<uint8_t>& pac) {
        WriteFile(dir + "/in.pcd", pac);
        RunFilterhost({"convert", dir + "/in.pcd", dir + "/out.pgm", "--set", "PCD-IMPORT-RESOLUTION=4BASE",
                       "--partial", "--options", "/dev/null"});
        return fh::ToRgb(fh::ReadPnm(ReadFile(dir + "/out.pgm")).MaskedBitmap());
    };
    const fh::RgbImage plain = luma(ImagePacWithFourBase({}, 0)), brighter = luma(ImagePacWithFourBase({7}, 100));
    ASSERT_EQ(plain.rgb.size(), std::size_t(1536) * 1024 * 3);
    ASSERT_EQ(brighter.rgb.size(), plain.rgb.size());
    auto rowSum = [](const fh::RgbImage& p, int y) {
        long sum = 0;
        for (int x = 0; x < 1536; ++x) sum += p.rgb[(std::size_t(y) * 1536 + std::size_t(x)) * 3];
        return sum;
    };
    EXPECT_GT(rowSum(brighter, 6), rowSum(plain, 6) + 1536 * 20);
    EXPECT_EQ(rowSum(brighter, 7), rowSum(plain, 7)) << "a lost row keeps the prediction";
}

// A real disc whose 16Base residuals are zeroed (lost on the disc) is not
// read as if whole: refused naming the level, written with --partial.
TEST(PcdRealDiscs, LostSixteenBaseIsSaid) {
    const std::vector<std::string> discs = SampleDiscs();
    if (discs.empty()) GTEST_SKIP() << "the sample discs (shared/photocd beside the project) are not here";
    const std::string dir = TempDir();
    std::vector<uint8_t> bytes = ReadFile(discs[0]);
    // Where 16Base's residual stream starts: 14 sectors after 4Base ends.
    const std::size_t start = ((std::size_t(bytes[3587]) << 8 | bytes[3588]) + 14) * 2048;
    ASSERT_LT(start, bytes.size());
    std::fill(bytes.begin() + std::ptrdiff_t(start), bytes.end(), 0);
    WriteFile(dir + "/zeroed.pcd", bytes);
    const std::vector<std::string> args = {
        "convert",   dir + "/zeroed.pcd", dir + "/z.ppm", "--set", "PCD-IMPORT-RESOLUTION=16BASE",
        "--options", "/dev/null"};
    CommandResult refused = RunFilterhost(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("16Base: the residuals of 2048 rows from row 0 to 2047"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(FileExists(dir + "/z.ppm"));
    std::vector<std::string> partial = args;
    partial.push_back("--partial");
    CommandResult kept = RunFilterhost(partial);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.err.find("warning: 16Base: the residuals"), std::string::npos) << kept.err;
    // 4Base of the same file is whole.
    CommandResult four = RunFilterhost({"convert", dir + "/zeroed.pcd", dir + "/f.ppm", "--set",
                                        "PCD-IMPORT-RESOLUTION=4BASE", "--options", "/dev/null"});
    EXPECT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(four.err, "");
}

// On real discs, 16 bits a sample: the same conversion without its rounding
// (each sample within 1 of the 8-bit one after division by 257, and many
// more levels); the roll-off: pixels whose brightest sample is at most 200
// unchanged within 2, and where the clipped picture is white, gradation
// again (at least four times the colours, fewer than half still at the top).
TEST(PcdRealDiscs, SixteenBitsAndHighlights) {
    const std::vector<std::string> discs = SampleDiscs();
    if (discs.empty()) GTEST_SKIP() << "the sample discs (shared/photocd beside the project) are not here";
    const std::string dir = TempDir();
    for (const std::string& disc : discs) {
        SCOPED_TRACE(disc);
        auto read = [&](const std::string& name, std::vector<std::string> set) {
            std::vector<std::string> args = {"convert", disc, dir + "/" + name, "--options", "/dev/null", "-q"};
            for (const std::string& s : set) args.insert(args.end(), {"--set", s});
            const CommandResult r = RunFilterhost(args);
            EXPECT_EQ(r.status, 0) << r.err;
            return ReadPpm(dir + "/" + name);
        };
        const Samples clip8 = read("c8.ppm", {});
        const Samples clip16 = read("c16.ppm", {"PCD-IMPORT-DEPTH=16"});
        const Samples roll8 = read("r8.ppm", {"PCD-IMPORT-HIGHLIGHTS=rolloff"});
        const Samples roll16 = read("r16.ppm", {"PCD-IMPORT-DEPTH=16", "PCD-IMPORT-HIGHLIGHTS=rolloff"});
        ASSERT_FALSE(clip8.v.empty());
        ASSERT_EQ(clip16.maxval, 65535);
        ASSERT_EQ(clip16.v.size(), clip8.v.size());
        ASSERT_EQ(roll8.v.size(), clip8.v.size());
        ASSERT_EQ(roll16.v.size(), clip8.v.size());
        int worst = 0;
        std::set<int> levels;
        for (std::size_t i = 0; i < clip8.v.size(); ++i) {
            worst = std::max(worst, std::abs((clip16.v[i] + 128) / 257 - clip8.v[i]));
            levels.insert(clip16.v[i]);
        }
        EXPECT_LE(worst, 1);
        EXPECT_GT(levels.size(), 4096u);

        std::set<std::tuple<int, int, int>> clipped, rolled;
        std::size_t white = 0, stillTop = 0;
        int belowMoved = 0;
        for (std::size_t p = 0; p < clip8.v.size(); p += 3) {
            const int brightest = std::max({clip8.v[p], clip8.v[p + 1], clip8.v[p + 2]});
            if (brightest <= 200)
                for (int c = 0; c < 3; ++c)
                    belowMoved = std::max(belowMoved, std::abs(roll8.v[p + c] - clip8.v[p + c]));
            if (clip8.v[p] == 255 && clip8.v[p + 1] == 255 && clip8.v[p + 2] == 255) {
                ++white;
                clipped.insert({clip8.v[p], clip8.v[p + 1], clip8.v[p + 2]});
                rolled.insert({roll16.v[p], roll16.v[p + 1], roll16.v[p + 2]});
                if (std::max({roll16.v[p], roll16.v[p + 1], roll16.v[p + 2]}) == 65535) ++stillTop;
            }
        }
        EXPECT_LE(belowMoved, 2);
        if (white >= 16) {
            EXPECT_GE(rolled.size(), 4 * clipped.size());
            EXPECT_LT(2 * stillTop, white);
        }
        std::printf("%s: 16-bit levels %zu; %zu white pixels: %zu colours rolled off, %zu at the top\n", disc.c_str(),
                    levels.size(), white, rolled.size(), stillTop);
    }
}
