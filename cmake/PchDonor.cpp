// SPDX-License-Identifier: GPL-3.0-or-later
// The one source of the targets that donate JUCE's precompiled headers (cmake/BrisantPch.cmake).
int main()
{
    return 0;
}
