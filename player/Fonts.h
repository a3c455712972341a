#pragma once

// Maps the Windows font names the windows ask for to installed CJK fonts, so Chinese never shows as
// boxes. Call once after the application object exists.
void installFontFallbacks();
