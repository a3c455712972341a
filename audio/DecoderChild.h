// The program as a decoder: the decoders' parent, started once by the player with kChildArgument
// (DecoderProtocol.h) before anything else of the program starts, forks one decoder per stream when
// the player hands it a stream's descriptors. A decoder has those descriptors and nothing else, is
// confined by the kernel (Confinement.h), opens its file, and decodes into the ring the player reads.
//
// The parent never reads a file: it only receives descriptors and forks, so what a file does to a
// decoder stays in that decoder. It ends when the player does (its socket closes).
#pragma once

namespace audio::decoding {

// When this process was started as the decoders' parent, runs as that and never returns; else returns
// at once. Runs before main in every program that links the engine.
void runChildIfAsked();

// Runs as a decoder on the descriptors kSocketFd, kFileFd and kRegionFd, confined when `confined`;
// never returns.
[[noreturn]] void runDecoder(bool confined);

// Readies this process to decode as a decoder does before it is confined: FFmpeg's log silenced (it
// would ask whether its error stream is a terminal), and no allocation of its larger than a real file needs.
void prepareToDecode();

}  // namespace audio::decoding
