// The routes a conversion's pages take to its file, each chosen by the plan: one picture, every
// page into one TIFF, or a PDF put together by the converter from a TIFF.
#pragma once

#include "conversion/conversion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace conversion {

// The pages taken from one source: pageCount pages from page `first` on, each drawn at its own
// size.
struct SourcePages {
    CSourceImage* source = nullptr;
    imaging::Image* image = nullptr;
    std::uint32_t first = 0;
    std::uint32_t pageCount = 0;
    bool everyPage = true; // the pages taken are all the source's pages
};

// One conversion on its way through a route.
struct Conversion {
    const std::vector<SourcePages>& sources;
    const ConversionOptions& options;
    const ConversionPlan& plan;
    const std::string& path;
    std::uint32_t pageCount = 0; // of every source
    ConversionResult& result;    // the route sets the reason of a failure and adds warnings
    // The system's error that writing a file met (ENOSPC: the disk is full), when known.
    int writeError = 0;
};

// The first page taken from the source into a format of one picture.
ConvertCode writeOnePicture(Conversion& c);
// Every page of the sources into one TIFF file at path, drawn by `progress`'s share of the
// work. False with the reason set when a page cannot be drawn or written (and c.writeError
// when the file could not be written). keepJpegStreams: a JPEG file drawn unchanged goes in
// with its own stream as its page's data (the temporary TIFF of a PDF).
bool writeTiffPages(Conversion& c, const std::string& path, const core::Progress& progress,
                    bool keepJpegStreams = false);
// A PDF at c.path, put together by the converter from a TIFF that holds the pages.
ConvertCode writePdf(Conversion& c);

} // namespace conversion
