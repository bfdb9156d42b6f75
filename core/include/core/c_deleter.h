// The deleter of a handle a C library hands out and takes back with one call of one argument:
//
//   using TiffPtr = std::unique_ptr<TIFF, core::CDeleter<TIFFClose>>;
//
// A release that needs more (an out-parameter, the handle's address) keeps a deleter of its own.
#pragma once

namespace core {

template <auto Fn>
struct CDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};

} // namespace core
