#pragma once

#include <cstddef>
#include <cstdint>

namespace core {

// True when libjpeg decodes the whole JPEG stream, a picture `width` pixels wide of
// `components` components, without an error or a warning.
bool jpegDecodesCleanly(const unsigned char* data, size_t size, uint32_t width,
                        unsigned components);

} // namespace core
