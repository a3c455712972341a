// How long an MP3 is, from the count its encoder wrote, only when the file agrees with it.
#pragma once

#include <cstdint>

namespace audio {

class FileSource;

// Exact number of frames of an MP3 file from its LAME/Xing header (frames x samples per frame minus
// the encoder delay and padding), read at offsets so it does not move the file position. Returns -1
// when the file has no such header, or when the header's byte count disagrees with what the file holds
// between its leading and trailing tags: files joined end to end (each with a header of its own) and
// cut files are measured otherwise.
int64_t mp3ExactFrames(const FileSource &file, int64_t fileSize);

}  // namespace audio
