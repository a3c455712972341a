// Engine demo: plays each file named on the command line once, in order, printing the position.
#include "bass.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::fprintf(stderr, "no sound output device\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        HSTREAM stream = BASS_StreamCreateFile(FALSE, argv[i], 0, 0, 0);
        if (!stream) {
            std::fprintf(stderr, "cannot play %s\n", argv[i]);
            continue;
        }
        double length = BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetLength(stream, ENGINE_POS_BYTES));
        BASS_ChannelPlay(stream, FALSE);
        while (BASS_ChannelIsActive(stream) == ENGINE_ACTIVE_PLAYING) {
            double at = BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetPosition(stream, ENGINE_POS_BYTES));
            std::printf("\r%s  %6.1f / %6.1f s", argv[i], at, length);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        std::printf("\n");
        BASS_StreamFree(stream);
    }
    return 0;
}
