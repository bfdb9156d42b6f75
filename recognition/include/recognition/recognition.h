// Text recognition (OCR): the words of a page's picture, where they lie and how the page was
// turned to read them, so that a PDF can carry them as an invisible layer over the page. Fed
// with a page's pixels, whatever file they came from; knows nothing of TIFF or PDF.
//
// Built over libtesseract; a build without it (QUORILAN_OCR=OFF) has no languages installed,
// and every page it is given comes back with a problem saying so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace recognition {

// One word of a line: its text (UTF-8), and where it starts and ends along the line's baseline,
// in pixels from the baseline's origin.
struct RecognizedWord {
    std::string text;
    double start = 0;
    double end = 0;
};

// One line of words in the picture recognised (pixels, y down): its baseline from (x0, y0) in
// the direction (dx, dy), a unit vector (1, 0 for a level line; a line set sideways, read as
// such, runs down or up the picture), and its height from the top of its tallest letters to the
// foot of its descenders.
struct RecognizedLine {
    double x0 = 0;
    double y0 = 0;
    double dx = 1;
    double dy = 0;
    double height = 0;
    std::vector<RecognizedWord> words;
};

// What was read of one page. The picture recognised is the page given made of square pixels
// (width x height) and then turned clockwise by `turned` degrees to stand upright.
struct RecognizedPage {
    std::uint32_t width = 0; // of the square-pixel page, before it was turned
    std::uint32_t height = 0;
    int turned = 0; // 0, 90, 180 or 270
    std::vector<RecognizedLine> lines;
    // Why nothing could be read, when the page could not be recognised; empty otherwise (a
    // page without text has no lines and no problem).
    std::string problem;
};

// The largest page read for text: an A4 page at 1200 dpi and more; the recogniser holds several
// copies of a page, each a byte a pixel or more. A feeder refuses larger pages before it
// decodes them.
inline constexpr std::uint64_t kMaxRecognizedPixels = 150'000'000;

// A page's pixels as the recogniser takes them: 8-bit grey over white paper, filled row by row
// by its feeder, held in the recogniser's own form (no copy of the page is made to hand it
// over). Its resolution says how large the letters are.
class GreyPicture {
  public:
    // Room for width x height pixels; empty() when it cannot be had (no pixels, too many, or
    // memory short).
    GreyPicture(std::uint32_t width, std::uint32_t height, double dpiX, double dpiY);
    ~GreyPicture();
    GreyPicture(GreyPicture&&) noexcept;
    GreyPicture& operator=(GreyPicture&&) noexcept;

    bool empty() const;
    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    double dpiX() const { return m_dpiX; }
    double dpiY() const { return m_dpiY; }
    // Sets row y from width() grey levels, 0 black. Rows never set are black.
    void setRow(std::uint32_t y, const std::uint8_t* grey);

  private:
    friend class PageRecognizer;
    struct Pixels;
    std::unique_ptr<Pixels> m_pixels;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    double m_dpiX = 0;
    double m_dpiY = 0;
};

// Where the recognition's language data is installed: TESSDATA_PREFIX when it is set, else the
// first of the system's usual folders that holds any; empty when there is none.
std::string dataFolder();
// The languages whose data is installed there ("deu", "eng"), sorted; none without text
// recognition.
std::vector<std::string> installedLanguages();

// Recognises pages with one set of languages. Not shared between threads; each thread that reads
// pages has its own.
class PageRecognizer {
  public:
    // languages: as installed ("eng", "deu"), at least one. The models load on first use.
    explicit PageRecognizer(std::vector<std::string> languages);
    ~PageRecognizer();
    PageRecognizer(const PageRecognizer&) = delete;
    PageRecognizer& operator=(const PageRecognizer&) = delete;

    // Reads the picture. stop: asked now and then; true abandons the page (its result then says
    // so).
    RecognizedPage recognize(GreyPicture picture, const std::function<bool()>& stop);

    struct Engines; // the recogniser's models, made on first use

  private:
    std::vector<std::string> m_languages;
    std::unique_ptr<Engines> m_engines;
};

} // namespace recognition
