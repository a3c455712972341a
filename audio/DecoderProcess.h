// Decoding in a process of its own, one per stream (DecoderChild.h): a file that crashes a decoder,
// makes it run code of the file's choosing, or hangs it in a read that no signal ends, costs that
// decoder and its stream, never the player.
//
// The player opens the file itself (FileSource::openRegular: a regular file, counted on its file
// system) and hands the descriptor to a decoder; RemoteDecoder reads the decoder's ring as a PcmSource.
// A decoder that dies, breaks the protocol or stops answering fails its stream: its reads end with
// failed(), and busySince() shows how long it has kept the player waiting, as a read stuck in this
// process would. No wait on a decoder outlasts interrupt().
#pragma once

#include "PcmSource.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace audio {

// Opens `path` and decodes it in a decoder process. Null, with the reason, when the file cannot be
// opened, the decoder refuses it, dies, or has not answered within `patience` (then it is ended).
std::unique_ptr<PcmSource> openInChild(const std::string &path, const DeviceFormat &device, std::string *why,
                                       std::chrono::milliseconds patience);

// Starts the decoders' parent ahead of the first stream, off the caller's thread.
void startDecoders();

// The process id of the newest decoder started, 0 before any: for tests, which end one on purpose.
pid_t newestDecoderPid();

namespace decoding {
struct Region;
}
// The player's side of a decoder that is whoever holds the other end of `socket` (which it takes over)
// and writes `region`, opened as a stream's is, or null: for the protocol's fuzzer, which plays a
// decoder that says anything at all.
std::unique_ptr<PcmSource> attachToDecoder(int socket, decoding::Region &region, const DeviceFormat &device,
                                           std::chrono::milliseconds patience, std::string *why);

}  // namespace audio
