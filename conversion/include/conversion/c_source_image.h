// CSourceImage: the one source image the user has selected.
#pragma once

#include "imaging/imaging.h"

#include <string>

namespace conversion {

class CSourceImage {
  public:
    CSourceImage() = default;
    ~CSourceImage();
    CSourceImage(const CSourceImage&) = delete;
    CSourceImage& operator=(const CSourceImage&) = delete;

    // Releases the held image, then loads path (UTF-8). True when the file was decoded. A file
    // that cannot be decoded still leaves a held image, without pixels, whose operations fail
    // with a status; an empty path leaves none.
    bool Load(const std::string& path);
    // Deletes the held image, if any.
    void Release();

    // The held image; owned by the holder, read by callers, never deleted or replaced by them.
    imaging::Image* m_pImage = nullptr;
};

} // namespace conversion
