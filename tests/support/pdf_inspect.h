// Test helpers that look at a written PDF from outside: its bytes and cross-reference table,
// qpdf's verdict, and its pages rendered by mupdf.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace inspect {

std::string readFile(const std::string& path);

struct PdfFile {
    std::string bytes;
    std::vector<uint64_t> offsets; // offsets[k] = offset of object k+1 from the xref table
    uint64_t startxref = 0;
    std::string trailer;

    // The text of object n from "n 0 obj" up to "endobj" (stream data included).
    std::string object(size_t n) const;
    // The raw bytes between "stream\r\n" and "\rendstream" of object n.
    std::string streamData(size_t n) const;
};

// Parses the xref table and trailer; throws std::runtime_error when they are malformed.
PdfFile parse(const std::string& path);

// zlib-inflates data; throws when it is not one complete zlib stream.
std::string inflate(const std::string& data);

// Runs a shell command, returns its exit status and (optionally) its output.
int run(const std::string& command, std::string* output = nullptr);

// `qpdf --check` passes without warnings.
bool qpdfCheck(const std::string& pdf, std::string* report = nullptr);

struct Raster {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes per pixel, top row first
};

// Page (1-based) rendered by mutool at `dpi`, as RGB.
Raster render(const std::string& pdf, int page, int dpi);

// The first image of page (1-based) as poppler decodes it (pdfimages), as RGB: a second PDF
// reader's decoding of the image stream, free of any drawing's resampling.
Raster popplerImage(const std::string& pdf, int page);

// Page (1-based) rendered by Ghostscript at `dpi`, as RGB: colour-managed, an ICC-based space
// drawn through its profile into sRGB.
Raster renderManaged(const std::string& pdf, int page, int dpi);

// The first page of an image file in sRGB, as ImageMagick colour-manages it through its
// embedded profile (a file without one is taken as sRGB).
Raster magickSrgb(const std::string& image);

// Peak signal-to-noise ratio of two RGB pictures in dB (99 when equal); -1 when the sizes
// differ.
double psnr(const Raster& a, const Raster& b);

// Largest per-channel difference between two RGB pictures of the same size, or -1 when the
// sizes differ.
int maxDifference(const Raster& a, const std::vector<uint8_t>& rgb, uint32_t width,
                  uint32_t height);

std::string shellQuote(const std::string& s);

} // namespace inspect
