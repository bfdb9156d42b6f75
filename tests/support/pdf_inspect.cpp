/*
 * Reads a PDF's bytes and cross-reference table directly, and has external programs judge the file
 * or turn its pages into pixels. parse builds the table of offsets that object and streamData then
 * use to cut pieces out of the bytes held in the same PdfFile. The rendering helpers each build a
 * command that writes a PPM beside the input, and ppmOf runs it, reads the result into a Raster
 * and deletes it. Two Rasters can then be compared with psnr, or one with plain RGB bytes with
 * maxDifference.
 */
#include "pdf_inspect.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <zlib.h>

namespace inspect {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

PdfFile parse(const std::string& path) {
    PdfFile f;
    f.bytes = readFile(path);
    // The last startxref counts, as in a PDF with appended updates. The searched text is 10 bytes
    // long, hence the + 10 below to reach the number. Lines must end in a carriage return.
    const size_t sx = f.bytes.rfind("startxref\r");
    if (sx == std::string::npos) throw std::runtime_error("no startxref");
    f.startxref = std::stoull(f.bytes.substr(sx + 10));
    if (f.bytes.compare(f.startxref, 5, "xref\r") != 0)
        throw std::runtime_error("startxref does not point at xref");
    size_t pos = f.startxref + 5;
    unsigned first = 0, count = 0;
    // Accepts a table whose first subsection starts at object 0, which is what lets a position in
    // the table stand for an object number.
    if (std::sscanf(f.bytes.c_str() + pos, "%u %u", &first, &count) != 2 || first != 0)
        throw std::runtime_error("bad subsection");
    pos = f.bytes.find('\r', pos) + 1;
    // Entries are exactly 20 bytes, with the offset in the first 10 digits, so the loop steps by
    // 20 without looking for line ends. Entry 0 heads the free list and is not stored, which puts
    // object 1 at offsets[0].
    for (unsigned i = 0; i < count; ++i, pos += 20) {
        const std::string entry = f.bytes.substr(pos, 20);
        if (entry.size() != 20 || entry[19] != '\r') throw std::runtime_error("bad xref entry");
        if (i > 0) f.offsets.push_back(std::stoull(entry.substr(0, 10)));
    }
    const size_t t = f.bytes.find("trailer\r", pos);
    // After the loop pos is just past the last entry. A trailer found later, or not at all, means
    // that the count disagrees with the table.
    if (t != pos) throw std::runtime_error("trailer does not follow xref");
    f.trailer = f.bytes.substr(t, sx - t);
    return f;
}

std::string PdfFile::object(size_t n) const {
    // Object numbers start at 1. For n = 0 the index wraps to a huge value and at() throws, as it
    // does past the last object.
    const uint64_t at = offsets.at(n - 1);
    const size_t end = bytes.find("endobj\r", at);
    return bytes.substr(at, end + 7 - at);
}

std::string PdfFile::streamData(size_t n) const {
    const uint64_t at = offsets.at(n - 1);
    const size_t s = bytes.find("stream\r\n", at) + 8;
    const size_t e = bytes.find("\rendstream\r", s);
    // The data may itself hold the closing bytes: trust the Length object that follows.
    const size_t lengthAt = offsets.at(n);
    // Index n is object n + 1, so the writer must put a stream's length in the object right after
    // it. From "8 0 obj\r1234\r" the number behind the first carriage return, 1234, is taken.
    const std::string lengthObj = bytes.substr(lengthAt, 64);
    const size_t cr = lengthObj.find('\r');
    const uint64_t length = std::stoull(lengthObj.substr(cr + 1));
    (void)e;
    return bytes.substr(s, length);
}

std::string inflate(const std::string& data) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::runtime_error("inflateInit");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<char, 65536> buf{};
    int rc;
    // Z_OK means there is more to do, so each round empties the buffer and goes on. Cut-off input
    // ends the loop with an error code instead of Z_STREAM_END, and the state is freed before that
    // is reported.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = buf.size();
        rc = ::inflate(&zs, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("not a complete zlib stream");
    return out;
}

int run(const std::string& command, std::string* output) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Reads until the command closes its output, so that it can't block on a full pipe while
    // pclose waits for it.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool qpdfCheck(const std::string& pdf, std::string* report) {
    std::string out;
    const int rc = run("qpdf --check " + shellQuote(pdf), &out);
    if (report) *report = out;
    // The exit status alone is not enough: the report must also hold the success sentence and no
    // warning.
    return rc == 0 && out.find("No syntax or stream encoding errors") != std::string::npos &&
           out.find("WARNING") == std::string::npos;
}

namespace {

// Runs a command that writes the PPM `out`, reads it and removes it.
Raster ppmOf(const std::string& cmd, const std::string& out, const char* tool) {
    std::string log;
    if (run(cmd, &log) != 0) throw std::runtime_error(std::string(tool) + " failed: " + log);
    const std::string ppm = readFile(out);
    std::remove(out.c_str());
    // The header's fields, past the comment lines some writers put in it.
    std::array<unsigned, 4> fields{};
    size_t at = 0;
    // The four fields are the magic P6, width, height and largest sample value. The magic is
    // compared as text and its slot stays 0.
    for (unsigned& field : fields) {
        while (at < ppm.size() &&
               (std::isspace(static_cast<unsigned char>(ppm[at])) || ppm[at] == '#')) {
            if (ppm[at] == '#')
                at = ppm.find('\n', at);
            else
                ++at;
        }
        if (&field == &fields[0]) {
            if (ppm.compare(at, 2, "P6") != 0)
                throw std::runtime_error(std::string(tool) + " wrote no PPM");
            at += 2;
            continue;
        }
        size_t used = 0;
        // Twelve characters are enough for a 32-bit number, and used tells how many of them
        // belonged to it.
        field = static_cast<unsigned>(std::stoul(ppm.substr(at, 12), &used));
        at += used;
    }
    Raster r;
    r.width = fields[1];
    r.height = fields[2];
    if (fields[3] != 255) throw std::runtime_error(std::string(tool) + " wrote no 8-bit PPM");
    // Just one whitespace byte separates the header from the pixels. Skipping more could eat
    // pixels whose value happens to be that of a space. In "P6\n2 1\n255\n" at ends as 10, so the
    // 6 pixel bytes start at 11.
    const size_t start = at + 1;
    r.rgb.assign(ppm.begin() + static_cast<long>(start), ppm.end());
    if (r.rgb.size() != size_t{r.width} * r.height * 3) throw std::runtime_error("short PPM");
    return r;
}

} // namespace

Raster render(const std::string& pdf, int page, int dpi) {
    // Each helper has its own suffix, so different renderings of one PDF don't overwrite each
    // other. Two calls of the same helper on the same PDF at once would share this file.
    const std::string out = pdf + ".render.ppm";
    return ppmOf("mutool draw -q -F ppm -c rgb -r " + std::to_string(dpi) + " -o " +
                     shellQuote(out) + " " + shellQuote(pdf) + " " + std::to_string(page),
                 out, "mutool");
}

Raster popplerImage(const std::string& pdf, int page) {
    const std::string stem = pdf + ".poppler", out = stem + ".ppm";
    // pdfimages numbers its output files from 000, so this is the first image. convert then makes
    // the PPM that ppmOf can read.
    const std::string png = stem + "-000.png";
    const std::string p = std::to_string(page);
    Raster r = ppmOf("pdfimages -png -f " + p + " -l " + p + " " + shellQuote(pdf) + " " +
                         shellQuote(stem) + " && convert " + shellQuote(png) + " -depth 8 " +
                         shellQuote("ppm:" + out),
                     out, "pdfimages");
    std::remove(png.c_str());
    return r;
}

Raster renderManaged(const std::string& pdf, int page, int dpi) {
    const std::string out = pdf + ".gs.ppm";
    return ppmOf("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r" + std::to_string(dpi) +
                     " -dFirstPage=" + std::to_string(page) + " -dLastPage=" +
                     std::to_string(page) + " -o " + shellQuote(out) + " " + shellQuote(pdf),
                 out, "gs");
}

Raster magickSrgb(const std::string& image) {
    const std::string out = image + ".srgb.ppm";
    return ppmOf("convert " + shellQuote(image + "[0]") +
                     " -profile /usr/share/color/icc/colord/sRGB.icc -depth 8 " +
                     shellQuote("ppm:" + out),
                 out, "convert");
}

double psnr(const Raster& a, const Raster& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = static_cast<double>(a.rgb[i]) - static_cast<double>(b.rgb[i]);
        sum += d * d;
    }
    // Equal pictures have no error to divide by, so they get a fixed, finite value. Otherwise the
    // mean squared error goes into the formula: a mean of 1 gives about 48.1 dB.
    if (sum == 0 || a.rgb.empty()) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.rgb.size())));
}

int maxDifference(const Raster& a, const std::vector<uint8_t>& rgb, uint32_t width,
                  uint32_t height) {
    // The -1 is below any real difference, so a caller that tests just an upper limit must rule it
    // out separately.
    if (a.width != width || a.height != height || a.rgb.size() != rgb.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        worst = std::max(worst, std::abs(int{a.rgb[i]} - int{rgb[i]}));
    return worst;
}

} // namespace inspect
