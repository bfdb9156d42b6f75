// CSourceImage: the one source image the user has selected.
#pragma once

#include "imaging/imaging.h"

#include <memory>
#include <string>

namespace conversion {

class CSourceImage {
  public:
    CSourceImage() = default;
    CSourceImage(const CSourceImage&) = delete;
    CSourceImage& operator=(const CSourceImage&) = delete;

    // Releases the held image, then loads path (UTF-8), whose pages are read under limits. True
    // when the file was decoded. A file that cannot be decoded still leaves a held image,
    // without pixels, whose operations fail with a status; an empty path leaves none.
    bool Load(const std::string& path, const imaging::Limits& limits = {});
    // Deletes the held image, if any.
    void Release();

    // The held image, or null; read by callers, replaced only by Load and Release.
    std::unique_ptr<imaging::Image> m_pImage;
    // The path it was loaded from; empty when none is held.
    std::string m_strPath;
};

} // namespace conversion
