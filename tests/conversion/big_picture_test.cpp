// A large picture converted by quorilan-convert on every route costs about one 32-bit copy of
// the page (4 bytes a pixel) plus buffers that do not grow with it: the decoders and encoders
// stream rows, and no route holds a second copy. Peak memory is the child's own maximum
// resident size.
#include "support/pdf_inspect.h"
#include "support/tiff_fixtures.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

const std::string kTool = QUORILAN_CONVERT;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The grey level writeGreyPng puts at (x, y).
unsigned greyAt(std::uint32_t x, std::uint32_t y) {
    return (x / 50 + (y / 50) % 2 * 128) % 256;
}

void putChunk(std::ofstream& out, const char* type, const std::string& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.write(length, 4);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    out.write(type, 4);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    const char sum[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    out.write(sum, 4);
}

// An 8-bit grey PNG of side x side pixels in bands of grey, deflated as it is made.
void writeGreyPng(const std::string& path, std::uint32_t side) {
    std::string idat;
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 6), Z_OK);
    std::vector<unsigned char> rows[2];
    for (int k = 0; k < 2; ++k) {
        rows[k].assign(side + 1, 0);
        for (std::uint32_t x = 0; x < side; ++x)
            rows[k][x + 1] = static_cast<unsigned char>(greyAt(x, k * 50));
    }
    std::vector<unsigned char> buf(1 << 16);
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        z.next_in = last ? nullptr : rows[(y / 50) % 2].data();
        z.avail_in = last ? 0 : side + 1;
        int r;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && r != Z_STREAM_END));
    }
    deflateEnd(&z);
    std::ofstream out(path, std::ios::binary);
    out.write("\x89PNG\r\n\x1a\n", 8);
    const char ihdr[13] = {char(side >> 24),
                           char(side >> 16),
                           char(side >> 8),
                           char(side),
                           char(side >> 24),
                           char(side >> 16),
                           char(side >> 8),
                           char(side),
                           8,
                           0,
                           0,
                           0,
                           0};
    putChunk(out, "IHDR", std::string(ihdr, 13));
    putChunk(out, "IDAT", idat);
    putChunk(out, "IEND", "");
}

// Reads path with libpng and counts the pixels whose red, green or blue is not the grey of
// writeGreyPng; -1 when libpng cannot read it.
long long wrongPixels(const std::string& path, std::uint32_t side) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return -1;
    image.format = PNG_FORMAT_RGB;
    if (image.width != side || image.height != side) {
        png_image_free(&image);
        return -1;
    }
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return -1;
    long long wrong = 0;
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            const png_byte* p = &rgb[(std::size_t{y} * side + x) * 3];
            const unsigned g = greyAt(x, y);
            wrong += p[0] != g || p[1] != g || p[2] != g;
        }
    return wrong;
}

// Runs the tool with args; its exit status and peak resident memory in bytes.
int runMeasured(const std::vector<std::string>& args, std::uint64_t& peakBytes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kTool.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kTool.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Route {
    const char* name;
    std::vector<std::string> options;
    const char* output;
};

TEST(BigPicture, EveryRouteCostsAboutOneCopyOfThePage) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory hides what the routes use";
    const std::string dir = fixtures::makeTempDir();
    constexpr std::uint32_t kSide = 6000;
    const std::string source = dir + "/big.png";
    writeGreyPng(source, kSide);
    const std::uint64_t pixels = std::uint64_t{kSide} * kSide;
    const Route routes[] = {
        {"png", {}, "out.png"},
        {"jpeg", {}, "out.jpg"},
        {"bmp", {}, "out.bmp"},
        {"tiff", {}, "out.tif"},
        {"pdf", {}, "out.pdf"},
        {"grey_tiff", {"-g"}, "grey.tif"},
        {"ccitt4", {"-c", "ccitt4"}, "bw.tif"},
    };
    for (const Route& r : routes) {
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-o", dir + "/" + r.output, source});
        std::uint64_t peak = 0;
        EXPECT_EQ(runMeasured(args, peak), 0) << r.name;
        // One 32-bit page, and 96 MB for the program, its libraries and its buffers.
        EXPECT_LE(peak, 4 * pixels + (std::uint64_t{96} << 20))
            << r.name << ": " << peak / 1048576 << " MB for " << pixels / 1000000
            << " million pixels";
        // The large PNG is deflated as it is filtered, in a stream of its own: libpng reads
        // it back exactly.
        if (std::string(r.name) == "png") {
            EXPECT_EQ(wrongPixels(dir + "/" + r.output, kSide), 0);
        }
        fs::remove(dir + "/" + r.output);
    }
    fs::remove_all(dir);
}

} // namespace
