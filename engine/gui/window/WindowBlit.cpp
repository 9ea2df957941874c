// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/window/WindowBlit.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#define GLFW_INCLUDE_NONE
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace brisant {

namespace {

// One 8-bit channel placed into a visual's colour mask.
unsigned long place(unsigned value, unsigned long mask)
{
    // An empty mask has no lowest set bit to shift to, and shifting by the full word width is
    // undefined.
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    // Narrow channels keep the value's top bits. Green mask 0x07e0 has shift 5 and 6 bits: 200 >>
    // 2 is 50, and 50 << 5 is 0x640.
    const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return (scaled << shift) & mask;
}

}  // namespace

WindowBlit::WindowBlit(GLFWwindow* glfwWindow, const std::uint8_t* pixels, int width, int height)
    : display(glfwGetX11Display()), window(glfwGetX11Window(glfwWindow)), width(width), height(height), pixels(pixels)
{
    auto* x = static_cast<Display*>(display);
    const int screen = DefaultScreen(x);
    gc = XCreateGC(x, window, 0, nullptr);
    // Four bytes per pixel cover depths up to 32. XDestroyImage later releases this with free, so
    // it must come from the malloc family.
    auto* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 4));
    image = XCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap, 0, data,
                         static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    // Without an image nothing else owns data; put then does nothing.
    if (image == nullptr)
        std::free(data);
}

WindowBlit::~WindowBlit()
{
    if (image != nullptr)
        XDestroyImage(image);  // frees its data too
    XFreeGC(static_cast<Display*>(display), static_cast<GC>(gc));
}

void WindowBlit::put()
{
    if (image == nullptr)
        return;
    // True when the server's pixel bytes already lie as blue, green, red, unused, so a row can be
    // copied whole.
    const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                      image->green_mask == 0x00ff00 && image->blue_mask == 0x0000ff;
    for (int row = 0; row < height; ++row) {
        // Flips the frame: with height 3, row 0 reads source row 2.
        const std::uint8_t* source = pixels + static_cast<std::size_t>(height - 1 - row) * width * 4;
        if (bgrx) {
            // The image's rows may be padded, hence bytes_per_line for the target.
            std::memcpy(image->data + static_cast<std::size_t>(row) * image->bytes_per_line, source,
                        static_cast<std::size_t>(width) * 4);
            continue;
        }
        // Any other TrueColor layout (16-bit displays, big-endian servers), pixel by pixel.
        for (int column = 0; column < width; ++column) {
            const std::uint8_t* bgra = source + column * 4;
            XPutPixel(image, column, row,
                      place(bgra[2], image->red_mask) | place(bgra[1], image->green_mask) |
                          place(bgra[0], image->blue_mask));
        }
    }
    XPutImage(static_cast<Display*>(display), window, static_cast<GC>(gc), image, 0, 0, 0, 0,
              static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Xlib buffers requests, and run may sleep in poll next; without the flush the frame could
    // wait in the buffer.
    XFlush(static_cast<Display*>(display));
}

}  // namespace brisant
