// What a screen reader is told of the player's windows, beyond what the widgets say of themselves: the
// main window is a window named by its caption (a plain widget would be a "filler"), and a label that
// shows a changing value (the three times, the status panels) is named by what it shows and its value,
// "已播放时间：00:01:05", the first part being the label's accessible description.
#pragma once

// Installs the accessibility factory; safe to call more than once.
void installAccessibility();
