// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/OffscreenGl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>

namespace brisant {

// Sets up an OpenGL 3 context on EGL without a surface, gives it a framebuffer to draw into and
// copies the result out. create may stop halfway; it then leaves what it made in the members, and
// the destructor releases just that. The GL objects go while the context is still current, then
// the context, then the display.
OffscreenGl::~OffscreenGl()
{
    if (context != nullptr) {
        if (framebuffer != 0) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &framebuffer);
            glDeleteRenderbuffers(1, &colour);
            glDeleteRenderbuffers(1, &depth);
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
    }
    if (display != nullptr) {
        eglTerminate(display);
        eglReleaseThread();
    }
}

bool OffscreenGl::create(int targetWidth, int targetHeight, std::string& error)
{
    // An extension entry point, so it is looked up at run time and may be missing.
    const auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        error = "EGL has no platform displays";
        return false;
    }
    display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        // Cleared so that the destructor does not terminate a display that was never initialised.
        display = nullptr;
        error = "EGL's surfaceless platform is not available";
        return false;
    }
    // EGL's default API is OpenGL ES, so this has to come before the context is created.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        error = "EGL offers no desktop OpenGL";
        return false;
    }
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The attributes leave the surface type at its default, window, which a surfaceless display
    // may not offer. With no match the context is asked for without a config.
    eglChooseConfig(display, configAttributes, &config, 1, &configs);
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
    context = eglCreateContext(display, configs > 0 ? config : EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) {
        context = nullptr;
        error = "no OpenGL 3 context";
        return false;
    }
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
        error = "the OpenGL context cannot be made current without a surface";
        return false;
    }

    width = targetWidth;
    height = targetHeight;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &colour);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    // The framebuffer stays bound after success, so later drawing and read both use it without
    // binding it again.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        error = "no framebuffer to draw into";
        return false;
    }
    return true;
}

void OffscreenGl::read(std::uint8_t* pixels) const
{
    // Each pixel takes 4 bytes, so rows carry no padding at this alignment, and pixels must hold
    // width * height * 4 bytes: 100 x 50 would need 20000.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace brisant
