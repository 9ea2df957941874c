// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace brisant {

class Gui;

// The content of one tab of the settings window. draw runs on the main thread once per frame
// while its tab is open, inside the window's Dear ImGui frame.
class Drawable {
public:
    virtual ~Drawable() = default;
    virtual void draw(Gui& gui) = 0;
};

}  // namespace brisant
